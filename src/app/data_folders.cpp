#include "app/data_folders.h"

#include "base/debug_trace.h"
#include "platform/archive_tool.h"
#include "settings/app_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace vn::app {

QString dataFolderName(int folder)
{
    switch (folder) {
    case BackupFolder:
        return QStringLiteral("backup");
    case ScriptFolder:
        return QStringLiteral("script");
    case ScriptLibFolder:
        return QStringLiteral("script/lib");
    case ScriptModuleFolder:
        return QStringLiteral("script/module");
    default:
        return QStringLiteral("firmware");
    }
}

QString appDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool initFolder(int folder, const QString &base, AppSettings &settings)
{
    if (base.isEmpty())
        return false;
    const QString name = dataFolderName(folder);
    const QString path = base + QLatin1Char('/') + name;
    if (QFileInfo(path).isDir()) {
        debugTrace(nullptr, QStringLiteral("Using '%1' path at: %2").arg(name, path).toStdString());
        return false;
    }
    if (!QDir().mkpath(path)) {
        debugTrace(nullptr,
                   QStringLiteral("Could not create '/%1'! Using path: %2").arg(name, path).toStdString());
        return false;
    }
    debugTrace(nullptr, QStringLiteral("Created '%1' path at: %2").arg(name, path).toStdString());
    // The backup and the two script sub-folders are found through their
    // parents; only the folders that a file dialog starts in are recorded.
    if (folder == ScriptFolder)
        settings.setDefaultScriptDir(path);
    else if (name == dataFolderName(FirmwareFolder))
        settings.setDefaultQmfDir(path);
    return true;
}

void initDataFolders(const QString &base, bool scripting, AppSettings &settings)
{
    const int last = scripting ? ScriptModuleFolder : BackupFolder;
    for (int folder = FirmwareFolder; folder <= last; ++folder)
        initFolder(folder, base, settings);
    // A script module import killed last time is rolled back before any
    // script can load a module, and its left-overs go.
    if (scripting && !base.isEmpty()) {
        vn::platform::recoverInterruptedImports(
            QFile::encodeName(base + QLatin1Char('/') + dataFolderName(ScriptFolder)).toStdString());
        vn::platform::removeStaleArchiveCopies();
    }
}

} // namespace vn::app
