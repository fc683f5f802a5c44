#pragma once

#include "base/singleton_interface.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace vndsp::masternode {

struct MasternodeWaiters;

// Switches the connected device's MOST, A2B and CAN interfaces on and off
// for the bus log's switches, and announces a confirmed opening with
// enableCommunication, which the bus log and the general test form follow.
//
// Every request is answered off the calling thread: an opening waits for the
// device (at most the bus-switch bound of the bus diagnostics' timings) on a
// thread of its own, and ends on the controller's thread with openingEnded.
// What the controller last asked for is its bus state; the switches show it.
// Call it on the thread it lives on (the GUI thread).
class Masternode : public QObject, public SingletonInterface
{
    Q_OBJECT
public:
    // The bus to act on; also the bus log's tab index.
    enum Communication : int {
        Most = 0,
        A2b = 1,
        Can = 2,
    };
    Q_ENUM(Communication)

    // How an opening ended.
    enum class Opening {
        Opened,
        NoDevice, // no device connected: nothing was asked
        Refused,  // the device failed the job: refused, or let it run out
        NoAnswer, // no answer within the bound
        NoBus,    // not a bus this controller opens
    };
    Q_ENUM(Opening)

    // What was last asked of a bus and how far it got.
    enum class BusState {
        Closed,
        Opening, // asked to open, the device has not answered yet
        Open,
    };
    Q_ENUM(BusState)

    // The bit rate CAN opens at until another is chosen.
    static constexpr int DefaultCanBitRate = 500000;

    static Masternode *instance();

    ~Masternode() override;
    void initialize() override;

    // Asks the device to open the bus (CAN at canBitRate) and returns at
    // once; the bus is Opening until the answer or the bound, then Open (and
    // enableCommunication is emitted) or Closed. openingEnded says how it
    // ended. An unknown bus changes nothing.
    void enable(Communication comm);
    // Asks the device to close the bus and returns at once; the bus is
    // Closed from here on and an opening still waiting is forgotten.
    void disable(Communication comm);

    BusState busState(Communication comm) const;

    // The rate of CAN's next opening. A CAN bus that is open or opening is
    // reopened at a new rate; a closed one stays closed.
    int canBitRate() const;
    void setCanBitRate(int bitRate);

signals:
    void enableCommunication(Masternode::Communication comm);
    void busStateChanged(Masternode::Communication comm, Masternode::BusState state);
    void openingEnded(Masternode::Communication comm, Masternode::Opening opening);

public slots:
    // The device was connected (true) or lost (false), on the connection's
    // worker thread: every bus of a device that comes or goes starts closed.
    void onConnect(bool bConnected);

private:
    template <class T> friend T * ::singletonInstance(T *&);
    Masternode();

    struct Bus
    {
        BusState state = BusState::Closed;
        // Counts the requests; an answer to an older one is stale.
        uint64_t request = 0;
        // Ends the wait for the opening asked last.
        std::stop_source wait;
    };

    static bool isBus(Communication comm);
    void open(Communication comm, bool closeFirst);
    void finishOpening(Communication comm, uint64_t request, Opening opening);
    void setState(Communication comm, BusState state);
    void forgetBuses();
    // The opening waited for on the bus is forgotten: its wait ends now.
    void endWait(Communication comm);

    std::array<Bus, 3> m_buses;
    int m_canBitRate = DefaultCanBitRate;
    std::shared_ptr<MasternodeWaiters> m_waiters;
};

} // namespace vndsp::masternode
