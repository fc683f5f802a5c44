#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QSettings;

// The keys of the settings store. The enumerator names are the stored key
// names, read from this meta-object at run time.
class AppSettingsPrivate : public QObject
{
    Q_OBJECT
public:
    // Paths; each defaults to the user's home folder.
    enum StringSetting {
        DefaultQmfDir = 0,
        DefaultBackupDir = 1,
        DefaultScriptDir = 2,
        DefaultRaxDir = 3,
        DefaultDataDir = 4,
        DefaultLogFile = 5,
    };
    Q_ENUM(StringSetting)

    enum BoolSetting {
        ShowVehicleSelectView = 0,
        ShowInputGainsView = 1,
        ShowTimeAlignAsPopup = 2,
        CheckOnlineForUpdates = 3,
        CheckForUpdatesAuto = 4,
        DownloadUpdatesAuto = 5,
        ManualUpdateOnly = 6,
        AddFilterCrossoverAuto = 7,
        TimeAlignUnits = 8,
        TimeAlignManualDelayEdit = 9,
        IgnoreLoadWarnings = 10,
        AddFilterCrossoverLinkAuto = 11,
    };
    Q_ENUM(BoolSetting)

    explicit AppSettingsPrivate(QSettings *settings);

    // Fills both key caches and writes the default of every absent key.
    void writeAbsentDefaults();

    // The stored path; an absent or empty entry reads as the home folder.
    QString stringValue(StringSetting key) const;
    // Writes when the value differs from the stored text; true when written.
    bool setStringValue(StringSetting key, const QString &value);
    // The stored switch; an absent entry reads false.
    bool boolValue(BoolSetting key) const;
    // Writes when the value differs from the stored switch; true when written.
    bool setBoolValue(BoolSetting key, bool value);

private:
    QHash<int, bool> m_defaults;
    QHash<int, QString> m_stringKeys;
    QHash<int, QString> m_boolKeys;
    QSettings *m_settings;
};
