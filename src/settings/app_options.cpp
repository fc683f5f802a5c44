#include "settings/app_options.h"
#include "settings/app_option_keys.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSettings>

namespace {

AppOptions *g_appOptions = nullptr;

const QString OptionsFileName = QStringLiteral("cfg.ini");

// The first key of the list that the current group holds, or a null text.
QString firstPresentKey(const QSettings &file, const QStringList &keys)
{
    for (const QString &key : keys)
        if (file.contains(key))
            return key;
    return QString();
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
    file.beginGroup(QStringLiteral("Options"));
    for (int id : std::as_const(d->boolIds)) {
        const QString key = firstPresentKey(file, AppOptionKeys::boolOptionKeys(id));
        if (!key.isNull())
            d->boolOptions.insert(id, file.value(key).toBool());
    }
    for (int id : std::as_const(d->stringIds)) {
        const QString key = firstPresentKey(file, AppOptionKeys::stringOptionKeys(id));
        if (!key.isNull())
            d->stringOptions.insert(id, file.value(key).toString());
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
