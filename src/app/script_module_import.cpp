#include "app/script_module_import.h"

#include "protocol/thread_wrapper.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QWidget>

namespace vn::app {

ScriptModuleImport importScriptModules(const QString &archive, const QString &scriptDir,
                                       std::optional<vn::platform::ArchiveTool> tar,
                                       const vn::platform::ScriptArchiveLimits &limits,
                                       const std::atomic<bool> *cancel)
{
    ScriptModuleImport result;
    if (!tar)
        return result;
    tar->setCancelFlag(cancel);
    vn::platform::removeStaleArchiveCopies();
    const std::optional<vn::platform::PrivateArchiveCopy> copy = vn::platform::PrivateArchiveCopy::make(
        QFile::encodeName(archive).toStdString(), limits.archiveBytes(), cancel);
    if (!copy)
        return result;
    const auto entries = tar->listEntries(copy->path());
    if (!entries)
        return result;
    const vn::platform::ScriptArchiveCheck check = vn::platform::checkScriptArchive(*entries, limits);
    if (!check.accepted)
        return result;
    if (!QDir().mkpath(scriptDir))
        return result;
    // What an earlier import that was cut short left is finished first, so
    // that this one starts from a whole installed set.
    const std::string target = QFile::encodeName(scriptDir).toStdString();
    vn::platform::recoverInterruptedImports(target);
    // Unpacked beside the installed modules and checked there; they are
    // replaced only once the whole archive is in, so a cancel or failure up
    // to then leaves them as they were.
    const std::optional<vn::platform::StagingFolder> staging = vn::platform::StagingFolder::make(target);
    if (!staging || !tar->extract(copy->path(), staging->path()).succeeded())
        return result;
    if (!vn::platform::setInstalledModes(staging->path(), *entries) ||
        !vn::platform::stagedTreeMatches(staging->path(), *entries))
        return result;
    if ((cancel && cancel->load()) || !vn::platform::installStaged(staging->path(), target))
        return result;
    result.succeeded = true;
    for (const std::string &name : check.moduleNames)
        result.moduleNames << QString::fromStdString(name);
    return result;
}

class ScriptModuleImporterPrivate : public vn::threadwrapper::ThreadWrapper
{
public:
    explicit ScriptModuleImporterPrivate(ScriptModuleImporter *owner)
        : q(owner)
    {}
    ~ScriptModuleImporterPrivate() override { stop(); }

    ScriptModuleImporter *q;
    // Read by the worker only between start and the posted report.
    QString archive;
    QString scriptDir;
    std::optional<vn::platform::ArchiveTool> tar;
    vn::platform::ScriptArchiveLimits limits;
    std::atomic<bool> cancel{false};
    bool busy = false; // GUI thread

    // Ends the busy state on the GUI thread.
    void finish(const ScriptModuleImport &result)
    {
        busy = false;
        QGuiApplication::restoreOverrideCursor();
        emit q->finished(result);
    }

protected:
    void threadBody() override
    {
        ScriptModuleImport result;
        try {
            result = importScriptModules(archive, scriptDir, tar, limits, &cancel);
        } catch (const std::exception &) {
            // Out of memory or a thread error: the import has failed.
        }
        // The owner joins this thread before it goes, so it is alive here;
        // the report is dropped with the owner's posted events if it goes
        // first.
        QMetaObject::invokeMethod(
            q, [this, result] { finish(result); }, Qt::QueuedConnection);
    }
    const char *threadName() const override { return "smaimport"; }
};

ScriptModuleImporter::ScriptModuleImporter(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<ScriptModuleImporterPrivate>(this))
{}

ScriptModuleImporter::~ScriptModuleImporter()
{
    d->cancel = true;
    d->stop();
    if (d->busy)
        QGuiApplication::restoreOverrideCursor();
}

bool ScriptModuleImporter::start(const QString &archive, const QString &scriptDir,
                                 std::optional<vn::platform::ArchiveTool> tar,
                                 const vn::platform::ScriptArchiveLimits &limits)
{
    if (d->busy)
        return false;
    d->archive = archive;
    d->scriptDir = scriptDir;
    d->tar = std::move(tar);
    d->limits = limits;
    d->cancel = false;
    d->busy = true;
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    try {
        d->start(false);
    } catch (const std::system_error &) {
        QMetaObject::invokeMethod(
            this, [this] { d->finish({}); }, Qt::QueuedConnection);
    }
    return true;
}

bool ScriptModuleImporter::isBusy() const
{
    return d->busy;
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

ScriptModuleImporter *importScriptModuleArchive(QWidget *parent, const QString &dataFolder,
                                                const QString &startFolder,
                                                vn::platform::ArchiveToolLimits toolLimits)
{
    // One import at a time per window: a running one is a child of it.
    if (parent && parent->findChild<ScriptModuleImporter *>(QString(), Qt::FindDirectChildrenOnly))
        return nullptr;
    Dialogs::FileRequest request;
    request.parent = parent;
    request.kind = Dialogs::FileRequest::Open;
    request.title = QStringLiteral("Script Module Archive");
    request.folder = startFolder;
    request.filter = QStringLiteral("Script Module Archive (*.sma)");
    const QString archive = Dialogs::file(request);
    if (archive.isEmpty())
        return nullptr;
    // Without a data folder there is no script folder to unpack into.
    if (dataFolder.isEmpty()) {
        Dialogs::warning(parent, QStringLiteral("Failure"), scriptModuleImportFailureText());
        return nullptr;
    }
    std::optional<vn::platform::ArchiveTool> tar;
    if (const auto program = vn::platform::ArchiveTool::findProgram("tar"))
        tar.emplace(*program, toolLimits);
    // A child of the window: it ends, untold, when the window goes first.
    auto *importer = new ScriptModuleImporter(parent);
    QObject::connect(importer, &ScriptModuleImporter::finished, importer,
                     [importer, parent](const ScriptModuleImport &result) {
                         if (result.succeeded)
                             Dialogs::information(parent, QStringLiteral("Success"),
                                                  scriptModuleImportSuccessText(result.moduleNames));
                         else
                             Dialogs::warning(parent, QStringLiteral("Failure"),
                                              scriptModuleImportFailureText());
                         importer->deleteLater();
                     });
    importer->start(archive, QDir(dataFolder).filePath(QStringLiteral("script")), std::move(tar));
    return importer;
}

} // namespace vn::app
