#pragma once

#include "platform/archive_tool.h"

#include <QString>
#include <QStringList>

class QWidget;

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

// The Import Script Module Archive command: asks for an archive (starting in
// startFolder), imports it into dataFolder's "script" folder with the tar
// found on PATH and tells the user how it went, every dialog through the
// dialog seam with parent. A cancelled choice shows nothing.
void importScriptModuleArchive(QWidget *parent, const QString &dataFolder, const QString &startFolder,
                               vn::platform::ArchiveToolTimings timings = {});

// The texts the command shows.
QString scriptModuleImportSuccessText(const QStringList &moduleNames);
QString scriptModuleImportFailureText();

} // namespace vn::app
