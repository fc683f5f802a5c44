/*
 * Checks the two GPIO readers of A2BXMLParser on small XML fragments, without a whole network
 * description. ReaderAt moves a stream reader to the wanted start element, and the test passes
 * that reader on and compares the result code and the decoded bytes. In both tests 1 means the
 * element was read and -5 that something required was absent.
 */
#include "a2b/a2b_network.h"
#include "a2b/a2b_xml_parser.h"

#include <QXmlStreamReader>

#include <gtest/gtest.h>

// The GPIO readers are used by the node sections; here they run on the
// elements they are handed, as a node section hands them over.

namespace {

// A reader standing on the first start element called name.
struct ReaderAt
{
    // Declared before reader because members are initialised in declaration order and reader is
    // built from xml.
    QByteArray xml;
    QXmlStreamReader reader;
    ReaderAt(const char *document, const char *name)
        : xml(document)
        , reader(xml)
    {
        // A missing element is reported as a failure here, but the test goes on, since a
        // constructor cannot use the ASSERT macros.
        EXPECT_TRUE(A2BXMLParser::findElement(reader, QString::fromLatin1(name)));
    }
};

} // namespace

TEST(A2BGpioReaders, PinFunctionAndItsDetails)
{
    struct Row
    {
        const char *attributes;
        int result;
        std::array<quint8, 4> bytes; // function, interrupt, polarity, value
    };
    // Which details count depends on the function: OUTPUT takes the value and ignores the
    // interrupt, INPUT takes interrupt and polarity and ignores the value, PDM0 takes none of
    // them. The last row names pin 4 while pin 3 is asked for, hence -5.
    const Row rows[] = {
        {R"(GPIO_3_Pin_multiplexing="OUTPUT" Value="High" Interrupt="Interrupt Enable")", 1, {1, 0, 0, 1}},
        {R"(GPIO_3_Pin_multiplexing="INPUT" Interrupt="Interrupt Enable" Polarity="Falling Edge" Value="High")",
         1,
         {0, 1, 1, 0}},
        {R"(GPIO_3_Pin_multiplexing="PDM0" Interrupt="Interrupt Enable" Value="High")", 1, {4, 0, 0, 0}},
        {R"(GPIO_4_Pin_multiplexing="OUTPUT")", -5, {0, 0, 0, 0}},
    };
    for (const Row &row : rows) {
        const QByteArray xml =
            QByteArray("<GPIO_Settings><Register_Field ") + row.attributes + "/></GPIO_Settings>";
        ReaderAt at(xml.constData(), "Register_Field");
        // Starts at zero, so a detail the reader leaves alone compares as 0.
        std::array<quint8, 4> bytes{};
        EXPECT_EQ(A2BXMLParser::readGpioPin(at.reader, QStringLiteral("GPIO_3_Pin_multiplexing"), &bytes[0],
                                            &bytes[1], &bytes[2], &bytes[3]),
                  row.result)
            << row.attributes;
        EXPECT_EQ(bytes, row.bytes) << row.attributes;
    }
}

TEST(A2BGpioReaders, OverDistancePinNeedsAllTenValues)
{
    const char *complete = R"(<GPIO_Over_Distance_Settings>
      <GPIOD_3_Config>
        <Register_Field GPIOD_3="Enabled"/>
        <Register_Field GPIOD_3_Signal_Invert="Disabled"/>
        <GPIOD3_MASK>
          <Register_Field GPIO3_Flag0="Map" GPIO3_Flag1="Mask" GPIO3_Flag2="Map" GPIO3_Flag3="Mask"
                          GPIO3_Flag4="Map" GPIO3_Flag5="Mask" GPIO3_Flag6="Map" GPIO3_Flag7="Map"/>
        </GPIOD3_MASK>
      </GPIOD_3_Config>
      <GPIOD_4_Config/>
    </GPIO_Over_Distance_Settings>)";
    ReaderAt at(complete, "GPIOD_3_Config");
    A2BGpioOverDistancePin pin;
    ASSERT_EQ(A2BXMLParser::readGpioOverDistancePin(at.reader, pin, 3), 1);
    // Enabled gives 1 and the disabled invert 0; then come the eight flags in order, Map as 1 and
    // Mask as 0. Flag 7 breaks the alternation, so the last two bytes are both 1.
    const std::array<quint8, 10> expected = {1, 0, 1, 0, 1, 0, 1, 0, 1, 1};
    EXPECT_EQ(pin.bytes, expected);
    // The reader is left at the pin element's end, so the next pin follows.
    EXPECT_TRUE(A2BXMLParser::nextStartElementIs(at.reader, QStringLiteral("GPIOD_4_Config")));

    QByteArray incomplete(complete);
    // The XML stays well formed with nine of the ten values, so the -5 comes from the missing flag
    // alone.
    incomplete.replace(R"( GPIO3_Flag7="Map")", "");
    ReaderAt missing(incomplete.constData(), "GPIOD_3_Config");
    A2BGpioOverDistancePin partial;
    EXPECT_EQ(A2BXMLParser::readGpioOverDistancePin(missing.reader, partial, 3), -5);
}
