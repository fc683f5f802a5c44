#pragma once

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <functional>

class AbstractScreen;
class ChannelEqScreen;
class QDebugConsoleWidget;
class VersionDialog;
class ConfigurationScreen;
class DeviceScreen;
class LimiterScreen;
class MainWindow;
class MasternodeScreen;
class QComboBox;
class ScriptScreen;
class TimeAlignScreen;
class Ui_MainWindow;

namespace vndsp::connect {
class AbstractConnect;
class AbstractVnpConnect;
} // namespace vndsp::connect
namespace vn::app {
class TuneCommands;
}
namespace vndsp::model {
class SpeakerModel;
}

// The main window's pages and the rules that decide which tab buttons,
// actions and menus it offers. Every rule reads the connection and the model
// when it runs; nothing is cached.
class MainWindowPrivate : public QObject
{
    Q_OBJECT

public:
    // The page stack's indexes. Index 4 holds the form's empty page.
    enum Screen {
        Configuration = 0,
        ChannelEq = 1,
        TimeAlign = 2,
        Limiter = 3,
        Device = 5,
        Masternode = 6,
        Scripting = 7,
    };

    // Capability flags of the connected product that the window reads.
    enum ProductFlag : uint32_t {
        FlagChannelEq = 0x1,
        FlagMasterEq = 0x2,
        FlagTimeAlign = 0x4,
        FlagMasternode = 0x400,
        FlagLimiter = 0x8000,
        FlagCrossover = 0x10000,
    };

    explicit MainWindowPrivate(MainWindow *window);
    ~MainWindowPrivate() override;

    // Shows a page and checks its tab button (none for page 4 and unknown
    // pages; the scripting button only with the scripting option).
    void selectScreen(int page);
    // Builds a page that waits for its tab (channel EQ, time alignment,
    // limiter, master node) in place of the empty page that holds its index;
    // nothing for a page already built or built at start.
    void buildPage(int page);
    // Offers a tab: builds its page, then shows its button.
    void offerTab(int page);
    // The tab button of a page; none for page 4, unknown pages, and the
    // scripting page without the scripting option.
    class QAbstractButton *tabButton(int page) const;
    void onDspConnected(bool connected);
    // Shows the tab buttons that the tune and the product allow.
    void updateScreenButtons();
    void setTabButtonsEnabled(bool enabled);
    void setMenusEnabled(bool enabled);
    void onProfileChanged(int profile);
    void onSpeakerMuteChanged(bool mute);
    // The update checker's state: downloading (3) and updating (6) lock the
    // window; ignored while the device is in recovery.
    void onUpdateStateChanged(int updateState);
    void onPresetChanged(int index);
    void muteAll(bool checked);
    void onCurrentSpeakerChanged();
    void onLoaded();
    void unmapAll();
    void firmwareUpdate();
    void toggleFullScreen();
    // The About box, made on first use and shown again later.
    void showAbout();
    // The Help menu's device pages, from the update server's addresses.
    void setSupportLinks(const QString &usermanualUrl, const QString &installguideUrl);
    // The device selector's controls follow the connection's state; a
    // finished scan shows the selector.
    void onConnectionStateChanged(int state);
    // Lets the user pick one of the devices the last scan found.
    void selectDevice();
    // The connection runs a long command (a flash, NVM download, configuration
    // change or factory reset, up to the reconnection after its restart).
    bool longCommandRunning() const;
    // After the user chose to quit during a long command: the window stays,
    // locked and telling why, and the program ends once the job has ended.
    void finishLongCommandThenQuit();
    // Ends the program: boxes still open close with their refusing answer,
    // the window closes, and quitDecided tells the application.
    void endProgram();
    // Opens the device debug console, or closes it when open.
    void showDeviceDebug();
    void onDebugConsoleClosed();

    // The connection's view as the rules need it; without a connection no
    // device is connected.
    vndsp::connect::AbstractConnect *connection() const;
    // The connection as a device-protocol one; null otherwise.
    vndsp::connect::AbstractVnpConnect *vnpConnection() const;
    bool isConnected() const;
    uint32_t productFlags() const;
    bool inRecovery() const;
    // The window's height at start: shorter than the form on a low screen.
    static int startHeight(int formHeight, int screenHeight);

    std::function<void(int, int)> copyProfileFunction;
    DeviceScreen *deviceScreen = nullptr;
    ConfigurationScreen *configurationScreen = nullptr;
    // The channel EQ, time alignment, limiter and master-node pages are null
    // until their tab is offered or selected.
    ChannelEqScreen *channelEqScreen = nullptr;
    TimeAlignScreen *timeAlignScreen = nullptr;
    LimiterScreen *limiterScreen = nullptr;
    MasternodeScreen *masternodeScreen = nullptr;
    ScriptScreen *scriptScreen = nullptr;
    vn::app::TuneCommands *tuneCommands = nullptr;
    VersionDialog *versionDialog = nullptr;
    QDebugConsoleWidget *debugConsole = nullptr;
    bool destroying = false;
    bool closing = false;
    bool finishingLongCommand = false;
    vndsp::model::SpeakerModel *currentSpeaker = nullptr;
    MainWindow *q;

    vndsp::connect::AbstractConnect *connect = nullptr;
    // The connection's state (its numbering).
    std::function<int()> connectState;
    QMetaObject::Connection profileConnection;
    QMetaObject::Connection pageChangeConnection;

private:
    Ui_MainWindow *ui() const;
    void showPage(int page, class QAbstractButton *button);
    // Calls the connected handlers of a page built while a device is connected.
    void tellConnected(AbstractScreen *page);
    void uncheckTabButtons();
    void listenToCurrentSpeaker(bool listen);
    QList<class QAbstractButton *> tabButtons() const;
};

Q_DECLARE_METATYPE(MainWindowPrivate::Screen)

// Sets the box's current index with its signals blocked, then unblocks them
// (the blocked state before the call is not restored).
void setCurrentIndexSilently(QComboBox *box, int index);

// Whether the start-up options turn the scripting area on.
bool scriptingEnabled();
