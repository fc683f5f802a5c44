#include "busdiag/masternode.h"

#include "connect/ftdi_connect.h"

namespace vndsp::masternode {

namespace {
Masternode *g_masternode = nullptr;
}

Masternode *Masternode::instance()
{
    return singletonInstance(g_masternode);
}

Masternode::Masternode()
    : QObject(nullptr)
{
    // Queued signals carry the communication state under this name.
    qRegisterMetaType<Communication>("Masternode::Communication");
    connect(vndsp::connect::FtdiConnect::instance(), &vndsp::connect::AbstractConnect::connected, this,
            &Masternode::onConnect);
}

Masternode::~Masternode()
{
    if (g_masternode == this)
        g_masternode = nullptr;
}

void Masternode::initialize() {}

void Masternode::onConnect(bool) {}

} // namespace vndsp::masternode
