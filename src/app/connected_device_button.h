#pragma once

#include <QPushButton>

#include <chrono>
#include <cstdint>
#include <functional>

class ConnectedDeviceButtonPrivate;

namespace vndsp::connect {
class AbstractConnect;
}

// The pace at which the status button replays states: one connection state
// and one update state per pass, each shown at least that long, and a settle
// delay before the Connected state (and the update checker's return to idle)
// is shown.
struct ConnectedDeviceButtonTimings
{
    std::chrono::milliseconds pace{200};
    std::chrono::milliseconds delay{400};
};

// The device tab button: shows the state of the device connection and of the
// update checker as a text, the connected product's picture or a warning
// icon, and a busy animation while something is in progress. States arrive
// from the connection in bursts; the button's own thread replays them one per
// pass so that each stays readable.
class ConnectedDeviceButton : public QPushButton
{
    Q_OBJECT

public:
    // The connection states the button names (the connection's numbering).
    enum ConnectState {
        Idle = 0,
        Searching = 1,
        Connecting = 2,
        Connected = 3,
        ConnectedUnknown = 4,
        ConnectingRecovery = 5,
        ConnectedRecovery = 6,
        Updating = 7,
        Restarting = 8,
        FactoryResetting = 9,
        Synchronizing = 10,
        Uploading = 11,
        Downloading = 12,
        Tuning = 13,
        Disconnected = 15,
        AppVersTooHigh = 17,
    };

    // What the button reads when it shows a state: the connection's current
    // state, whether it reports itself connected, the connected product's
    // picture, and the update checker's firmware availability and state. Read
    // on the GUI thread only.
    struct Sources
    {
        std::function<int()> connectState;
        std::function<bool()> isConnected;
        std::function<QString()> productImagePath;
        std::function<int()> firmwareAvailability;
        std::function<int()> updateState;
    };

    explicit ConnectedDeviceButton(QWidget *parent = nullptr, ConnectedDeviceButtonTimings timings = {});
    // Stops and joins the button's thread.
    ~ConnectedDeviceButton() override;

    // Follows the connection: its connected signal, its state changes and its
    // product; shows its current state at once. The connection outlives the
    // button.
    void attachConnection(vndsp::connect::AbstractConnect *connection);

    void setSources(Sources sources);
    const Sources &sources() const;

    // Wires the update checker (creating it when there is none yet) and makes
    // sure the button's thread runs.
    void connectUpdateChecker();

    // A connection state as it arrives: Connected is shown after the settle
    // delay as the state the connection has then (a second one restarts the
    // delay); every other state is queued for the button's thread.
    void pushConnectState(int state);
    // An update state as it arrives: idle is shown after the settle delay as
    // the connection's state; every other state is queued.
    void pushUpdateState(int state);

    // True while the busy animation runs.
    bool isAnimating() const;

public slots:
    void onConnectStateChanged(int connectState);
    void onUpdateStateChanged(int updateState);
    // The connection's connected signal.
    void onConnected(bool connected);

private:
    void showStateIcon(int connectState);
    void setAnimating(bool running);

    ConnectedDeviceButtonPrivate *d;
};
