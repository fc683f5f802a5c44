#pragma once

#include "base/singleton_interface.h"

#include <QObject>

namespace vndsp::masternode {

// Switches the connected device's MOST, A2B and CAN interfaces on and off
// for the bus log's switches, and announces a confirmed opening with
// enableCommunication, which the bus log and the general test form follow.
// Whether a bus is open is known only to the device; the controller keeps no
// state.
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

    // The bit rate the controller opens CAN at.
    static constexpr int CanBitRate = 500000;

    static Masternode *instance();

    ~Masternode() override;
    void initialize() override;

    // Open or close the bus interface, blocking the caller until the device
    // answers or the bus-switch bound of the bus diagnostics' timings has
    // passed. enable emits enableCommunication when the device confirmed and
    // says how the opening ended; a refusal, a time-out, no device and an
    // unknown bus change nothing.
    Opening enable(Communication comm);
    void disable(Communication comm);

signals:
    void enableCommunication(Masternode::Communication comm);

public slots:
    // The device was connected (true) or lost (false): nothing to do, the
    // endpoints follow the connection themselves.
    void onConnect(bool bConnected);

private:
    template <class T> friend T * ::singletonInstance(T *&);
    Masternode();
};

} // namespace vndsp::masternode
