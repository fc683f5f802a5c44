// The speaker positions of a vehicle cabin: names, classes, locations and
// left/right partners, and the conversions to and from names and device bytes.

#include "model/dsp_model.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace vndsp::model {

namespace {

// One row of the table that names and classifies a speaker position. Rows carry no type number: a
// row's place in Positions is its number less one, so inserting or reordering rows would shift
// every later type away from Pairs, Groups and the device bytes.
struct Position
{
    // Matched exactly by speakerTypeFromName and returned by speakerKeyName, so changing a key
    // stops names written with the old one from resolving, unless OldKeys gets an entry for it.
    std::string_view key;
    // Not accepted by speakerTypeFromName, so its wording can change without affecting name
    // lookups.
    std::string_view display;
    DspModel::SpeakerClass speakerClass;
    // Independent of Groups: groupSpeakers works from the numbers there and doesn't read this
    // field.
    DspModel::SpeakerLocation location;
};

// Indexed by type - 1.
constexpr std::array<Position, DspModel::SpeakerCount> Positions{{
    {"FrontLeftTweeter", "Front Left Tweeter", DspModel::Tweeter, DspModel::FrontLeft},
    {"FrontLeftMidrange", "Front Left Mid", DspModel::Midrange, DspModel::FrontLeft},
    {"FrontLeftWoofer", "Front Left Woofer", DspModel::Woofer, DspModel::FrontLeft},
    {"FrontRightTweeter", "Front Right Tweeter", DspModel::Tweeter, DspModel::FrontRight},
    {"FrontRightMidrange", "Front Right Mid", DspModel::Midrange, DspModel::FrontRight},
    {"FrontRightWoofer", "Front Right Woofer", DspModel::Woofer, DspModel::FrontRight},
    {"RearLeftTweeter", "Rear Left Tweeter", DspModel::Tweeter, DspModel::RearLeft},
    {"RearLeftMidrange", "Rear Left Mid", DspModel::Midrange, DspModel::RearLeft},
    {"RearLeftWoofer", "Rear Left Woofer", DspModel::Woofer, DspModel::RearLeft},
    {"RearRightTweeter", "Rear Right Tweeter", DspModel::Tweeter, DspModel::RearRight},
    {"RearRightMidrange", "Rear Right Mid", DspModel::Midrange, DspModel::RearRight},
    {"RearRightWoofer", "Rear Right Woofer", DspModel::Woofer, DspModel::RearRight},
    {"LeftSubWoofer", "Left Sub", DspModel::SubWoofer, DspModel::RearSub},
    {"RightSubWoofer", "Right Sub", DspModel::SubWoofer, DspModel::RearSub},
    {"CenterMidrange", "Center Mid", DspModel::Midrange, DspModel::FrontCenter},
    {"CenterTweeter", "Center Tweeter", DspModel::Tweeter, DspModel::FrontCenter},
    {"HeadrestLeftTweeter", "Headrest Left Tweeter", DspModel::Tweeter, DspModel::Headrest},
    {"HeadrestRightTweeter", "Headrest Right Tweeter", DspModel::Tweeter, DspModel::Headrest},
    {"FrontLeftFullrange", "Front Left Full", DspModel::Fullrange, DspModel::FrontLeft},
    {"FrontRightFullrange", "Front Right Full", DspModel::Fullrange, DspModel::FrontRight},
    {"RearLeftFullrange", "Rear Left Full", DspModel::Fullrange, DspModel::RearLeft},
    {"RearRightFullrange", "Rear Right Full", DspModel::Fullrange, DspModel::RearRight},
    {"LeftSurround", "Left Surround", DspModel::Surround, DspModel::RearSurround},
    {"RightSurround", "Right Surround", DspModel::Surround, DspModel::RearSurround},
    {"FrontSubWoofer", "Front Sub", DspModel::SubWoofer, DspModel::FrontSub},
    {"RearSubWoofer", "Rear Sub", DspModel::SubWoofer, DspModel::RearSub},
    {"CenterFullrange", "Center Full", DspModel::Fullrange, DspModel::FrontCenter},
    {"FrontLeftMidwoofer", "Front Left Midwoofer", DspModel::Midwoofer, DspModel::FrontLeft},
    {"FrontRightMidwoofer", "Front Right Midwoofer", DspModel::Midwoofer, DspModel::FrontRight},
    {"RearLeftMidwoofer", "Rear Left Midwoofer", DspModel::Midwoofer, DspModel::RearLeft},
    {"RearRightMidwoofer", "Rear Right Midwoofer", DspModel::Midwoofer, DspModel::RearRight},
}};

// Left/right pairs; the order matters to the choice of the current speaker.
constexpr std::array<std::pair<int, int>, 8> Pairs{{
    {1, 4},
    {2, 5},
    {3, 6},
    {28, 29},
    {19, 20},
    {7, 10},
    {8, 11},
    {9, 12},
}};

// Location groups; the equalizer screens show the curves of a group together.
constexpr std::array<std::array<int, 5>, 4> Groups{{
    {1, 2, 3, 28, 19},
    {4, 5, 6, 29, 20},
    {7, 8, 9, 30, 21},
    {10, 11, 12, 31, 22},
}};

// Key names of older tune files.
constexpr std::array<std::pair<std::string_view, DspModel::SpeakerType>, 5> OldKeys{{
    {"FrontLeftFullRange", DspModel::FrontLeftMidrange},
    {"FrontRightFullRange", DspModel::FrontRightMidrange},
    {"RearLeftFullRange", DspModel::RearLeftMidrange},
    {"RearRightFullRange", DspModel::RearRightMidrange},
    {"CenterSpeaker", DspModel::CenterMidrange},
}};

// Returns null for a type outside the table, which each caller turns into its own fallback. The
// row is static, so the pointer stays valid.
const Position *position(DspModel::SpeakerType type)
{
    if (type < DspModel::FrontLeftTweeter || type > DspModel::RearRightMidwoofer)
        return nullptr;
    // Type 1 reads row 0 and type 31 reads row 30; the range check above keeps the index inside
    // the array.
    return &Positions[static_cast<size_t>(type - 1)];
}

} // namespace

DspModel::SpeakerMask DspModel::speakerBit(SpeakerType type)
{
    // Type 1 gives bit 0 and type 31 gives bit 30. The mask keeps the shift below 32, since a
    // wider shift of a 32-bit value is undefined; a type of 0 wraps to bit 31, which no position
    // uses.
    const uint32_t shift = static_cast<uint32_t>(type - 1) & 31u;
    return SpeakerMask::fromInt(1u << shift);
}

// An unknown type reads as FrontLeft, a real location, so the result alone can't tell a caller
// that the type was invalid.
DspModel::SpeakerLocation DspModel::speakerLocation(SpeakerType type)
{
    const Position *p = position(type);
    return p ? p->location : FrontLeft;
}

DspModel::SpeakerClass DspModel::speakerClass(SpeakerType type)
{
    const Position *p = position(type);
    return p ? p->speakerClass : NoClass;
}

// Works in both directions: 28 gives 29 and 29 gives 28. A type listed in no pair, such as
// CenterMidrange (15), gives NoSpeaker, which callers must expect.
DspModel::SpeakerType DspModel::pairType(SpeakerType type)
{
    for (const auto &[left, right] : Pairs) {
        if (type == left)
            return static_cast<SpeakerType>(right);
        if (type == right)
            return static_cast<SpeakerType>(left);
    }
    return NoSpeaker;
}

DspModel::SpeakerType DspModel::speakerTypeFromName(const std::string &name)
{
    for (size_t i = 0; i < Positions.size(); ++i) {
        // The comparison must stay case-sensitive: "FrontLeftFullrange" is type 19 here, while
        // "FrontLeftFullRange" falls through to OldKeys and becomes FrontLeftMidrange, type 2.
        if (Positions[i].key == name)
            return static_cast<SpeakerType>(i + 1);
    }
    for (const auto &[key, type] : OldKeys) {
        if (key == name)
            return type;
    }
    return NoSpeaker;
}

// Bytes outside 1 .. SpeakerCount become NoSpeaker, so a stray value never turns into a type
// without a table row.
DspModel::SpeakerType DspModel::speakerTypeFromByte(uint8_t byte)
{
    return byte >= 1 && byte <= SpeakerCount ? static_cast<SpeakerType>(byte) : NoSpeaker;
}

// A type outside 1 .. MaxSpeaker is written as 0, which speakerTypeFromByte reads back as
// NoSpeaker.
uint8_t DspModel::speakerTypeToByte(SpeakerType type)
{
    return type >= 1 && type <= MaxSpeaker ? static_cast<uint8_t>(type) : 0;
}

// A type found through OldKeys comes back under its current key: "CenterSpeaker" returns as
// "CenterMidrange". Unknown types give an empty string.
std::string DspModel::speakerKeyName(SpeakerType type)
{
    const Position *p = position(type);
    return p ? std::string(p->key) : std::string();
}

std::string DspModel::speakerDisplayName(SpeakerType type)
{
    const Position *p = position(type);
    return p ? std::string(p->display) : std::string();
}

void DspModel::selectCurrentSpeaker()
{
    // A later pair overrides an earlier one; within a pair the left wins.
    const SpeakerMask enabled = enabledSpeakers();
    SpeakerType choice = NoSpeaker;
    // There is no early exit, so the last pair with an enabled member decides: with types 1, 4 and
    // 11 enabled, the first pair chooses 1 and {8, 11} then replaces it with 11.
    for (const auto &[left, right] : Pairs) {
        if (enabled & speakerBit(static_cast<SpeakerType>(left)))
            choice = static_cast<SpeakerType>(left);
        else if (enabled & speakerBit(static_cast<SpeakerType>(right)))
            choice = static_cast<SpeakerType>(right);
    }
    // When only unpaired positions are enabled, such as a center or a subwoofer, the current
    // speaker stays as it was.
    if (choice != NoSpeaker)
        setCurrentSpeakerType(choice);
}

// Collects the other enabled speakers of the group in row order, leaving out the given type
// itself. With 1, 2 and 28 enabled, type 2 gives the models of 1 and 28. A type in no group gives
// an empty list.
QList<SpeakerModel *> DspModel::groupSpeakers(SpeakerType type) const
{
    QList<SpeakerModel *> members;
    const auto group = std::find_if(Groups.begin(), Groups.end(), [type](const auto &row) {
        return std::find(row.begin(), row.end(), static_cast<int>(type)) != row.end();
    });
    if (group == Groups.end())
        return members;
    const SpeakerMask enabled = enabledSpeakers();
    for (int member : *group) {
        const auto memberType = static_cast<SpeakerType>(member);
        if (memberType == type || !(enabled & speakerBit(memberType)))
            continue;
        // An enabled type without a model is skipped, so the list holds no null pointers.
        if (SpeakerModel *speakerModel = speaker(memberType, -1))
            members.push_back(speakerModel);
    }
    return members;
}

} // namespace vndsp::model
