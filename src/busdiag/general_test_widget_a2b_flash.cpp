// The A2B tab's "Flash": an A2B network description exported as XML becomes
// a configuration image at the device's descriptor address, which the
// connection then flashes.

#include "busdiag/busdiag_timings.h"
#include "busdiag/general_test_widget.h"
#include "busdiag/save_paths.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "settings/app_settings.h"
#include "widgets/dialogs.h"

#include <QFileInfo>

namespace vndsp::masternode {

namespace {

// What the engine answers a job when it has no link to the device.
constexpr int NoLink = -4;
// descriptorAddress without a device to ask.
constexpr int NoDevice = -2;

// The device's A2B configuration descriptor address: 0 when it has none, -1
// when the request failed, broke or did not end within the bound, NoDevice
// when no device is connected. A request still pending is left to end on its
// own; dropping its future never waits.
int descriptorAddress()
{
    vndsp::connect::QVnpA2b *endpoint = vndsp::connect::FtdiConnect::instance()->a2bDevice()->endpoint();
    if (!endpoint || !endpoint->isAttached())
        return NoDevice;
    std::future<int> request = endpoint->a2bDescriptorAddress();
    const int address = vndsp::connect::jobResult(request, *endpoint->jobsEnded(), busDiagTimings().a2bFlash);
    return address == NoLink ? NoDevice : address;
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

} // namespace

void GeneralTestWidget::a2bNetworkConfigUpdate()
{
    AppSettings *settings = AppSettings::instance();
    const QString xmlPath = Dialogs::file({this, Dialogs::FileRequest::Open, tr("Select SigmaStudio File"),
                                           settings->defaultQmfDir(), QStringLiteral("*.xml")});

    // Asked even when the dialog was cancelled: the answer tells the user
    // whether the unit can take a configuration at all.
    const int address = descriptorAddress();
    if (address == NoDevice) {
        showError(tr("No device is connected: the A2B network configuration cannot be flashed."));
        return;
    }
    if (address <= 0) {
        showError(tr("Failed to retrieve the A2B Bus Configuration Descriptor address from device."
                     "                                 "
                     "This feature may not be supported by the unit."));
        return;
    }
    if (xmlPath.isEmpty())
        return;
    settings->setDefaultQmfDir(folderOf(xmlPath));

    int result = m_a2bParser.parseFile(xmlPath);
    if (result != 1) {
        showError(A2BParser::resultText(result));
        return;
    }

    const QString imagePath = completedSavePath(
        this,
        Dialogs::file({this, Dialogs::FileRequest::Save, tr("Select Location To Save QMF File"),
                       settings->defaultQmfDir(), QStringLiteral("*.qmf")}),
        QStringLiteral("qmf"));
    if (imagePath.isEmpty())
        return;
    settings->setDefaultQmfDir(folderOf(imagePath));

    result = m_a2bParser.writeImageFile(imagePath, quint32(address),
                                        vndsp::model::DspModel::instance()->product());
    if (result != 1) {
        showError(A2BParser::resultText(result));
        return;
    }
    // Refused while another long command runs or once the device is gone.
    if (!vndsp::connect::FtdiConnect::instance()->flashFile(imagePath.toUtf8().toStdString()))
        showError(tr("The device is busy or no longer connected: the A2B network configuration was "
                     "saved but not flashed."));
}

} // namespace vndsp::masternode
