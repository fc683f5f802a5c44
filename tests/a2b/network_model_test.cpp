/*
 * Checks the network model by itself, without reading a document or writing a block. A new network
 * must start empty and zeroed, chains and nodes must come back as the same pointers in the order
 * they were added, and the stack version must follow from the text in its version string slot.
 */
#include "a2b/a2b_network.h"

#include <gtest/gtest.h>

TEST(A2BNetworkModel, NewNetworkIsEmpty)
{
    A2BNetwork network;
    EXPECT_EQ(network.chainCount(), 0);
    EXPECT_TRUE(network.chains().isEmpty());
    EXPECT_TRUE(network.peripherals().isEmpty());
    for (const QString &version : network.versionStrings())
        EXPECT_TRUE(version.isEmpty());
    const A2BNetworkConfig &config = network.config();
    for (quint8 byte : config.bytes)
        EXPECT_EQ(byte, 0);
    EXPECT_EQ(config.rediscoveryIntervalMs, 0);
    EXPECT_EQ(config.discoveryStartDelayMs, 0);
}

TEST(A2BNetworkModel, ChainsAndNodesAppendInOrder)
{
    A2BNetwork network;
    network.addChain();
    auto *second = new A2BMasterSlaveChain;
    network.addChain(second);
    ASSERT_EQ(network.chainCount(), 2);
    EXPECT_EQ(network.chains().at(1), second);

    A2BMasterSlaveChain &chain = *network.chains().at(0);
    A2BSlaveNodeConfig *records[3] = {new A2BSlaveNodeConfig, new A2BSlaveNodeConfig, new A2BSlaveNodeConfig};
    for (A2BSlaveNodeConfig *record : records)
        chain.addSlave(record);
    EXPECT_EQ(chain.slaveCount(), 3);
    ASSERT_EQ(chain.slaves().size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(chain.slaves().at(i), records[i]);

    // Masters and slaves are kept in separate lists, so a master added after three slaves leaves
    // the slave count at 3.
    chain.addMaster();
    EXPECT_EQ(chain.slaveCount(), 3);
    ASSERT_EQ(chain.masters().size(), 1);
    EXPECT_EQ(chain.masters().at(0)->partCode, 0u);
}

TEST(A2BNetworkModel, StackVersionTakesThreeDecimalParts)
{
    struct Row
    {
        const char *text;
        std::optional<A2BNetwork::StackVersion> expected;
    };
    // An empty or non-numeric part counts as 0, parts after the third are dropped, and fewer than
    // three parts give no version: "19..1" becomes 19, 0, 1, but "19.3" becomes nothing.
    const Row rows[] = {
        {"19.3.0", A2BNetwork::StackVersion{19, 3, 0}},
        {"19.3.0.7", A2BNetwork::StackVersion{19, 3, 0}},
        {"19.x.0", A2BNetwork::StackVersion{19, 0, 0}},
        {"19..1", A2BNetwork::StackVersion{19, 0, 1}},
        {"19.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row &row : rows) {
        A2BNetwork network;
        network.versionStrings()[A2BNetwork::A2BStackDllVersion] = QString::fromLatin1(row.text);
        EXPECT_EQ(network.stackVersion(), row.expected) << row.text;
    }
}
