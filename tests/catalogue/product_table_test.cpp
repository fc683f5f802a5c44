// Facts and invariants of the product table, checked the way its readers
// will read it (the first empty name ends the table, the later of two
// records with the same id wins), not against a second copy of the table.

#include "catalogue/product_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The id map as the connection builds it.
std::map<std::uint16_t, const ProductDefinition *> productById()
{
    // The pointers refer to the catalogue's own records, so a test can tell two records with equal
    // ids apart by address.
    std::map<std::uint16_t, const ProductDefinition *> byId;
    for (const ProductDefinition &product : ProductCatalogue) {
        if (product.name.empty())
            break;
        // Plain assignment replaces an earlier entry, so the last record in table order stays;
        // insert() or emplace() would keep the first one instead.
        byId[product.productId] = &product;
    }
    return byId;
}

// The index is a position in table order, not a product id. Positions below kProductCount are the
// named records and position kProductCount is the terminator.
const ProductDefinition &row(std::size_t index)
{
    return ProductCatalogue[index];
}

// Null means that the product holds its own input groups. A product with an empty vehicle list
// still gives a non-null pointer, so the pointer and the size answer different questions.
const VehicleList *vehiclesOf(const ProductDefinition &product)
{
    return std::get_if<ProductDefinition::Vehicles>(&product.inputs);
}

// Copies the names in list order, duplicates included, so that whole lists can be compared with ==
// and printed by a failed check.
std::vector<std::string> names(const OutputChannelList &outputs)
{
    std::vector<std::string> result;
    for (const OutputChannel &o : outputs)
        result.push_back(o.name.toStdString());
    return result;
}

std::vector<std::string> keys(const VehicleList &vehicles)
{
    std::vector<std::string> result;
    for (const VehicleDefinition &v : vehicles)
        result.push_back(v.key.toStdString());
    return result;
}

// The input channels of a set of groups, flattened in group and channel order.
std::vector<const InputChannel *> flatten(const InputGroupList &groups)
{
    // The pointers refer into groups, so that list must outlive the result.
    std::vector<const InputChannel *> channels;
    for (const InputGroup &group : groups)
        for (const InputChannel &channel : group.channels)
            channels.push_back(&channel);
    return channels;
}

// Every input-group list of a product: its own, or each vehicle's.
std::vector<const InputGroupList *> groupListsOf(const ProductDefinition &product)
{
    std::vector<const InputGroupList *> lists;
    if (const VehicleList *vehicles = vehiclesOf(product)) {
        for (const VehicleDefinition &v : *vehicles)
            lists.push_back(&v.inputGroups);
    } else {
        // std::get throws for an alternative the variant does not hold, so this is reached only
        // after vehiclesOf() gave null.
        lists.push_back(&std::get<ProductDefinition::OwnInputGroups>(product.inputs));
    }
    return lists;
}

std::vector<std::string> repeat(const std::string &name, int count)
{
    return std::vector<std::string>(count, name);
}

// Appends the parts in the order given: join({{sub}, repeat(out, 7)}) gives eight names with sub
// in front.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> result;
    for (const auto &part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

} // namespace

// ------------------------------------------------------------------ facts

TEST(ProductTable, LaterRowWinsForTheSharedId)
{
    const auto byId = productById();
    EXPECT_EQ(byId.size(), kProductCount - 1); // one id is carried twice
    ASSERT_EQ(byId.count(0x4006), 1u);
    // Compares addresses, because rows 60 and 61 carry the same id and only the address shows
    // directly which record the map kept.
    EXPECT_EQ(byId.at(0x4006), &row(61));
    EXPECT_EQ(byId.at(0x4006)->name, "Corsanti A2B");
    EXPECT_EQ(row(60).productId, 0x4006);
    // Row 60 must be unreachable under every id in the map, not just under 0x4006.
    for (const auto &[id, product] : byId)
        EXPECT_NE(product, &row(60)) << std::hex << id;
    EXPECT_EQ(byId.count(0x0000), 0u); // the terminator is never entered
    EXPECT_EQ(byId.count(0x1234), 0u);
}

// Two display names appear twice each, so a display name alone cannot pick an entry; the four keys
// are all different.
TEST(ProductTable, MercedesNtg5HeadUnitsDifferOnlyByKey)
{
    const auto byId = productById();
    const ProductDefinition &product = *byId.at(0x2019);
    EXPECT_EQ(product.name, "NQ-M2.Pro MOST150 Mercedes");
    const VehicleList *vehicles = vehiclesOf(product);
    ASSERT_NE(vehicles, nullptr);
    ASSERT_EQ(vehicles->size(), 4u);
    const VehicleList &v = *vehicles;
    EXPECT_EQ(v[0].displayName, "Mercedes NTG5.x");
    EXPECT_EQ(v[1].displayName, "Mercedes NTG5.x");
    EXPECT_EQ(v[2].displayName, "Mercedes NTG5.x Burmester");
    EXPECT_EQ(v[3].displayName, "Mercedes NTG5.x Burmester");
    EXPECT_EQ(keys(v),
              (std::vector<std::string>{"mbmost150", "mbntg5", "mbmost150burmester", "mbntg5burmester"}));
    // Index 4 is one past the four entries. Reading there yields a default entry, and its empty
    // key is what ends a walk over the keys.
    EXPECT_TRUE(v[4].key.empty());
}

TEST(ProductTable, DanteBridgeHasNoVehicleNoOutputNoBus)
{
    const ProductDefinition &dante = row(66);
    EXPECT_EQ(dante.name, "Dante A2B Bridge");
    const VehicleList *vehicles = vehiclesOf(dante);
    ASSERT_NE(vehicles, nullptr) << "the vehicle alternative, not an empty group list";
    EXPECT_EQ(vehicles->size(), 0u);
    EXPECT_EQ(dante.outputs.size(), 0u);
    EXPECT_EQ(dante.busNames.size(), 0u);
    EXPECT_EQ(dante.busGroups.size(), 0u);
    // The flags are read by index: their entry has an empty key, so capabilities.size() is 0
    // although entry 0 carries 0x400.
    EXPECT_EQ(dante.capabilities[0].flags, 0x400u);
}

// The expected 4 + 6 + 6 names make 16, the same maximum that InputChannelsPerProductAndVehicle
// finds over the whole table. The comparison uses flattened names, so it does not fix where one
// group ends and the next begins.
TEST(ProductTable, PpapTestersHaveTheMostInputs)
{
    const std::vector<std::string> expected = join({{"TOSLINK-L", "TOSLINK-R", "Mic0", "Mic1"},
                                                    {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6"},
                                                    {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6"}});
    for (std::size_t index : {73u, 74u, 77u}) {
        const auto *groups = std::get_if<ProductDefinition::OwnInputGroups>(&row(index).inputs);
        ASSERT_NE(groups, nullptr) << index;
        std::vector<std::string> channels;
        for (const InputChannel *c : flatten(*groups))
            channels.push_back(c->name.toStdString());
        EXPECT_EQ(channels, expected) << index;
    }
}

TEST(ProductTable, HarleyProductsHaveExactlyOneVehicle)
{
    for (std::size_t index : {7u, 8u, 9u}) {
        const VehicleList *vehicles = vehiclesOf(row(index));
        ASSERT_NE(vehicles, nullptr) << index;
        // The size is asserted before entry 0 is read, because an index behind the end gives a
        // default entry and the checks below would then report misleading values.
        ASSERT_EQ(vehicles->size(), 1u) << index;
        EXPECT_EQ((*vehicles)[0].key, "harley");
        EXPECT_EQ((*vehicles)[0].displayName, "Harley-Davidson");
        EXPECT_EQ((*vehicles)[0].option, 2);
        std::vector<std::string> groups;
        for (const InputGroup &g : (*vehicles)[0].inputGroups)
            groups.push_back(g.name.toStdString());
        EXPECT_EQ(groups, (std::vector<std::string>{"Stereo", "Mono1", "Mono2"}));
    }
}

TEST(ProductTable, BusNamesAndInputGainFlags)
{
    // Each case pairs a row's complete, ordered bus names with the state of its InputGains bit.
    // Rows 34 and 57 show that having bus names does not imply the flag.
    struct Case
    {
        std::size_t row;
        std::vector<std::string> busNames;
        bool inputGains;
    };
    // The configuration screen's analog mode needs both the "Analog" bus and the flag.
    const std::vector<Case> cases = {
        {38, {"Analog"}, true},
        {39, {"Analog"}, true},
        {34, {"Analog Low Level", "Analog High Level", "TOSLINK"}, false},
        {57, {"Bluetooth"}, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> busNames;
        for (const StringView &n : row(c.row).busNames)
            busNames.push_back(n.toStdString());
        EXPECT_EQ(busNames, c.busNames) << c.row;
        // Only the InputGains bit counts here, so the masked word is turned into a bool before the
        // comparison; other flags of the row do not matter.
        EXPECT_EQ((row(c.row).capabilities[0].flags & ProductCapability::InputGains) != 0, c.inputGains)
            << c.row;
    }
    EXPECT_EQ(row(57).capabilities[0].flags, 0u);
    EXPECT_EQ(row(61).busGroups.size(), 1u);
    EXPECT_EQ(row(61).busGroups[0].name, "Analog");
    EXPECT_EQ(row(61).busGroups[0].channelCount, 8);
}

// ------------------------------------------------------------- invariants

TEST(ProductTable, NamedRecordsThenTheTerminator)
{
    // Must hold before row(kProductCount) is read below: the terminator is a record of its own,
    // directly behind the last named one.
    ASSERT_EQ(ProductCatalogue.size(), kProductTableSize);
    for (std::size_t i = 0; i < kProductCount; ++i)
        EXPECT_FALSE(row(i).name.empty()) << i;

    const ProductDefinition &end = row(kProductCount);
    EXPECT_TRUE(end.name.empty());
    EXPECT_TRUE(end.description.empty());
    EXPECT_TRUE(end.imagePath.empty());
    EXPECT_EQ(end.productId, 0);
    // The terminator holds the vehicle alternative with an empty list, so a pointer is expected
    // here, not null.
    const VehicleList *vehicles = vehiclesOf(end);
    ASSERT_NE(vehicles, nullptr);
    EXPECT_EQ(vehicles->storedCount(), 0u);
    EXPECT_EQ(end.outputs.storedCount(), 0u);
    EXPECT_EQ(end.busGroups.storedCount(), 0u);
    EXPECT_EQ(end.busNames.storedCount(), 0u);
    EXPECT_EQ(end.capabilities.storedCount(), 0u);
    // Nothing is stored in this list, yet entry 0 can be read and gives the default entry with
    // flags 0.
    EXPECT_EQ(end.capabilities[0].flags, 0u);
}

TEST(ProductTable, ListsStoreOnlyTheirEntriesAndFlagsSitInEntryZero)
{
    // The terminator stays outside this loop: it stores no capability entry, while each named
    // record must store exactly one.
    for (std::size_t i = 0; i < kProductCount; ++i) {
        const ProductDefinition &p = row(i);
        // Everything behind a list's end is a default entry that takes no memory.
        EXPECT_EQ(p.outputs.storedCount(), p.outputs.size()) << i;
        EXPECT_EQ(p.busGroups.storedCount(), p.busGroups.size()) << i;
        EXPECT_EQ(p.busNames.storedCount(), p.busNames.size()) << i;
        if (const VehicleList *vehicles = vehiclesOf(p)) {
            EXPECT_EQ(vehicles->storedCount(), vehicles->size()) << i;
            for (const VehicleDefinition &v : *vehicles)
                EXPECT_EQ(v.extraOutputs.storedCount(), 0u) << i;
        }
        for (const InputGroupList *groups : groupListsOf(p)) {
            EXPECT_EQ(groups->storedCount(), groups->size()) << i;
            for (const InputGroup &g : *groups) {
                EXPECT_TRUE(g.enabled) << i;
                // A group without channels would count as an entry of the list but add nothing to
                // flatten().
                EXPECT_GE(g.channels.size(), 1u) << i;
                EXPECT_EQ(g.channels.storedCount(), g.channels.size()) << i;
            }
        }

        // Entry 0 holds the flags under an empty key, so walking the keys finds
        // nothing and entry 1 stays 0: the connection then takes entry 0.
        EXPECT_EQ(p.capabilities.storedCount(), 1u) << i;
        EXPECT_EQ(p.capabilities.size(), 0u) << i;
        EXPECT_TRUE(p.capabilities[0].key.empty()) << i;
        // Starts at 1, since entry 0 holds the flags, and runs to the capacity rather than to
        // size(), which is 0 here and would leave nothing to check.
        for (std::size_t e = 1; e < CapabilityList::capacity(); ++e) {
            EXPECT_TRUE(p.capabilities[e].key.empty()) << i;
            EXPECT_EQ(p.capabilities[e].flags, 0u) << i;
        }
    }
}

TEST(ProductTable, InputChannelsPerProductAndVehicle)
{
    std::size_t most = 0;
    for (std::size_t i = 0; i < kProductCount; ++i) {
        // Channels are counted per list and not added up over a product's vehicles: row 0 with its
        // 13 vehicles gives 13 separate counts.
        for (const InputGroupList *groups : groupListsOf(row(i))) {
            const std::size_t count = flatten(*groups).size();
            EXPECT_LE(count, 64u) << i;
            most = std::max(most, count);
        }
    }
    // The exact maximum is fixed as well: a list grown to 17 channels would pass the limit of 64
    // but fail here.
    EXPECT_EQ(most, 16u);
}

TEST(ProductTable, OutputListsFollowTheirPatterns)
{
    const std::string out = "Output Channel";
    const std::string sub = "Output Channel (Sub)";
    const std::string hi = "Output Channel (Hi-Power)";
    // The map keys are labels for this test and its messages. Each value is a complete list in
    // order: H10a has 1 + 4 + 2 + 2 + 1 = 10 names and H10b has 4 + 5 + 1 = 10, so the length does
    // not tell them apart.
    const std::map<std::string, std::vector<std::string>> patterns = {
        {"T2", {"TOSLINK Left", "TOSLINK Right"}},
        {"C4", repeat(out, 4)},
        {"C6", repeat(out, 6)},
        {"C7", repeat(out, 7)},
        {"C8", repeat(out, 8)},
        {"C16", repeat(out, 16)},
        {"S8", join({{sub}, repeat(out, 7)})},
        {"R12", join({repeat(out, 8), {"RCA 1", "RCA 2", "TOSLINK Left", "TOSLINK Right"}})},
        {"T18", join({repeat(out, 16), {"TOSLINK Left", "TOSLINK Right"}})},
        {"H10a", join({{sub}, repeat(out, 4), repeat(hi, 2), repeat(out, 2), {"Pre-out"}})},
        {"H10b", join({{sub, hi, out, hi}, repeat(out, 5), {"Pre-out"}})},
        {"W8",
         {sub, "Output Channel (75w)", "Output Channel (unused)", "Output Channel (75w)",
          "Output Channel (unused)", "Output Channel (38w)", "Output Channel (38w)", sub}},
        {"A8", repeat("A2B", 8)},
        {"A12", repeat("A2B", 12)},
        {"A16", repeat("A2B", 16)},
        {"M16", repeat("MOST25", 16)},
        {"AC8", repeat("A2B Channel", 8)},
        {"ST8", {"Stereo0-L", "Stereo0-R", "Mono 1", "Mono 2", "Mono 3", "Mono 4", "Stereo1-L", "Stereo1-R"}},
        {"none", {}},
    };

    std::map<std::string, int> used;
    for (std::size_t i = 0; i < kProductCount; ++i) {
        const std::vector<std::string> outputs = names(row(i).outputs);
        // A row matches only when all names and their order are equal, so one swapped or missing
        // channel leaves it without a pattern.
        const auto match = std::find_if(patterns.begin(), patterns.end(),
                                        [&](const auto &pattern) { return pattern.second == outputs; });
        // Must be fatal: match is dereferenced on the next line, which end() does not allow.
        ASSERT_NE(match, patterns.end()) << "row " << i << " has an output list of no pattern";
        ++used[match->first];
        for (const OutputChannel &o : row(i).outputs)
            EXPECT_TRUE(o.enabled) << i;
    }
    // used[name] creates a zero entry for a pattern that matched nothing, so a pattern without
    // rows fails. The second of two equal patterns would fail too, because find_if stops at the
    // first.
    for (const auto &[name, pattern] : patterns)
        EXPECT_GT(used[name], 0) << name << " is named by no row";

    // Two patterns of equal length, first and last name that rows must not mix up.
    EXPECT_EQ(names(row(50).outputs), patterns.at("H10a"));
    EXPECT_EQ(names(row(53).outputs), patterns.at("H10b"));
    // T18 is the only pattern with 18 names (16 + 2), so the length is enough to identify it.
    EXPECT_EQ(row(30).outputs.size(), 18u);
}

TEST(ProductTable, InputMasksMatchTheChannelKind)
{
    // Programme channels (stereo pairs, "All Inputs", every input of a product
    // without vehicles but the mono sources of one head unit) go everywhere;
    // mono head-unit channels skip the subwoofers, and in the two AVB Ethernet
    // vehicle lists the rear doors as well.
    const std::set<std::string> programmeGroups = {"Stereo", "Foreground", "All Inputs"};
    const std::set<std::string> avbVehicles = {"gmavbg1", "bmw_avb"};
    std::set<std::pair<int, int>> seen;

    // With monoAllowed false each group counts as a programme group, whatever its name. avb only
    // changes the location mask expected of mono channels.
    auto check = [&](const InputGroupList &groups, bool monoAllowed, bool avb, std::size_t index) {
        for (const InputGroup &g : groups) {
            const bool programme = programmeGroups.count(g.name.toStdString()) || !monoAllowed;
            for (const InputChannel &c : g.channels) {
                seen.insert({c.classMask, c.locationMask});
                if (programme) {
                    EXPECT_EQ(c.classMask, 127) << index << " " << g.name.view();
                    EXPECT_EQ(c.locationMask, 511) << index << " " << g.name.view();
                } else {
                    // 119 is 127 - 8. For the locations, 367 is 511 - 144 and 355 is 367 - 12, so
                    // the AVB mask clears two bits more than the usual mono mask.
                    EXPECT_EQ(c.classMask, 119) << index << " " << g.name.view();
                    EXPECT_EQ(c.locationMask, avb ? 355 : 367) << index << " " << g.name.view();
                }
            }
        }
    };
    for (std::size_t i = 0; i < kProductCount; ++i) {
        const ProductDefinition &p = row(i);
        if (const VehicleList *vehicles = vehiclesOf(p)) {
            for (const VehicleDefinition &v : *vehicles)
                check(v.inputGroups, true, avbVehicles.count(v.key.toStdString()) > 0, i);
        } else {
            // Only the UNICENS150 processor carries head-unit sources of its own.
            check(std::get<ProductDefinition::OwnInputGroups>(p.inputs), p.productId == 0x201D, false, i);
        }
    }
    // The loop only checks the channels it meets. This comparison shows that each of the three
    // mask pairs really occurs in the table, so no rule above passes for want of channels.
    EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{127, 511}, {119, 367}, {119, 355}}));

    // Row 26 has no vehicles but a mono group at index 1. Its 367, where other products without
    // vehicles have 511, shows that the 0x201D exception in the loop is really used.
    const auto &unicens = std::get<ProductDefinition::OwnInputGroups>(row(26).inputs);
    EXPECT_EQ(unicens[1].channels[0].locationMask, 367);
}

TEST(ProductTable, FlagWordsAndTheirNamedBits)
{
    std::set<std::uint32_t> words;
    std::uint32_t allBits = 0;
    for (std::size_t i = 0; i < kProductCount; ++i) {
        words.insert(row(i).capabilities[0].flags);
        allBits |= row(i).capabilities[0].flags;
    }
    // Set equality works both ways: a new flag word fails, and so does a listed word that no row
    // uses any more.
    const std::set<std::uint32_t> expected = {
        0,       0x8,     0x18,    0x218,   0x400,   0x1018,  0x1218,  0x10003, 0x10047, 0x1004F, 0x10147,
        0x100CF, 0x1025F, 0x102DF, 0x10443, 0x10447, 0x1805F, 0x180C7, 0x180CF, 0x180DF, 0x182DF, 0x30400};
    EXPECT_EQ(words, expected);

    // Every bit a product sets has a name, except the three that only select
    // model options or settings parts.
    using F = ProductCapability;
    const std::uint32_t named = F::ChannelEq | F::MasterEq | F::TimeAlign | F::InputGains |
                                F::DirectPassthrough | F::Upmix | F::VehicleSelect | F::Masternode |
                                F::GlobalInfoEvents | F::Limiter | F::Crossover | F::SpeakerEqMode;
    // What remains after masking out the named bits must be exactly 0x1110. The word 0x1018, for
    // example, leaves 0x1010, because its bit 0x8 is named.
    EXPECT_EQ(allBits & ~named, 0x10u | 0x100u | 0x1000u);
    // The masking above would hide a row that sets this named bit, so its absence is checked
    // separately.
    EXPECT_EQ(allBits & F::GlobalInfoEvents, 0u);
}

TEST(ProductTable, AstonMartinListExtendsTheFirstVehicleList)
{
    const VehicleList *first = vehiclesOf(row(0));
    const VehicleList *extended = vehiclesOf(row(10));
    ASSERT_TRUE(first && extended);
    ASSERT_EQ(first->size(), 13u);
    ASSERT_EQ(extended->size(), 15u);
    EXPECT_EQ((*extended)[0].key, "astonmartin");
    EXPECT_EQ((*extended)[0].displayName, "Aston Martin");

    // The expected keys are the first list's 13 plus two more, 15 in all, so the order of the
    // shared vehicles is checked as well as their presence.
    std::vector<std::string> expected = keys(*first);
    const auto porsche = std::find(expected.begin(), expected.end(), "porsche");
    ASSERT_NE(porsche, expected.end());
    ASSERT_EQ(*(porsche + 1), "porschepcm3");
    // This insert comes before the one at the front because it uses the porsche iterator, which
    // any insert at or before that place invalidates. The new key lands between "porsche" and
    // "porschepcm3".
    expected.insert(porsche + 1, "porschepccmplus");
    expected.insert(expected.begin(), "astonmartin");
    EXPECT_EQ(keys(*extended), expected);

    // The vehicles both lists hold are the same head units.
    for (const VehicleDefinition &v : *first) {
        // Looked up by key, since the positions differ: entries up to "porsche" sit one place
        // later in the extended list, those after it two places later.
        const auto same = std::find_if(extended->begin(), extended->end(),
                                       [&](const VehicleDefinition &e) { return e.key == v.key; });
        ASSERT_NE(same, extended->end());
        EXPECT_EQ(same->displayName, v.displayName);
        std::vector<std::string> a, b;
        for (const InputGroup &g : v.inputGroups)
            a.push_back(g.name.toStdString());
        for (const InputGroup &g : same->inputGroups)
            b.push_back(g.name.toStdString());
        // Compares the group names and their order only; the channels inside the groups are not
        // compared here.
        EXPECT_EQ(a, b) << v.key.view();
    }
    const auto pccm = std::find_if(extended->begin(), extended->end(),
                                   [](const VehicleDefinition &e) { return e.key == "porschepccmplus"; });
    EXPECT_EQ(pccm->displayName, "Porsche PCCM+");
}
