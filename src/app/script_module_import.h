#pragma once

#include "platform/archive_tool.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vn::app {

// What importing one script module archive came to.
struct ScriptModuleImport
{
    bool succeeded = false;
    QStringList moduleNames; // the modules the archive holds, each once
};

// Unpacks a script module archive into scriptDir (made when missing) with the
// given tar, after both listings showed only plain files and folders under
// "module" and "lib" and at least one module. Nothing is unpacked from an
// archive that breaks a rule; no tar (nullopt) fails the import.
ScriptModuleImport importScriptModules(const QString &archive, const QString &scriptDir,
                                       const std::optional<vn::platform::ArchiveTool> &tar);

// The questions and messages of the import, so that the window can route them
// through its dialogs (and tests can answer them).
struct ScriptModuleImportPrompts
{
    // Returns the chosen archive, or an empty text.
    std::function<QString(const QString &caption, const QString &folder, const QString &filter)> openFileName;
    std::function<void(const QString &title, const QString &text)> information;
    std::function<void(const QString &title, const QString &text)> warning;
};

// The Import Script Module Archive command: asks for an archive (starting in
// startFolder), imports it into dataFolder's "script" folder with the tar
// found on PATH and tells the user how it went. A cancelled choice shows
// nothing.
void importScriptModuleArchive(const QString &dataFolder, const QString &startFolder,
                               const ScriptModuleImportPrompts &prompts,
                               vn::platform::ArchiveToolTimings timings = {});

// The texts the command shows.
QString scriptModuleImportSuccessText(const QStringList &moduleNames);
QString scriptModuleImportFailureText();

} // namespace vn::app
