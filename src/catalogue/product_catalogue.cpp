/*
 * Expands a constexpr table of compact product rows into full records and publishes them as one
 * constant span. Rows name their outputs, input groups and vehicles by enumerator or number;
 * lookup functions turn those into spans of static descriptions, and a builder copies them into
 * entries allocated from a storage object. The builder has a cache slot for each named list, so
 * the first row that needs a list builds it and later rows get a handle to the same entries. The
 * program's own table is filled during static initialisation, and the storage must outlive the
 * records that point into it.
 */
#include "catalogue/product_catalogue.h"

#include "catalogue/catalogue_storage.h"

#include <array>
#include <cstdint>
#include <optional>

// The rows below are compact descriptions; the builder turns them into
// records. Every named list (output list, input-group set, group sequence,
// vehicle list) is placed in the storage once per build and shared by the
// rows that name it: the entries are constant, so a shared list reads exactly
// like a copy.

namespace {

// ---------------------------------------------------------------- outputs

struct Run
{
    // A run is one name repeated for consecutive channels. TableBuilder::outputs() expands the
    // runs in array order, so the position in the array decides the channel index: {kSub, 1},
    // {kOut, 7} gives the subwoofer at index 0 and plain outputs at 1 to 7.
    const char *name;
    // Eight bits limit one run to 255 channels; a run of 0 would add no entry.
    std::uint8_t count;
};

// The value is also the index into the builder's m_outputLists, so the enumerators stay contiguous
// from 0 with Count last. A new list needs an enumerator before Count and a case in outputRuns();
// without that case its products would get an empty output list.
enum class Outputs : std::uint8_t {
    None,
    T2,
    C4,
    C6,
    C7,
    C8,
    C16,
    S8,
    R12,
    T18,
    H10a,
    H10b,
    W8,
    A8,
    A12,
    A16,
    M16,
    AC8,
    ST8,
    Count
};

constexpr const char *kOut = "Output Channel";
constexpr const char *kSub = "Output Channel (Sub)";
constexpr const char *kHiPower = "Output Channel (Hi-Power)";

constexpr Run kT2[] = {{"TOSLINK Left", 1}, {"TOSLINK Right", 1}};
constexpr Run kC4[] = {{kOut, 4}};
constexpr Run kC6[] = {{kOut, 6}};
constexpr Run kC7[] = {{kOut, 7}};
constexpr Run kC8[] = {{kOut, 8}};
constexpr Run kC16[] = {{kOut, 16}};
constexpr Run kS8[] = {{kSub, 1}, {kOut, 7}};
// Expands to 8 + 1 + 1 + 1 + 1 = 12 entries: plain outputs at 0 to 7, RCA at 8 and 9, TOSLINK at
// 10 and 11.
constexpr Run kR12[] = {{kOut, 8}, {"RCA 1", 1}, {"RCA 2", 1}, {"TOSLINK Left", 1}, {"TOSLINK Right", 1}};
constexpr Run kT18[] = {{kOut, 16}, {"TOSLINK Left", 1}, {"TOSLINK Right", 1}};
// Ten entries, like kH10b, but with the Hi-Power channels at other indices: 5 and 6 here, 1 and 3
// there. Both keep the subwoofer at 0 and the pre-out at 9, so swapping the two lists would
// mislabel channels without changing their number.
constexpr Run kH10a[] = {{kSub, 1}, {kOut, 4}, {kHiPower, 2}, {kOut, 2}, {"Pre-out", 1}};
constexpr Run kH10b[] = {{kSub, 1}, {kHiPower, 1}, {kOut, 1}, {kHiPower, 1}, {kOut, 5}, {"Pre-out", 1}};
// Eight entries: subwoofer outputs at 0 and 7, 75w at 1 and 3, unused ones at 2 and 4, and 38w at
// 5 and 6. The unused channels stay in the list because dropping them would shift the indices of
// those behind them.
constexpr Run kW8[] = {{kSub, 1},
                       {"Output Channel (75w)", 1},
                       {"Output Channel (unused)", 1},
                       {"Output Channel (75w)", 1},
                       {"Output Channel (unused)", 1},
                       {"Output Channel (38w)", 2},
                       {kSub, 1}};
constexpr Run kA8[] = {{"A2B", 8}};
constexpr Run kA12[] = {{"A2B", 12}};
constexpr Run kA16[] = {{"A2B", 16}};
constexpr Run kM16[] = {{"MOST25", 16}};
constexpr Run kAC8[] = {{"A2B Channel", 8}};
constexpr Run kST8[] = {{"Stereo0-L", 1}, {"Stereo0-R", 1}, {"Mono 1", 1},    {"Mono 2", 1},
                        {"Mono 3", 1},    {"Mono 4", 1},    {"Stereo1-L", 1}, {"Stereo1-R", 1}};

// The returned span refers to a constexpr array of static lifetime, so it may be kept. The switch
// has no default label, which lets a compiler that checks enum switches report an enumerator
// without a case. None and Count end in the empty span.
constexpr std::span<const Run> outputRuns(Outputs list)
{
    switch (list) {
    case Outputs::None:
    case Outputs::Count:
        break;
    case Outputs::T2:
        return kT2;
    case Outputs::C4:
        return kC4;
    case Outputs::C6:
        return kC6;
    case Outputs::C7:
        return kC7;
    case Outputs::C8:
        return kC8;
    case Outputs::C16:
        return kC16;
    case Outputs::S8:
        return kS8;
    case Outputs::R12:
        return kR12;
    case Outputs::T18:
        return kT18;
    case Outputs::H10a:
        return kH10a;
    case Outputs::H10b:
        return kH10b;
    case Outputs::W8:
        return kW8;
    case Outputs::A8:
        return kA8;
    case Outputs::A12:
        return kA12;
    case Outputs::A16:
        return kA16;
    case Outputs::M16:
        return kM16;
    case Outputs::AC8:
        return kAC8;
    case Outputs::ST8:
        return kST8;
    }
    return {};
}

// ----------------------------------------------------------------- inputs

// Programme channels reach every speaker; mono channels (voice, navigation,
// chimes, parking, prompts) no subwoofer. The two AVB Ethernet vehicle lists
// keep their mono channels off the rear doors as well.
enum class Masks : std::uint8_t { Programme, Mono };
// Picks the second index of the builder's m_sequences, so Count must stay last. A new variant also
// needs its own masks in channel(), where anything other than Avb is treated as Standard.
enum class MonoMasks : std::uint8_t { Standard, Avb, Count };

// The mono masks are the programme masks with bits cleared. 119 is 127 without bit 3, 367 is 511
// without bits 4 and 7, and 355 is 367 without bits 2 and 3 as well.
constexpr InputChannel channel(StringView name, Masks masks, MonoMasks mono)
{
    // The mono argument has no effect on programme channels, so a Stereo group reads the same in a
    // Standard and in an Avb list.
    if (masks == Masks::Programme)
        return {name, 127, 511};
    return {name, 119, mono == MonoMasks::Avb ? 355 : 367};
}

// A group with the named channels, or with one channel bearing the group's name.
struct GroupSpec
{
    // Names the group and, when channels is empty, its single channel too: mono("Phone") becomes a
    // group "Phone" with one channel "Phone".
    const char *name;
    // A view that owns nothing. It has to refer to an array of static lifetime, such as kLeftRight
    // below, because the specs are constants that outlast any temporary.
    std::span<const char *const> channels;
    // Applies to the whole group; a group cannot mix programme and mono channels.
    Masks masks;
};

constexpr const char *kLeftRight[] = {"Left", "Right"};
constexpr const char *kCh1Ch2[] = {"CH1", "CH2"};
constexpr const char *kCh1To6[] = {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6"};
constexpr const char *kPdc4[] = {"PDC-1", "PDC-2", "PDC-3", "PDC-4"};
constexpr const char *kToslink[] = {"TOSLINK-L", "TOSLINK-R"};
constexpr const char *kMics[] = {"Mic0", "Mic1"};

constexpr GroupSpec programme(const char *name, std::span<const char *const> channels = {})
{
    return {name, channels, Masks::Programme};
}
constexpr GroupSpec mono(const char *name, std::span<const char *const> channels = {})
{
    return {name, channels, Masks::Mono};
}

constexpr GroupSpec kStereo = programme("Stereo", kLeftRight);

// Input-group sets of the products without vehicles.
constexpr GroupSpec kG1[] = {programme("All Inputs", kCh1Ch2)};
// Holds the same groups as kSeqB, yet the two are stored separately, because own sets and
// head-unit sequences have separate caches. A change to one does not reach the other.
constexpr GroupSpec kG2[] = {kStereo, mono("Phone"), mono("Nav/Voice"), mono("Chimes"), mono("PDC")};
constexpr GroupSpec kG3[] = {programme("Analog 1"), programme("Analog 2"), programme("Analog 3"),
                             programme("Analog 4")};
constexpr GroupSpec kG4[] = {programme("Analog 1"), programme("Analog 2"), programme("Analog 3"),
                             programme("Analog 4"), programme("Analog 5"), programme("Analog 6")};
constexpr GroupSpec kG5[] = {programme("Bluetooth", kLeftRight)};
constexpr GroupSpec kG6[] = {programme("A2B 1"), programme("A2B 2"), programme("A2B 3"), programme("A2B 4")};
constexpr GroupSpec kG7[] = {programme("A2B 1"), programme("A2B 2"), programme("A2B 3"), programme("A2B 4"),
                             programme("A2B 5"), programme("A2B 6"), programme("A2B 7"), programme("A2B 8")};
constexpr GroupSpec kG8[] = {programme("TOSLINK", kToslink)};
constexpr GroupSpec kG9[] = {programme("TOSLINK", kToslink), programme("Microphone", kMics)};
constexpr GroupSpec kG10[] = {programme("TOSLINK", kToslink),
                              programme("Microphone", kMics),
                              programme("A2B 1"),
                              programme("A2B 2"),
                              programme("A2B 3"),
                              programme("A2B 4")};
constexpr GroupSpec kG11[] = {programme("TOSLINK", kToslink), programme("Microphone", kMics),
                              programme("PCM3168_DB", kCh1To6), programme("PCM3168_BB", kCh1To6)};

// Sets are numbered from 1, so this is also the highest valid number and m_groupSets has one slot
// more. A set 12 that is added without raising this value makes the at() call in ownGroups()
// throw.
constexpr std::size_t kGroupSetCount = 11;

// Takes a plain number, so no enum check points out a missing case: an unknown number, 0 included,
// gives an empty span and a product without input groups.
constexpr std::span<const GroupSpec> groupSet(std::size_t set)
{
    switch (set) {
    case 1:
        return kG1;
    case 2:
        return kG2;
    case 3:
        return kG3;
    case 4:
        return kG4;
    case 5:
        return kG5;
    case 6:
        return kG6;
    case 7:
        return kG7;
    case 8:
        return kG8;
    case 9:
        return kG9;
    case 10:
        return kG10;
    case 11:
        return kG11;
    }
    return {};
}

// Group sequences of the vehicles' head units.
enum class Seq : std::uint8_t { A, B, C, D, E, F, G, H, I, J, K, L, M, Count };

constexpr GroupSpec kSeqA[] = {kStereo, mono("Phone"), mono("Nav"), mono("Voice")};
constexpr GroupSpec kSeqB[] = {kStereo, mono("Phone"), mono("Nav/Voice"), mono("Chimes"), mono("PDC")};
constexpr GroupSpec kSeqC[] = {kStereo, mono("N/A"), mono("Phone/Nav/Voice"), mono("PDC"), mono("Chimes")};
// Has the same groups as kSeqB with PDC and Chimes swapped. groups() stores them in exactly this
// order, so sequences that differ in order alone cannot be merged. kSeqE and kSeqF differ the same
// way in Voice and Beeps.
constexpr GroupSpec kSeqD[] = {kStereo, mono("Phone"), mono("Nav/Voice"), mono("PDC"), mono("Chimes")};
constexpr GroupSpec kSeqE[] = {kStereo, mono("Phone"), mono("Nav"), mono("Voice"), mono("Beeps")};
constexpr GroupSpec kSeqF[] = {kStereo, mono("Phone"), mono("Nav"), mono("Beeps"), mono("Voice")};
constexpr GroupSpec kSeqG[] = {kStereo, mono("Prompt"), mono("Beeps"), mono("Phone"), mono("Voice")};
// PDC is one group with four channels here, PDC-1 to PDC-4, whereas the PDC group of the other
// sequences has a single channel bearing its name.
constexpr GroupSpec kSeqH[] = {kStereo, mono("Nav"), mono("Voice"), mono("PDC", kPdc4)};
constexpr GroupSpec kSeqI[] = {programme("Foreground", kLeftRight), mono("Background"), mono("Beeps"),
                               mono("Chimes"), mono("Unknown")};
constexpr GroupSpec kSeqJ[] = {kStereo, mono("Mono1"), mono("Mono2")};
constexpr GroupSpec kSeqK[] = {kStereo, mono("Phone")};
constexpr GroupSpec kSeqL[] = {programme("All Inputs", kCh1Ch2)};
constexpr GroupSpec kSeqM[] = {kStereo,       mono("Phone"), mono("Mono2"), mono("Chimes"),
                               mono("Mono4"), mono("Mono5"), mono("AVAS")};

// Count marks the end of the enumeration and has no groups. It gets an explicit case so that the
// switch names every enumerator and a later addition without a case can still be reported.
constexpr std::span<const GroupSpec> sequence(Seq seq)
{
    switch (seq) {
    case Seq::A:
        return kSeqA;
    case Seq::B:
        return kSeqB;
    case Seq::C:
        return kSeqC;
    case Seq::D:
        return kSeqD;
    case Seq::E:
        return kSeqE;
    case Seq::F:
        return kSeqF;
    case Seq::G:
        return kSeqG;
    case Seq::H:
        return kSeqH;
    case Seq::I:
        return kSeqI;
    case Seq::J:
        return kSeqJ;
    case Seq::K:
        return kSeqK;
    case Seq::L:
        return kSeqL;
    case Seq::M:
        return kSeqM;
    case Seq::Count:
        break;
    }
    return {};
}

// ---------------------------------------------------------------- vehicles

struct VehicleSpec
{
    const char *key;
    const char *displayName;
    // Together with the mono masks of the enclosing list this selects the shared input groups, so
    // vehicles with the same pair refer to the same stored entries.
    Seq groups;
    // Copied unchanged into the vehicle's definition. The Harley-Davidson entry sets it to 2; the
    // other vehicles keep 0.
    std::int32_t option = 0;
};

constexpr VehicleSpec kList1[] = {
    {"audi", "Audi MMI2G", Seq::A},
    {"audimmi3g", "Audi MMI3G/MMI3G+", Seq::A},
    {"bmw", "BMW", Seq::B},
    {"jaguar", "Jaguar", Seq::C},
    {"jaguarg2", "Jaguar G2", Seq::C},
    {"landrover", "Land Rover Gen 1", Seq::C},
    {"landrovergen2premium", "Land Rover Gen 2 Premium", Seq::C},
    {"mb", "Mercedes NTG1.0/2.0", Seq::A},
    {"mbntg2008plus", "Mercedes NTG2.5/4.x", Seq::A},
    {"mini", "Mini", Seq::B},
    {"porsche", "Porsche PCM2.x/CDR2x", Seq::A},
    {"porschepcm3", "Porsche PCM3.x/CDR3x", Seq::A},
    {"supra", "Toyota Supra", Seq::B},
};
constexpr VehicleSpec kList2[] = {{"astonmartin", "Aston Martin", Seq::D}};
constexpr VehicleSpec kList3[] = {{"harley", "Harley-Davidson", Seq::J, 2}};
// Contains the thirteen vehicles of kList1 plus Aston Martin and Porsche PCCM+, fifteen in all.
// The shared entries are written out twice, so a change to one of them usually belongs in both
// lists.
constexpr VehicleSpec kList4[] = {
    {"astonmartin", "Aston Martin", Seq::D},
    {"audi", "Audi MMI2G", Seq::A},
    {"audimmi3g", "Audi MMI3G/MMI3G+", Seq::A},
    {"bmw", "BMW", Seq::B},
    {"jaguar", "Jaguar", Seq::C},
    {"jaguarg2", "Jaguar G2", Seq::C},
    {"landrover", "Land Rover Gen 1", Seq::C},
    {"landrovergen2premium", "Land Rover Gen 2 Premium", Seq::C},
    {"mb", "Mercedes NTG1.0/2.0", Seq::A},
    {"mbntg2008plus", "Mercedes NTG2.5/4.x", Seq::A},
    {"mini", "Mini", Seq::B},
    {"porsche", "Porsche PCM2.x/CDR2x", Seq::A},
    {"porschepccmplus", "Porsche PCCM+", Seq::A},
    {"porschepcm3", "Porsche PCM3.x/CDR3x", Seq::A},
    {"supra", "Toyota Supra", Seq::B},
};
// Two pairs of head units share a display name; only the key tells them apart.
constexpr VehicleSpec kList5[] = {
    {"mbmost150", "Mercedes NTG5.x", Seq::E},
    {"mbntg5", "Mercedes NTG5.x", Seq::E},
    {"mbmost150burmester", "Mercedes NTG5.x Burmester", Seq::E},
    {"mbntg5burmester", "Mercedes NTG5.x Burmester", Seq::E},
};
constexpr VehicleSpec kList6[] = {
    {"mbntg6", "Mercedes NTG6.x", Seq::F},
    {"mbntg6burmester", "Mercedes NTG6.x Burmester", Seq::F},
    {"mbntg6burmester4d", "Mercedes NTG6.x Burmester 4D", Seq::F},
    {"mbntg7", "Mercedes NTG7.x", Seq::F},
    {"mbntg7burmester", "Mercedes NTG7.x Burmester", Seq::F},
    {"mbntg7burmester4d", "Mercedes NTG7.x Burmester 4D", Seq::F},
};
constexpr VehicleSpec kList7[] = {{"forda2bg1", "Ford A2B G1", Seq::G}};
constexpr VehicleSpec kList8[] = {{"gma2bg1", "GM A2B G1", Seq::H}};
constexpr VehicleSpec kList9[] = {{"gmavbg1", "GM AVB G1", Seq::I}};
constexpr VehicleSpec kList10[] = {{"selvane", "Selvane", Seq::K}};
// Same key and display name as in kList10, but with sequence L instead of K. A vehicle key
// therefore identifies a head unit only together with the product whose list it comes from.
constexpr VehicleSpec kList11[] = {{"selvane", "Selvane", Seq::L}};
constexpr VehicleSpec kList12[] = {{"Generic", "None", Seq::L}};
constexpr VehicleSpec kList13[] = {{"Peregal", "Sarnet", Seq::M}};
constexpr VehicleSpec kList14[] = {{"Halvorn", "Halvorn", Seq::M}};
constexpr VehicleSpec kList15[] = {{"bmw_avb", "BMW AVB Ethernet", Seq::G}};

struct VehicleListSpec
{
    // An empty span is valid and yields a vehicle list with no entries.
    std::span<const VehicleSpec> vehicles;
    // Set per list, not per vehicle, and handed to headUnitGroups() for each vehicle in it. The
    // same sequence can therefore carry different masks in two lists.
    MonoMasks mono = MonoMasks::Standard;
};

// List 0 is the vehicle list without vehicles.
constexpr std::size_t kVehicleListCount = 16;

// List 0 has no case and falls through to the empty spec, which the Dante A2B Bridge row uses
// through L(0). A new number needs a case here and a higher kVehicleListCount. That count includes
// list 0, so 16 allows the numbers 0 to 15, unlike kGroupSetCount, which leaves 0 out.
constexpr VehicleListSpec vehicleList(std::size_t list)
{
    switch (list) {
    case 1:
        return {kList1};
    case 2:
        return {kList2};
    case 3:
        return {kList3};
    case 4:
        return {kList4};
    case 5:
        return {kList5};
    case 6:
        return {kList6};
    case 7:
        return {kList7};
    case 8:
        return {kList8};
    case 9:
        return {kList9, MonoMasks::Avb};
    case 10:
        return {kList10};
    case 11:
        return {kList11};
    case 12:
        return {kList12};
    case 13:
        return {kList13};
    case 14:
        return {kList14};
    case 15:
        return {kList15, MonoMasks::Avb};
    }
    return {};
}

// -------------------------------------------------------------------- rows

struct InputsSpec
{
    // Doubles as the template argument of emplace() in fill(), so it decides which alternative of
    // the record's inputs is active.
    ProductDefinition::InputsKind kind;
    // Has a meaning only together with kind: G(4) is group set 4 with six analog inputs, L(4) is
    // vehicle list 4 with fifteen vehicles.
    std::uint8_t index;
};
// A product's own input-group set, or a vehicle list.
constexpr InputsSpec G(std::uint8_t set)
{
    return {ProductDefinition::OwnInputGroups, set};
}
constexpr InputsSpec L(std::uint8_t list)
{
    return {ProductDefinition::Vehicles, list};
}

struct BusGroupSpec
{
    // Null stands for no bus group at all, which is what {} in a row produces; busGroups() then
    // does not look at channelCount.
    const char *name = nullptr;
    std::int32_t channelCount = 1;
};

struct RowSpec
{
    // No row uses 0, because that is the id of the terminating record.
    std::uint16_t id;
    const char *name;
    const char *description;
    const char *picture; // resource path, or null for none
    InputsSpec inputs;
    Outputs outputs;
    // Filled from the front. Names left out of a row are null, and busNames() stops at the first
    // null, so a name behind a gap would be lost.
    std::array<const char *, 4> busNames;
    BusGroupSpec busGroup;
    // Passed as a whole to the ProductCapability constructor, which makes the row's one stored
    // capability entry.
    std::uint32_t flags;
};

// The picture of the first row is not among the program's resources: that
// product shows an empty picture, while a product without a picture path
// shows the brand logo.
// clang-format off
constexpr RowSpec kRows[] = {
    /*  0 */ {0x001C, "Kelmoor", "Wyvernel MOST Adapter", ":/images/kelmoor_wyvernel_small.png", L(1), Outputs::T2, {"MOST25"}, {}, 0x1018},
    /*  1 */ {0x0005, "Tonvale NQ1 DSP Processor", "2 Channel TOSLINK", ":/images/nq.png", L(1), Outputs::T2, {"MOST25"}, {}, 0x1218},
    /*  2 */ {0x0011, "Tonvale NQ2 DSP Processor", "8 Channel Standard DSP", ":/images/nq.png", L(1), Outputs::C8, {"MOST25"}, {}, 0x218},
    /*  3 */ {0x0017, "Tonvale NQ3 DSP Processor", "8 Channel Professional DSP", ":/images/nq.png", L(1), Outputs::C8, {"MOST25"}, {}, 0x1025F},
    /*  4 */ {0x0015, "Tonvale Aston Martin NQ1 DSP Processor", "2 Channel TOSLINK", ":/images/nq.png", L(2), Outputs::T2, {"MOST25"}, {}, 0x18},
    /*  5 */ {0x001A, "Tonvale Aston Martin NQ2 DSP Processor", "8 Channel Standard DSP", ":/images/nq.png", L(2), Outputs::C8, {"MOST25"}, {}, 0x18},
    /*  6 */ {0x0019, "Tonvale Aston Martin NQ3 DSP Processor", "8 Channel Professional DSP", ":/images/nq.png", L(2), Outputs::C8, {"MOST25"}, {}, 0x1025F},
    /*  7 */ {0x8000, "Norvista LUX-Q Entry DSP Processor", "2 Channel TOSLINK", ":/images/nq.png", L(3), Outputs::C4, {"A2B"}, {}, 0x8},
    /*  8 */ {0x8001, "Norvista LUX-Q Standard DSP Processor", "12 Channel Standard DSP", ":/images/nq.png", L(3), Outputs::C8, {"A2B"}, {}, 0x8},
    /*  9 */ {0x8002, "Norvista LUX-Q DSP Processor", "12 Channel Professional DSP", ":/images/nq.png", L(3), Outputs::C8, {"A2B"}, {}, 0x100CF},
    /* 10 */ {0x2002, "NQ-M2.Pro MOST25", "12 Channel Professional DSP", ":/images/nqm2.most25.pro.png", L(4), Outputs::R12, {"MOST25"}, {}, 0x180DF},
    /* 11 */ {0x2024, "NQ-M2.Standard MOST25", "12 Channel Standard DSP", ":/images/nqm2.most25.standard.png", L(4), Outputs::R12, {"MOST25"}, {}, 0x18},
    /* 12 */ {0x202E, "NQ-M2.Entry MOST25", "2 Channel TOSLINK", nullptr, L(4), Outputs::T2, {"MOST25"}, {}, 0x18},
    /* 13 */ {0x2019, "NQ-M2.Pro MOST150 Mercedes", "12 Channel Professional DSP", ":/images/nqm2.most150.ophy.pro.png", L(5), Outputs::R12, {"MOST150"}, {}, 0x180DF},
    /* 14 */ {0x2025, "NQ-M2.Standard MOST150 Mercedes", "12 Channel Standard DSP", ":/images/nqm2.most150.ophy.standard.png", L(5), Outputs::R12, {"MOST150"}, {}, 0x18},
    /* 15 */ {0x2029, "NQ-M2.Entry MOST150 Mercedes", "2 Channel TOSLINK", ":/images/nqm2.most150.ophy.entry.png", L(5), Outputs::T2, {"MOST150"}, {}, 0x18},
    /* 16 */ {0x2034, "NQ-M2.Pro MOST150 cPHY Mercedes", "12 Channel Professional DSP", ":/images/nqm2.most150.cphy.pro.png", L(6), Outputs::R12, {"MOST150"}, {}, 0x180DF},
    /* 17 */ {0x2035, "NQ-M2.Standard MOST150 cPHY Mercedes", "12 Channel Standard DSP", ":/images/nqm2.most150.cphy.standard.png", L(6), Outputs::R12, {"MOST150"}, {}, 0x18},
    /* 18 */ {0x2036, "NQ-M2.Entry MOST150 cPHY Mercedes", "2 Channel TOSLINK", ":/images/nqm2.most150.cphy.entry.png", L(6), Outputs::T2, {"MOST150"}, {}, 0x18},
    /* 19 */ {0x2031, "NQ-M2.Pro A2B Generic", "12 Channel Professional DSP", ":/images/nqm2.a2b.ford.pro.png", G(1), Outputs::R12, {"A2B"}, {}, 0x180DF},
    /* 20 */ {0x202C, "NQ-M2.Pro A2B Ford", "12 Channel Professional DSP", ":/images/nqm2.a2b.ford.pro.png", L(7), Outputs::R12, {"A2B"}, {}, 0x180DF},
    /* 21 */ {0x202B, "NQ-M2.Standard A2B Ford", "12 Channel Standard DSP", ":/images/nqm2.a2b.ford.standard.png", L(7), Outputs::R12, {"A2B"}, {}, 0x18},
    /* 22 */ {0x202A, "NQ-M2.Entry A2B Ford", "2 Channel TOSLINK", ":/images/nqm2.a2b.ford.entry.png", L(7), Outputs::T2, {"A2B"}, {}, 0x18},
    /* 23 */ {0x2044, "NQ-M2.Entry A2B GM", "2 Channel TOSLINK", ":/images/nqm2.a2b.ford.entry.png", L(8), Outputs::T2, {"A2B"}, {}, 0x8},
    /* 24 */ {0x2045, "NQ-M2.Standard A2B GM", "12 Channel Standard DSP", ":/images/nqm2.a2b.ford.standard.png", L(8), Outputs::R12, {"A2B"}, {}, 0x8},
    /* 25 */ {0x2046, "NQ-M2.Pro A2B GM", "12 Channel Professional DSP", ":/images/nqm2.a2b.ford.pro.png", L(8), Outputs::R12, {"A2B"}, {}, 0x180CF},
    /* 26 */ {0x201D, "Tonvale NQ-M2 UNICENS150", "12 Channel Professional DSP", ":/images/nq.png", G(2), Outputs::R12, {"UNICENS150"}, {}, 0x180C7},
    /* 27 */ {0x2040, "NQ-M2.Pro A2B Harley Davidson", "12 Channel Professional DSP", ":/images/nqm2.a2b.ford.pro.png", L(3), Outputs::R12, {"A2B"}, {}, 0x180DF},
    /* 28 */ {0x2041, "NQ-M2.Standard A2B Harley Davidson", "12 Channel Standard DSP", ":/images/nqm2.a2b.ford.standard.png", L(3), Outputs::R12, {"A2B"}, {}, 0x18},
    /* 29 */ {0x2042, "NQ-M2.Entry A2B Harley Davidson", "2 Channel TOSLINK", ":/images/nqm2.a2b.ford.entry.png", L(3), Outputs::T2, {"A2B"}, {}, 0x18},
    /* 30 */ {0x5000, "Tonvale NQ-M3 MOST25", "18 Channel DSP", ":/images/nqm3.most25.png", L(4), Outputs::T18, {"MOST25"}, {}, 0x180DF},
    /* 31 */ {0x5001, "Tonvale NQ-M3 MOST150 cPHY Mercedes", "18 Channel DSP", ":/images/nqm3.most150.cphy.png", L(6), Outputs::T18, {"MOST150"}, {}, 0x180DF},
    /* 32 */ {0x5002, "Tonvale NQ-M3 AVB Ethernet GM", "18 Channel DSP", ":/images/nqm3.avb.gm.png", L(9), Outputs::T18, {"AVB"}, {}, 0x180DF},
    /* 33 */ {0x5003, "Tonvale NQ-M3 A2B Ford", "18 Channel DSP", ":/images/nqm3.a2b.ford.png", L(7), Outputs::T18, {"A2B"}, {}, 0x180DF},
    /* 34 */ {0x0104, "Tonvale Analog DSP", "8 Channel DSP", ":/images/nq.png", G(4), Outputs::C8, {"Analog Low Level", "Analog High Level", "TOSLINK"}, {}, 0x10047},
    /* 35 */ {0x2000, "Selvane R1.x MOST25", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(10), Outputs::C7, {"MOST25"}, {}, 0x1004F},
    /* 36 */ {0x2001, "Generic R1.x MOST25", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(4), Outputs::C7, {"MOST25"}, {}, 0x102DF},
    /* 37 */ {0x2011, "TRVK R1.x UNICENS50", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(10), Outputs::C7, {"MOST25"}, {}, 0x10047},
    /* 38 */ {0x2003, "ELQ R1.x Analog", "6.1 Channel Amplifier", nullptr, G(3), Outputs::C7, {"Analog"}, {}, 0x1004F},
    /* 39 */ {0x2013, "Tonvale R1.x Analog", "6.1 Channel DSP & Amplifier", nullptr, G(3), Outputs::S8, {"Analog"}, {}, 0x180DF},
    /* 40 */ {0x2015, "TRVK R1.x UNICENS150", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(10), Outputs::C7, {"MOST25"}, {}, 0x10047},
    /* 41 */ {0x2016, "Selvane R1.x A2B", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(11), Outputs::C7, {"A2B"}, {}, 0x10047},
    /* 42 */ {0x2017, "Generic R1.x A2B", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(11), Outputs::C7, {"A2B"}, {}, 0x10047},
    /* 43 */ {0x2021, "Selvane R2 MOST25", "8 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(10), Outputs::C8, {"MOST25"}, {}, 0x1004F},
    /* 44 */ {0x2022, "Selvane R2 A2B", "8 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(11), Outputs::C8, {"A2B"}, {}, 0x10003},
    /* 45 */ {0x2027, "Generic ANC R2 A2B", "8 Channel ANC DSP & Amplifier", nullptr, L(12), Outputs::C8, {"A2B"}, {}, 0x10147},
    /* 46 */ {0x2030, "Generic R2 A2B", "8 Channel DSP & Amplifier", nullptr, L(12), Outputs::C8, {"A2B"}, {}, 0x10047},
    /* 47 */ {0x2023, "Peregal R2 A2B", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(13), Outputs::C7, {"A2B"}, {}, 0x1805F},
    /* 48 */ {0x202F, "Peregal R1.x A2B", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(13), Outputs::C7, {"A2B"}, {}, 0x1805F},
    /* 49 */ {0x2018, "Halvorn R1.x A2B", "6.1 Channel DSP & Amplifier", ":/images/selvane_amp.png", L(14), Outputs::C7, {"A2B"}, {}, 0x1805F},
    /* 50 */ {0xD005, "Tonvale R2 MOST25 Universal", "8.1.1 Channel DSP & Amplifier", ":/images/r2.most25.png", L(4), Outputs::H10a, {"MOST25"}, {}, 0x182DF},
    /* 51 */ {0x2033, "Tonvale R2 MOST150 Mercedes", "8.1.1 Channel DSP & Amplifier", ":/images/r2.most150.png", L(5), Outputs::H10a, {"MOST150"}, {}, 0x182DF},
    /* 52 */ {0x2037, "Tonvale R2 MOST150 cPHY Mercedes", "8.1.1 Channel DSP & Amplifier", ":/images/r2.most150.png", L(6), Outputs::H10a, {"MOST150"}, {}, 0x182DF},
    /* 53 */ {0x2032, "Tonvale R2 A2B Ford", "8.1.1 Channel DSP & Amplifier", ":/images/r2.a2b.ford.png", L(7), Outputs::H10b, {"A2B"}, {}, 0x180DF},
    /* 54 */ {0x2043, "Tonvale R2 A2B Ford (Dastrel)", "8.1.1 Channel DSP & Amplifier", ":/images/r2.a2b.ford.png", L(7), Outputs::H10b, {"A2B"}, {}, 0x180DF},
    /* 55 */ {0x2038, "Tonvale R2 Analog CAN Ford", "8.1.1 Channel DSP & Amplifier", ":/images/r2.a2b.ford.png", G(3), Outputs::H10a, {"A2B"}, {}, 0x180DF},
    /* 56 */ {0x2039, "Tonvale R2 Analog Universal", "8.1.1 Channel DSP & Amplifier", ":/images/r2.a2b.ford.png", G(3), Outputs::H10a, {"A2B"}, {}, 0x180DF},
    /* 57 */ {0x4002, "Tibrel Amplifier", "8 Channel Bluetooth Amplifier", nullptr, G(5), Outputs::C8, {"Bluetooth"}, {}, 0},
    /* 58 */ {0x4004, "Tonvale R3 A2B Ford", "16 Channel DSP & Amplifier", ":/images/r3.a2b.ford.png", L(7), Outputs::C16, {"A2B"}, {}, 0x180DF},
    /* 59 */ {0x4005, "Tonvale R3 AVB Ethernet BMW", "16 Channel DSP & Amplifier", ":/images/r3.avb.bmw.png", L(15), Outputs::C16, {"AVB"}, {}, 0x180DF},
    /* 60 */ {0x4006, "Tonvale R3 AVB Ethernet GM", "16 Channel DSP & Amplifier", ":/images/r3.avb.gm.png", L(9), Outputs::C16, {"AVB"}, {}, 0x180DF},
    /* 61 */ {0x4006, "Corsanti A2B", "8 Channel DSP & Amplifier", nullptr, G(6), Outputs::C8, {"A2B"}, {"Analog", 8}, 0x180DF},
    /* 62 */ {0xD002, "Prototype High Power A2B Amp", "6 Channel DSP and Amp 2x100w 2x75w 2x38w", ":/images/selvane_amp.png", G(7), Outputs::W8, {"A2B"}, {}, 0x10047},
    /* 63 */ {0x201C, "NQ-M2 Master Node A2B (8CH)", "TOSLINK/2CH A2B Input + 8CH A2B Output", ":/images/nqm2.most25.pro.png", G(10), Outputs::A8, {"A2B"}, {"A2B", 8}, 0x10447},
    /* 64 */ {0xF00D, "NQ-M2 Master Node A2B (16CH)", "TOSLINK/2CH A2B Input + 16CH A2B Output", ":/images/nqm2.most25.pro.png", G(8), Outputs::A16, {"A2B"}, {"A2B", 16}, 0x400},
    /* 65 */ {0xF00E, "NQ-M2 Master Node A2B (12CH)", "TOSLINK/2CH A2B Input + 12CH A2B Output", ":/images/nqm2.most25.pro.png", G(8), Outputs::A12, {"A2B"}, {"A2B", 12}, 0x30400},
    /* 66 */ {0x4000, "Dante A2B Bridge", "32x32 Dante <--> 32x32 A2B", nullptr, L(0), Outputs::None, {}, {}, 0x400},
    /* 67 */ {0x4001, "A2B Master (SC584)", "16CH A2B Master", nullptr, G(8), Outputs::A16, {"A2B"}, {"A2B", 16}, 0x10447},
    /* 68 */ {0x4003, "A2B Master EOLT-G2 (SC584)", "16CH A2B Master EOL Tester", nullptr, G(8), Outputs::A16, {"A2B"}, {"A2B", 16}, 0x400},
    /* 69 */ {0x4008, "MOST25 Master EOLT-G2 (SC584)", "16CH MOST25 Master EOL Tester", nullptr, G(8), Outputs::M16, {"MOST25"}, {"MOST25", 16}, 0x400},
    /* 70 */ {0xF005, "NQ-M2 Master Node MOST25", "TOSLINK/MOST Input + (8 Channel Analog)/MOST Output", ":/images/nqm2.most25.pro.png", G(9), Outputs::C6, {"MOST25"}, {"MOST25", 6}, 0x10443},
    /* 71 */ {0xF006, "NQ-M2 Master Node MOST50", "TOSLINK/MOST Input + (8 Channel Analog)/MOST Output", ":/images/nqm2.most25.pro.png", G(9), Outputs::C6, {"MOST50"}, {"MOST50", 6}, 0x10443},
    /* 72 */ {0xF007, "NQ-M2 Master Node MOST150", "TOSLINK/MOST Input + (8 Channel Analog)/MOST Output", ":/images/nqm2.most25.pro.png", G(9), Outputs::ST8, {"MOST150"}, {"MOST150", 6}, 0x10443},
    /* 73 */ {0xF008, "NQ-M2 Master Node PPAP Tester A2B", "Programmable Noise Master Node", ":/images/nqm2.most25.pro.png", G(11), Outputs::AC8, {"A2B"}, {"A2B", 8}, 0x10443},
    /* 74 */ {0xF009, "NQ-M2 Master Node PPAP Tester MOST25", "Programmable Noise Master Node", ":/images/nqm2.most25.pro.png", G(11), Outputs::C6, {"MOST25"}, {"MOST25", 6}, 0x10443},
    /* 75 */ {0xF00A, "NQ-M2.Masternode INICnet", "INICnet Masternode", ":/images/nqm2.most25.pro.png", G(10), Outputs::C8, {"UNICENS"}, {"INICnet", 8}, 0x10443},
    /* 76 */ {0xF00B, "NQ-M2 Master Node MOST150 cPHY", "TOSLINK/MOST Input + (8 Channel Analog)/MOST Output", ":/images/nqm2.most25.pro.png", G(9), Outputs::C8, {"MOST150"}, {"MOST150", 6}, 0x10443},
    /* 77 */ {0xFACC, "NQ-M2 Master Node PPAP Tester A2B CAN", "Programmable Noise Master Node", ":/images/nqm2.most25.pro.png", G(11), Outputs::AC8, {"A2B"}, {"A2B", 8}, 0x10443},
};
// clang-format on
static_assert(std::size(kRows) == kProductCount);

// ----------------------------------------------------------------- builder

class TableBuilder
{
public:
    // The cached lists point into this storage, so a builder is tied to it for its whole life.
    // Another storage needs another builder, as buildProductTable() arranges by creating a new one
    // on each call.
    explicit TableBuilder(CatalogueStorage &storage)
        : m_storage(storage)
    {}

    // Writes one record completely from one row. The lists for outputs, vehicles and group sets
    // may be shared with earlier rows, while bus groups, bus names and capabilities are allocated
    // anew for each row.
    void fill(ProductDefinition &record, const RowSpec &row)
    {
        record.name = row.name;
        record.description = row.description;
        // The picture can be null, unlike the name and the description, which are set in every
        // row; it is converted through fromCString() instead of by plain assignment.
        record.imagePath = StringView::fromCString(row.picture);
        // emplace() needs the alternative as a compile-time constant, so the run-time kind has to
        // be branched on here. Assigning the list through the matching alternative keeps the kind
        // in the row and the active alternative of the record in step.
        if (row.inputs.kind == ProductDefinition::Vehicles)
            record.inputs.emplace<ProductDefinition::Vehicles>(vehicles(row.inputs.index));
        else
            record.inputs.emplace<ProductDefinition::OwnInputGroups>(ownGroups(row.inputs.index));
        record.outputs = outputs(row.outputs);
        record.busGroups = busGroups(row.busGroup);
        record.busNames = busNames(row.busNames);
        // The entry is stored for each product, even with flags of 0. Because its key is empty,
        // size() of the list is 0 while storedCount() is 1; the flags are read through index 0,
        // not by iterating.
        std::span<ProductCapability> capabilities = m_storage.allocate<ProductCapability>(1);
        capabilities[0] = ProductCapability(row.flags);
        record.capabilities = CapabilityList(capabilities);
        record.productId = row.id;
    }

private:
    // Makes at least one channel for any group. With kLeftRight it stores "Left" and "Right";
    // without channel names it stores one entry under the group's name. For mono("Phone") with
    // Standard masks that entry is {"Phone", 119, 367}.
    InputChannelList channels(const GroupSpec &group, MonoMasks mono)
    {
        const std::size_t count = group.channels.empty() ? 1 : group.channels.size();
        std::span<InputChannel> entries = m_storage.allocate<InputChannel>(count);
        for (std::size_t i = 0; i < count; ++i) {
            const char *name = group.channels.empty() ? group.name : group.channels[i];
            entries[i] = channel(name, group.masks, mono);
        }
        return InputChannelList(entries);
    }

    // Stores the groups in the order of the specs. An empty span gives a list without entries.
    // This function does no caching; its callers ownGroups() and headUnitGroups() do, so calling
    // it directly would store a second copy.
    InputGroupList groups(std::span<const GroupSpec> specs, MonoMasks mono)
    {
        // The group entries are allocated first, and channels() then allocates again while this
        // span is still being filled. That works because the storage does not move entries it has
        // already handed out.
        std::span<InputGroup> entries = m_storage.allocate<InputGroup>(specs.size());
        for (std::size_t i = 0; i < specs.size(); ++i)
            entries[i] = InputGroup(specs[i].name, channels(specs[i], mono));
        return InputGroupList(entries);
    }

    // Own sets get the Standard mono masks in every case, so the set number alone is enough as the
    // cache key. Rows 38, 39, 55 and 56, for example, share the one list built for set 3.
    InputGroupList ownGroups(std::size_t set)
    {
        // at() checks the number and throws std::out_of_range if it is too high. During the static
        // build nothing catches that, so a wrong number in a row ends the program at startup.
        std::optional<InputGroupList> &list = m_groupSets.at(set);
        if (!list)
            list = groups(groupSet(set), MonoMasks::Standard);
        return *list;
    }

    // The masks are part of the cache key because they are written into the stored channels.
    // Sequence G is used by list 7 with Standard and by list 15 with Avb, so it is stored twice:
    // its "Prompt" channel has 367 in the first copy and 355 in the second. With the sequence
    // alone as key, whichever list came first would decide the masks for both.
    InputGroupList headUnitGroups(Seq seq, MonoMasks mono)
    {
        std::optional<InputGroupList> &list =
            m_sequences.at(static_cast<std::size_t>(seq)).at(static_cast<std::size_t>(mono));
        if (!list)
            list = groups(sequence(seq), mono);
        return *list;
    }

    // Caches on two levels: the vehicle list itself and, through headUnitGroups(), the group
    // sequences inside it. Lists 1 and 4 have separate vehicle entries, but their vehicles with
    // sequence A refer to the same input groups.
    VehicleList vehicles(std::size_t listIndex)
    {
        // This reference stays valid during the nested calls below, since those fill m_sequences
        // and the slots of a std::array do not move.
        std::optional<VehicleList> &list = m_vehicleLists.at(listIndex);
        if (!list) {
            const VehicleListSpec spec = vehicleList(listIndex);
            std::span<VehicleDefinition> entries =
                m_storage.allocate<VehicleDefinition>(spec.vehicles.size());
            for (std::size_t i = 0; i < spec.vehicles.size(); ++i) {
                const VehicleSpec &v = spec.vehicles[i];
                entries[i].key = v.key;
                entries[i].displayName = v.displayName;
                entries[i].option = v.option;
                // Copies a handle, not the groups: the thirteen vehicles of list 1 need just the
                // sequences A, B and C.
                entries[i].inputGroups = headUnitGroups(v.groups, spec.mono);
            }
            // The slot is set after the entries are complete, so a filled slot stands for a
            // finished list.
            list = VehicleList(entries);
        }
        return *list;
    }

    // Expands the runs of a list on first use. An optional that holds a value marks a list as
    // built, which differs from a list being empty: Outputs::None is built once, with zero
    // entries, and then served from the cache like the rest.
    OutputChannelList outputs(Outputs which)
    {
        std::optional<OutputChannelList> &list = m_outputLists.at(static_cast<std::size_t>(which));
        if (!list) {
            const std::span<const Run> runs = outputRuns(which);
            // The total has to be known before allocating, since the entries form one contiguous
            // block. For kH10b it is 1 + 1 + 1 + 1 + 5 + 1 = 10.
            std::size_t count = 0;
            for (const Run &run : runs)
                count += run.count;
            std::span<OutputChannel> entries = m_storage.allocate<OutputChannel>(count);
            std::size_t next = 0;
            // next runs on across the runs, so it ends equal to count. Both loops must read the
            // same runs; otherwise entries would stay unnamed or the block would be overrun.
            for (const Run &run : runs)
                for (std::uint8_t i = 0; i < run.count; ++i)
                    entries[next++].name = run.name;
            list = OutputChannelList(entries);
        }
        return *list;
    }

    // Gives a product at most one bus group. It is not cached, so rows with equal specs, such as
    // {"A2B", 8}, have separate entries.
    BusGroupList busGroups(const BusGroupSpec &spec)
    {
        if (!spec.name)
            return {};
        std::span<BusGroup> entries = m_storage.allocate<BusGroup>(1);
        entries[0] = BusGroup{spec.name, spec.channelCount};
        return BusGroupList(entries);
    }

    // Turns the fixed array of a row into a list of the names in use. The analog DSP row has three
    // names and a null, which gives three entries; an empty array gives an empty list.
    BusNameList busNames(const std::array<const char *, 4> &names)
    {
        std::size_t count = 0;
        // The size check comes first, so four names without a closing null do not cause a read
        // past the array.
        while (count < names.size() && names[count])
            ++count;
        std::span<StringView> entries = m_storage.allocate<StringView>(count);
        for (std::size_t i = 0; i < count; ++i)
            entries[i] = names[i];
        return BusNameList(entries);
    }

    // Not owned; the caller keeps it alive during the build and for as long as the records are
    // read.
    CatalogueStorage &m_storage;
    std::array<std::optional<OutputChannelList>, static_cast<std::size_t>(Outputs::Count)> m_outputLists;
    // One slot more than there are sets, so that a set number can be used as the index without
    // subtracting 1.
    std::array<std::optional<InputGroupList>, kGroupSetCount + 1> m_groupSets;
    // Indexed by sequence first and mono masks second. Slots for pairs that no vehicle list uses
    // stay empty and take no storage.
    std::array<std::array<std::optional<InputGroupList>, static_cast<std::size_t>(MonoMasks::Count)>,
               static_cast<std::size_t>(Seq::Count)>
        m_sequences;
    std::array<std::optional<VehicleList>, kVehicleListCount> m_vehicleLists;
};

// Constant-initialised, so every record reads as a terminator until the table
// is built: an initialiser elsewhere that ran first would see an empty table,
// never an unbuilt one.
constinit ProductDefinition g_records[kProductTableSize];

// The static is created on the first call, so the initialiser of g_built can use it without
// depending on the order in which other objects are initialised.
CatalogueStorage &programStorage()
{
    // Never destroyed: the records point into it until the very end of the
    // program, destructors of other static objects included.
    static CatalogueStorage *const storage = new CatalogueStorage;
    return *storage;
}

// Exists for the side effect of its initialiser: the comma expression runs the build and then
// yields true. As a dynamic initialiser it runs after the constant-initialised g_records is in
// place, so the build writes into finished default records.
const bool g_built = (buildProductTable(g_records, programStorage()), true);

} // namespace

// Refers to g_records and is itself constant-initialised, so it can be used from any initialiser.
// Its length counts the terminator too; a loop over the products has to stop at kProductCount or
// at the terminating record. The const element type keeps readers from changing the records.
constinit const std::span<const ProductDefinition, kProductTableSize> ProductCatalogue{g_records};

// Writes record i from row i, so the table order is the row order. The caches die with the local
// builder, while the entries stay in storage, which has to live as long as the records are used. A
// second call with another storage builds its own complete set of lists.
void buildProductTable(std::span<ProductDefinition, kProductTableSize> records, CatalogueStorage &storage)
{
    TableBuilder builder(storage);
    // The loop ends before the terminator and does not reset it, so a caller must pass records
    // whose last one is still in its default state.
    for (std::size_t i = 0; i < kProductCount; ++i)
        builder.fill(records[i], kRows[i]);
    // The terminator keeps its default state: empty texts and lists, no vehicles, id 0.
}
