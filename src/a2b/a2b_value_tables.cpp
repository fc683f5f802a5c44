/*
 * Maps the words of a description to one-byte codes through constant tables built at compile time.
 * A table number selects a span of entries, and find scans it for the exact text; lookup wraps
 * find and supplies a default for a miss. Many codes are not simple positions in their table, so
 * each entry states its own.
 */
#include "a2b/a2b_value_tables.h"

#include <array>
#include <span>
#include <string_view>

namespace {

struct Entry
{
    // Views a string literal, so it stays valid for the whole run.
    std::string_view text;
    quint8 code;
};

// Entries in the order the design tool's words were collected; the lookup
// does not rely on it.
constexpr Entry partNumber[] = {
    {"ADI_A2B_AD2410", 0}, {"ADI_A2B_AD2401", 1}, {"ADI_A2B_AD2402", 2}, {"ADI_A2B_AD2403", 3},
    {"ADI_A2B_AD2425", 4}, {"ADI_A2B_AD2421", 5}, {"ADI_A2B_AD2422", 6}, {"ADI_A2B_AD2428", 7},
    {"ADI_A2B_AD2426", 8}, {"ADI_A2B_AD2426", 9},
};
constexpr Entry readSource[] = {
    {"A2B_READ_FROM_MEM", 1}, {"A2B_READ_FROM_GPIO", 2}, {"A2B_READ_FROM_COMM_CH", 3}};
// Codes count the modes in order and are not derived from the channel number: TDM16 is 4 and TDM32
// is 7.
constexpr Entry tdmMode[] = {{"TDM2", 0},  {"TDM4", 1},  {"TDM8", 2},  {"TDM12", 3},
                             {"TDM16", 4}, {"TDM20", 5}, {"TDM24", 6}, {"TDM32", 7}};
constexpr Entry tdmChannelSize[] = {{"16-bit", 16}, {"32-bit", 0}};
constexpr Entry syncMode[] = {{"50 % Duty Cycle", 32}, {"pulse", 16}};
constexpr Entry edge[] = {{"Rising Edge", 0}, {"Falling Edge", 1}};
// The comparison is case-sensitive, so each spelling needs its own entry; "enabled" in lower case
// is not found.
constexpr Entry enableWords[] = {{"Enabled", 1}, {"Disabled", 0}, {"ENABLED", 1}, {"DISABLED", 0},
                                 {"DISABLE", 0}, {"ENABLE", 1},   {"Enable", 1},  {"Disable", 0}};
constexpr Entry level[] = {{"High", 1}, {"Low", 0}};
// Several words share code 3 or 4, so the word cannot be recovered from the code.
constexpr Entry gpioFunction[] = {{"INPUT", 0},  {"OUTPUT", 1}, {"DISABLE", 2}, {"CLKOUT", 3},
                                  {"DTX0", 3},   {"DTX1", 3},   {"DRX0", 3},    {"DRX1", 3},
                                  {"PDMCLK", 3}, {"PDM0", 4},   {"PDM1", 4}};
constexpr Entry gpioInterrupt[] = {{"Interrupt Disable", 0}, {"Interrupt Enable", 1}};
constexpr Entry reporting[] = {{"Do Not Report", 0}, {"Report", 1}};
constexpr Entry slotMask[] = {{"Mask", 0}, {"Map", 1}};
// The even dividers 2 to 32, each coded n / 2 - 1.
constexpr Entry clockDivider[] = {{"2", 0},   {"4", 1},   {"6", 2},   {"8", 3},  {"10", 4},  {"12", 5},
                                  {"14", 6},  {"16", 7},  {"18", 8},  {"20", 9}, {"22", 10}, {"24", 11},
                                  {"26", 12}, {"28", 13}, {"30", 14}, {"32", 15}};
constexpr Entry gpioLevel[] = {{"A2B_LOW", 0}, {"A2B_HIGH", 1}, {"A2B_IGNORE", 2}};
constexpr Entry samplingRate[] = {{"SFF x 1", 0}, {"SFF x 2", 5}, {"SFF x 4", 6},
                                  {"SFF / 2", 1}, {"SFF / 4", 2}, {"SFF / RRDIV", 3}};
constexpr Entry i2cFrequency[] = {{"100 kHz", 0}, {"400 kHz", 1}};
constexpr Entry superFrameRate[] = {{"44.1 kHz", 4}, {"48.0 kHz", 0}};
constexpr Entry pdmSlots[] = {{"1-Slot", 0}, {"2-Slot", 2}};
constexpr Entry pdmRate[] = {
    {"A2B_PDM_RATE_SFF", 0}, {"A2B_PDM_RATE_SFF_DIV_2", 1}, {"A2B_PDM_RATE_SFF_DIV_4", 2}};
constexpr Entry pdmDestination[] = {
    {"A2B_BUS_ONLY", 0}, {"A2B_LOCAL_TX_ONLY", 1}, {"A2B_BUS_AND_LOCAL_TX", 2}};
// Each code is the downstream code for the same size times 16: "16-bit" is 2 downstream and 32
// here, "28-bit" is 5 and 80. The two tables are therefore not interchangeable.
constexpr Entry upstreamSlotSize[] = {{"8-bit", 0},   {"12-bit", 16}, {"16-bit", 32}, {"20-bit", 48},
                                      {"28-bit", 80}, {"24-bit", 64}, {"32-bit", 96}};
constexpr Entry downstreamSlotSize[] = {{"8-bit", 0},  {"12-bit", 1}, {"16-bit", 2}, {"20-bit", 3},
                                        {"24-bit", 4}, {"28-bit", 5}, {"32-bit", 6}};
constexpr Entry trueOrFalse[] = {{"False", 0}, {"True", 1}};
constexpr Entry deviceType[] = {{"Source", 0},        {"Sink", 1},      {"Unknown", 2},
                                {"SourceAndSink", 3}, {"AudioHost", 4}, {"GenericI2CDevice", 5}};
// Codes go in steps of 32 and rise as the frequency falls, from 0 for 59.9 Hz to 192 for 0.93 Hz.
constexpr Entry highPassCutOff[] = {{"0.93 Hz", 192}, {"3.73 Hz", 128}, {"29.8 Hz", 32}, {"7.46 Hz", 96},
                                    {"59.9 Hz", 0},   {"14.9 Hz", 64},  {"1.86 Hz", 160}};
constexpr Entry codecClockRate[] = {{"12.288 MHz", 0}, {"24.512 MHz", 1}};
constexpr Entry discoveryMode[] = {{"Simple", 0}, {"Modified", 1}, {"Optimized", 2}, {"Advanced", 3}};
constexpr Entry pllTimeBase[] = {{"SYNC", 0}, {"BCLK", 4}};
constexpr Entry bitClockRate[] = {{"12.288 MHz", 0}, {"24.576 MHz", 1}, {"49.152 MHz", 2}};

// The position must match A2BValueTables::Table, since the enumerator is the index. Swapped tables
// still compile, and a missing one at the end leaves an empty span in which no word is found; only
// a surplus table stops the build.
constexpr std::array<std::span<const Entry>, A2BValueTables::TableCount> tables = {
    partNumber,     readSource,     tdmMode,          tdmChannelSize,     syncMode,       edge,
    enableWords,    level,          gpioFunction,     gpioInterrupt,      reporting,      slotMask,
    clockDivider,   gpioLevel,      samplingRate,     i2cFrequency,       superFrameRate, pdmSlots,
    pdmRate,        pdmDestination, upstreamSlotSize, downstreamSlotSize, trueOrFalse,    deviceType,
    highPassCutOff, codecClockRate, discoveryMode,    pllTimeBase,        bitClockRate,
};

} // namespace

std::optional<quint8> A2BValueTables::find(int table, const QString &text)
{
    // The table arrives as a plain int, so it is checked before it is used as an index.
    if (table < 0 || table >= TableCount)
        return std::nullopt;
    std::optional<quint8> best;
    for (const Entry &entry : tables[size_t(table)]) {
        // The whole table is scanned, since entries need not be sorted by code. The cheap code
        // comparison comes first and skips the text of entries that cannot win. "ADI_A2B_AD2426"
        // matches at 8, and its second entry, 9, is passed over.
        if ((!best || entry.code < *best) &&
            text == QLatin1String(entry.text.data(), qsizetype(entry.text.size())))
            best = entry.code;
    }
    return best;
}

// An invalid table number also yields defaultValue. The result does not show whether the word was
// found, so a caller that must tell a miss from a real code uses find.
quint8 A2BValueTables::lookup(int table, const QString &text, quint8 defaultValue)
{
    return find(table, text).value_or(defaultValue);
}
