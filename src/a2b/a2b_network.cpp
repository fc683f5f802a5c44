/*
 * Holds the A2B network in memory: a network owns its chains and its own peripherals, and a chain
 * owns its master and slave nodes. Records go in as raw pointers that the vectors take over, and
 * come out as lists of borrowed pointers in the order of adding. The one-byte counts are kept
 * beside the vectors and go into the block as they are. Configuration sections are handed out by
 * reference, to be filled and read in place.
 */
#include "a2b/a2b_network.h"

#include <QStringList>

class A2BMasterSlaveChainPrivate
{
public:
    std::vector<std::unique_ptr<A2BMasterNodeConfig>> masters;
    std::vector<std::unique_ptr<A2BSlaveNodeConfig>> slaves;
    quint8 slaveCount = 0;
    A2BCommonConfig commonConfig;
};

A2BMasterSlaveChain::A2BMasterSlaveChain()
    : d(std::make_unique<A2BMasterSlaveChainPrivate>())
{}

A2BMasterSlaveChain::~A2BMasterSlaveChain() = default;

void A2BMasterSlaveChain::addMaster(A2BMasterNodeConfig *record)
{
    d->masters.emplace_back(record ? record : new A2BMasterNodeConfig);
}

void A2BMasterSlaveChain::addSlave(A2BSlaveNodeConfig *record)
{
    d->slaves.emplace_back(record ? record : new A2BSlaveNodeConfig);
    ++d->slaveCount;
}

// The list is a snapshot without ownership: a record added later is not in it, but its pointers
// survive growth of the vector, since the records stay on the heap until their owner is destroyed.
template <typename T> static QList<T *> pointersOf(const std::vector<std::unique_ptr<T>> &owned)
{
    QList<T *> list;
    list.reserve(qsizetype(owned.size()));
    for (const auto &item : owned)
        list.append(item.get());
    return list;
}

QList<A2BMasterNodeConfig *> A2BMasterSlaveChain::masters() const
{
    return pointersOf(d->masters);
}

QList<A2BSlaveNodeConfig *> A2BMasterSlaveChain::slaves() const
{
    return pointersOf(d->slaves);
}

quint8 A2BMasterSlaveChain::slaveCount() const
{
    return d->slaveCount;
}

A2BCommonConfig &A2BMasterSlaveChain::commonConfig()
{
    return d->commonConfig;
}

const A2BCommonConfig &A2BMasterSlaveChain::commonConfig() const
{
    return d->commonConfig;
}

class A2BNetworkPrivate
{
public:
    std::vector<std::unique_ptr<A2BMasterSlaveChain>> chains;
    quint8 chainCount = 0;
    std::array<QString, A2BNetwork::VersionCount> versionStrings;
    A2BNetwork::StackVersion stackVersion{};
    A2BNetworkConfig config;
    std::vector<std::unique_ptr<A2BPeripheralConfig>> peripherals;
};

A2BNetwork::A2BNetwork(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<A2BNetworkPrivate>())
{}

A2BNetwork::~A2BNetwork() = default;

void A2BNetwork::addChain(A2BMasterSlaveChain *chain)
{
    d->chains.emplace_back(chain ? chain : new A2BMasterSlaveChain);
    ++d->chainCount;
}

QList<A2BMasterSlaveChain *> A2BNetwork::chains() const
{
    return pointersOf(d->chains);
}

quint8 A2BNetwork::chainCount() const
{
    return d->chainCount;
}

std::array<QString, A2BNetwork::VersionCount> &A2BNetwork::versionStrings()
{
    return d->versionStrings;
}

const std::array<QString, A2BNetwork::VersionCount> &A2BNetwork::versionStrings() const
{
    return d->versionStrings;
}

std::optional<A2BNetwork::StackVersion> A2BNetwork::stackVersion()
{
    const QStringList parts = d->versionStrings[A2BStackDllVersion].split(QLatin1Char('.'));
    if (parts.size() < 3)
        return std::nullopt;
    // "19.3.0" gives {19, 3, 0}; "19.x.0" gives {19, 0, 0}, because a failed toInt returns 0.
    for (int i = 0; i < 3; ++i)
        d->stackVersion[size_t(i)] = parts[i].toInt(nullptr, 10);
    return d->stackVersion;
}

A2BNetworkConfig &A2BNetwork::config()
{
    return d->config;
}

const A2BNetworkConfig &A2BNetwork::config() const
{
    return d->config;
}

// A null record is stored as null, not replaced as in addChain, and writeNetwork dereferences each
// entry, so the caller must pass a real one.
void A2BNetwork::addPeripheral(A2BPeripheralConfig *record)
{
    d->peripherals.emplace_back(record);
}

QList<A2BPeripheralConfig *> A2BNetwork::peripherals() const
{
    return pointersOf(d->peripherals);
}
