#pragma once

// Reads an A2B bus description exported by the design tool (root element
// "Bus_Configuration") into a network. The reader goes forward only: each step
// looks for the next element it expects, so the export's element order
// matters. Values are attributes; each becomes a byte (a few become 16- or
// 32-bit fields) through an integer conversion or a value table.
//
// Every reader returns 1 or a negative result code (a2b_result.h).

#include <QObject>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

class QByteArray;
class QXmlStreamReader;
class A2BNetwork;
class A2BMasterSlaveChain;
struct A2BAuthenticationSettings;
struct A2BClockOutputSettings;
struct A2BCommonConfig;
struct A2BCustomNodeIdSettings;
struct A2BGpioOverDistancePin;
struct A2BPeripheralConfig;

class A2BXMLParserPrivate;

class A2BXMLParser : public QObject
{
    Q_OBJECT

public:
    // The conversion of an attribute whose value is a number rather than a
    // word of a value table.
    static constexpr int Integer = -1;

    // One attribute of a section: which byte it sets and how its text
    // becomes that byte (a value table's number, or Integer).
    struct AttributeRule
    {
        const char *attribute;
        int byte;
        int conversion;
    };

    // Deepest element nesting a description may have; the format needs 8.
    static constexpr int maxDepth = 64;

    explicit A2BXMLParser(QObject *parent = nullptr);
    ~A2BXMLParser() override;

    // One pass over the whole document before it is read: 1, or -5 for a
    // document type declaration (refused at its token, so no entity is ever
    // expanded), nesting deeper than maxDepth, or any XML error.
    static int checkDocument(const QByteArray &document);
    // checkDocument, then parse on a fresh reader over the same bytes.
    int parseDocument(A2BNetwork *network, const QByteArray &document);
    // Fills network from the reader's current position: 1, -1, -3, -4 or -5.
    int parse(A2BNetwork *network, QXmlStreamReader &reader);

    // Reading primitives.
    // Reads on until a start element of that name at any depth.
    static bool findElement(QXmlStreamReader &reader, const QString &name);
    // Reads on to the next start element, passing over at most one end
    // element; true when it has that name. On another start element the
    // reader stays there for the next step.
    static bool nextStartElementIs(QXmlStreamReader &reader, const QString &name);
    static bool nextStartElementIn(QXmlStreamReader &reader, std::initializer_list<QString> names);
    static std::optional<QString> attribute(const QXmlStreamReader &reader, const QString &name);
    // The number in text, detecting the base from its prefix ("0x" or "0X"
    // hexadecimal, "0b" or "0B" binary, a 0 followed by 0-7 octal, decimal
    // otherwise), with an optional sign and blanks around it. Empty or blank
    // text is 0. None when the text is anything else or the number does not
    // lie in 0..maximum.
    static std::optional<quint32> toInt(const QString &text, quint32 maximum);

    // Value helpers shared by every section reader. Each leaves the target
    // untouched when the attribute is absent and returns 1, or -5 for a
    // number that cannot be right. A word the value table does not hold is
    // stored as 0 with one diagnostic line naming element, attribute and word.
    static int readInteger(const QXmlStreamReader &reader, const QString &name, quint32 maximum,
                           quint32 *target, bool *present = nullptr);
    static int readByte(const QXmlStreamReader &reader, const QString &name, int conversion, quint8 *target,
                        bool *present = nullptr);
    // Applies every rule whose attribute the current element carries; found,
    // when given, is raised by one for each of them.
    static int readFields(const QXmlStreamReader &reader, std::span<const AttributeRule> rules,
                          quint8 *section, int *found = nullptr);
    // readFields on this and every following "Register_Field" element.
    static int readRegisterFields(QXmlStreamReader &reader, std::span<const AttributeRule> rules,
                                  quint8 *section, int *found = nullptr);
    static quint8 lookupWord(const QXmlStreamReader &reader, const QString &name, int table,
                             const QString &text);

    // Readers of the document.
    int readBusConfiguration(QXmlStreamReader &reader);
    int readNode(QXmlStreamReader &reader, A2BMasterSlaveChain &chain);
    static int readCommonConfig(QXmlStreamReader &reader, A2BCommonConfig &config);
    static int readNetworkConfiguration(QXmlStreamReader &reader, A2BNetwork &network);

    // Section readers shared by master and slave nodes.
    static int readAuthenticationSettings(QXmlStreamReader &reader, A2BAuthenticationSettings &settings);
    static int readCustomNodeIdSettings(QXmlStreamReader &reader, A2BCustomNodeIdSettings &settings);
    static int readClockOutputSettings(QXmlStreamReader &reader, A2BClockOutputSettings &settings);
    // On the current element: the pin's function from the named attribute,
    // then its interrupt and polarity (input) or its value (output).
    static int readGpioPin(QXmlStreamReader &reader, const QString &name, quint8 *function, quint8 *interrupt,
                           quint8 *polarity, quint8 *value);
    static int readGpioOverDistancePin(QXmlStreamReader &reader, A2BGpioOverDistancePin &pin, int number);
    // With the reader on the peripheral's element.
    static int readPeripheralConfig(QXmlStreamReader &reader, A2BPeripheralConfig &peripheral);

private:
    std::unique_ptr<A2BXMLParserPrivate> d;
};
