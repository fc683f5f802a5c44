/*
 * Lets the user pick a script module and runs it in the page's script widget. A run searches the
 * script folders, offers the modules found, settles the log file and only then starts the script;
 * leaving the selection without a valid row ends it with the widget untouched. The log file's path
 * lives in the application settings, where both the next run and the log button look it up.
 */
#include "screens/script_screen.h"

#include "luabind/script_widget.h"
#include "ui_script_screen.h"

#include "base/debug_trace.h"
#include "connect/abstract_connect.h"
#include "scenes/scene_connection.h"
#include "scripting/module_catalogue.h"
#include "settings/app_settings.h"
#include "widgets/dialogs.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace {

// The program's name, the title of the page's warning box.
constexpr const char programName[] = "Tonvale DSP";

} // namespace

ScriptScreen::ScriptScreen(QWidget *parent)
    : AbstractScreen(parent)
    , ui(std::make_unique<Ui::ScriptScreen>())
{
    ui->setupUi(this);
    connect(ui->runScriptButton, &QPushButton::clicked, this, &ScriptScreen::onRunScript);
    connect(ui->resetScriptButton, &QPushButton::clicked, ui->scriptWidget, &ScriptWidget::reset);
    connect(ui->restartScriptButton, &QPushButton::clicked, ui->scriptWidget, &ScriptWidget::restart);
    ui->logFileStatusButton->hide();
    connect(ui->logFileStatusButton, &QPushButton::clicked, this, &ScriptScreen::onOpenLogFile);
    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this, &ScriptScreen::onDspConnected);

    // The application data folder comes first, then "script" relative to the working directory.
    // LocateDirectory is needed because locate otherwise matches files only. The lookup happens
    // once, here, so an application data folder created later is not noticed by this page.
    scriptFolders << QDir(QStandardPaths::locate(QStandardPaths::AppDataLocation, QStringLiteral("script"),
                                                 QStandardPaths::LocateDirectory))
                  << QDir(QStringLiteral("script"));
}

// Defaulted here, where ui_script_screen.h has made the type complete, as unique_ptr needs that to
// delete it.
ScriptScreen::~ScriptScreen() = default;

ScriptWidget *ScriptScreen::scriptWidget() const
{
    return ui->scriptWidget;
}

void ScriptScreen::addScriptFolder(QStringList &folders, const QDir &folder) const
{
    const QString path = folder.absolutePath();
    debugTrace(nullptr, {}, "searching: " + path.toStdString());
    folders << path;
}

void ScriptScreen::onRunScript()
{
    QStringList folders;
    for (const QDir &folder : std::as_const(scriptFolders))
        addScriptFolder(folders, folder);
    // The catalogue takes byte strings, so the folders go through the file name encoding;
    // decodeName below turns the chosen script's path back.
    std::list<std::string> paths;
    for (const QString &folder : std::as_const(folders))
        paths.push_back(QFile::encodeName(folder).toStdString());
    const std::list<vnlua::ScriptModule> found = vnlua::ModuleCatalogue::collect(paths);
    // Copied into a vector because the dialog answers with a row number: items are added in this
    // same order, so row 2 is modules[2].
    const std::vector<vnlua::ScriptModule> modules(found.begin(), found.end());

    if (modules.empty()) {
        Dialogs::MessageRequest request;
        request.parent = this;
        request.icon = QMessageBox::Warning;
        request.title = QString::fromUtf8(programName);
        request.text = tr("No script modules found!") + QStringLiteral("\n\n") +
                       tr("Please place scripts and script modules at this directory") +
                       QStringLiteral(":\n") + folders.join(tr(" or "));
        request.buttons = QMessageBox::Ok;
        request.defaultButton = QMessageBox::NoButton;
        Dialogs::message(request);
        return;
    }

    Dialogs::ItemRequest request;
    request.parent = this;
    request.title = tr("Script Selector");
    request.label = tr("Choose a script module:\n");
    for (const vnlua::ScriptModule &module : modules)
        request.items << QStringLiteral("%1\n%2").arg(QString::fromStdString(module.name),
                                                      QString::fromStdString(module.description));
    request.editable = false;
    request.listView = true;
    request.okText = tr("RUN");
    request.cancelText = tr("CANCEL");
    request.size = QSize(400, 400);
    // No answer or a row outside the list ends the run; with three modules only 0 to 2 pass, which
    // keeps the indexing below in range.
    const std::optional<int> row = Dialogs::itemRow(request);
    if (!row || *row < 0 || *row >= static_cast<int>(modules.size()))
        return;

    const QFileInfo script(
        QFile::decodeName(vnlua::ModuleCatalogue::canonicalScriptPath(modules[*row]).c_str()));
    // Checked before anything on the page changes, as the file may have gone while the dialog was
    // open.
    if (!script.isFile())
        return;
    // Comes before run so that the log file is set when the script starts. Cancelling the file
    // dialog does not stop the run.
    chooseLogFile();
    ui->scriptTitleLabel->setText(script.absoluteFilePath());
    ui->scriptWidget->run(script.absoluteFilePath(), QString());
    ui->restartScriptButton->setEnabled(true);
    ui->resetScriptButton->setEnabled(true);
}

// Reuses the stored path if it names an existing file and asks otherwise. A newly chosen file need
// not exist yet; if it still does not at the next run, the user is asked again.
void ScriptScreen::chooseLogFile()
{
    AppSettings *settings = AppSettings::instance();
    QString path = settings->defaultLogFile();
    // The default is the home folder: it exists, but is no file to log to.
    if (!QFileInfo(path).isFile()) {
        Dialogs::FileRequest request;
        request.parent = this;
        request.kind = Dialogs::FileRequest::Save;
        request.title = QStringLiteral("Choose %1").arg(QStringLiteral("Log File"));
        request.folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        request.filter = QStringLiteral("Log File (*.txt)");
        path = Dialogs::file(request);
        // A cancelled dialog gives an empty path, which must not overwrite the stored one.
        if (!path.isEmpty())
            settings->setDefaultLogFile(path);
    }
    if (path.isEmpty())
        return;
    ui->scriptWidget->setLogFile(path);
    ui->logFileStatusButton->setText(tr("Logging to %1").arg(path));
    ui->logFileStatusButton->show();
}

void ScriptScreen::onOpenLogFile()
{
    // Read from the settings at each click, not taken from the button's text, which is translated
    // and holds more than the path.
    const QString path = AppSettings::instance()->defaultLogFile();
    if (!path.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void ScriptScreen::onDspConnected(bool) {}

void ScriptScreen::showEvent(QShowEvent *) {}
