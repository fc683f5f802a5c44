#pragma once

// The A2B network as the description reader fills it and the serializer writes
// it. Every record is a run of configuration values in the order the device
// reads them; the readers only fill fields, the serializer only reads them.
// A value the description does not provide stays 0.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// A section that is nothing but bytes; what each byte means is up to the
// reader that fills it.
template <int N> struct A2BByteSection
{
    static constexpr int size = N;
    std::array<quint8, N> bytes{};
};

struct A2BAuthenticationSettings : A2BByteSection<4>
{
};
struct A2BClockOutputSettings : A2BByteSection<6>
{
};
struct A2BGpioOverDistancePin : A2BByteSection<10>
{
};
struct A2BCommonConfig : A2BByteSection<10>
{
};

struct A2BMasterBasicConfig : A2BByteSection<7>
{
};
struct A2BMasterI2sSettings : A2BByteSection<19>
{
};
struct A2BMasterGpioSettings : A2BByteSection<31>
{
};
struct A2BMasterInterruptConfig : A2BByteSection<18>
{
};
struct A2BMasterRegisterSettings : A2BByteSection<14>
{
};

struct A2BSlaveBasicConfig : A2BByteSection<13>
{
};
struct A2BSlaveI2sSettings : A2BByteSection<22>
{
};
struct A2BPdmSettings : A2BByteSection<10>
{
};
struct A2BSlaveGpioSettings : A2BByteSection<35>
{
};
struct A2BSlaveInterruptConfig : A2BByteSection<16>
{
};
struct A2BSlaveRegisterSettings : A2BByteSection<15>
{
};

// The custom node ID check: the one section holding values wider than a byte
// (the memory address and the reserved word, big-endian in the block).
struct A2BCustomNodeIdSettings
{
    static constexpr int size = 69;
    static constexpr int nodeIdBytes = 50;
    quint8 enabled = 0;
    quint8 readSource = 0;
    quint8 deviceAddress = 0;
    std::array<quint8, nodeIdBytes> nodeId{};
    quint8 nodeIdLength = 0;
    quint8 memoryAddressWidth = 0;
    quint32 memoryAddress = 0;
    std::array<quint8, 8> gpioLevels{};
    quint16 reserved = 0;
};
static_assert(3 + A2BCustomNodeIdSettings::nodeIdBytes + 2 + 4 + 8 + 2 == A2BCustomNodeIdSettings::size);

// The values of "Network_Configuration": six bytes, then two 16-bit values.
struct A2BNetworkConfig
{
    enum Byte {
        DiscoveryMode,
        LineDiagnostics,
        AutoRediscoveryUponCriticalFault,
        NumberOfDiscoveryAttemptsOnCriticalFault,
        AutoRediscoveryUponPostDiscoveryFault,
        NumberOfPeripheralDevices,
        ByteCount
    };
    std::array<quint8, ByteCount> bytes{};
    quint16 rediscoveryIntervalMs = 0;
    quint16 discoveryStartDelayMs = 0;
};

// Programming data for a peripheral; the import refuses peripherals that have
// any, so it is never filled from a description.
struct A2BPeripheralProgrammingData
{
    QByteArray data;
};

struct A2BPeripheralConfig : A2BByteSection<12>
{
    std::unique_ptr<A2BPeripheralProgrammingData> programmingData;
};

struct A2BMasterNodeConfig
{
    quint16 nodeId = 0;
    quint16 sourceId = 0;
    quint32 partCode = 0;
    A2BAuthenticationSettings authentication;
    A2BCustomNodeIdSettings customNodeId;
    A2BMasterBasicConfig basic;
    A2BMasterI2sSettings i2s;
    A2BMasterGpioSettings gpio;
    A2BMasterInterruptConfig interrupts;
    A2BClockOutputSettings clockOutput;
    std::array<A2BGpioOverDistancePin, 7> gpioOverDistance{}; // pins 1 to 7
    A2BMasterRegisterSettings registers;

    static constexpr int writtenSize = 2 + 2 + 4 + A2BAuthenticationSettings::size +
                                       A2BCustomNodeIdSettings::size + A2BMasterBasicConfig::size +
                                       A2BMasterI2sSettings::size + A2BMasterGpioSettings::size +
                                       A2BMasterInterruptConfig::size + A2BClockOutputSettings::size +
                                       7 * A2BGpioOverDistancePin::size + A2BMasterRegisterSettings::size;
};
static_assert(A2BMasterNodeConfig::writtenSize == 246);

struct A2BSlaveNodeConfig
{
    static constexpr int slotCount = 32;
    quint16 nodeId = 0;
    quint16 sourceId = 0;
    quint32 partCode = 0;
    quint16 reserved = 0;
    A2BAuthenticationSettings authentication;
    A2BCustomNodeIdSettings customNodeId;
    A2BSlaveBasicConfig basic;
    std::array<quint8, slotCount> downstreamSlotMasks{};
    std::array<quint8, slotCount> upstreamSlotMasks{};
    A2BSlaveI2sSettings i2s;
    A2BPdmSettings pdm;
    A2BSlaveGpioSettings gpio;
    A2BSlaveInterruptConfig interrupts;
    A2BClockOutputSettings clockOutput;
    std::array<A2BGpioOverDistancePin, 8> gpioOverDistance{}; // pins 0 to 7
    A2BSlaveRegisterSettings registers;
    quint8 peripheralCount = 0;
    std::vector<std::unique_ptr<A2BPeripheralConfig>> peripherals;

    // Without the peripheral records, which follow at 12 bytes each.
    static constexpr int writtenSize =
        2 + 2 + 4 + 2 + A2BAuthenticationSettings::size + A2BCustomNodeIdSettings::size +
        A2BSlaveBasicConfig::size + 2 * slotCount + A2BSlaveI2sSettings::size + A2BPdmSettings::size +
        A2BSlaveGpioSettings::size + A2BSlaveInterruptConfig::size + A2BClockOutputSettings::size +
        8 * A2BGpioOverDistancePin::size + A2BSlaveRegisterSettings::size + 1;
};
static_assert(A2BSlaveNodeConfig::writtenSize == 345);
static_assert(A2BPeripheralConfig::size == 12);

class A2BMasterSlaveChainPrivate;

// One chain of nodes: its master records, its slave records and the
// Common_Config bytes that apply to all of them.
class A2BMasterSlaveChain
{
public:
    A2BMasterSlaveChain();
    ~A2BMasterSlaveChain();
    A2BMasterSlaveChain(const A2BMasterSlaveChain &) = delete;
    A2BMasterSlaveChain &operator=(const A2BMasterSlaveChain &) = delete;

    // Both take ownership; without a record they append a zero-filled one.
    void addMaster(A2BMasterNodeConfig *record = nullptr);
    void addSlave(A2BSlaveNodeConfig *record = nullptr);

    QList<A2BMasterNodeConfig *> masters() const;
    QList<A2BSlaveNodeConfig *> slaves() const;
    quint8 slaveCount() const;

    A2BCommonConfig &commonConfig();
    const A2BCommonConfig &commonConfig() const;

private:
    std::unique_ptr<A2BMasterSlaveChainPrivate> d;
};

class A2BNetworkPrivate;

class A2BNetwork : public QObject
{
    Q_OBJECT

public:
    enum VersionString { BcfVersion, A2BDllVersion, A2BStackDllVersion, DesignToolVersion, VersionCount };
    using StackVersion = std::array<int, 3>;

    explicit A2BNetwork(QObject *parent = nullptr);
    ~A2BNetwork() override;

    // Takes ownership; without a chain it appends an empty one.
    void addChain(A2BMasterSlaveChain *chain = nullptr);
    QList<A2BMasterSlaveChain *> chains() const;
    quint8 chainCount() const;

    std::array<QString, VersionCount> &versionStrings();
    const std::array<QString, VersionCount> &versionStrings() const;

    // Major, minor and patch of the A2B stack DLL version; none when the
    // text has fewer than three parts. Parts that are not plain decimal
    // numbers count as 0, parts after the third are ignored.
    std::optional<StackVersion> stackVersion();

    A2BNetworkConfig &config();
    const A2BNetworkConfig &config() const;

    // The network's own peripheral records, in the order they were read.
    void addPeripheral(A2BPeripheralConfig *record); // takes ownership
    QList<A2BPeripheralConfig *> peripherals() const;

private:
    std::unique_ptr<A2BNetworkPrivate> d;
};
