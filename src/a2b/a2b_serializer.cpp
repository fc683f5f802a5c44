/*
 * Builds the fixed-size configuration block from a network. The payload is written first, because
 * its length goes into the header; then the header is put in front, the rest is filled with zeros,
 * and the CRC over all of that is put before it. The write methods nest like the data, from
 * network to chain to node to peripheral, and append to one shared stream. No field names or
 * section lengths are written, so the order of the calls is the format.
 */
#include "a2b/a2b_serializer.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_result.h"
#include "protocol/vn_crc32.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

#include <algorithm>

namespace {

// The stream is little-endian for the header; payload values go through it
// one byte at a time, so its byte order never applies to them.
void put8(QDataStream &out, quint8 value)
{
    out << value;
}

// High byte first: 0x1234 goes out as 0x12, 0x34.
void put16be(QDataStream &out, quint16 value)
{
    put8(out, quint8(value >> 8));
    put8(out, quint8(value));
}

void put32be(QDataStream &out, quint32 value)
{
    put16be(out, quint16(value >> 16));
    put16be(out, quint16(value));
}

template <typename Bytes> void putBytes(QDataStream &out, const Bytes &bytes)
{
    for (quint8 byte : bytes)
        put8(out, byte);
}

// The concrete section types derive from A2BByteSection, so N is deduced from the base and only
// the bytes of that base are written.
template <int N> void putSection(QDataStream &out, const A2BByteSection<N> &section)
{
    putBytes(out, section.bytes);
}

// The values every node record starts with.
template <typename Node> void putNodeIdentity(QDataStream &out, const Node &node)
{
    put16be(out, node.nodeId);
    put16be(out, node.sourceId);
    put32be(out, node.partCode);
}

constexpr int maxSlaveRecords = 8;
constexpr const auto &supportedStackVersion = A2BLimits::stackVersion;

} // namespace

A2BSerializer::A2BSerializer(QObject *parent)
    : QObject(parent)
{}

int A2BSerializer::serialize(A2BNetwork *network, QByteArray &output) const
{
    QDataStream out(&output, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    output.reserve(blockSize - 4);

    writeNetwork(out, *network);
    // Measured before the header goes in front. One chain with one master and eight slaves without
    // peripherals gives 11 + 11 + 246 + 8 * 345 = 3028 bytes.
    const int payloadSize = int(output.size());
    if (payloadSize == 0 || payloadSize > maxPayloadSize)
        return A2BResult::BlockSize;

    // Checked after the size, so a payload that is too long reports BlockSize whatever its stack
    // version.
    const auto stack = network->stackVersion();
    if (!stack || (*stack)[0] != supportedStackVersion[0] || (*stack)[1] != supportedStackVersion[1] ||
        (*stack)[2] != supportedStackVersion[2])
        return A2BResult::UnsupportedStackVersion;

    QByteArray header;
    QDataStream headerOut(&header, QIODevice::WriteOnly);
    headerOut.setByteOrder(QDataStream::LittleEndian);
    // The casts fix each field at four bytes, 16 in all. A payload of 3028 (0x0BD4) is stored as
    // D4 0B 00 00.
    headerOut << qint32((*stack)[0]) << qint32((*stack)[1]) << qint32((*stack)[2]) << qint32(payloadSize);
    // This changes the array underneath the payload stream, so nothing may be written through that
    // stream from here on.
    output.prepend(header);
    output.resize(blockSize - 4);
    // resize leaves the added bytes uninitialized, and they enter the CRC, so they must be set. At
    // the largest payload, 16 + 6540 = 6556, there is nothing to fill.
    std::fill(output.begin() + 16 + payloadSize, output.end(), '\0');

    const quint32 crc = crc32_compute(output.constData(), quint32(output.size()));
    header.clear();
    // The stream still stands at byte 16 from the header fields. Rewinding it makes the emptied
    // array hold just the four CRC bytes, which bring the block to 6560.
    headerOut.device()->seek(0);
    headerOut << crc;
    output.prepend(header);
    return A2BResult::Success;
}

void A2BSerializer::writeNetwork(QDataStream &out, const A2BNetwork &network) const
{
    const A2BNetworkConfig &config = network.config();
    put8(out, network.chainCount());
    putBytes(out, config.bytes);
    put16be(out, config.rediscoveryIntervalMs);
    put16be(out, config.discoveryStartDelayMs);

    const auto chains = network.chains();
    // With more than one chain the payload ends after these 11 bytes: neither chains nor network
    // peripherals follow.
    if (chains.size() > 1)
        return;
    for (const A2BMasterSlaveChain *chain : chains)
        writeChain(out, *chain);
    for (const A2BPeripheralConfig *peripheral : network.peripherals())
        writePeripheral(out, *peripheral);
}

void A2BSerializer::writeChain(QDataStream &out, const A2BMasterSlaveChain &chain) const
{
    put8(out, chain.slaveCount());
    putSection(out, chain.commonConfig());
    for (const A2BMasterNodeConfig *master : chain.masters())
        writeMasterNode(out, *master);
    const auto slaves = chain.slaves();
    // Above eight slaves no slave record is written at all, though the count byte above still
    // gives their number.
    if (slaves.size() > maxSlaveRecords)
        return;
    for (const A2BSlaveNodeConfig *slave : slaves)
        writeSlaveNode(out, *slave);
}

// Appends 246 bytes. The static_assert on writtenSize adds up section sizes but does not see these
// calls, so a new section has to be added in both places.
void A2BSerializer::writeMasterNode(QDataStream &out, const A2BMasterNodeConfig &node) const
{
    putNodeIdentity(out, node);
    putSection(out, node.authentication);
    writeCustomNodeId(out, node.customNodeId);
    putSection(out, node.basic);
    putSection(out, node.i2s);
    putSection(out, node.gpio);
    putSection(out, node.interrupts);
    writeClockOutput(out, node.clockOutput);
    for (const A2BGpioOverDistancePin &pin : node.gpioOverDistance)
        putSection(out, pin);
    putSection(out, node.registers);
}

// Appends 345 bytes and then 12 for each peripheral written. Unlike a master, a slave has a
// reserved word after its identity, which shifts all that follows by two bytes.
void A2BSerializer::writeSlaveNode(QDataStream &out, const A2BSlaveNodeConfig &node) const
{
    putNodeIdentity(out, node);
    put16be(out, node.reserved);
    putSection(out, node.authentication);
    writeCustomNodeId(out, node.customNodeId);
    putSection(out, node.basic);
    putBytes(out, node.downstreamSlotMasks);
    putBytes(out, node.upstreamSlotMasks);
    putSection(out, node.i2s);
    putSection(out, node.pdm);
    writeSlaveGpioSettings(out, node.gpio);
    putSection(out, node.interrupts);
    writeClockOutput(out, node.clockOutput);
    for (const A2BGpioOverDistancePin &pin : node.gpioOverDistance)
        putSection(out, pin);
    putSection(out, node.registers);
    put8(out, node.peripheralCount);
    // The count is a field of its own, set apart from the vector; taking the smaller keeps the
    // index in range. A count of 1 with three records writes one.
    const size_t written = std::min<size_t>(node.peripheralCount, node.peripherals.size());
    for (size_t i = 0; i < written; ++i)
        writePeripheral(out, *node.peripherals[i]);
}

void A2BSerializer::writePeripheral(QDataStream &out, const A2BPeripheralConfig &peripheral) const
{
    putSection(out, peripheral);
}

void A2BSerializer::writeCustomNodeId(QDataStream &out, const A2BCustomNodeIdSettings &settings) const
{
    put8(out, settings.enabled);
    put8(out, settings.readSource);
    put8(out, settings.deviceAddress);
    // All 50 bytes go out whatever nodeIdLength says, which keeps the section at 69 bytes.
    putBytes(out, settings.nodeId);
    put8(out, settings.nodeIdLength);
    put8(out, settings.memoryAddressWidth);
    put32be(out, settings.memoryAddress);
    putBytes(out, settings.gpioLevels);
    put16be(out, settings.reserved);
}

void A2BSerializer::writeClockOutput(QDataStream &out, const A2BClockOutputSettings &settings) const
{
    putSection(out, settings);
}

void A2BSerializer::writeSlaveGpioSettings(QDataStream &out, const A2BSlaveGpioSettings &settings) const
{
    putSection(out, settings);
}
