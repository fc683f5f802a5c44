#include "editors/vehicle_form.h"

#include "ui_vehicle_form.h"

#include "catalogue/product_definition.h"
#include "connect/abstract_connect.h"
#include "connect/abstract_vnp_connect.h"
#include "scenes/scene_connection.h"

#include "widgets/combo_box_util.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QSignalBlocker>

#include <string>
#include <variant>

class VehicleSelectFormPrivate : public QObject
{
public:
    explicit VehicleSelectFormPrivate(VehicleSelectForm *q)
        : q(q)
    {}

    // True while the list is emptied or refilled: those index changes are
    // not the user's and must not reach the device.
    bool updating = false;
    // The row the device's configuration holds, shown again when the user
    // declines to restart the device for another one.
    int deviceIndex = -1;
    // Counts the list's fills: a fill during the restart question means the
    // device went or came back, and the choice was made on another list.
    int fills = 0;
    // The key of the vehicle the user last sent to the device, until the
    // device takes it or refuses it.
    QByteArray sentKey;
    QString sentName;
    // The form's own index connection; the combo box carries Qt's receivers
    // too, which must stay.
    QMetaObject::Connection indexConnection;
    VehicleSelectForm *const q;
};

namespace {

constexpr std::size_t MaxVehicles = 16;

QString keyText(StringView key)
{
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

} // namespace

VehicleSelectForm::VehicleSelectForm(QWidget *parent)
    : AnimatedWidget(parent)
    , ui(new Ui_VehicleSelectForm)
    , d(new VehicleSelectFormPrivate(this))
{
    ui->setupUi(this);
    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this,
            &VehicleSelectForm::onConnected);
    if (auto *device = qobject_cast<vndsp::connect::AbstractVnpConnect *>(sceneConnection()))
        connect(device, &vndsp::connect::AbstractVnpConnect::configUploadFailed, this,
                &VehicleSelectForm::onConfigUploadFailed);
}

VehicleSelectForm::~VehicleSelectForm()
{
    delete d;
    delete ui;
}

void VehicleSelectForm::onConnected(bool)
{
    vndsp::connect::AbstractConnect *connection = sceneConnection();
    ++d->fills;
    const VehicleList *vehicles = connection->vehicles();
    const std::size_t count = vehicles ? std::min(vehicles->size(), MaxVehicles) : 0;

    if (count == 0) {
        ui->vehicleSelectLabel->hide();
        ui->vehicleSelectComboBox->hide();
        d->updating = true;
        ui->vehicleSelectComboBox->clear();
        d->updating = false;
        d->deviceIndex = -1;
        return;
    }

    ui->vehicleSelectLabel->show();
    ui->vehicleSelectComboBox->show();
    d->updating = true;
    disconnect(d->indexConnection);
    QComboBox *combo = ui->vehicleSelectComboBox;
    // Without a placeholder, the first item appended becomes current.
    combo->setPlaceholderText(QString());
    combo->clear();
    for (std::size_t i = 0; i < count; ++i) {
        const VehicleDefinition &vehicle = (*vehicles)[i];
        combo->addItem(keyText(vehicle.displayName), keyText(vehicle.key));
        combo->setItemData(combo->count() - 1, QSize(22, 22), Qt::SizeHintRole);
    }

    d->sentKey.clear();
    showDeviceVehicle();

    d->updating = false;
    d->indexConnection = connect(combo, &QComboBox::currentIndexChanged, this,
                                 &VehicleSelectForm::onVehicleSelectFormComboBoxChanged);
}

void VehicleSelectForm::onVehicleSelectFormComboBoxChanged(int idx)
{
    if (d->updating || idx < 0)
        return;
    vndsp::connect::AbstractConnect *connection = sceneConnection();
    if (!connection->isConnected())
        return;
    QComboBox *combo = ui->vehicleSelectComboBox;
    // The device restarts with the new vehicle: the user says so first.
    const QString text =
        tr("The device restarts to use the vehicle \"%1\", and the connection to it is interrupted "
           "meanwhile.<br><br>Do you want to continue?")
            .arg(combo->itemText(idx).toHtmlEscaped());
    const QByteArray key = combo->itemData(idx).toString().toUtf8();
    const int fills = d->fills;
    if (Dialogs::question(this, QCoreApplication::applicationName(), text,
                          QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
        if (d->fills == fills)
            setCurrentIndexSilently(combo, d->deviceIndex);
        return;
    }
    // The question is modal: an unplug or another device meanwhile has
    // refilled the list, and the key asked about belongs to none of it.
    connection = sceneConnection();
    if (d->fills != fills || !connection || !connection->isConnected())
        return;
    d->deviceIndex = idx;
    d->sentKey = key;
    d->sentName = combo->itemText(idx);
    connection->setConfigValue(0, key.toStdString());
}

void VehicleSelectForm::showDeviceVehicle()
{
    QComboBox *combo = ui->vehicleSelectComboBox;
    // Only a text entry names a vehicle; its key is compared byte for byte.
    // A vehicle the list does not hold is shown as unknown, not as the first
    // one: the device does not play that one, and choosing it must be a
    // change.
    const vndsp::connect::ConfigValue stored = sceneConnection()->configValue(0);
    if (const std::string *text = std::get_if<std::string>(&stored)) {
        const QByteArray wanted = QByteArray::fromStdString(*text);
        int match = -1;
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemData(i).toString().toUtf8() == wanted) {
                match = i;
                break;
            }
        }
        combo->setPlaceholderText(match < 0 ? tr("Unknown vehicle \"%1\"").arg(QString::fromStdString(*text))
                                            : QString());
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(match);
    } else {
        // No vehicle named: the first is shown, as after a fill.
        combo->setPlaceholderText(QString());
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
    }
    d->deviceIndex = combo->currentIndex();
}

void VehicleSelectForm::onConfigUploadFailed()
{
    // The connection's copy holds what the device keeps again: the list
    // shows that, and the user hears that the choice did not reach it.
    QComboBox *combo = ui->vehicleSelectComboBox;
    if (combo->count() > 0)
        showDeviceVehicle();
    QString kept = combo->currentText();
    const vndsp::connect::ConfigValue stored = sceneConnection()->configValue(0);
    if (const std::string *key = std::get_if<std::string>(&stored); key && combo->currentIndex() < 0)
        kept = QString::fromStdString(*key);
    QString text = d->sentKey.isEmpty()
                       ? tr("The device did not take its new configuration.")
                       : tr("The device did not take the vehicle \"%1\".").arg(d->sentName.toHtmlEscaped());
    if (!kept.isEmpty())
        text += QStringLiteral("<br><br>") + tr("It keeps \"%1\".").arg(kept.toHtmlEscaped());
    d->sentKey.clear();
    Dialogs::warning(this, QCoreApplication::applicationName(), text);
}
