#pragma once

#include <QString>

class AppSettings;

namespace vn::app {

// The working folders below the per-user application data folder, by id.
// Ids 2 to 4 exist only with the scripting area.
enum DataFolder {
    FirmwareFolder = 0,
    BackupFolder = 1,
    ScriptFolder = 2,
    ScriptLibFolder = 3,
    ScriptModuleFolder = 4,
};

// The sub-folder name of an id ("firmware", "backup", "script",
// "script/lib", "script/module"); any other id is the firmware folder.
QString dataFolderName(int folder);

// The first writable application data location (empty when there is none).
QString appDataFolder();

// Makes sure one working folder exists below base (the application data
// folder) and logs where it is. A newly created firmware or script folder
// becomes the default folder of its dialogs in settings. True only when this
// call created the folder; an empty base makes and logs nothing.
bool initFolder(int folder, const QString &base, AppSettings &settings);

// Every working folder in id order, the script ones only with scripting on;
// with scripting on, what a script module import that was cut short left
// behind is rolled back and removed.
void initDataFolders(const QString &base, bool scripting, AppSettings &settings);

} // namespace vn::app
