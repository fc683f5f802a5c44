#pragma once

#include "app/connected_device_button.h"
#include "protocol/event_queue.h"
#include "protocol/thread_wrapper.h"
#include "protocol/work_queue.h"

#include <QObject>

class QMovie;
class QTimer;

// The button's worker: replays the queued connection and update states, at
// most one of each per pass, as queued signals to the button.
class ConnectedDeviceButtonPrivate : public QObject, public vn::threadwrapper::ThreadWrapper
{
    Q_OBJECT

public:
    ConnectedDeviceButtonPrivate(ConnectedDeviceButton *button, ConnectedDeviceButtonTimings timings);
    // Stops and joins the worker before the animation and timers go.
    ~ConnectedDeviceButtonPrivate() override;

    // Appends a state value and wakes the worker.
    void pushState(vn::threadwrapper::WorkQueue<int> &queue, int state);
    // Takes the oldest state value without waiting; false when there is none.
    bool popState(vn::threadwrapper::WorkQueue<int> &queue, int &out);

    ConnectedDeviceButton *q;
    const ConnectedDeviceButtonTimings timings;
    QMovie *movie;
    QTimer *connectStateDelay;
    QTimer *updateStateDelay;
    vn::threadwrapper::WorkQueue<int> connectStates;
    vn::threadwrapper::WorkQueue<int> updateStates;
    // Posted after every push: the worker sleeps on it while nothing waits.
    vn::threadwrapper::WakeUp pushed;
    ConnectedDeviceButton::Sources sources;

signals:
    void connectStateChanged(int connectState);
    void updateStateChanged(int updateState);

protected:
    void threadBody() override;
    const char *threadName() const override;
};
