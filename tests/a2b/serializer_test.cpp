/*
 * Builds networks directly through the model and checks the block the serializer writes from them.
 * The block has a fixed size of 6560 bytes: a 20-byte header with checksum, stack version and
 * payload length, then the payload, then zeros. The tests pin the header, the offset of each node
 * section, the byte order, the records that follow a slave's count byte, the payload limit and the
 * accepted stack version. Header numbers are stored low byte first, while the node fields tested
 * here are stored high byte first.
 */
#include "a2b/a2b_network.h"
#include "a2b/a2b_serializer.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace {

// Goes from the highest byte down, shifting as it goes: 65 02 00 00 gives 0x0265, which is 613.
// The cast to quint8 prevents sign extension of bytes above 127.
quint32 le32(const QByteArray &block, int offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | quint8(block[offset + i]);
    return value;
}

// Skips the first four bytes, because they hold the checksum itself. The inner call with a null
// buffer returns zlib's starting value.
quint32 zlibCrc(const QByteArray &block)
{
    return quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(block.constData()) + 4,
                         uInt(block.size() - 4)));
}

// A network built through the model: one chain with the given nodes and
// network peripherals, stack version 19.3.0.
struct Network
{
    A2BNetwork network;
    // The same object is handed to the network in the constructor, so changes made through
    // master() and slave() reach the next serialize() call.
    A2BMasterSlaveChain *chain = new A2BMasterSlaveChain;

    Network(int masters, int slaves, int peripherals = 0)
    {
        network.versionStrings()[A2BNetwork::A2BStackDllVersion] = QStringLiteral("19.3.0");
        for (int i = 0; i < masters; ++i)
            chain->addMaster();
        for (int i = 0; i < slaves; ++i)
            chain->addSlave();
        network.addChain(chain);
        for (int i = 0; i < peripherals; ++i)
            network.addPeripheral(new A2BPeripheralConfig);
    }
    // Both accessors return the first node of their kind, so the network must have been built with
    // at least one.
    A2BMasterNodeConfig &master() { return *chain->masters().at(0); }
    A2BSlaveNodeConfig &slave() { return *chain->slaves().at(0); }

    int serialize(QByteArray &block) { return A2BSerializer().serialize(&network, block); }
    QByteArray block()
    {
        QByteArray out;
        EXPECT_EQ(serialize(out), 1);
        return out;
    }
};

// The header is 4 bytes of checksum, 12 of stack version and 4 of payload length. With 22 bytes
// ahead of the first node and 246 for one master, the master starts at 42 and the slave at 288;
// slaveStart holds only for a network with a single master.
constexpr int payloadStart = 20;
constexpr int masterStart = payloadStart + 22;
constexpr int slaveStart = masterStart + 246;

} // namespace

TEST(A2BSerializer, OneMasterOneSlaveBlock)
{
    Network net(1, 1);
    const QByteArray block = net.block();
    ASSERT_EQ(block.size(), 6560);
    // The version parts 19, 3 and 0 take four bytes each. The length 0x0265 is 613 = 22 + 246 +
    // 345, so the zero padding starts at 20 + 613 = 633.
    EXPECT_EQ(block.mid(4, 16), QByteArray::fromHex("13000000030000000000000065020000"));
    EXPECT_EQ(block.mid(633), QByteArray(6560 - 633, '\0'));
    EXPECT_EQ(quint8(block[payloadStart]), 1);      // chain count
    EXPECT_EQ(quint8(block[payloadStart + 11]), 1); // slave count
    EXPECT_EQ(le32(block, 0), zlibCrc(block));

    // The checksum must cover everything after itself, padding included, so flipping one bit in
    // any of these bytes has to change it.
    for (int i = 4; i < block.size(); ++i) {
        QByteArray changed = block;
        changed[i] = char(changed[i] ^ 0x01);
        ASSERT_NE(zlibCrc(changed), le32(block, 0)) << "byte " << i;
    }
}

// Marks the first and last byte of each section (0xA5, 0x5A) and checks that
// exactly those two bytes of the block change, at the offsets the device
// expects.
TEST(A2BSerializer, SectionsLandAtTheirOffsets)
{
    using Mark = std::function<void(Network &)>;
    struct Row
    {
        const char *section;
        int start; // block offset of the section
        int size;
        Mark mark;
    };
    // Fits every section type that keeps its content in a `bytes` container; the custom node ID
    // has named fields and needs its own marker.
    auto bytes = [](auto &section) {
        section.bytes.front() = 0xA5;
        section.bytes.back() = 0x5A;
    };
    auto customId = [](A2BCustomNodeIdSettings &s) {
        s.enabled = 0xA5;
        s.reserved = 0x5A;
    };
    // The rows adjoin without gaps: each start is the previous start plus its size, up to 246 for
    // the master and 345 for the slave. A change to one section's size therefore shifts all later
    // rows of that node, and a change to the master also shifts the slave. The multi-byte marks
    // rely on the high byte coming first: 0xA500005A puts 0xA5 at the start and 0x5A at the end.
    const Row rows[] = {
        {"master node ID", masterStart + 0, 2, [](Network &n) { n.master().nodeId = 0xA55A; }},
        {"master source ID", masterStart + 2, 2, [](Network &n) { n.master().sourceId = 0xA55A; }},
        {"master part code", masterStart + 4, 4, [](Network &n) { n.master().partCode = 0xA500005A; }},
        {"master authentication", masterStart + 8, 4, [&](Network &n) { bytes(n.master().authentication); }},
        {"master custom node ID", masterStart + 12, 69,
         [&](Network &n) { customId(n.master().customNodeId); }},
        {"master basic", masterStart + 81, 7, [&](Network &n) { bytes(n.master().basic); }},
        {"master I2S", masterStart + 88, 19, [&](Network &n) { bytes(n.master().i2s); }},
        {"master GPIO", masterStart + 107, 31, [&](Network &n) { bytes(n.master().gpio); }},
        {"master interrupts", masterStart + 138, 18, [&](Network &n) { bytes(n.master().interrupts); }},
        {"master clock output", masterStart + 156, 6, [&](Network &n) { bytes(n.master().clockOutput); }},
        {"master GPIO over distance", masterStart + 162, 70,
         [](Network &n) {
             n.master().gpioOverDistance.front().bytes.front() = 0xA5;
             n.master().gpioOverDistance.back().bytes.back() = 0x5A;
         }},
        {"master registers", masterStart + 232, 14, [&](Network &n) { bytes(n.master().registers); }},
        {"slave node ID", slaveStart + 0, 2, [](Network &n) { n.slave().nodeId = 0xA55A; }},
        {"slave source ID", slaveStart + 2, 2, [](Network &n) { n.slave().sourceId = 0xA55A; }},
        {"slave part code", slaveStart + 4, 4, [](Network &n) { n.slave().partCode = 0xA500005A; }},
        {"slave reserved word", slaveStart + 8, 2, [](Network &n) { n.slave().reserved = 0xA55A; }},
        {"slave authentication", slaveStart + 10, 4, [&](Network &n) { bytes(n.slave().authentication); }},
        {"slave custom node ID", slaveStart + 14, 69, [&](Network &n) { customId(n.slave().customNodeId); }},
        {"slave basic", slaveStart + 83, 13, [&](Network &n) { bytes(n.slave().basic); }},
        {"slave downstream masks", slaveStart + 96, 32,
         [](Network &n) {
             n.slave().downstreamSlotMasks.front() = 0xA5;
             n.slave().downstreamSlotMasks.back() = 0x5A;
         }},
        {"slave upstream masks", slaveStart + 128, 32,
         [](Network &n) {
             n.slave().upstreamSlotMasks.front() = 0xA5;
             n.slave().upstreamSlotMasks.back() = 0x5A;
         }},
        {"slave I2S", slaveStart + 160, 22, [&](Network &n) { bytes(n.slave().i2s); }},
        {"slave PDM", slaveStart + 182, 10, [&](Network &n) { bytes(n.slave().pdm); }},
        {"slave GPIO", slaveStart + 192, 35, [&](Network &n) { bytes(n.slave().gpio); }},
        {"slave interrupts", slaveStart + 227, 16, [&](Network &n) { bytes(n.slave().interrupts); }},
        {"slave clock output", slaveStart + 243, 6, [&](Network &n) { bytes(n.slave().clockOutput); }},
        {"slave GPIO over distance", slaveStart + 249, 80,
         [](Network &n) {
             n.slave().gpioOverDistance.front().bytes.front() = 0xA5;
             n.slave().gpioOverDistance.back().bytes.back() = 0x5A;
         }},
        {"slave registers", slaveStart + 329, 15, [&](Network &n) { bytes(n.slave().registers); }},
        {"slave peripheral count", slaveStart + 344, 1, [](Network &n) { n.slave().peripheralCount = 0xA5; }},
    };

    // The unmarked block is the reference for all bytes that a mark must leave alone.
    const QByteArray blank = Network(1, 1).block();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.section);
        Network net(1, 1);
        row.mark(net);
        const QByteArray block = net.block();
        ASSERT_EQ(block.size(), blank.size());
        // Starts after the checksum, which changes with the content.
        for (int i = 4; i < block.size(); ++i) {
            // The start is tested first because the peripheral count is a single byte, where start
            // and end coincide and only 0xA5 is expected. That row has no records behind its
            // count, and the block must still differ in that byte alone.
            if (i == row.start)
                EXPECT_EQ(quint8(block[i]), 0xA5) << "offset " << i;
            else if (i == row.start + row.size - 1)
                EXPECT_EQ(quint8(block[i]), 0x5A) << "offset " << i;
            else
                EXPECT_EQ(block[i], blank[i]) << "offset " << i;
        }
    }
}

TEST(A2BSerializer, MultiByteValuesAreBigEndian)
{
    Network net(1, 1);
    net.master().nodeId = 0x0102;
    net.master().partCode = 7;
    net.slave().customNodeId.memoryAddress = 0x11223344;
    const QByteArray block = net.block();
    EXPECT_EQ(block.mid(masterStart, 2), QByteArray::fromHex("0102"));
    EXPECT_EQ(block.mid(masterStart + 4, 4), QByteArray::fromHex("00000007"));
    // The memory address lies 55 bytes into the custom node ID, which itself starts 14 bytes into
    // the slave record.
    EXPECT_EQ(block.mid(slaveStart + 14 + 55, 4), QByteArray::fromHex("11223344"));
    EXPECT_EQ(block.mid(slaveStart + 8, 2), QByteArray::fromHex("0000"));
}

TEST(A2BSerializer, SlavePeripheralsFollowTheCountByte)
{
    Network net(1, 1);
    for (int i = 0; i < 2; ++i) {
        auto *peripheral = new A2BPeripheralConfig;
        peripheral->bytes.front() = quint8(0x10 + i);
        net.slave().peripherals.emplace_back(peripheral);
    }
    // The count is a field of its own and is not updated by adding to the list, so it is set to
    // match here.
    net.slave().peripheralCount = 2;
    const QByteArray block = net.block();
    // Each record adds 12 bytes. The count byte is at 344 in the slave record, so the records
    // start at 345 and 357.
    EXPECT_EQ(le32(block, 16), 613u + 24);
    EXPECT_EQ(quint8(block[slaveStart + 345]), 0x10);
    EXPECT_EQ(quint8(block[slaveStart + 357]), 0x11);
}

TEST(A2BSerializer, PayloadLimit)
{
    {
        // 22 + 246 + 2 * 345 + 465 * 12 = 6538, two bytes under the limit of 6540. The last
        // payload byte is then at 20 + 6538 - 1 = 6557.
        Network net(1, 2, 465);
        net.network.peripherals().back()->bytes.back() = 0xEE;
        const QByteArray block = net.block();
        ASSERT_EQ(block.size(), 6560);
        EXPECT_EQ(le32(block, 16), 6538u);
        EXPECT_EQ(quint8(block[6557]), 0xEE);
        EXPECT_EQ(block.mid(6558), QByteArray(2, '\0'));
        EXPECT_EQ(le32(block, 0), zlibCrc(block));
    }
    for (const char *stack : {"19.3.0", "19.3.1"}) {
        // 613 + 494 * 12 = 6541, one byte too many. The unsupported version 19.3.1 would give -6
        // by itself, so -8 shows which check comes first.
        Network net(1, 1, 494);
        net.network.versionStrings()[A2BNetwork::A2BStackDllVersion] = QString::fromLatin1(stack);
        QByteArray block;
        EXPECT_EQ(net.serialize(block), -8) << stack; // the size is checked first
    }
}

TEST(A2BSerializer, OnlyStackVersion19_3_0)
{
    struct Row
    {
        const char *stack;
        int result;
    };
    // A fourth part is ignored, while text with fewer than three parts yields no version and is
    // refused like a wrong one.
    for (const Row &row : {Row{"19.3.1", -6}, Row{"19.3.0.5", 1}, Row{"19.3", -6}, Row{"", -6}}) {
        Network net(1, 1);
        net.network.versionStrings()[A2BNetwork::A2BStackDllVersion] = QString::fromLatin1(row.stack);
        QByteArray block;
        EXPECT_EQ(net.serialize(block), row.result) << row.stack;
        if (row.result == 1) {
            EXPECT_EQ(block.mid(4, 12), QByteArray::fromHex("130000000300000000000000"));
        }
    }
}
