/*
 * Keeps the user's settings in a QSettings store and signals their changes. The property methods,
 * generated by two macros, go through AppSettingsPrivate, which turns an enumerator into its key
 * name and reads or writes the store; a setter signals only when that write reports a change. The
 * key names exist only after initialize has run writeAbsentDefaults, so it must come before any
 * property is used. The console password takes a shorter way, straight to the store and without a
 * signal.
 */
#include "settings/app_settings.h"
#include "settings/app_settings_p.h"

#include <QDir>
#include <QLocale>
#include <QMetaEnum>

namespace {

// Passed by reference to singletonInstance and reset by the destructor, so it does not dangle once
// the object is gone.
AppSettings *g_appSettings = nullptr;

using PathSignal = void (AppSettings::*)(const QString &);
using SwitchSignal = void (AppSettings::*)(bool);

// The signal follows the write, so a slot that reads the store already finds the new value.
// Setting the same value again signals nothing, which ends the round when two ends of a binding
// update each other.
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

// The store pointer is the AppSettings that owns this object, so it outlives it. Nothing is
// written here; the table only supplies values for writeAbsentDefaults.
AppSettingsPrivate::AppSettingsPrivate(QSettings *settings)
    : m_settings(settings)
{
    // TimeAlignUnits follows the locale: true where the measurement system is metric, false under
    // either imperial one. Once written to the store, the choice stays even if the locale changes
    // later.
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

// Does two jobs in one pass: records the key name of every enumerator, which all later reads and
// writes look up, and stores a start value where the key is absent. Values already stored are left
// alone.
void AppSettingsPrivate::writeAbsentDefaults()
{
    // The names come from Qt's meta-object data, so both enums must be registered with it; an
    // unregistered one would give no keys. As the enumerator's name is the stored key, renaming an
    // enumerator abandons the value users have under the old name.
    const QMetaObject &meta = staticMetaObject;
    const QMetaEnum strings = meta.enumerator(meta.indexOfEnumerator("StringSetting"));
    for (int i = 0; i < strings.keyCount(); ++i) {
        const QString name = QString::fromLatin1(strings.key(i));
        // Recorded before the test for presence, since a key that is already stored needs its name
        // too.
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
            // Adds switches missing from the table, such as IgnoreLoadWarnings, which is stored as
            // false and entered here with the same value.
            m_defaults.insert(switches.value(i), value);
            m_settings->setValue(name, value);
        }
    }
}

QString AppSettingsPrivate::stringValue(StringSetting key) const
{
    const QString stored = m_settings->value(m_stringKeys.value(key)).toString();
    // An empty or missing path reads as the home directory, so callers need no check for an empty
    // text.
    return stored.isEmpty() ? QDir::homePath() : stored;
}

bool AppSettingsPrivate::setStringValue(StringSetting key, const QString &value)
{
    const QString name = m_stringKeys.value(key);
    // Compares with the raw stored text, not with what stringValue returns. With "/home/u" stored
    // as the home directory, setting an empty text counts as a change, although the next read
    // gives "/home/u" again.
    if (m_settings->value(name).toString() == value)
        return false;
    m_settings->setValue(name, value);
    return true;
}

bool AppSettingsPrivate::boolValue(BoolSetting key) const
{
    // The fallback is plain false, not the default from the table: a key removed after
    // initialization reads as off even if its listed default is true. The conversion also copes
    // with a store that returns text, where "false" and "0" are false.
    return m_settings->value(m_boolKeys.value(key), false).toBool();
}

bool AppSettingsPrivate::setBoolValue(BoolSetting key, bool value)
{
    const QString name = m_boolKeys.value(key);
    // A missing key counts as false, so setting it to false writes nothing and returns false.
    if (m_settings->value(name, false).toBool() == value)
        return false;
    m_settings->setValue(name, value);
    return true;
}

AppSettings *AppSettings::instance()
{
    return singletonInstance(g_appSettings);
}

// The base class is constructed before d and destroyed after it, so the private part can hold this
// as its store throughout its life.
AppSettings::AppSettings()
    : d(std::make_unique<AppSettingsPrivate>(this))
{}

AppSettings::~AppSettings()
{
    // Clears the pointer only if it names this very object, so destroying another instance leaves
    // it alone.
    if (g_appSettings == this)
        g_appSettings = nullptr;
}

void AppSettings::initialize()
{
    d->writeAbsentDefaults();
}

// Each value property: the getter reads the store, the setter writes only a
// change and then signals it, the Desc companion returns its fixed text. The
// enumerator of a property's key is its capitalised name.
#define TONVALE_PATH_PROPERTY(name, Name, desc)                                                              \
    QString AppSettings::name() const                                                                        \
    {                                                                                                        \
        return d->stringValue(AppSettingsPrivate::Name);                                                     \
    }                                                                                                        \
    void AppSettings::set##Name(const QString &value)                                                        \
    {                                                                                                        \
        writePath(this, *d, AppSettingsPrivate::Name, value, &AppSettings::name##Changed);                   \
    }                                                                                                        \
    QString AppSettings::name##Desc() const                                                                  \
    {                                                                                                        \
        return QStringLiteral(desc);                                                                         \
    }

// Both spellings are passed because the preprocessor cannot change case. For timeAlignUnits and
// TimeAlignUnits this makes timeAlignUnits, setTimeAlignUnits and timeAlignUnitsDesc, tied to the
// signal timeAlignUnitsChanged and the enumerator TimeAlignUnits. A new switch therefore needs its
// enumerator, its declarations and its signal, and an entry in the defaults table if it is to
// start on.
#define TONVALE_SWITCH_PROPERTY(name, Name, desc)                                                            \
    bool AppSettings::name() const                                                                           \
    {                                                                                                        \
        return d->boolValue(AppSettingsPrivate::Name);                                                       \
    }                                                                                                        \
    void AppSettings::set##Name(bool value)                                                                  \
    {                                                                                                        \
        writeSwitch(this, *d, AppSettingsPrivate::Name, value, &AppSettings::name##Changed);                 \
    }                                                                                                        \
    QString AppSettings::name##Desc() const                                                                  \
    {                                                                                                        \
        return QStringLiteral(desc);                                                                         \
    }

// The description must be a string literal, as QStringLiteral works at compile time; adjacent
// literals are joined into one. With "" the Desc method returns an empty text.
TONVALE_PATH_PROPERTY(defaultQmfDir, DefaultQmfDir, "")
TONVALE_PATH_PROPERTY(defaultScriptDir, DefaultScriptDir, "")
TONVALE_PATH_PROPERTY(defaultRaxDir, DefaultRaxDir, "")
TONVALE_PATH_PROPERTY(defaultDataDir, DefaultDataDir, "")
TONVALE_PATH_PROPERTY(defaultLogFile, DefaultLogFile, "")
TONVALE_SWITCH_PROPERTY(showVehicleSelectView, ShowVehicleSelectView, "")
TONVALE_SWITCH_PROPERTY(showInputGainsView, ShowInputGainsView, "")
TONVALE_SWITCH_PROPERTY(showTimeAlignAsPopup, ShowTimeAlignAsPopup, "Show Time Align controls as a popup")
TONVALE_SWITCH_PROPERTY(checkForUpdatesAuto, CheckForUpdatesAuto,
                        "Check for updates automatically on device connection")
TONVALE_SWITCH_PROPERTY(manualUpdateOnly, ManualUpdateOnly, "Only allow manual updating of device")
TONVALE_SWITCH_PROPERTY(checkOnlineForUpdates, CheckOnlineForUpdates,
                        "Check for updates online when updating firmware")
TONVALE_SWITCH_PROPERTY(downloadUpdatesAuto, DownloadUpdatesAuto,
                        "Automatically download online updates when available")
TONVALE_SWITCH_PROPERTY(addFilterCrossoverAuto, AddFilterCrossoverAuto,
                        "Automatically add filter crossovers when channels are reset/mapped")
TONVALE_SWITCH_PROPERTY(timeAlignUnits, TimeAlignUnits,
                        "Use metric time alignment distance measurement units (cm)")
TONVALE_SWITCH_PROPERTY(timeAlignManualDelayEdit, TimeAlignManualDelayEdit,
                        "Allow time alignment manual editing of delays instead of relying on calculated "
                        "delays based on distances")
TONVALE_SWITCH_PROPERTY(ignoreLoadWarnings, IgnoreLoadWarnings, "Ignore warnings when loading project files")
TONVALE_SWITCH_PROPERTY(addFilterCrossoverLinkAuto, AddFilterCrossoverLinkAuto,
                        "Automatically link crossovers when channels are reset/mapped")

namespace {
// Belongs to neither enum, so writeAbsentDefaults does not store it and the default is supplied at
// each read instead.
const QString ConsolePasswordKey = QStringLiteral("ConsolePassword");
// The device console's factory password, until the user stores another.
const QString DefaultConsolePassword = QStringLiteral("q#zuk4");
} // namespace

QString AppSettings::consolePassword() const
{
    // The default stands in only while the key is absent. A stored empty text is returned as it
    // is, unlike an empty path setting.
    return value(ConsolePasswordKey, DefaultConsolePassword).toString();
}

void AppSettings::setConsolePassword(const QString &value)
{
    // Writes without comparing and signals nothing, so code that holds an earlier password must
    // ask again to see the new one.
    setValue(ConsolePasswordKey, value);
}
