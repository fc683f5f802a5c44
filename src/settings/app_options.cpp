#include "settings/app_options.h"
#include "settings/app_option_keys.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QTextStream>

namespace {

AppOptions *g_appOptions = nullptr;

const QString OptionsFileName = QStringLiteral("cfg.ini");
const QString OptionsGroup = QStringLiteral("Options");

// The first key of the list that the current group holds, or a null text.
QString firstPresentKey(const QSettings &file, const QStringList &keys)
{
    for (const QString &key : keys)
        if (file.contains(key))
            return key;
    return QString();
}

// The text after "=" on the last line of the group that sets key, up to a
// comment, without the white space around it; a null text when no line does.
QString lineValue(const QString &path, const QString &group, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream lines(&file);
    QString section;
    QString value;
    while (!lines.atEnd()) {
        const QString line = lines.readLine().trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (section != group || equals < 0 || line.left(equals).trimmed() != key)
            continue;
        value = line.mid(equals + 1);
        const qsizetype comment = value.indexOf(QLatin1Char(';'));
        if (comment >= 0)
            value.truncate(comment);
        value = value.trimmed();
    }
    return value;
}

// The key's value as one text. QSettings splits an unquoted value at its
// commas into a list, whose items it trims; an option is a single text (an
// address may hold commas), so such a value is taken from its line as written.
QString wholeText(const QSettings &file, const QString &key)
{
    const QVariant value = file.value(key);
    if (value.typeId() != QMetaType::QStringList)
        return value.toString();
    return lineValue(file.fileName(), OptionsGroup, key);
}

} // namespace

namespace AppOptionKeys {

QStringList boolOptionKeys(int id)
{
    switch (id) {
    case AppOptions::DebugMode:
        return DebugModeKeys;
    case AppOptions::ScriptingArea:
        return ScriptingAreaKeys;
    default:
        return {};
    }
}

QStringList stringOptionKeys(int id)
{
    return id == AppOptions::UpdateServerUrl ? UpdateServerUrlKeys : QStringList();
}

} // namespace AppOptionKeys

class AppOptionsPrivate
{
public:
    QHash<int, bool> boolOptions;
    QHash<int, QString> stringOptions;
    QList<int> boolIds;
    QList<int> stringIds;
};

AppOptions *AppOptions::instance()
{
    return singletonInstance(g_appOptions);
}

AppOptions::AppOptions()
    : d(std::make_unique<AppOptionsPrivate>())
{
    for (int id = 0; id <= 4; ++id)
        d->boolOptions.insert(id, false);
}

AppOptions::~AppOptions()
{
    if (g_appOptions == this)
        g_appOptions = nullptr;
}

void AppOptions::initialize() {}

void AppOptions::setBoolOptionIds(const QList<int> &ids)
{
    d->boolIds = ids;
}

void AppOptions::setStringOptionIds(const QList<int> &ids)
{
    d->stringIds = ids;
}

void AppOptions::load(const QString &folder)
{
    const QString path = folder + QLatin1Char('/') + OptionsFileName;
    if (!QFile::exists(path)) {
        const QString besideProgram =
            QCoreApplication::applicationDirPath() + QLatin1Char('/') + OptionsFileName;
        if (QFile::exists(besideProgram) && QFile::copy(besideProgram, path))
            QFile::remove(besideProgram);
    }

    // Only read: QSettings writes an INI file back only after a change.
    QSettings file(path, QSettings::IniFormat);
    file.beginGroup(OptionsGroup);
    for (int id : std::as_const(d->boolIds)) {
        const QString key = firstPresentKey(file, AppOptionKeys::boolOptionKeys(id));
        if (!key.isNull())
            d->boolOptions.insert(id, QVariant(wholeText(file, key)).toBool());
    }
    for (int id : std::as_const(d->stringIds)) {
        const QString key = firstPresentKey(file, AppOptionKeys::stringOptionKeys(id));
        if (!key.isNull())
            d->stringOptions.insert(id, wholeText(file, key));
    }
    file.endGroup();
}

bool AppOptions::option(int id) const
{
    return d->boolOptions.value(id, false);
}

QString AppOptions::stringOption(int id) const
{
    return d->stringOptions.value(id);
}
