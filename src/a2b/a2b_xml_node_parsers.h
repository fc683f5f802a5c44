#pragma once

// Readers of one "Node" element's sections, after the description reader has
// taken the node's attributes. Each child element of the node is handed to
// its section reader by name; a name without a reader is not skipped, so
// reading goes on inside it.
//
// The readers go forward only and leave the stream where the next one expects
// it; the export's element order within a section therefore matters.

#include <QObject>

#include <span>

class QXmlStreamReader;
struct A2BGpioOverDistancePin;
struct A2BMasterBasicConfig;
struct A2BMasterGpioSettings;
struct A2BMasterI2sSettings;
struct A2BMasterInterruptConfig;
struct A2BMasterNodeConfig;
struct A2BMasterRegisterSettings;
struct A2BPdmSettings;
struct A2BSlaveBasicConfig;
struct A2BSlaveGpioSettings;
struct A2BSlaveI2sSettings;
struct A2BSlaveInterruptConfig;
struct A2BSlaveNodeConfig;
struct A2BSlaveRegisterSettings;

class A2BXMLMasterParser : public QObject
{
    Q_OBJECT

public:
    explicit A2BXMLMasterParser(QObject *parent = nullptr);

    // With the reader on the "Node" start element: 1 or the first failing
    // section's result.
    int readNode(A2BMasterNodeConfig &record, QXmlStreamReader &reader) const;

    static int readBasicConfiguration(A2BMasterBasicConfig &section, QXmlStreamReader &reader);
    static int readI2sSettings(A2BMasterI2sSettings &section, QXmlStreamReader &reader);
    // The "Rate_Settings" element of the I2S section: the valid-bits element,
    // then the two strobe fields directly after it.
    static int readReducedRateSettings(A2BMasterI2sSettings &section, QXmlStreamReader &reader);
    static int readGpioSettings(A2BMasterGpioSettings &section, QXmlStreamReader &reader);
    static int readInterruptConfiguration(A2BMasterInterruptConfig &section, QXmlStreamReader &reader);
    // All seven pins (1 to 7) must be present and complete.
    static int readGpioOverDistance(std::span<A2BGpioOverDistancePin, 7> pins, QXmlStreamReader &reader);
    static int readRegisterSettings(A2BMasterRegisterSettings &section, QXmlStreamReader &reader);
};

class A2BXMLSlaveParser : public QObject
{
    Q_OBJECT

public:
    explicit A2BXMLSlaveParser(QObject *parent = nullptr);

    int readNode(A2BSlaveNodeConfig &record, QXmlStreamReader &reader) const;

    // Also reads the two slot mask elements into the record.
    static int readBasicConfiguration(A2BSlaveNodeConfig &record, QXmlStreamReader &reader);
    // 1 when all 32 masks were found, else -5; callers ignore it, since an
    // export may leave masks out.
    static int readSlotMask(const QString &prefix, std::span<quint8, 32> masks, QXmlStreamReader &reader);
    static int readI2sSettings(A2BSlaveI2sSettings &section, QXmlStreamReader &reader);
    // Unlike the master's, the strobe fields sit in an element of their own.
    static int readRateSettings(A2BSlaveI2sSettings &section, QXmlStreamReader &reader);
    static int readPdmSettings(A2BPdmSettings &section, QXmlStreamReader &reader);
    static int readGpioSettings(A2BSlaveGpioSettings &section, QXmlStreamReader &reader);
    static int readInterruptConfiguration(A2BSlaveInterruptConfig &section, QXmlStreamReader &reader);
    // The result of the last pin element found (pins 0 to 7), -5 when none.
    static int readGpioOverDistance(std::span<A2BGpioOverDistancePin, 8> pins, QXmlStreamReader &reader);
    static int readRegisterSettings(A2BSlaveRegisterSettings &section, QXmlStreamReader &reader);
    // With the reader on "Peripheral_Config": the announced count (0 to 16)
    // and exactly that many records, or -5.
    static int readPeripheralConfig(A2BSlaveNodeConfig &record, QXmlStreamReader &reader);
};
