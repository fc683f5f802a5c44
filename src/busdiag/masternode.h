#pragma once

#include "base/singleton_interface.h"

#include <QObject>

namespace vndsp::masternode {

// The master-node controller of the bus diagnostics. For now it holds only
// what start-up and shut-down need of it: the singleton, the meta-type of its
// communication state and the slot that the connection's connected signal
// reaches; the master-node screen fills it in.
class Masternode : public QObject, public SingletonInterface
{
    Q_OBJECT
public:
    // Whether the master node drives the device's bus communication.
    enum Communication : int {
        CommunicationOff = 0,
        CommunicationOn = 1,
    };
    Q_ENUM(Communication)

    static Masternode *instance();

    ~Masternode() override;
    void initialize() override;

public slots:
    // The device was connected (true) or lost (false).
    void onConnect(bool connected);

private:
    template <class T> friend T * ::singletonInstance(T *&);
    Masternode();
};

} // namespace vndsp::masternode
