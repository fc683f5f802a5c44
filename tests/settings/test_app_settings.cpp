/*
 * Checks AppSettings against a QSettings store in a temporary folder: defaults on first start,
 * persistence, change signals, fallbacks for empty or missing entries, and the property table of
 * the meta-object. The fixture points Qt's user scope at the folder before AppSettings::instance()
 * is first called, and settings() makes that call as late as possible so that a test can prepare
 * the store first. Tests play another user of the same store through separate QSettings objects.
 * dropSettings() deletes the settings object, so the next settings() call has to start again from
 * what was stored.
 */
#include "settings/app_settings.h"

#include "qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

namespace {

// Keys whose first-start value is the home folder. With the twelve switches of the first test they
// make up the 18 keys of a complete store. DefaultBackupDir is stored like the others but has no
// entry in the property table tested further down.
const QStringList PathKeys = {"DefaultQmfDir", "DefaultBackupDir", "DefaultScriptDir",
                              "DefaultRaxDir", "DefaultDataDir",   "DefaultLogFile"};

// Each test has a store of its own: Qt keeps the location it was given and
// caches parsed files per path, so a fresh folder per test keeps them apart.
class AppSettingsTest : public ::testing::Test
{
protected:
    // The organization and application names must be set before any default-constructed QSettings
    // is used, since they select the file that stored() and AppSettings share.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QCoreApplication::setOrganizationName("Tonvale");
        QCoreApplication::setApplicationName("Tonvale DSP");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        // The default of TimeAlignUnits follows the locale, so it is pinned here; otherwise the
        // result would depend on the machine running the tests.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        // May be null when the test never asked for the object or has just dropped it; deleting
        // null does nothing.
        delete m_settings;
        // The default locale belongs to the whole process, so the US one must not stay behind for
        // later tests.
        QLocale::setDefault(QLocale::c());
    }

    // Creates the object on first use, not in SetUp, because creating it fills the store. Once
    // this has been called, tests use m_settings directly.
    AppSettings *settings()
    {
        if (!m_settings)
            m_settings = AppSettings::instance();
        return m_settings;
    }
    // Clearing the pointer does two jobs: settings() asks for a new instance next time, and
    // TearDown does not delete the old one twice.
    void dropSettings()
    {
        delete m_settings;
        m_settings = nullptr;
    }
    // What another reader of the store sees.
    QVariant stored(const QString &key) const { return QSettings().value(key); }

    QTemporaryDir m_dir;
    AppSettings *m_settings = nullptr;
};

// The store's file changes only when something is written to it.
struct timespec modificationTime(const QString &path)
{
    struct stat info
    {
    };
    stat(QFile::encodeName(path).constData(), &info);
    // The full timespec is returned because two writes within the same second differ in the
    // nanoseconds alone.
    return info.st_mtim;
}

} // namespace

// Runs a first start once per locale and compares the complete key list, so that a key too many
// fails as well as one too few.
TEST_F(AppSettingsTest, FirstStartFillsTheStoreWithDefaults)
{
    struct LocaleCase
    {
        QLocale locale;
        bool metric;
    };
    const LocaleCase locales[] = {{QLocale(QLocale::English, QLocale::UnitedStates), false},
                                  {QLocale(QLocale::German, QLocale::Germany), true}};
    for (const LocaleCase &locale : locales) {
        SCOPED_TRACE(locale.locale.name().toStdString());
        // A second folder inside the test: the first pass has already filled its store, and the
        // second locale needs an empty one to count as a first start.
        QTemporaryDir dir;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QLocale::setDefault(locale.locale);
        // Called for its effect: creating the object writes the defaults that the checks below
        // read back.
        settings();
        // Makes sure the store really lies in the temporary folder and not among the settings of
        // the user running the tests.
        EXPECT_TRUE(m_settings->fileName().startsWith(dir.path())) << m_settings->fileName().toStdString();

        const std::map<QString, bool> switches = {
            {"ShowVehicleSelectView", true},   {"ShowInputGainsView", true},
            {"ShowTimeAlignAsPopup", true},    {"CheckOnlineForUpdates", true},
            {"CheckForUpdatesAuto", true},     {"DownloadUpdatesAuto", true},
            {"ManualUpdateOnly", false},       {"AddFilterCrossoverAuto", true},
            {"TimeAlignUnits", locale.metric}, {"TimeAlignManualDelayEdit", true},
            {"IgnoreLoadWarnings", false},     {"AddFilterCrossoverLinkAuto", true},
        };
        // The six paths plus the twelve switches; both lists are sorted below because their order
        // carries no meaning here.
        QStringList expectedKeys = PathKeys;
        for (const auto &[key, value] : switches)
            expectedKeys << key;
        QStringList keys = QSettings().allKeys();
        keys.sort();
        expectedKeys.sort();
        EXPECT_EQ(keys, expectedKeys);
        for (const QString &key : PathKeys)
            EXPECT_EQ(stored(key).toString(), QDir::homePath()) << key.toStdString();
        for (const auto &[key, value] : switches)
            EXPECT_EQ(stored(key).toBool(), value) << key.toStdString();
        // The getter has to agree with the stored entry: false for the US locale, true for the
        // German one.
        EXPECT_EQ(m_settings->timeAlignUnits(), locale.metric);
        // The object must go before its folder does at the end of the pass, and the next pass
        // needs a new one to trigger another first start.
        dropSettings();
    }
}

TEST_F(AppSettingsTest, ExistingEntriesAreNeverOverwritten)
{
    {
        // The inner block destroys this QSettings, and so hands over its changes, before
        // AppSettings looks at the store.
        QSettings store;
        // Each of the three values differs from its first-start default (home folder, true,
        // false), so an overwritten entry would be noticed.
        store.setValue("DefaultRaxDir", "/tunes");
        store.setValue("AddFilterCrossoverAuto", false);
        store.setValue("IgnoreLoadWarnings", true);
    }
    EXPECT_EQ(settings()->defaultRaxDir(), QStringLiteral("/tunes"));
    EXPECT_FALSE(settings()->addFilterCrossoverAuto());
    EXPECT_TRUE(settings()->ignoreLoadWarnings());
    // The three entries that were there plus the 15 that start-up had to add.
    EXPECT_EQ(QSettings().allKeys().size(), 18);
}

TEST_F(AppSettingsTest, ASecondInstanceReadsWhatTheFirstChanged)
{
    // Again values opposite to the defaults, so that the second instance cannot pass by filling
    // them in anew.
    settings()->setDefaultScriptDir("/scripts");
    settings()->setDownloadUpdatesAuto(false);
    settings()->setIgnoreLoadWarnings(true);
    dropSettings();

    EXPECT_EQ(settings()->defaultScriptDir(), QStringLiteral("/scripts"));
    EXPECT_FALSE(settings()->downloadUpdatesAuto());
    EXPECT_TRUE(settings()->ignoreLoadWarnings());
    // A setting nobody touched still has its default in the second instance.
    EXPECT_TRUE(settings()->showVehicleSelectView());
}

// Through the meta-object, so that every property and its signal are covered.
TEST_F(AppSettingsTest, SettingTheStoredValueWritesAndEmitsNothing)
{
    // Flushes the defaults written at start-up before the file time is taken; flushed later, they
    // would look like a write caused by the loop.
    settings()->sync();
    const QString file = m_settings->fileName();
    const struct timespec before = modificationTime(file);

    const QMetaObject *meta = m_settings->metaObject();
    // Starting at propertyOffset() leaves out the properties inherited from QObject, such as
    // objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        // The Desc companions are read-only and have no setter to test.
        if (!property.isWritable())
            continue;
        SCOPED_TRACE(property.name());
        QSignalSpy spy(m_settings, property.notifySignal());
        EXPECT_TRUE(property.write(m_settings, property.read(m_settings)));
        EXPECT_EQ(spy.count(), 0);
    }
    // Forces out anything a setter may have left pending, so that an unwanted write would show in
    // the file time.
    m_settings->sync();
    const struct timespec after = modificationTime(file);
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST_F(AppSettingsTest, AChangeIsStoredAndSignalledWithTheNewValue)
{
    // The argument creates the object before the spy is attached, so nothing emitted during
    // start-up can be counted.
    QSignalSpy path(settings(), &AppSettings::defaultLogFileChanged);
    QSignalSpy flag(m_settings, &AppSettings::manualUpdateOnlyChanged);
    // Both values differ from the defaults; setting an equal value would emit nothing, as the test
    // before this one shows.
    m_settings->setDefaultLogFile("/logs/bus.log");
    m_settings->setManualUpdateOnly(true);
    ASSERT_EQ(path.count(), 1);
    // The first at(0) picks the emission, the second its first argument.
    EXPECT_EQ(path.at(0).at(0).toString(), QStringLiteral("/logs/bus.log"));
    ASSERT_EQ(flag.count(), 1);
    EXPECT_TRUE(flag.at(0).at(0).toBool());
    EXPECT_EQ(stored("DefaultLogFile").toString(), QStringLiteral("/logs/bus.log"));
    EXPECT_TRUE(stored("ManualUpdateOnly").toBool());
}

TEST_F(AppSettingsTest, EmptyPathReadsAsHomeAndSettingHomeWritesIt)
{
    // Start-up must be over before the entry is emptied, so that the getter is what meets the
    // empty value.
    settings();
    QSettings().setValue("DefaultQmfDir", QString(""));
    EXPECT_EQ(m_settings->defaultQmfDir(), QDir::homePath());

    QSignalSpy spy(m_settings, &AppSettings::defaultQmfDirChanged);
    // The getter already returned the home folder, yet this counts as a change: the setter has to
    // compare with the stored entry, which is empty, and not with what the getter reports.
    m_settings->setDefaultQmfDir(QDir::homePath());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(stored("DefaultQmfDir").toString(), QDir::homePath());
}

TEST_F(AppSettingsTest, AVanishedKeyReadsAsItsFallback)
{
    // The object has to exist before the keys are removed, because start-up would put them back.
    settings();
    {
        QSettings store;
        store.remove("DefaultDataDir");
        store.remove("ShowInputGainsView");
    }
    EXPECT_EQ(m_settings->defaultDataDir(), QDir::homePath());
    // The fallback of a missing switch is not its first-start default: this one is stored as true
    // on first start but reads as false once its key is gone.
    EXPECT_FALSE(m_settings->showInputGainsView());
}

// Value properties in declaration order, each followed by its read-only Desc
// companion; the change signals are declared in the same order.
TEST_F(AppSettingsTest, PropertiesDescriptionsAndSignalOrder)
{
    const std::pair<const char *, const char *> expected[] = {
        {"defaultQmfDir", ""},
        {"defaultScriptDir", ""},
        {"defaultRaxDir", ""},
        {"defaultDataDir", ""},
        {"defaultLogFile", ""},
        {"showVehicleSelectView", ""},
        {"showInputGainsView", ""},
        {"showTimeAlignAsPopup", "Show Time Align controls as a popup"},
        {"checkForUpdatesAuto", "Check for updates automatically on device connection"},
        {"manualUpdateOnly", "Only allow manual updating of device"},
        {"checkOnlineForUpdates", "Check for updates online when updating firmware"},
        {"downloadUpdatesAuto", "Automatically download online updates when available"},
        {"addFilterCrossoverAuto", "Automatically add filter crossovers when channels are reset/mapped"},
        {"timeAlignUnits", "Use metric time alignment distance measurement units (cm)"},
        {"timeAlignManualDelayEdit", "Allow time alignment manual editing of delays instead of relying on "
                                     "calculated delays based on distances"},
        {"ignoreLoadWarnings", "Ignore warnings when loading project files"},
        {"addFilterCrossoverLinkAuto", "Automatically link crossovers when channels are reset/mapped"},
    };
    const QMetaObject *meta = settings()->metaObject();
    // 17 settings with two properties each, so 34 in all; a property added without a row in the
    // table fails here.
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), 2 * int(std::size(expected)));
    // Below every valid method index, so the first signal passes the order check.
    int previousSignal = -1;
    for (int i = 0; i < int(std::size(expected)); ++i) {
        const auto &[name, desc] = expected[i];
        SCOPED_TRACE(name);
        // Setting i sits at twice its index: for i = 3, defaultDataDir is at offset 6 and its Desc
        // at offset 7.
        const QMetaProperty value = meta->property(meta->propertyOffset() + 2 * i);
        const QMetaProperty description = meta->property(meta->propertyOffset() + 2 * i + 1);
        EXPECT_STREQ(value.name(), name);
        EXPECT_TRUE(value.isWritable() && value.isStored() && value.isDesignable() && value.isScriptable());
        EXPECT_EQ(value.notifySignal().name(), QByteArray(name) + "Changed");
        EXPECT_GT(value.notifySignalIndex(), previousSignal);
        previousSignal = value.notifySignalIndex();

        EXPECT_EQ(QByteArray(description.name()), QByteArray(name) + "Desc");
        EXPECT_FALSE(description.isWritable());
        EXPECT_FALSE(description.hasNotifySignal());
        EXPECT_EQ(description.read(m_settings).toString(), QString::fromLatin1(desc));
    }
}

TEST_F(AppSettingsTest, ConsolePasswordReadsThePresetUntilStored)
{
    EXPECT_EQ(settings()->consolePassword(), QStringLiteral("q#zuk4"));
    // Start-up completing the store leaves the password out of it.
    EXPECT_FALSE(QSettings().contains("ConsolePassword"));
    settings()->setConsolePassword("pw-test");
    EXPECT_EQ(stored("ConsolePassword").toString(), QStringLiteral("pw-test"));
    // The new instance has to find the stored password and prefer it to the preset.
    dropSettings();
    EXPECT_EQ(settings()->consolePassword(), QStringLiteral("pw-test"));
}
