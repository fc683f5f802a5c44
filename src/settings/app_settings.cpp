#include "settings/app_settings.h"
#include "settings/app_settings_p.h"

#include <QDir>
#include <QLocale>
#include <QMetaEnum>

namespace {

AppSettings *g_appSettings = nullptr;

using PathSignal = void (AppSettings::*)(const QString &);
using SwitchSignal = void (AppSettings::*)(bool);

void writePath(AppSettings *settings, AppSettingsPrivate &d, AppSettingsPrivate::StringSetting key,
               const QString &value, PathSignal changed)
{
    if (d.setStringValue(key, value))
        emit(settings->*changed)(value);
}

void writeSwitch(AppSettings *settings, AppSettingsPrivate &d, AppSettingsPrivate::BoolSetting key,
                 bool value, SwitchSignal changed)
{
    if (d.setBoolValue(key, value))
        emit(settings->*changed)(value);
}

} // namespace

AppSettingsPrivate::AppSettingsPrivate(QSettings *settings)
    : m_settings(settings)
{
    m_defaults = {
        {ShowVehicleSelectView, true},
        {ShowInputGainsView, true},
        {ShowTimeAlignAsPopup, true},
        {CheckOnlineForUpdates, true},
        {CheckForUpdatesAuto, true},
        {DownloadUpdatesAuto, true},
        {ManualUpdateOnly, false},
        {AddFilterCrossoverAuto, true},
        {TimeAlignUnits, QLocale().measurementSystem() == QLocale::MetricSystem},
        {TimeAlignManualDelayEdit, true},
        {AddFilterCrossoverLinkAuto, true},
    };
}

void AppSettingsPrivate::writeAbsentDefaults()
{
    const QMetaObject &meta = staticMetaObject;
    const QMetaEnum strings = meta.enumerator(meta.indexOfEnumerator("StringSetting"));
    for (int i = 0; i < strings.keyCount(); ++i) {
        const QString name = QString::fromLatin1(strings.key(i));
        m_stringKeys.insert(strings.value(i), name);
        if (!m_settings->contains(name))
            m_settings->setValue(name, QDir::homePath());
    }
    const QMetaEnum switches = meta.enumerator(meta.indexOfEnumerator("BoolSetting"));
    for (int i = 0; i < switches.keyCount(); ++i) {
        const QString name = QString::fromLatin1(switches.key(i));
        m_boolKeys.insert(switches.value(i), name);
        if (!m_settings->contains(name)) {
            // A switch without a listed default starts off.
            const bool value = m_defaults.value(switches.value(i), false);
            m_defaults.insert(switches.value(i), value);
            m_settings->setValue(name, value);
        }
    }
}

QString AppSettingsPrivate::stringValue(StringSetting key) const
{
    const QString stored = m_settings->value(m_stringKeys.value(key)).toString();
    return stored.isEmpty() ? QDir::homePath() : stored;
}

bool AppSettingsPrivate::setStringValue(StringSetting key, const QString &value)
{
    const QString name = m_stringKeys.value(key);
    if (m_settings->value(name).toString() == value)
        return false;
    m_settings->setValue(name, value);
    return true;
}

bool AppSettingsPrivate::boolValue(BoolSetting key) const
{
    return m_settings->value(m_boolKeys.value(key), false).toBool();
}

bool AppSettingsPrivate::setBoolValue(BoolSetting key, bool value)
{
    const QString name = m_boolKeys.value(key);
    if (m_settings->value(name, false).toBool() == value)
        return false;
    m_settings->setValue(name, value);
    return true;
}

AppSettings *AppSettings::instance()
{
    return singletonInstance(g_appSettings);
}

AppSettings::AppSettings()
    : d(std::make_unique<AppSettingsPrivate>(this))
{}

AppSettings::~AppSettings()
{
    if (g_appSettings == this)
        g_appSettings = nullptr;
}

void AppSettings::initialize()
{
    d->writeAbsentDefaults();
}

QString AppSettings::defaultQmfDir() const
{
    return d->stringValue(AppSettingsPrivate::DefaultQmfDir);
}
void AppSettings::setDefaultQmfDir(const QString &value)
{
    writePath(this, *d, AppSettingsPrivate::DefaultQmfDir, value, &AppSettings::defaultQmfDirChanged);
}
QString AppSettings::defaultQmfDirDesc() const
{
    return QString();
}

QString AppSettings::defaultScriptDir() const
{
    return d->stringValue(AppSettingsPrivate::DefaultScriptDir);
}
void AppSettings::setDefaultScriptDir(const QString &value)
{
    writePath(this, *d, AppSettingsPrivate::DefaultScriptDir, value, &AppSettings::defaultScriptDirChanged);
}
QString AppSettings::defaultScriptDirDesc() const
{
    return QString();
}

QString AppSettings::defaultRaxDir() const
{
    return d->stringValue(AppSettingsPrivate::DefaultRaxDir);
}
void AppSettings::setDefaultRaxDir(const QString &value)
{
    writePath(this, *d, AppSettingsPrivate::DefaultRaxDir, value, &AppSettings::defaultRaxDirChanged);
}
QString AppSettings::defaultRaxDirDesc() const
{
    return QString();
}

QString AppSettings::defaultDataDir() const
{
    return d->stringValue(AppSettingsPrivate::DefaultDataDir);
}
void AppSettings::setDefaultDataDir(const QString &value)
{
    writePath(this, *d, AppSettingsPrivate::DefaultDataDir, value, &AppSettings::defaultDataDirChanged);
}
QString AppSettings::defaultDataDirDesc() const
{
    return QString();
}

QString AppSettings::defaultLogFile() const
{
    return d->stringValue(AppSettingsPrivate::DefaultLogFile);
}
void AppSettings::setDefaultLogFile(const QString &value)
{
    writePath(this, *d, AppSettingsPrivate::DefaultLogFile, value, &AppSettings::defaultLogFileChanged);
}
QString AppSettings::defaultLogFileDesc() const
{
    return QString();
}

bool AppSettings::showVehicleSelectView() const
{
    return d->boolValue(AppSettingsPrivate::ShowVehicleSelectView);
}
void AppSettings::setShowVehicleSelectView(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::ShowVehicleSelectView, value,
                &AppSettings::showVehicleSelectViewChanged);
}
QString AppSettings::showVehicleSelectViewDesc() const
{
    return QString();
}

bool AppSettings::showInputGainsView() const
{
    return d->boolValue(AppSettingsPrivate::ShowInputGainsView);
}
void AppSettings::setShowInputGainsView(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::ShowInputGainsView, value,
                &AppSettings::showInputGainsViewChanged);
}
QString AppSettings::showInputGainsViewDesc() const
{
    return QString();
}

bool AppSettings::showTimeAlignAsPopup() const
{
    return d->boolValue(AppSettingsPrivate::ShowTimeAlignAsPopup);
}
void AppSettings::setShowTimeAlignAsPopup(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::ShowTimeAlignAsPopup, value,
                &AppSettings::showTimeAlignAsPopupChanged);
}
QString AppSettings::showTimeAlignAsPopupDesc() const
{
    return QStringLiteral("Show Time Align controls as a popup");
}

bool AppSettings::checkForUpdatesAuto() const
{
    return d->boolValue(AppSettingsPrivate::CheckForUpdatesAuto);
}
void AppSettings::setCheckForUpdatesAuto(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::CheckForUpdatesAuto, value,
                &AppSettings::checkForUpdatesAutoChanged);
}
QString AppSettings::checkForUpdatesAutoDesc() const
{
    return QStringLiteral("Check for updates automatically on device connection");
}

bool AppSettings::manualUpdateOnly() const
{
    return d->boolValue(AppSettingsPrivate::ManualUpdateOnly);
}
void AppSettings::setManualUpdateOnly(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::ManualUpdateOnly, value, &AppSettings::manualUpdateOnlyChanged);
}
QString AppSettings::manualUpdateOnlyDesc() const
{
    return QStringLiteral("Only allow manual updating of device");
}

bool AppSettings::checkOnlineForUpdates() const
{
    return d->boolValue(AppSettingsPrivate::CheckOnlineForUpdates);
}
void AppSettings::setCheckOnlineForUpdates(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::CheckOnlineForUpdates, value,
                &AppSettings::checkOnlineForUpdatesChanged);
}
QString AppSettings::checkOnlineForUpdatesDesc() const
{
    return QStringLiteral("Check for updates online when updating firmware");
}

bool AppSettings::downloadUpdatesAuto() const
{
    return d->boolValue(AppSettingsPrivate::DownloadUpdatesAuto);
}
void AppSettings::setDownloadUpdatesAuto(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::DownloadUpdatesAuto, value,
                &AppSettings::downloadUpdatesAutoChanged);
}
QString AppSettings::downloadUpdatesAutoDesc() const
{
    return QStringLiteral("Automatically download online updates when available");
}

bool AppSettings::addFilterCrossoverAuto() const
{
    return d->boolValue(AppSettingsPrivate::AddFilterCrossoverAuto);
}
void AppSettings::setAddFilterCrossoverAuto(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::AddFilterCrossoverAuto, value,
                &AppSettings::addFilterCrossoverAutoChanged);
}
QString AppSettings::addFilterCrossoverAutoDesc() const
{
    return QStringLiteral("Automatically add filter crossovers when channels are reset/mapped");
}

bool AppSettings::timeAlignUnits() const
{
    return d->boolValue(AppSettingsPrivate::TimeAlignUnits);
}
void AppSettings::setTimeAlignUnits(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::TimeAlignUnits, value, &AppSettings::timeAlignUnitsChanged);
}
QString AppSettings::timeAlignUnitsDesc() const
{
    return QStringLiteral("Use metric time alignment distance measurement units (cm)");
}

bool AppSettings::timeAlignManualDelayEdit() const
{
    return d->boolValue(AppSettingsPrivate::TimeAlignManualDelayEdit);
}
void AppSettings::setTimeAlignManualDelayEdit(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::TimeAlignManualDelayEdit, value,
                &AppSettings::timeAlignManualDelayEditChanged);
}
QString AppSettings::timeAlignManualDelayEditDesc() const
{
    return QStringLiteral(
        "Allow time alignment manual editing of delays instead of relying on calculated delays "
        "based on distances");
}

bool AppSettings::ignoreLoadWarnings() const
{
    return d->boolValue(AppSettingsPrivate::IgnoreLoadWarnings);
}
void AppSettings::setIgnoreLoadWarnings(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::IgnoreLoadWarnings, value,
                &AppSettings::ignoreLoadWarningsChanged);
}
QString AppSettings::ignoreLoadWarningsDesc() const
{
    return QStringLiteral("Ignore warnings when loading project files");
}

bool AppSettings::addFilterCrossoverLinkAuto() const
{
    return d->boolValue(AppSettingsPrivate::AddFilterCrossoverLinkAuto);
}
void AppSettings::setAddFilterCrossoverLinkAuto(bool value)
{
    writeSwitch(this, *d, AppSettingsPrivate::AddFilterCrossoverLinkAuto, value,
                &AppSettings::addFilterCrossoverLinkAutoChanged);
}
QString AppSettings::addFilterCrossoverLinkAutoDesc() const
{
    return QStringLiteral("Automatically link crossovers when channels are reset/mapped");
}
