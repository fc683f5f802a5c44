#pragma once

// The fixed tables that turn the words of an A2B description into the codes
// the device expects. One word may stand under several codes and one code
// under several words; a lookup compares the exact text and the lowest code
// wins.

#include <QString>

#include <optional>

class A2BValueTables
{
public:
    enum Table {
        PartNumber,
        CustomNodeIdReadSource,
        TdmMode,
        TdmChannelSize,
        SyncMode,
        EdgeOrPolarity,
        EnableWords,
        Level,
        GpioPinFunction,
        GpioInputInterrupt,
        InterruptReporting,
        SlotOrFlagMask,
        ClockDivider,
        CustomNodeIdGpioLevel,
        I2sSamplingRate,
        I2cInterfaceFrequency,
        SuperFrameRate,
        PdmSlots,
        PdmRate,
        PdmDestination,
        UpstreamSlotSize,
        DownstreamSlotSize,
        TrueOrFalse,
        PeripheralDeviceType,
        HighPassFilterCutOff,
        CodecClockRate,
        DiscoveryMode,
        PllTimeBase,
        BitClockRate,
        TableCount
    };

    // The code of text in the table, or none when the table does not hold it.
    static std::optional<quint8> find(int table, const QString &text);
    // The code of text, or defaultValue when the table does not hold it.
    static quint8 lookup(int table, const QString &text, quint8 defaultValue);
};
