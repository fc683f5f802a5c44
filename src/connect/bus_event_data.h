#pragma once

// What the bus endpoints hand to their event callbacks besides the record:
// the register values and network reports of MOST and A2B. Consumers (device
// objects, bus log, test forms, scripts) test the variant's index, so the
// order of the alternatives is fixed. Plain values, free of Qt.

#include "protocol/vnp_bus_records.h"

#include <cstdint>
#include <memory>
#include <variant>

// MOST node position register.
struct Npr
{
    uint8_t value;
    bool operator==(const Npr &) const = default;
};

// MOST maximum position register.
struct Mpr
{
    uint8_t value;
    bool operator==(const Mpr &) const = default;
};

// The two values of a delayed maximum position report, in the device's
// order; the first is the register value.
struct MprDelayed
{
    uint8_t value;
    uint8_t second;
    bool operator==(const MprDelayed &) const = default;
};

// A2B discovery result: success is nonzero when the discovery succeeded.
struct Discovery
{
    uint8_t success;
    uint8_t nodes;
    bool operator==(const Discovery &) const = default;
};

// A2B power fault: the fault code (0 to 9) and where it is, 0xFFFF for the
// master node, else the slave node number.
struct PowerDiag
{
    uint8_t code;
    uint16_t location;
    bool operator==(const PowerDiag &) const = default;
};

// A2B bus drop at the master (0xFFFF) or a slave node.
struct BusDrop
{
    uint16_t location;
    bool operator==(const BusDrop &) const = default;
};

constexpr uint16_t A2B_MASTER_NODE = 0xFFFF;

// Messages travel as alternative 0; status events without data as int 0.
using QVnpMostEventData = std::variant<std::shared_ptr<MostMsgStruct>, Npr, Mpr, MprDelayed, int>;
using QVnpA2bEventData = std::variant<std::shared_ptr<A2bMsgStruct>, Discovery, PowerDiag, BusDrop, int>;
using QVnpCanEventData = std::variant<std::shared_ptr<CanFrameStruct>>;
