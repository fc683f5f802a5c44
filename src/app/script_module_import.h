#pragma once

#include "platform/archive_tool.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

class QWidget;

namespace vn::app {

// What importing one script module archive came to.
struct ScriptModuleImport
{
    bool succeeded = false;
    QStringList moduleNames; // the modules the archive holds, each once
};

// Unpacks a script module archive into scriptDir (made when missing) with the
// given tar. The archive is first copied into a private folder, and both
// listings and the unpacking read that copy, so a file swapped in under the
// archive's name meanwhile changes nothing. Nothing is unpacked from an
// archive that breaks a rule or its limits. The archive is unpacked into a
// private folder inside scriptDir, given the modes of installed modules and
// checked against its listing; only then does each module folder and native
// library replace the installed one of its name, all or none, also when the
// process is killed meanwhile (the next import or start rolls a cut-short
// install back). Left-overs of earlier imports that were cut short (staging
// folders, private archive copies) are removed first. tar dies with the
// thread that runs it. No tar (nullopt) fails the import. Blocks while tar runs: a window runs it through
// ScriptModuleImporter. A set cancel flag ends it early as a failure, with
// the installed modules as they were.
ScriptModuleImport importScriptModules(const QString &archive, const QString &scriptDir,
                                       std::optional<vn::platform::ArchiveTool> tar,
                                       const vn::platform::ScriptArchiveLimits &limits = {},
                                       const std::atomic<bool> *cancel = nullptr);

class ScriptModuleImporterPrivate;

// Runs importScriptModules on a worker thread of its own and reports on the
// GUI thread. While it runs the application shows a busy cursor. Destroying
// it cancels a running import (tar is stopped within a tenth of a second) and
// waits for the worker.
class ScriptModuleImporter : public QObject
{
    Q_OBJECT
public:
    explicit ScriptModuleImporter(QObject *parent = nullptr);
    ~ScriptModuleImporter() override;

    // False, and nothing started, while an import runs.
    bool start(const QString &archive, const QString &scriptDir, std::optional<vn::platform::ArchiveTool> tar,
               const vn::platform::ScriptArchiveLimits &limits = {});
    bool isBusy() const;

signals:
    // On the GUI thread, once per start.
    void finished(const vn::app::ScriptModuleImport &result);

private:
    friend class ScriptModuleImporterPrivate;
    std::unique_ptr<ScriptModuleImporterPrivate> d;
};

// The Import Script Module Archive command: asks for an archive (starting in
// startFolder), starts importing it into dataFolder's "script" folder with
// the tar found on PATH and, when the import ends, tells the user how it
// went, every dialog through the dialog seam with parent. The window stays
// usable meanwhile. Returns the running import (a child of parent, deleted
// once it has reported), or null when nothing was started: a cancelled
// choice, a missing data folder (the failure is shown at once) or an import
// of parent's still running.
ScriptModuleImporter *importScriptModuleArchive(QWidget *parent, const QString &dataFolder,
                                                const QString &startFolder,
                                                vn::platform::ArchiveToolLimits toolLimits = {});

// The texts the command shows.
QString scriptModuleImportSuccessText(const QStringList &moduleNames);
QString scriptModuleImportFailureText();

} // namespace vn::app
