#include "resources/application_style.h"

#include <QFile>
#include <QFont>

namespace {

// A file that cannot be opened gives an empty string, so its sheet drops out with no error.
QString readLatin1(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromLatin1(file.readAll());
}

} // namespace

const FontSubstitution kFontSubstitutions[4] = {
    {"Droid Sans", "Open Sans"},
    {"Neo Sans", "Roboto"},
    {"Cascadia Mono", "DejaVu Sans Mono"},
    {"Segoe UI", "Open Sans"},
};

QString applicationStyleSheet()
{
    // Order matters: between equally specific selectors, Qt lets the later rule win.
    return readLatin1(QStringLiteral(":/qss/tonvale_style.qss")) +
           readLatin1(QStringLiteral(":/qss/tonvale_dsp_style.qss"));
}

QStringList startupFontPaths()
{
    return {QStringLiteral(":font/DroidSans.ttf"), QStringLiteral(":font/DroidSans_Bold.ttf"),
            QStringLiteral(":font/NeoSans.otf")};
}

void insertFontSubstitutions()
{
    // Qt turns to the substitute only where the requested family is not available.
    for (const FontSubstitution &substitution : kFontSubstitutions)
        QFont::insertSubstitution(QString::fromLatin1(substitution.requested),
                                  QString::fromLatin1(substitution.provided));
}
