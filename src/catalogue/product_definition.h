#pragma once

#include "catalogue/fixed_list.h"
#include "catalogue/string_view.h"

#include <cstddef>
#include <cstdint>
#include <variant>

// The records of the product catalogue. Every list has a fixed capacity and
// is read through FixedList: the first entry with an empty name (vehicles and
// capability entries: an empty key) ends it, and the entries behind the end
// read as the defaults below.

// One input channel that a head-unit source delivers and that can be routed
// to speakers whose class and location match the two masks.
struct InputChannel
{
    StringView name;
    std::int32_t classMask = 127;    // every SpeakerClass bit
    std::int32_t locationMask = 511; // every SpeakerLocation bit

    constexpr InputChannel() = default;
    constexpr InputChannel(StringView name, std::int32_t classMask, std::int32_t locationMask)
        : name(name)
        , classMask(classMask)
        , locationMask(locationMask)
    {}

    static void fillDefaults(InputChannel *entries, std::size_t count);
    friend constexpr bool endsList(const InputChannel &e) { return e.name.empty(); }
};
using InputChannelList = FixedList<InputChannel, 64>;

// One named source of the head unit (a programme stream, phone, navigation...).
struct InputGroup
{
    StringView name;
    InputChannelList channels;
    bool enabled = true;

    constexpr InputGroup() = default;
    constexpr InputGroup(StringView name, InputChannelList channels)
        : name(name)
        , channels(channels)
    {}

    static void fillDefaults(InputGroup *entries, std::size_t count);
    friend constexpr bool endsList(const InputGroup &e) { return e.name.empty(); }
};
using InputGroupList = FixedList<InputGroup, 64>;

// One physical output of the device.
struct OutputChannel
{
    StringView name;
    bool enabled = true;

    static void fillDefaults(OutputChannel *entries, std::size_t count);
    friend constexpr bool endsList(const OutputChannel &e) { return e.name.empty(); }
};
using OutputChannelList = FixedList<OutputChannel, 64>;

// A group of channels that the product carries on one bus or interface.
struct BusGroup
{
    StringView name;
    std::int32_t channelCount = 1;

    static void fillDefaults(BusGroup *entries, std::size_t count);
    friend constexpr bool endsList(const BusGroup &e) { return e.name.empty(); }
};
using BusGroupList = FixedList<BusGroup, 64>;

// Capability flags of a product, optionally per vehicle. Entry 0 of a
// product's list holds the product's flags under an empty key.
struct ProductCapability
{
    // Bits of `flags`. The unnamed bits 0x10, 0x100 and 0x1000 are carried
    // by some products and select only model options or settings parts.
    enum Flag : std::uint32_t {
        ChannelEq = 0x1,
        MasterEq = 0x2,
        TimeAlign = 0x4,
        InputGains = 0x8,
        DirectPassthrough = 0x40,
        Upmix = 0x80,
        VehicleSelect = 0x200,
        Masternode = 0x400,
        GlobalInfoEvents = 0x800,
        Limiter = 0x8000,
        Crossover = 0x10000,
        SpeakerEqMode = 0x20000,
    };

    StringView key; // vehicle key, "*" for any vehicle, or empty
    std::uint32_t flags = 0;

    constexpr ProductCapability() = default;
    constexpr explicit ProductCapability(std::uint32_t flags)
        : flags(flags)
    {}

    static void fillDefaults(ProductCapability *entries, std::size_t count);
    friend constexpr bool endsList(const ProductCapability &e) { return e.key.empty(); }
};
using CapabilityList = FixedList<ProductCapability, 16>;

// One vehicle or head unit that a product can be installed with, with its own sources.
struct VehicleDefinition
{
    StringView key; // compared byte for byte with the vehicle type of the device configuration
    StringView displayName;
    std::int32_t option = 0; // 2 for the Harley-Davidson, 0 otherwise
    InputGroupList inputGroups;
    OutputChannelList extraOutputs; // follow the product's own outputs when this vehicle is chosen

    static void fillDefaults(VehicleDefinition *entries, std::size_t count);
    friend constexpr bool endsList(const VehicleDefinition &e) { return e.key.empty(); }
};
using VehicleList = FixedList<VehicleDefinition, 16>;

using BusNameList = FixedList<StringView, 4>;

// One product model. Records live in the product table for the whole program
// and are read in place: readers keep pointers to them and to their lists.
struct ProductDefinition
{
    enum InputsKind : std::size_t { OwnInputGroups = 0, Vehicles = 1 };

    StringView name; // empty only in the terminator
    StringView description;
    StringView imagePath; // Qt resource path of the picture, or empty
    // The product's own sources, or the vehicles it can be installed with.
    std::variant<InputGroupList, VehicleList> inputs{std::in_place_index<Vehicles>};
    OutputChannelList outputs;
    BusGroupList busGroups;
    BusNameList busNames; // entry 0: the product's bus or interface
    CapabilityList capabilities;
    std::uint16_t productId = 0;

    constexpr ProductDefinition() = default;
    ProductDefinition(const ProductDefinition &) = delete;
    ProductDefinition &operator=(const ProductDefinition &) = delete;
};
