/*
 * Completes a chosen save path with its suffix and asks before the completed name would replace an
 * existing file.
 */
#include "busdiag/save_paths.h"

#include "widgets/dialogs.h"
#include "widgets/file_suffix.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace vndsp::masternode {

QString completedSavePath(QWidget *parent, const QString &path, const QString &suffix)
{
    const QString completed = withFileSuffix(path, suffix);
    if (completed == path || !QFileInfo::exists(completed))
        return completed;
    const QString question =
        QCoreApplication::translate("SavePaths", "The file '%1' already exists.\nDo you want to replace it?")
            .arg(QDir::toNativeSeparators(completed));
    // Any answer but Yes gives the empty path, which a caller has to test for before it opens a
    // file.
    if (Dialogs::question(parent, QCoreApplication::applicationName(), question) != QMessageBox::Yes)
        return QString();
    return completed;
}

} // namespace vndsp::masternode
