// The list type and the construction operations of the catalogue records:
// the semantics every reader relies on (capacity, defaults behind the end,
// the end at the first empty name or key), whatever is stored.

#include "catalogue/product_definition.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The defaults are constant expressions, so a list can hand them out before
// any dynamic initialisation has run.
constexpr InputGroup kConstantGroup{};
// A default entry has an empty name, which is what ends a list, yet it is enabled. Zeroed memory
// would therefore not be a valid default.
static_assert(kConstantGroup.enabled && kConstantGroup.name.empty());
constexpr VehicleDefinition kConstantVehicle{};
static_assert(kConstantVehicle.key.empty() && kConstantVehicle.option == 0);

// Both masks default to all their low bits set, seven for 127 and nine for 511, so a channel
// cleared to zero would fail here.
void expectDefaultChannel(const InputChannel &c)
{
    EXPECT_TRUE(c.name.empty());
    EXPECT_EQ(c.classMask, 127);
    EXPECT_EQ(c.locationMask, 511);
}

} // namespace

TEST(FixedList, EmptyListReadsDefaultsUpToItsCapacity)
{
    const InputChannelList channels;
    EXPECT_EQ(InputChannelList::capacity(), 64u);
    EXPECT_EQ(channels.size(), 0u);
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(channels.begin(), channels.end());
    expectDefaultChannel(channels[0]);
    // Index 63 is the last one below the capacity of 64. It is readable although size() is 0, so
    // the limit for indexing is the capacity and not the size.
    expectDefaultChannel(channels[63]);

    const VehicleList vehicles;
    EXPECT_EQ(VehicleList::capacity(), 16u);
    EXPECT_TRUE(vehicles[15].key.empty());
    EXPECT_TRUE(vehicles[15].inputGroups[63].enabled);
    // Defaults nest: an entry that was never stored has lists of its own, and these answer in the
    // same way. Readers can go from vehicle to group to channel without checking whether anything
    // exists at each level.
    expectDefaultChannel(vehicles[15].inputGroups[63].channels[63]);
    EXPECT_TRUE(vehicles[15].extraOutputs[63].enabled);
}

TEST(FixedList, EndsAtFirstEmptyNameWhateverFollows)
{
    const std::array<InputGroup, 3> stored = {InputGroup("Stereo", {}), InputGroup(),
                                              InputGroup("Phone", {})};
    const InputGroupList groups(stored);
    // Three entries are stored, but the second has an empty name, so the walk ends after one and
    // "Phone" is out of reach for begin() and end().
    EXPECT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups.end() - groups.begin(), 1);
    EXPECT_EQ(groups.begin()->name, "Stereo");
    // Indexing still reaches every entry up to the capacity.
    EXPECT_EQ(groups[2].name, "Phone");
    // Index 3 is the first one behind the stored entries, where the list switches from the array
    // to the default.
    EXPECT_TRUE(groups[3].name.empty());
    EXPECT_TRUE(groups[63].enabled);
}

TEST(FixedList, CapabilityEntryZeroIsKeptUnderAnEmptyKey)
{
    // This constructor sets only the flags and leaves the key empty, so the entry ends the list at
    // its very start.
    const std::array<ProductCapability, 1> stored = {ProductCapability(0x180DF)};
    const CapabilityList capabilities(stored);
    // Readers walk keys (none here) and read entry 0 and entry 1 by index.
    EXPECT_EQ(capabilities.size(), 0u);
    // storedCount() tells how many entries were handed in, here 1, whereas size() counts only up
    // to the first empty key, here 0. Code that needs entry 0 must not depend on size() or
    // empty().
    EXPECT_EQ(capabilities.storedCount(), 1u);
    EXPECT_TRUE(capabilities[0].key.empty());
    EXPECT_EQ(capabilities[0].flags, 0x180DFu);
    EXPECT_EQ(capabilities[1].flags, 0u);
    EXPECT_EQ(capabilities[15].flags, 0u);
}

TEST(FixedList, CopyRefersToTheSameEntries)
{
    const std::array<StringView, 2> stored = {"A2B", "Analog"};
    const BusNameList names(stored);
    const BusNameList copy = names;
    EXPECT_EQ(copy.size(), 2u);
    // Equal addresses show that a copy duplicates no entries. The array behind a list must
    // therefore outlive every copy of it.
    EXPECT_EQ(&copy[1], &names[1]);
    EXPECT_TRUE(copy[3].empty());
}

TEST(CatalogueRecords, FillDefaultsRestoresEveryField)
{
    const std::array<InputChannel, 1> someChannel = {InputChannel("Left", 127, 511)};

    std::array<InputChannel, 3> channels;
    // Each array is first filled with values that differ from the defaults, so that a field which
    // fillDefaults forgets is noticed.
    channels.fill(InputChannel("Mic0", 119, 355));
    // The count is 2 for an array of 3, which leaves the last entry as a guard against writing too
    // far.
    InputChannel::fillDefaults(channels.data(), 2);
    expectDefaultChannel(channels[0]);
    expectDefaultChannel(channels[1]);
    EXPECT_EQ(channels[2].name, "Mic0"); // only `count` entries change

    std::array<OutputChannel, 2> outputs;
    outputs.fill(OutputChannel{"Pre-out", false});
    OutputChannel::fillDefaults(outputs.data(), outputs.size());
    for (const OutputChannel &o : outputs) {
        EXPECT_TRUE(o.name.empty());
        EXPECT_TRUE(o.enabled);
    }

    std::array<BusGroup, 2> busGroups;
    busGroups.fill(BusGroup{"MOST25", 16});
    BusGroup::fillDefaults(busGroups.data(), busGroups.size());
    for (const BusGroup &g : busGroups) {
        EXPECT_TRUE(g.name.empty());
        // The default is one channel, not zero, so clearing the record's memory would not be
        // enough.
        EXPECT_EQ(g.channelCount, 1);
    }

    std::array<ProductCapability, 2> capabilities;
    capabilities.fill(ProductCapability(0x400));
    // The constructor takes only flags, so the key is set by hand to give fillDefaults something
    // to clear.
    capabilities[1].key = "*";
    ProductCapability::fillDefaults(capabilities.data(), capabilities.size());
    for (const ProductCapability &c : capabilities) {
        EXPECT_TRUE(c.key.empty());
        EXPECT_EQ(c.flags, 0u);
    }

    std::array<InputGroup, 2> groups;
    groups.fill(InputGroup("Stereo", InputChannelList(someChannel)));
    // The constructor leaves a group enabled. It is switched off here because a restored true
    // could not be told from an untouched one.
    groups[1].enabled = false;
    InputGroup::fillDefaults(groups.data(), groups.size());
    for (const InputGroup &g : groups) {
        EXPECT_TRUE(g.name.empty());
        EXPECT_TRUE(g.enabled);
        // The group must let go of the list it was given; channel 0 then reads as the default and
        // no longer as "Left".
        EXPECT_EQ(g.channels.size(), 0u);
        expectDefaultChannel(g.channels[0]);
    }

    std::array<VehicleDefinition, 2> vehicles;
    vehicles.fill(VehicleDefinition{"harley", "Harley-Davidson", 2, {}, {}});
    VehicleDefinition::fillDefaults(vehicles.data(), vehicles.size());
    for (const VehicleDefinition &v : vehicles) {
        EXPECT_TRUE(v.key.empty());
        EXPECT_TRUE(v.displayName.empty());
        EXPECT_EQ(v.option, 0);
        EXPECT_EQ(v.inputGroups.size(), 0u);
        EXPECT_EQ(v.extraOutputs.size(), 0u);
    }

    std::array<StringView, 4> views = {"a", "b", "c", "d"};
    StringView::fillEmpty(views.data(), views.size());
    for (const StringView &v : views) {
        EXPECT_TRUE(v.empty());
        ASSERT_NE(v.data(), nullptr); // readers copy by pointer and length
    }
}

TEST(CatalogueRecords, Constructors)
{
    const InputChannel mono("Nav", 119, 367);
    EXPECT_EQ(mono.name, "Nav");
    EXPECT_EQ(mono.classMask, 119);
    EXPECT_EQ(mono.locationMask, 367);

    const std::array<InputChannel, 2> stereo = {InputChannel("Left", 127, 511),
                                                InputChannel("Right", 127, 511)};
    const InputGroup group("Stereo", InputChannelList(stereo));
    EXPECT_EQ(group.name, "Stereo");
    EXPECT_TRUE(group.enabled);
    ASSERT_EQ(group.channels.size(), 2u);
    EXPECT_EQ(group.channels[1].name, "Right");
    // Two channels are stored, so index 2 already reads the default.
    expectDefaultChannel(group.channels[2]);

    const ProductCapability capability(0x10003);
    EXPECT_TRUE(capability.key.empty());
    EXPECT_EQ(capability.flags, 0x10003u);
}

TEST(CatalogueRecords, StringViewFromCString)
{
    struct Case
    {
        const char *text;
        std::size_t length;
    };
    // Texts with an embedded zero end there; a null text is the empty view.
    const std::vector<Case> cases = {{"", 0}, {"A2B", 3}, {"CH1\0CH2", 3}, {nullptr, 0}};
    for (const Case &c : cases) {
        const StringView v = StringView::fromCString(c.text);
        // Streaming a null char pointer is undefined, so the message substitutes a text for it.
        EXPECT_EQ(v.size(), c.length) << (c.text ? c.text : "(null)");
        // Even the view made from a null text has a non-null data pointer, so readers need no
        // special case for it.
        EXPECT_NE(v.data(), nullptr);
    }
    // Compared byte for byte over the full length, as vehicle keys are.
    EXPECT_EQ(StringView("mbntg5"), StringView("mbntg5"));
    // The first key is a prefix of the second, 6 characters against 15. A comparison over the
    // shorter length alone would take them for the same vehicle.
    EXPECT_FALSE(StringView("mbntg5") == StringView("mbntg5burmester"));
    // Case counts: keys that differ only in a capital letter are different.
    EXPECT_FALSE(StringView("Generic") == StringView("generic"));
    EXPECT_EQ(StringView("selvane").toStdString(), std::string("selvane"));
}
