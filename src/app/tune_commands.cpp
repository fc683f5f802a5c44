#include "app/tune_commands.h"

#include "app/app_info.h"
#include "connect/maker_site.h"
#include "model/config_file.h"
#include "model/dsp_model.h"
#include "model/time_align_model.h"
#include "settings/app_settings.h"
#include "widgets/dialogs.h"
#include "widgets/file_suffix.h"

#include "base/debug_trace.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace vn::app {

namespace {

// The caption and filter of both tune file dialogs; not translated.
const QString FileCaption = QStringLiteral("Configuration File");
const QString FileFilter = QStringLiteral("Configuration File (*.rax)");
const QString TuneSuffix = QStringLiteral(".rax");
constexpr int XmlFormat = 0;

QString trWindow(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

QString trCommands(const char *text)
{
    return QCoreApplication::translate("MainWindowPrivate", text);
}

// A chosen path goes into rich text: written as text, not as markup.
QString shownPath(const QString &path)
{
    return path.toHtmlEscaped();
}

// A box of the tune commands: rich text, no title, modal on the window.
QMessageBox::StandardButton ask(QWidget *window, QMessageBox::Icon icon, const QString &text,
                                QMessageBox::StandardButtons buttons)
{
    Dialogs::MessageRequest request;
    request.parent = window;
    request.icon = icon;
    request.text = text;
    request.buttons = buttons;
    request.richText = true;
    return Dialogs::message(request);
}

// What a tune open passed over, as the boxes show it: one entry a line, and
// how many more there were.
QString shownList(const QList<vndsp::model::TunePassedOver> &list, qint64 total)
{
    return vndsp::model::passedOverText(list, vndsp::model::PassedOverShown, total)
        .toHtmlEscaped()
        .replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QString askForFile(QWidget *window, Dialogs::FileRequest::Kind kind, const QString &folder)
{
    Dialogs::FileRequest request;
    request.parent = window;
    request.kind = kind;
    request.title = FileCaption;
    request.folder = folder;
    request.filter = FileFilter;
    return Dialogs::file(request);
}

} // namespace

TuneCommands::TuneCommands(vndsp::model::DspModel &model, AppSettings &settings, QWidget *window,
                           TuneCommandHooks hooks)
    : m_model(model)
    , m_settings(settings)
    , m_window(window)
    , m_hooks(std::move(hooks))
{
    // Every accepted open, the window's or a script's: what it passed over
    // is what the first save over its file will leave out.
    QObject::connect(&m_model, &vndsp::model::DspModel::tuneAccepted, &m_context, [this] {
        m_passedOver = vndsp::model::lastTunePassedOver();
        m_passedOverCount = vndsp::model::lastTunePassedOverCount();
        m_passedOverFile = m_model.fileName();
    });
    // A device read that passed values over says which, once the read has
    // ended: the read runs for the connection, which must not wait on a box.
    QObject::connect(
        &m_model, &vndsp::model::DspModel::deviceReadPassedOver, &m_context,
        [this](const QString &list) {
            ask(m_window, QMessageBox::Warning,
                trCommands("The device's settings were read, but these values could not be taken and were "
                           "passed over; the device keeps them until an edit writes that part:") +
                    QStringLiteral("<br><br>") +
                    list.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")),
                QMessageBox::Ok);
        },
        Qt::QueuedConnection);
}

void TuneCommands::newTune()
{
    if (!confirmSaveChanges())
        return;
    const bool connected = m_hooks.isConnected && m_hooks.isConnected();
    // A connected device keeps its speaker-to-channel mapping, its version
    // and its product; without one, the new tune is the program's own, not
    // one of the tune opened before.
    m_model.reset(connected, true, false, !connected, true);
    if (!connected)
        m_model.setProduct(0);
    // A new tune measures distances in the unit the user chose last.
    for (int profile = 0; profile < vndsp::model::DspModel::ProfileCount; ++profile) {
        vndsp::model::TimeAlignModel *timeAlign = m_model.timeAlign(profile);
        timeAlign->setDistanceMeasurementSystem(vndsp::model::TimeAlignModel::defaultSystem());
        timeAlign->setModified(false);
    }
    if (!connected && m_hooks.updateScreenButtons)
        m_hooks.updateScreenButtons();
    if (m_hooks.setPresetIndex)
        m_hooks.setPresetIndex(0, true);
}

void TuneCommands::openTuneCommand()
{
    const QString path = openTune(m_settings.defaultRaxDir());
    if (!path.isEmpty())
        m_settings.setDefaultRaxDir(path);
}

void TuneCommands::saveTuneCommand()
{
    saveTune();
}

void TuneCommands::saveTuneAsCommand()
{
    const QString path = saveTuneAs(m_settings.defaultRaxDir());
    if (!path.isEmpty())
        m_settings.setDefaultRaxDir(path);
}

QString TuneCommands::openTune(const QString &folder)
{
    const QString path = askForFile(m_window, Dialogs::FileRequest::Open, folder);
    if (path.isEmpty())
        return QString();

    const bool force = m_settings.ignoreLoadWarnings();
    if (!force && m_hooks.isConnected && m_hooks.isConnected()) {
        const QString text = trWindow("Loading from the file: <br><br><b>'%1'</b><br><br>will overwrite all "
                                      "current settings on the device.")
                                 .arg(shownPath(path)) +
                             QStringLiteral("<br><br>") + trWindow("Would you like to continue?");
        if (ask(m_window, QMessageBox::Question, text,
                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel) != QMessageBox::Yes)
            return path;
    }
    if (m_hooks.selectScreen)
        m_hooks.selectScreen(0);

    int code = m_model.load(path, XmlFormat, force);
    if (code == 5) {
        const QString text =
            trWindow(
                "This file has settings created for a different device than the one you are connected to.") +
            QStringLiteral("<br><br><b>") + shownPath(path) + QStringLiteral("</b><br><br>") +
            trWindow("Would you like to apply these settings anyway?");
        if (ask(m_window, QMessageBox::Question, text,
                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel) != QMessageBox::Yes)
            return path;
        code = m_model.load(path, XmlFormat, true);
    }
    showLoadError(code, path);
    if (code == 0)
        showPassedOver(path, vndsp::model::lastTunePassedOver(), vndsp::model::lastTunePassedOverCount());
    if (m_hooks.setPresetIndex)
        m_hooks.setPresetIndex(m_model.profile(), false);
    return path;
}

QString TuneCommands::supportLine()
{
    return trWindow("Please check ") +
           QStringLiteral(
               "<a href=\"%1\"><span style=\"text-decoration: underline; color:#dbdbdb;\">%2</span></a>")
               .arg(QLatin1String(MakerSite::address), QLatin1String(MakerSite::domain)) +
           trWindow(" for support and the latest software.");
}

void TuneCommands::showLoadError(int code, const QString &path)
{
    QString sentence;
    QString codeText;
    switch (code) {
    case 0:
    case 5:
        return;
    case 3:
        sentence = trCommands("The file '%1' cannot be opened.").arg(shownPath(path));
        break;
    case 4:
        sentence = trCommands("The file '%1' is not compatible with the current version of %2.")
                       .arg(shownPath(path), QLatin1String(applicationName));
        break;
    default:
        // Every other failure of the reader is a file it could not parse.
        sentence = trCommands("The file '%1' is not able to be parsed.").arg(shownPath(path));
        codeText = trCommands("Error code: %1.").arg(code);
        break;
    }
    // Where the reader named why it refused the file (for a newer file, its
    // version and the newest this program reads), the user learns it before
    // the code.
    QString text = sentence;
    const QString fault = vndsp::model::lastTuneReadFault();
    if (!fault.isEmpty())
        text += QStringLiteral("<br><br>") + fault.toHtmlEscaped();
    if (!codeText.isEmpty())
        text += (fault.isEmpty() ? QStringLiteral(" ") : QStringLiteral("<br><br>")) + codeText;
    ask(m_window, QMessageBox::Information, text + QStringLiteral("<br><br>") + supportLine(),
        QMessageBox::Ok);
}

void TuneCommands::showPassedOver(const QString &path, const QList<vndsp::model::TunePassedOver> &list,
                                  qint64 total)
{
    if (list.isEmpty())
        return;
    ask(m_window, QMessageBox::Warning,
        trCommands("The file '%1' was opened, but these parts of it could not be read and were passed "
                   "over:")
                .arg(shownPath(path)) +
            QStringLiteral("<br><br>") + shownList(list, total),
        QMessageBox::Ok);
}

bool TuneCommands::saveTune()
{
    if (m_model.fileName().isEmpty())
        return !saveTuneAs(m_settings.defaultRaxDir()).isEmpty();
    if (m_model.fileLosesPartsOnSave()) {
        // The file holds parts the open passed over: written over, it would
        // lose them for good.
        QString text = trCommands("When the file '%1' was opened, parts of it were passed over. Saving over "
                                  "it leaves them out of the file.")
                           .arg(shownPath(m_model.fileName()));
        if (m_passedOverFile == m_model.fileName() && !m_passedOver.isEmpty())
            text += QStringLiteral("<br><br>") + shownList(m_passedOver, m_passedOverCount);
        Dialogs::MessageRequest request;
        request.parent = m_window;
        request.icon = QMessageBox::Warning;
        request.text = text;
        request.richText = true;
        request.buttons = QMessageBox::Save | QMessageBox::SaveAll | QMessageBox::Cancel;
        request.defaultButton = QMessageBox::SaveAll;
        request.buttonTexts = {{QMessageBox::Save, trCommands("Save Over")},
                               {QMessageBox::SaveAll, trCommands("Save As\u2026")},
                               {QMessageBox::Cancel, trCommands("Cancel")}};
        switch (Dialogs::message(request)) {
        case QMessageBox::Save:
            break;
        case QMessageBox::SaveAll:
            return !saveTuneAs(m_settings.defaultRaxDir()).isEmpty();
        default:
            return false;
        }
    }
    if (m_model.save(XmlFormat))
        return true;
    ask(m_window, QMessageBox::Warning,
        trCommands("The file '%1' could not be written.").arg(shownPath(m_model.fileName())),
        QMessageBox::Ok);
    return false;
}

QString TuneCommands::saveTuneAs(const QString &folder)
{
    QString path = askForFile(m_window, Dialogs::FileRequest::Save, folder);
    if (path.isEmpty())
        return QString();
    // The file dialog adds no suffix of its own on every desktop, and only
    // asked about the name as typed: the completed name gets its own question.
    // A dot inside the name ("Golf 7.5") is no suffix: only a name ending in
    // the tune suffix shows in the Open dialog as it stands.
    if (const QString completed = withFileSuffix(path, TuneSuffix); completed != path) {
        path = completed;
        if (QFileInfo::exists(path) &&
            ask(m_window, QMessageBox::Question,
                trCommands("The file '%1' already exists.<br>Do you want to replace it?")
                    .arg(shownPath(path)),
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return QString();
    }
    if (m_model.saveAs(path, true, XmlFormat))
        return path;
    ask(m_window, QMessageBox::Warning,
        trCommands("The file '%1' could not be written.").arg(shownPath(path)), QMessageBox::Ok);
    return QString();
}

bool TuneCommands::confirmSaveChanges()
{
    if (!m_model.isModified())
        return true;
    const bool connected = m_hooks.isConnected && m_hooks.isConnected();
    QString text = trWindow("The current DSP settings have been modified.") + QStringLiteral("<br>") +
                   trWindow("Do you want to save your changes");
    if (connected)
        text +=
            QStringLiteral(" locally?<br><br><span style='font-size:9pt;'>(The connected device will retain "
                           "all DSP settings)</span>");
    else
        text += QStringLiteral("?");
    switch (ask(m_window, QMessageBox::Warning, text,
                QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel)) {
    case QMessageBox::Save:
        return saveTune();
    case QMessageBox::Cancel:
        return false;
    default:
        return true;
    }
}

bool TuneCommands::confirmExit(const QString &reason)
{
    return askExit(reason, {}) != QMessageBox::Cancel;
}

QMessageBox::StandardButton TuneCommands::askExit(const QString &reason, std::function<bool()> withdrawWhen)
{
    // Rich text: the line feeds collapse into a space.
    Dialogs::MessageRequest request;
    request.parent = m_window;
    request.icon = QMessageBox::Warning;
    request.text = reason + QStringLiteral("\n\n") +
                   trWindow("Are you sure you want to exit %1?").arg(QLatin1String(applicationName));
    request.buttons = QMessageBox::Yes | QMessageBox::Cancel;
    request.richText = true;
    request.withdrawWhen = std::move(withdrawWhen);
    return Dialogs::message(request);
}

QString TuneCommands::exitReason() const
{
    // A running update keeps the device busy too: one reason is asked about.
    if (m_hooks.updateRunning && m_hooks.updateRunning())
        return trWindow("A firmware update is currently running.");
    if (m_hooks.deviceBusy && m_hooks.deviceBusy())
        return trWindow("A process is being performed on the device.");
    return QString();
}

bool TuneCommands::confirmClose()
{
    // One question per close, about what holds while it is open: when the
    // job it names ends meanwhile, it gives way to the question of the state
    // that holds then, or to none.
    for (QString reason = exitReason(); !reason.isEmpty(); reason = exitReason()) {
        const QMessageBox::StandardButton answer =
            askExit(reason, [this, reason] { return exitReason() != reason; });
        if (answer == QMessageBox::Cancel)
            return false;
        if (answer != QMessageBox::NoButton)
            break;
    }
    return confirmSaveChanges();
}

bool openSupportAddress(const QUrl &address)
{
    // The address comes from the server's reply: a "file:" or custom scheme
    // would open a local file or start another program.
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        debugTrace(nullptr, "Support page address ignored: " + address.toString().toStdString());
        return false;
    }
    QDesktopServices::openUrl(address);
    return true;
}

void setSupportLinks(QAction &userManual, QAction &installGuide, QObject *context,
                     const QString &usermanualUrl, const QString &installguideUrl)
{
    userManual.setEnabled(true);
    installGuide.setEnabled(true);
    userManual.setToolTip(QStringLiteral("Online user manual for connected device"));
    installGuide.setToolTip(QStringLiteral("Online install guide for connected device"));
    QObject::connect(&userManual, &QAction::triggered, context,
                     [usermanualUrl] { openSupportAddress(QUrl(usermanualUrl)); });
    QObject::connect(&installGuide, &QAction::triggered, context,
                     [installguideUrl] { openSupportAddress(QUrl(installguideUrl)); });
}

} // namespace vn::app
