#include "app/script_module_import.h"

#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace vn::app {

ScriptModuleImport importScriptModules(const QString &archive, const QString &scriptDir,
                                       const std::optional<vn::platform::ArchiveTool> &tar)
{
    ScriptModuleImport result;
    if (!tar)
        return result;
    const std::string archivePath = QFile::encodeName(archive).toStdString();
    const auto entries = tar->listEntries(archivePath);
    if (!entries)
        return result;
    const vn::platform::ScriptArchiveCheck check = vn::platform::checkScriptArchive(*entries);
    if (!check.accepted)
        return result;
    if (!QDir().mkpath(scriptDir))
        return result;
    if (!tar->extract(archivePath, QFile::encodeName(scriptDir).toStdString()).succeeded())
        return result;
    result.succeeded = true;
    for (const std::string &name : check.moduleNames)
        result.moduleNames << QString::fromStdString(name);
    return result;
}

QString scriptModuleImportSuccessText(const QStringList &moduleNames)
{
    return QStringLiteral("Successfully imported the script module archive.") + QStringLiteral("\n\n") +
           QStringLiteral(
               "The script module(s):\n\n%1\n\nshould now be available to use under the Scripting tab.")
               .arg(moduleNames.join(QLatin1Char('\n')));
}

QString scriptModuleImportFailureText()
{
    return QCoreApplication::translate("MainWindow", "Failed to import the script archive.");
}

void importScriptModuleArchive(QWidget *parent, const QString &dataFolder, const QString &startFolder,
                               vn::platform::ArchiveToolTimings timings)
{
    Dialogs::FileRequest request;
    request.parent = parent;
    request.kind = Dialogs::FileRequest::Open;
    request.title = QStringLiteral("Script Module Archive");
    request.folder = startFolder;
    request.filter = QStringLiteral("Script Module Archive (*.sma)");
    const QString archive = Dialogs::file(request);
    if (archive.isEmpty())
        return;
    const QString scriptDir = QDir(dataFolder).filePath(QStringLiteral("script"));
    std::optional<vn::platform::ArchiveTool> tar;
    if (const auto program = vn::platform::ArchiveTool::findProgram("tar"))
        tar.emplace(*program, timings);
    // Without a data folder there is no script folder to unpack into.
    const ScriptModuleImport result =
        dataFolder.isEmpty() ? ScriptModuleImport{} : importScriptModules(archive, scriptDir, tar);
    if (result.succeeded)
        Dialogs::information(parent, QStringLiteral("Success"),
                             scriptModuleImportSuccessText(result.moduleNames));
    else
        Dialogs::warning(parent, QStringLiteral("Failure"), scriptModuleImportFailureText());
}

} // namespace vn::app
