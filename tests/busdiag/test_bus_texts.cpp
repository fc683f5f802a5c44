/*
 * Checks the readable texts that the A2B, MOST and UDS interfaces make from messages and events,
 * and the messages that the amplifier builders make. Small helpers fill zeroed records, a table
 * pairs each record or event with its exact text, and further tests give lengths larger than the
 * record and compare built messages byte by byte. The builder tests also send a built message back
 * through messageText, which ties the two directions together.
 */
#include "busdiag/bus_interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

namespace {

// Builds a record whose length matches its payload; everything not given stays zero. The list must
// fit into the payload array, as the copy has no bound of its own.
A2bMsgStruct a2b(uint16_t node, uint16_t block, std::initializer_list<uint8_t> payload)
{
    A2bMsgStruct msg{};
    msg.targetNode = node;
    msg.functionBlock = block;
    msg.length = uint16_t(payload.size());
    std::copy(payload.begin(), payload.end(), msg.payload);
    return msg;
}

MostMsgStruct most(uint8_t block, uint8_t instance, uint16_t function, uint8_t operation,
                   std::initializer_list<uint8_t> data)
{
    MostMsgStruct msg{};
    msg.fblockId = block;
    msg.instId = instance;
    msg.fktId = function;
    msg.opType = operation;
    msg.length = uint16_t(data.size());
    std::copy(data.begin(), data.end(), msg.data);
    return msg;
}

UdsMsgStruct uds(uint8_t service, std::initializer_list<uint8_t> data)
{
    UdsMsgStruct msg{};
    msg.serviceId = service;
    msg.length = uint16_t(data.size());
    std::copy(data.begin(), data.end(), msg.data);
    return msg;
}

struct TextCase
{
    const char *name;
    // A callable, so the text is made while its test runs and not while the table is initialised.
    std::function<QString()> text;
    const char *expected;
};

class BusTexts : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(BusTexts, ReadAsTheLogShowsThem)
{
    EXPECT_EQ(GetParam().text().toStdString(), std::string(GetParam().expected));
}

// An A2B payload holds the function with its low byte first, then a further byte, the operation
// and the value. In MOST and UDS records the fields are members of their own and the data holds
// only what follows them. The expected strings are exact, down to trailing dots and spaces.
const TextCase textCases[] = {
    {"A2bBass",
     [] {
         // Node 0xFFFF reads as the master. Bytes 01 01 give function 0x0101, Bass; operation 0 is
         // Set and the value 0x0C shows as two upper-case hex digits.
         return A2bInterface::messageText(a2b(0xFFFF, 0x22, {0x01, 0x01, 0x01, 0x00, 0x0C}));
     },
     "Master.AudioAmplifier.Bass.Set 0C"},
    {"A2bSubgain",
     [] {
         return A2bInterface::messageText(a2b(3, 0x22, {0x06, 0x01, 0x01, 0x00, 0x7F}));
     },
     "Slave03.AudioAmplifier.Subgain.Set 7F"},
    {"A2bUnknownBlock",
     [] {
         // With an unknown block the text ends there: function, operation and value are left out.
         return A2bInterface::messageText(a2b(3, 0x10, {0x00, 0x01, 0x01, 0x00, 0x05}));
     },
     "Slave03.Unknown"},
    {"A2bErrorLength",
     [] {
         // Function 0xFFFF is the error function, and its value is read as an error code: 0xFE
         // becomes "Invalid Length" and not a hex number.
         return A2bInterface::messageText(a2b(0xFFFF, 0x22, {0xFF, 0xFF, 0x01, 0x01, 0xFE}));
     },
     "Master.AudioAmplifier.Error.Get .Invalid Length"},
    {"A2bStatusOk",
     [] {
         return A2bInterface::messageText(a2b(0xFFFF, 0x22, {0x00, 0x01, 0x01, 0x0C, 0x00}));
     },
     "Master.AudioAmplifier.Volume.Status OK"},
    {"A2bStatusOther",
     [] {
         // Only status 0 has a word. For 5 the text stops after the space, without showing the
         // number.
         return A2bInterface::messageText(a2b(0xFFFF, 0x22, {0x00, 0x01, 0x01, 0x0C, 0x05}));
     },
     "Master.AudioAmplifier.Volume.Status "},
    {"A2bDiscoverySuccess",
     [] {
         // The first field chooses success or failure, the second is the node count in lower-case
         // hex: 12 becomes "0c". On failure the count is left out.
         return A2bInterface::eventText(A2bEventDiscoveryStatus, Discovery{1, 12});
     },
     ".Discovery.Success. 0c nodes discovered"},
    {"A2bDiscoveryFail",
     [] {
         return A2bInterface::eventText(A2bEventDiscoveryStatus, Discovery{0, 12});
     },
     ".Discovery.Fail"},
    {"A2bPowerFaultSlave",
     [] {
         // The first field is the fault code and the second the node, so {3, 2} is fault 3 at
         // slave 2.
         return A2bInterface::eventText(A2bEventPowerFault, PowerDiag{3, 2});
     },
     ".PowerFault.at.slave02.Cable disconnected or Open circuit"},
    {"A2bPowerFaultMaster",
     [] {
         return A2bInterface::eventText(A2bEventPowerFault, PowerDiag{3, 0xFFFF});
     },
     ".PowerFault.at.master.Cable disconnected or Open circuit"},
    {"A2bPowerFaultUnknownCode",
     [] {
         // A code without a text leaves the dot that would have come before it.
         return A2bInterface::eventText(A2bEventPowerFault, PowerDiag{12, 0xFFFF});
     },
     ".PowerFault.at.master."},
    {"MostBass", [] { return MostInterface::messageText(most(0x22, 1, 0x202, 2, {0x1E})); },
     "AudioAmplifier.InstId=1.Bass.SetGet.1E"},
    {"MostBlockList",
     [] {
         // For this function the data bytes are read as block numbers, each giving a name with a
         // dot: 0x22 and 0x31 become "AudioAmplifier.DiskPlayer.". No separator stands between the
         // operation and the first name.
         return MostInterface::messageText(most(0, 1, 0, 12, {0x22, 0x31}));
     },
     "General.InstId=1.Fktids.StatusAudioAmplifier.DiskPlayer."},
    {"MostUnknownEverything", [] { return MostInterface::messageText(most(0x99, 2, 0x123, 20, {})); },
     ".099.InstId=2.123"},
    {"MostDelayedMaxPosition",
     [] {
         // Only the first field shows; the 9 does not appear.
         return MostInterface::eventText(MostEventDelayedMaxPosition, MprDelayed{4, 9});
     },
     "Max Position Register Delayed =4"},
    {"MostEventReceive",
     [] { return MostInterface::eventText(MostEventReceive, std::make_shared<MostMsgStruct>()); }, ""},
    {"MostEventTransmit",
     [] { return MostInterface::eventText(MostEventTransmit, std::make_shared<MostMsgStruct>()); }, ""},
    {"MostEvent8", [] { return MostInterface::eventText(MostEventType(8), 0); }, ""},
    {"UdsNegativeResponse",
     [] {
         // 0x7F marks a negative response: the first data byte is the refused service, 0x22, and
         // the second the reason, 0x31.
         return UdsInterface::messageText(uds(0x7F, {0x22, 0x31}));
     },
     "ReadDid.Request.Error.RequestOutOfRange"},
    {"UdsReadDidResponse",
     [] {
         // A positive response carries the request's service number plus 0x40, so 0x62 answers
         // 0x22 and takes its name.
         return UdsInterface::messageText(uds(0x62, {0xF1, 0x90}));
     },
     "ReadDid.Response F1 90"},
    {"UdsNegativeUnnamed",
     [] {
         return UdsInterface::messageText(uds(0x7F, {0x3E, 0x10}));
     },
     ".Error"},
    {"UdsUnnamedService", [] { return UdsInterface::messageText(uds(0x3E, {})); }, ""},
    {"BlockNameWithDot", [] { return MostInterface::fblockName(0x54, true); }, "Bluetooth."},
    {"BlockNumberWithoutDot", [] { return MostInterface::fblockName(0x100, false); }, ".100"},
    // Beyond the table: lower-case node, numbers padded but never cut.
    {"A2bNodeLowerCase",
     [] {
         // Node 10 is "0a", although values are in upper case. The payload ends after the
         // operation, so nothing follows the space after "Set".
         return A2bInterface::messageText(a2b(10, 0x22, {0x09, 0x01, 0x00, 0x00}));
     },
     "Slave0a.AudioAmplifier.Mute.Set "},
    {"MostFunctionNeverCut", [] { return MostInterface::messageText(most(0x22, 0xAB, 0x3C3, 16, {})); },
     "AudioAmplifier.InstId=ab.3c3"},
    {"MostNetworkEvents",
     [] {
         // Register values are decimal: 200 stays "200", unlike the hex numbers of the message
         // texts.
         return MostInterface::eventText(MostEventType(7), 0) + "|" +
                MostInterface::eventText(MostEventType(6), 0) + "|" +
                MostInterface::eventText(MostEventNodePosition, Npr{200}) + "|" +
                MostInterface::eventText(MostEventMaxPosition, Mpr{7});
     },
     "Network Up|Network Down|Node Position Register =200|Max Position Register =7"},
    {"A2bNetworkAndDrop",
     [] {
         // The dropped node 0x1F is written in hex. Event type 6 has no text, so the string ends
         // with the last bar.
         return A2bInterface::eventText(A2bEventNetworkOn, 0) + "|" +
                A2bInterface::eventText(A2bEventNetworkOff, 0) + "|" +
                A2bInterface::eventText(A2bEventBusDrop, BusDrop{0x1F}) + "|" +
                A2bInterface::eventText(A2bEventType(6), 0);
     },
     ".NET ON|.NET OFF|.BusDrop.at.slave1f.|"},
    // Payloads that do not belong to their kind read as nothing.
    {"MismatchedPayloads",
     [] {
         return A2bInterface::eventText(A2bEventDiscoveryStatus, 0) +
                A2bInterface::eventText(A2bEventPowerFault, BusDrop{1}) +
                MostInterface::eventText(MostEventNodePosition, Mpr{1});
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, BusTexts, ::testing::ValuesIn(textCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Lengths come from outside: the texts never read past the record.
TEST(BusTextBounds, OverlongLengthsReadOnlyWhatTheRecordHolds)
{
    // The largest 16-bit length is claimed over filled data. Counting the filler in the text shows
    // how many bytes were read: 256, not 65535.
    MostMsgStruct mostMsg = most(0x22, 1, 0x202, 2, {});
    mostMsg.length = 0xFFFF;
    std::memset(mostMsg.data, 0xAB, sizeof mostMsg.data);
    EXPECT_EQ(MostInterface::messageText(mostMsg).count(QStringLiteral(".AB")), 256);

    UdsMsgStruct udsMsg = uds(0x62, {});
    udsMsg.length = 0xFFFF;
    std::memset(udsMsg.data, 0xCD, sizeof udsMsg.data);
    EXPECT_EQ(UdsInterface::messageText(udsMsg).count(QStringLiteral(" CD")), 256);

    // Four bytes of head and 60 of filler make up the 64 payload bytes, so the value part must be
    // exactly 60 times "EF".
    A2bMsgStruct a2bMsg = a2b(0xFFFF, 0x22, {0x00, 0x01, 0xFF, 0x00});
    std::memset(a2bMsg.payload + 4, 0xEF, 60);
    a2bMsg.length = 0xFFFF;
    EXPECT_EQ(A2bInterface::messageText(a2bMsg),
              "Master.AudioAmplifier.Volume.Set " + QString("EF").repeated(60));

    // A negative response cut short reads its missing bytes as 0.
    UdsMsgStruct shortNegative = uds(0x7F, {0x22});
    // The reason byte lies beyond the length of 1. It must be ignored, or the text would go on
    // with "RequestOutOfRange".
    shortNegative.data[1] = 0x31;
    EXPECT_EQ(UdsInterface::messageText(shortNegative), "ReadDid.Request.Error");
    EXPECT_EQ(UdsInterface::messageText(uds(0x7F, {})), ".Error");
}

// Compares the whole record as bytes with one that is zero except at the given offsets, so a stray
// value in an unlisted field or in padding fails too. It works only for plain records that can be
// compared with memcmp, and the offsets of multi-byte fields assume the low byte comes first.
template <class Record>
bool allZeroBut(const Record &record, std::initializer_list<std::pair<size_t, uint8_t>> set)
{
    Record expected;
    std::memset(&expected, 0, sizeof expected);
    auto *bytes = reinterpret_cast<uint8_t *>(&expected);
    for (const auto &[offset, value] : set)
        bytes[offset] = value;
    return std::memcmp(&record, &expected, sizeof record) == 0;
}

TEST(AmplifierBuilders, A2bMessagesSetOneFunctionOnTheAmplifier)
{
    // Pairs each builder with the function number it must write, so one loop checks them all. A
    // new builder needs only a new pair.
    const std::pair<std::unique_ptr<A2bMsgStruct> (*)(uint8_t), uint16_t> builders[] = {
        {&A2bInterface::volumeMessage, 0x100},  {&A2bInterface::bassMessage, 0x101},
        {&A2bInterface::trebleMessage, 0x102},  {&A2bInterface::midMessage, 0x103},
        {&A2bInterface::balanceMessage, 0x104}, {&A2bInterface::fadeMessage, 0x105},
        {&A2bInterface::subGainMessage, 0x106}};
    for (const auto &[build, function] : builders) {
        // For function 0x104 offsets 6 and 7 hold 0x04 and 0x01. The operation at offset 9 is not
        // listed because Set is 0 and allZeroBut already demands a zero there.
        const auto msg = build(0x5A);
        // node 0, block 0x22, length 5, payload function (low first), 1, Set, value
        EXPECT_TRUE(allZeroBut(*msg, {{2, 0x22},
                                      {4, 5},
                                      {6, uint8_t(function & 0xFF)},
                                      {7, uint8_t(function >> 8)},
                                      {8, 1},
                                      {10, 0x5A}}))
            << std::hex << function;
    }
    // The builders address node 0, which reads as "Slave00"; only 0xFFFF reads as "Master".
    EXPECT_EQ(A2bInterface::messageText(*A2bInterface::volumeMessage(0x0C)),
              "Slave00.AudioAmplifier.Volume.Set 0C");
}

TEST(AmplifierBuilders, MostMessagesSetGetOneFunctionOnTheAmplifier)
{
    const std::pair<std::unique_ptr<MostMsgStruct> (*)(uint8_t), uint16_t> builders[] = {
        {&MostInterface::balanceMessage, 0x200},   {&MostInterface::bassMessage, 0x202},
        {&MostInterface::trebleMessage, 0x203},    {&MostInterface::fadeMessage, 0x204},
        {&MostInterface::ampVolumeMessage, 0x400}, {&MostInterface::subwooferGainMessage, 0x402}};
    for (const auto &[build, function] : builders) {
        // For function 0x402 offsets 4 and 5 hold 0x02 and 0x04. Offset 7 is not listed, so it
        // must be zero, and so must the high byte of the length at offset 9.
        const auto msg = build(0x64);
        // address 0x0401, block 0x22, instance 1, function, SetGet, length 1, value
        EXPECT_TRUE(allZeroBut(*msg, {{0, 0x01},
                                      {1, 0x04},
                                      {2, 0x22},
                                      {3, 1},
                                      {4, uint8_t(function & 0xFF)},
                                      {5, uint8_t(function >> 8)},
                                      {6, 2},
                                      {8, 1},
                                      {10, 0x64}}))
            << std::hex << function;
    }
    EXPECT_EQ(MostInterface::messageText(*MostInterface::bassMessage(0x1E)),
              "AudioAmplifier.InstId=1.Bass.SetGet.1E");
}

} // namespace
