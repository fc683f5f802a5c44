/*
 * Turns connection and update states into the button's text, icon, enabled state and busy
 * animation. States arrive through pushConnectState and pushUpdateState: most go into one of two
 * queues that a worker thread drains at a readable pace, and its signals bring them back to the
 * GUI thread, where onConnectStateChanged and onUpdateStateChanged draw them. Connected and the
 * checker's idle take a settle timer instead, and the sources are read afresh when it fires. The
 * sources start as constant defaults until attachConnection, connectUpdateChecker or setSources
 * replaces them.
 */
#include "app/connected_device_button.h"

#include "app/connected_device_button_p.h"
#include "connect/abstract_vnp_connect.h"
#include "connect/update_checker.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMovie>
#include <QTimer>

namespace {

constexpr QSize stateIconSize(28, 28);

// Update states of the update checker that the button names.
enum UpdateState {
    UpdateIdle = 0,
    CheckingFirmware = 1,
    CheckingApplication = 2,
    DownloadingFirmware = 3,
    // The value 4 has no name here; onUpdateStateChanged sends it to its default branch, which
    // stops the animation and leaves the text.
    BackingUp = 5,
    UpdatingFirmware = 6,
};

QString buttonText(const char *text)
{
    return QCoreApplication::translate("ConnectedDeviceButton", text);
}

} // namespace

ConnectedDeviceButtonPrivate::ConnectedDeviceButtonPrivate(ConnectedDeviceButton *button,
                                                           ConnectedDeviceButtonTimings timings)
    : q(button)
    , timings(timings)
    , movie(new QMovie(QStringLiteral(":/images/loader.gif")))
    , connectStateDelay(new QTimer)
    , updateStateDelay(new QTimer)
{
    // Starting a single-shot timer that is already running begins its wait again, so a burst of
    // Connected or idle ends in one display after the last of them.
    connectStateDelay->setSingleShot(true);
    updateStateDelay->setSingleShot(true);
    // Until the connection and the checker are attached the button shows an
    // idle, unconnected device.
    sources.connectState = [] { return int(ConnectedDeviceButton::Idle); };
    sources.isConnected = [] { return false; };
    sources.productImagePath = [] { return QString(); };
    sources.firmwareAvailability = [] { return 0; };
    sources.updateState = [] { return int(UpdateIdle); };
}

ConnectedDeviceButtonPrivate::~ConnectedDeviceButtonPrivate()
{
    // The worker uses the queues and the wake-up, which are members of this object, so it has to
    // end before they are destroyed.
    stop();
    delete movie;
    delete connectStateDelay;
    delete updateStateDelay;
}

void ConnectedDeviceButtonPrivate::pushState(vn::threadwrapper::WorkQueue<int> &queue, int state)
{
    // The state goes in before the wake-up is posted, so the worker finds it when it wakes.
    queue.push(state);
    pushed.post();
}

bool ConnectedDeviceButtonPrivate::popState(vn::threadwrapper::WorkQueue<int> &queue, int &out)
{
    return queue.pop(*this, out, 0, false);
}

// Sleeps until a state is pushed; then replays what waits, one state of each
// kind per pass, and keeps each on show for the pace before the next.
void ConnectedDeviceButtonPrivate::threadBody()
{
    for (;;) {
        pushed.waitUntil(*this, vn::threadwrapper::WakeUp::Clock::time_point::max());
        // One wake-up may stand for several pushes, so both queues are emptied before the next
        // sleep. With connection states 2 and 5 and update state 1 waiting, the first pass sends 2
        // and 1, the second sends 5 a pace later, and the third finds nothing and leaves.
        for (;;) {
            int state = 0;
            bool shown = false;
            if (popState(connectStates, state)) {
                emit connectStateChanged(state);
                shown = true;
            }
            // Sent after the connection state, so when one pass has both, the update text is the
            // one left on the button.
            if (popState(updateStates, state)) {
                emit updateStateChanged(state);
                shown = true;
            }
            if (!shown)
                break;
            sleepUntil(std::chrono::steady_clock::now() + timings.pace);
        }
    }
}

const char *ConnectedDeviceButtonPrivate::threadName() const
{
    return "ConnectedDeviceButton";
}

ConnectedDeviceButton::ConnectedDeviceButton(QWidget *parent, ConnectedDeviceButtonTimings timings)
    : QPushButton(parent)
    , d(new ConnectedDeviceButtonPrivate(this, timings))
{
    d->start();

    connect(d->movie, &QMovie::frameChanged, this, [this] {
        setIcon(QIcon(d->movie->currentPixmap()));
        setIconSize(stateIconSize);
    });
    connect(d->connectStateDelay, &QTimer::timeout, this,
            [this] { onConnectStateChanged(d->sources.connectState()); });
    connect(d->updateStateDelay, &QTimer::timeout, this,
            [this] { onUpdateStateChanged(d->sources.updateState()); });
    // The worker emits these signals, and widgets may be touched on the GUI thread only, hence the
    // queued delivery.
    connect(d, &ConnectedDeviceButtonPrivate::connectStateChanged, this,
            &ConnectedDeviceButton::onConnectStateChanged, Qt::QueuedConnection);
    connect(d, &ConnectedDeviceButtonPrivate::updateStateChanged, this,
            &ConnectedDeviceButton::onUpdateStateChanged, Qt::QueuedConnection);

    onConnectStateChanged(d->sources.connectState());
}

ConnectedDeviceButton::~ConnectedDeviceButton()
{
    delete d;
}

void ConnectedDeviceButton::attachConnection(vndsp::connect::AbstractConnect *connection)
{
    d->sources.isConnected = [connection] { return connection->isConnected(); };
    d->sources.productImagePath = [connection] {
        return QString::fromStdString(connection->productImagePath());
    };
    // Both are emitted on the connection's worker, the state change under the
    // connection's state lock: they arrive here queued.
    connect(connection, &vndsp::connect::AbstractConnect::connected, this,
            &ConnectedDeviceButton::onConnected);
    // Another kind of connection has no state to follow: connectState stays as it was and the
    // button goes by the connected signal.
    if (auto *vnp = qobject_cast<vndsp::connect::AbstractVnpConnect *>(connection)) {
        d->sources.connectState = [vnp] { return int(vnp->state()); };
        connect(vnp, &vndsp::connect::AbstractVnpConnect::stateChanged, this,
                [this](vndsp::connect::AbstractVnpConnect::State state) { pushConnectState(int(state)); });
    }
    onConnectStateChanged(d->sources.connectState());
}

// Replaces all five functions at once and redraws nothing. Each must hold a callable, because
// calling an empty std::function throws.
void ConnectedDeviceButton::setSources(Sources sources)
{
    d->sources = std::move(sources);
}

const ConnectedDeviceButton::Sources &ConnectedDeviceButton::sources() const
{
    return d->sources;
}

void ConnectedDeviceButton::connectUpdateChecker()
{
    UpdateChecker *checker = UpdateChecker::instance();
    d->sources.updateState = [checker] { return int(checker->state()); };
    d->sources.firmwareAvailability = [checker] { return int(checker->firmwareAvailability()); };
    connect(checker, &UpdateChecker::stateChanged, this,
            [this](UpdateChecker::State state) { pushUpdateState(int(state)); });
    // Availability decides between the two texts of the Connected state, so the current state is
    // drawn again.
    connect(checker, &UpdateChecker::firmwareAvailabilityChanged, this,
            [this] { onConnectStateChanged(d->sources.connectState()); });
    d->start();
}

// Call it on the GUI thread, since it starts a timer. A later state does not cancel the wait: if
// Updating follows Connected after 100 ms, it is queued at once, and the timer still fires at 400
// ms and shows whatever state holds then.
void ConnectedDeviceButton::pushConnectState(int state)
{
    if (state == Connected)
        d->connectStateDelay->start(d->timings.delay);
    else
        d->pushState(d->connectStates, state);
}

void ConnectedDeviceButton::pushUpdateState(int state)
{
    if (state == UpdateIdle)
        d->updateStateDelay->start(d->timings.delay);
    else
        d->pushState(d->updateStates, state);
}

bool ConnectedDeviceButton::isAnimating() const
{
    return d->movie->state() == QMovie::Running;
}

void ConnectedDeviceButton::setAnimating(bool running)
{
    if (running)
        d->movie->start();
    else
        d->movie->stop();
}

void ConnectedDeviceButton::showStateIcon(int connectState)
{
    switch (connectState) {
    case ConnectedRecovery:
    case AppVersTooHigh:
        setIcon(QIcon(QStringLiteral(":/images/icon_warning_64x64.png")));
        setIconSize(stateIconSize);
        setEnabled(false);
        return;
    // Keeps the icon and the enabled state of whatever was shown before.
    case Synchronizing:
        return;
    default:
        break;
    }
    // Goes by the connection's own report, not by the state number, so a connected device keeps
    // its picture and stays clickable through states such as Tuning.
    if (d->sources.isConnected()) {
        setIcon(QIcon(d->sources.productImagePath()));
        setIconSize(stateIconSize);
        setEnabled(true);
    } else {
        setIcon(QIcon());
        setIconSize(QSize());
        setEnabled(false);
    }
}

void ConnectedDeviceButton::onConnectStateChanged(int connectState)
{
    showStateIcon(connectState);

    const char *text = "Offline Mode  ";
    bool animate = false;
    switch (connectState) {
    // Returns before setAnimating, so an animation that is already running goes on.
    case Searching:
        setText(buttonText("Searching for Devices ...  "));
        return;
    case Connecting:
        text = "Connecting  ";
        animate = true;
        break;
    case Connected:
        text = d->sources.firmwareAvailability() != 0 ? "Firmware Update Available  " : "Connected  ";
        break;
    case ConnectedUnknown:
        text = "Connected  ";
        break;
    case ConnectingRecovery:
        text = "Connecting in recovery mode  ";
        animate = true;
        break;
    case ConnectedRecovery:
        text = "Recovery  ";
        break;
    case Updating:
        text = "Updating Firmware  ";
        animate = true;
        break;
    case Restarting:
        text = "Restarting  ";
        animate = true;
        break;
    case FactoryResetting:
        text = "Factory Resetting  ";
        animate = true;
        break;
    case Synchronizing:
        text = "Synchronizing  ";
        animate = true;
        break;
    case Uploading:
    case Downloading:
        text = "Transferring Data  ";
        animate = true;
        break;
    case Tuning:
        text = "Tuning  ";
        animate = true;
        break;
    case Disconnected:
        text = "Disconnected  ";
        break;
    case AppVersTooHigh:
        text = "Incompatible Device  ";
        break;
    default:
        break;
    }
    setText(buttonText(text));
    // Comes after showStateIcon: a running animation replaces the icon with its frames, while
    // stopping it leaves the icon chosen above in place.
    setAnimating(animate);
}

void ConnectedDeviceButton::onUpdateStateChanged(int updateState)
{
    const char *text = nullptr;
    switch (updateState) {
    case UpdateIdle:
        onConnectStateChanged(d->sources.connectState());
        return;
    case CheckingApplication:
        return;
    case CheckingFirmware:
        text = "Checking for Firmware Update  ";
        break;
    case DownloadingFirmware:
        text = "Downloading Firmware Update  ";
        break;
    case BackingUp:
        text = "Backing Up  ";
        break;
    case UpdatingFirmware:
        text = "Updating Firmware  ";
        break;
    default:
        setAnimating(false);
        return;
    }
    setText(buttonText(text));
    setAnimating(true);
}

void ConnectedDeviceButton::onConnected(bool connected)
{
    if (connected) {
        // In recovery the button keeps what it shows; otherwise Connected is drawn at once,
        // without the settle delay.
        if (d->sources.connectState() != ConnectedRecovery)
            onConnectStateChanged(Connected);
        return;
    }
    showStateIcon(Disconnected);
    setText(buttonText("Disconnected  "));
    setAnimating(false);
}
