#pragma once

// Writes an A2B network as the 6560-byte configuration block the device reads:
// CRC-32, stack version and payload size (little-endian), then the payload
// (multi-byte values big-endian) and zero fill.

#include <QObject>

class QByteArray;
class QDataStream;
class A2BNetwork;
class A2BMasterSlaveChain;
struct A2BMasterNodeConfig;
struct A2BSlaveNodeConfig;
struct A2BPeripheralConfig;
struct A2BCustomNodeIdSettings;
struct A2BClockOutputSettings;
struct A2BSlaveGpioSettings;

class A2BSerializer : public QObject
{
    Q_OBJECT

public:
    static constexpr int blockSize = 6560;
    static constexpr int headerSize = 20;
    static constexpr int maxPayloadSize = blockSize - headerSize;

    explicit A2BSerializer(QObject *parent = nullptr);

    // 1 with the block in output (which the caller has emptied); -8 when the
    // payload is empty or longer than maxPayloadSize, -6 when the stack
    // version is not 19.3.0. On failure output holds no usable block.
    int serialize(A2BNetwork *network, QByteArray &output) const;

    // Each appends its record to the payload stream.
    void writeNetwork(QDataStream &out, const A2BNetwork &network) const;
    void writeChain(QDataStream &out, const A2BMasterSlaveChain &chain) const;
    void writeMasterNode(QDataStream &out, const A2BMasterNodeConfig &node) const;
    void writeSlaveNode(QDataStream &out, const A2BSlaveNodeConfig &node) const;
    void writePeripheral(QDataStream &out, const A2BPeripheralConfig &peripheral) const;
    void writeCustomNodeId(QDataStream &out, const A2BCustomNodeIdSettings &settings) const;
    void writeClockOutput(QDataStream &out, const A2BClockOutputSettings &settings) const;
    void writeSlaveGpioSettings(QDataStream &out, const A2BSlaveGpioSettings &settings) const;
};
