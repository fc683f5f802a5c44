#pragma once

#include "base/singleton_interface.h"

#include <QSettings>
#include <QString>

#include <memory>

class AppSettingsPrivate;

// The user's persistent choices: six folder and file paths and twelve
// switches, in the native settings store under the organisation and
// application names that main sets before the first use. Each value is stored
// under the name of its enumerator in AppSettingsPrivate and offered as a
// property with a change signal and a read-only companion holding a one-line
// description. Nothing is cached: every getter reads the store. GUI thread
// only.
class AppSettings : public QSettings, public SingletonInterface
{
    Q_OBJECT
    Q_PROPERTY(QString defaultQmfDir READ defaultQmfDir WRITE setDefaultQmfDir NOTIFY defaultQmfDirChanged)
    Q_PROPERTY(QString defaultQmfDirDesc READ defaultQmfDirDesc)
    Q_PROPERTY(QString defaultScriptDir READ defaultScriptDir WRITE setDefaultScriptDir NOTIFY
                   defaultScriptDirChanged)
    Q_PROPERTY(QString defaultScriptDirDesc READ defaultScriptDirDesc)
    Q_PROPERTY(QString defaultRaxDir READ defaultRaxDir WRITE setDefaultRaxDir NOTIFY defaultRaxDirChanged)
    Q_PROPERTY(QString defaultRaxDirDesc READ defaultRaxDirDesc)
    Q_PROPERTY(
        QString defaultDataDir READ defaultDataDir WRITE setDefaultDataDir NOTIFY defaultDataDirChanged)
    Q_PROPERTY(QString defaultDataDirDesc READ defaultDataDirDesc)
    Q_PROPERTY(
        QString defaultLogFile READ defaultLogFile WRITE setDefaultLogFile NOTIFY defaultLogFileChanged)
    Q_PROPERTY(QString defaultLogFileDesc READ defaultLogFileDesc)
    Q_PROPERTY(bool showVehicleSelectView READ showVehicleSelectView WRITE setShowVehicleSelectView NOTIFY
                   showVehicleSelectViewChanged)
    Q_PROPERTY(QString showVehicleSelectViewDesc READ showVehicleSelectViewDesc)
    Q_PROPERTY(bool showInputGainsView READ showInputGainsView WRITE setShowInputGainsView NOTIFY
                   showInputGainsViewChanged)
    Q_PROPERTY(QString showInputGainsViewDesc READ showInputGainsViewDesc)
    Q_PROPERTY(bool showTimeAlignAsPopup READ showTimeAlignAsPopup WRITE setShowTimeAlignAsPopup NOTIFY
                   showTimeAlignAsPopupChanged)
    Q_PROPERTY(QString showTimeAlignAsPopupDesc READ showTimeAlignAsPopupDesc)
    Q_PROPERTY(bool checkForUpdatesAuto READ checkForUpdatesAuto WRITE setCheckForUpdatesAuto NOTIFY
                   checkForUpdatesAutoChanged)
    Q_PROPERTY(QString checkForUpdatesAutoDesc READ checkForUpdatesAutoDesc)
    Q_PROPERTY(
        bool manualUpdateOnly READ manualUpdateOnly WRITE setManualUpdateOnly NOTIFY manualUpdateOnlyChanged)
    Q_PROPERTY(QString manualUpdateOnlyDesc READ manualUpdateOnlyDesc)
    Q_PROPERTY(bool checkOnlineForUpdates READ checkOnlineForUpdates WRITE setCheckOnlineForUpdates NOTIFY
                   checkOnlineForUpdatesChanged)
    Q_PROPERTY(QString checkOnlineForUpdatesDesc READ checkOnlineForUpdatesDesc)
    Q_PROPERTY(bool downloadUpdatesAuto READ downloadUpdatesAuto WRITE setDownloadUpdatesAuto NOTIFY
                   downloadUpdatesAutoChanged)
    Q_PROPERTY(QString downloadUpdatesAutoDesc READ downloadUpdatesAutoDesc)
    Q_PROPERTY(bool addFilterCrossoverAuto READ addFilterCrossoverAuto WRITE setAddFilterCrossoverAuto NOTIFY
                   addFilterCrossoverAutoChanged)
    Q_PROPERTY(QString addFilterCrossoverAutoDesc READ addFilterCrossoverAutoDesc)
    Q_PROPERTY(bool timeAlignUnits READ timeAlignUnits WRITE setTimeAlignUnits NOTIFY timeAlignUnitsChanged)
    Q_PROPERTY(QString timeAlignUnitsDesc READ timeAlignUnitsDesc)
    Q_PROPERTY(bool timeAlignManualDelayEdit READ timeAlignManualDelayEdit WRITE setTimeAlignManualDelayEdit
                   NOTIFY timeAlignManualDelayEditChanged)
    Q_PROPERTY(QString timeAlignManualDelayEditDesc READ timeAlignManualDelayEditDesc)
    Q_PROPERTY(bool ignoreLoadWarnings READ ignoreLoadWarnings WRITE setIgnoreLoadWarnings NOTIFY
                   ignoreLoadWarningsChanged)
    Q_PROPERTY(QString ignoreLoadWarningsDesc READ ignoreLoadWarningsDesc)
    Q_PROPERTY(bool addFilterCrossoverLinkAuto READ addFilterCrossoverLinkAuto WRITE
                   setAddFilterCrossoverLinkAuto NOTIFY addFilterCrossoverLinkAutoChanged)
    Q_PROPERTY(QString addFilterCrossoverLinkAutoDesc READ addFilterCrossoverLinkAutoDesc)

public:
    // Creates the store on first use and completes it with the defaults of
    // absent keys. Deleting the object clears the pointer.
    static AppSettings *instance();

    ~AppSettings() override;
    // Writes the default of every key the store lacks; existing values stay.
    void initialize() override;

    QString defaultQmfDir() const;
    void setDefaultQmfDir(const QString &value);
    QString defaultQmfDirDesc() const;
    QString defaultScriptDir() const;
    void setDefaultScriptDir(const QString &value);
    QString defaultScriptDirDesc() const;
    QString defaultRaxDir() const;
    void setDefaultRaxDir(const QString &value);
    QString defaultRaxDirDesc() const;
    QString defaultDataDir() const;
    void setDefaultDataDir(const QString &value);
    QString defaultDataDirDesc() const;
    QString defaultLogFile() const;
    void setDefaultLogFile(const QString &value);
    QString defaultLogFileDesc() const;

    bool showVehicleSelectView() const;
    void setShowVehicleSelectView(bool value);
    QString showVehicleSelectViewDesc() const;
    bool showInputGainsView() const;
    void setShowInputGainsView(bool value);
    QString showInputGainsViewDesc() const;
    bool showTimeAlignAsPopup() const;
    void setShowTimeAlignAsPopup(bool value);
    QString showTimeAlignAsPopupDesc() const;
    bool checkForUpdatesAuto() const;
    void setCheckForUpdatesAuto(bool value);
    QString checkForUpdatesAutoDesc() const;
    bool manualUpdateOnly() const;
    void setManualUpdateOnly(bool value);
    QString manualUpdateOnlyDesc() const;
    bool checkOnlineForUpdates() const;
    void setCheckOnlineForUpdates(bool value);
    QString checkOnlineForUpdatesDesc() const;
    bool downloadUpdatesAuto() const;
    void setDownloadUpdatesAuto(bool value);
    QString downloadUpdatesAutoDesc() const;
    bool addFilterCrossoverAuto() const;
    void setAddFilterCrossoverAuto(bool value);
    QString addFilterCrossoverAutoDesc() const;
    bool timeAlignUnits() const;
    void setTimeAlignUnits(bool value);
    QString timeAlignUnitsDesc() const;
    bool timeAlignManualDelayEdit() const;
    void setTimeAlignManualDelayEdit(bool value);
    QString timeAlignManualDelayEditDesc() const;
    bool ignoreLoadWarnings() const;
    void setIgnoreLoadWarnings(bool value);
    QString ignoreLoadWarningsDesc() const;
    bool addFilterCrossoverLinkAuto() const;
    void setAddFilterCrossoverLinkAuto(bool value);
    QString addFilterCrossoverLinkAutoDesc() const;

    // What the debug console sends when asked to log in to the device's
    // console. Kept apart from the keys above: start-up never writes it, so
    // the store holds it only once someone sets it.
    QString consolePassword() const;
    void setConsolePassword(const QString &value);

signals:
    void defaultQmfDirChanged(const QString &value);
    void defaultScriptDirChanged(const QString &value);
    void defaultRaxDirChanged(const QString &value);
    void defaultDataDirChanged(const QString &value);
    void defaultLogFileChanged(const QString &value);
    void showVehicleSelectViewChanged(bool value);
    void showInputGainsViewChanged(bool value);
    void showTimeAlignAsPopupChanged(bool value);
    void checkForUpdatesAutoChanged(bool value);
    void manualUpdateOnlyChanged(bool value);
    void checkOnlineForUpdatesChanged(bool value);
    void downloadUpdatesAutoChanged(bool value);
    void addFilterCrossoverAutoChanged(bool value);
    void timeAlignUnitsChanged(bool value);
    void timeAlignManualDelayEditChanged(bool value);
    void ignoreLoadWarningsChanged(bool value);
    void addFilterCrossoverLinkAutoChanged(bool value);

private:
    template <class T> friend T * ::singletonInstance(T *&);
    // Native format, user scope, the application's names; no parent.
    AppSettings();

    std::unique_ptr<AppSettingsPrivate> d;
};
