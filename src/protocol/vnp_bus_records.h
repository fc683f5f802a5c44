#pragma once

// The bus message records carried between the link engine, the protocol
// client, the bus objects, the bus logs and the Lua bus modules. The bus layer
// and scripts build and read them byte by byte, so the layout is fixed:
// little-endian fields at the offsets below and no padding of the compiler's
// choosing. They are read and written in place, hence the endianness check.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "bus records are little-endian and used in place");

constexpr size_t MOST_MSG_DATA_SIZE = 256;
constexpr size_t A2B_MSG_PAYLOAD_SIZE = 64;
constexpr size_t UDS_MSG_DATA_SIZE = 256;
constexpr size_t CAN_FRAME_DATA_SIZE = 8;

struct MostMsgStruct
{
    uint16_t address;
    uint8_t fblockId;
    uint8_t instId;
    uint16_t fktId;
    uint8_t opType;
    uint8_t unused;
    uint16_t length; // data bytes, at most MOST_MSG_DATA_SIZE
    uint8_t data[MOST_MSG_DATA_SIZE];
};
static_assert(offsetof(MostMsgStruct, fblockId) == 2);
static_assert(offsetof(MostMsgStruct, instId) == 3);
static_assert(offsetof(MostMsgStruct, fktId) == 4);
static_assert(offsetof(MostMsgStruct, opType) == 6);
static_assert(offsetof(MostMsgStruct, unused) == 7);
static_assert(offsetof(MostMsgStruct, length) == 8);
static_assert(offsetof(MostMsgStruct, data) == 10);
static_assert(sizeof(MostMsgStruct) == 266);

struct A2bMsgStruct
{
    uint16_t targetNode;
    uint16_t functionBlock; // only the low byte travels to the device
    uint16_t length;        // payload bytes, at most A2B_MSG_PAYLOAD_SIZE
    uint8_t payload[A2B_MSG_PAYLOAD_SIZE];
};
static_assert(offsetof(A2bMsgStruct, functionBlock) == 2);
static_assert(offsetof(A2bMsgStruct, length) == 4);
static_assert(offsetof(A2bMsgStruct, payload) == 6);
static_assert(sizeof(A2bMsgStruct) == 70);

struct UdsMsgStruct
{
    uint8_t serviceId; // ISO 14229 service
    uint8_t unused;
    uint16_t length; // data bytes, at most UDS_MSG_DATA_SIZE
    uint8_t data[UDS_MSG_DATA_SIZE];
};
static_assert(offsetof(UdsMsgStruct, length) == 2);
static_assert(offsetof(UdsMsgStruct, data) == 4);
static_assert(sizeof(UdsMsgStruct) == 260);

struct CanFrameStruct
{
    // Sent between flags and identifier by the frame-send job; a received
    // frame's first byte is not filled from the device's message.
    uint8_t firstByte;
    uint8_t unused[3];
    uint32_t identifier;
    uint32_t reserved; // carried in neither direction
    uint16_t flags;
    uint16_t length; // data bytes, at most CAN_FRAME_DATA_SIZE
    uint8_t data[CAN_FRAME_DATA_SIZE];
};
static_assert(offsetof(CanFrameStruct, identifier) == 4);
static_assert(offsetof(CanFrameStruct, reserved) == 8);
static_assert(offsetof(CanFrameStruct, flags) == 12);
static_assert(offsetof(CanFrameStruct, length) == 14);
static_assert(offsetof(CanFrameStruct, data) == 16);
static_assert(sizeof(CanFrameStruct) == 24);

static_assert(std::is_trivially_copyable_v<MostMsgStruct> && std::is_standard_layout_v<MostMsgStruct>);
static_assert(std::is_trivially_copyable_v<A2bMsgStruct> && std::is_standard_layout_v<A2bMsgStruct>);
static_assert(std::is_trivially_copyable_v<UdsMsgStruct> && std::is_standard_layout_v<UdsMsgStruct>);
static_assert(std::is_trivially_copyable_v<CanFrameStruct> && std::is_standard_layout_v<CanFrameStruct>);

// What a MOST report carries: 0 and 1 a message (received from, sent on the
// bus); 3 and 4 one register byte; 5 two bytes; 2, 6, 7 and 8 status events
// without data.
enum MostEventType : int32_t {
    MostEventReceive = 0,
    MostEventTransmit = 1,
    MostEventNodePosition = 3,
    MostEventMaxPosition = 4,
    MostEventDelayedMaxPosition = 5,
};

// A2B reports; the same values select the status query of the A2B jobs. Kinds
// 3 to 5 carry two values whose meaning belongs to the bus layer.
enum A2bEventType : int32_t {
    A2bEventReceive = 0,
    A2bEventNetworkOn = 1,
    A2bEventNetworkOff = 2,
    A2bEventDiscoveryStatus = 3,
    A2bEventPowerFault = 4,
    A2bEventBusDrop = 5,
};

enum CanEventType : int32_t {
    CanEventReceive = 1,
    CanEventTransmit = 2,
};

// True when a UDS request's sub-function asks the server for no positive
// response: the sender then awaits none (a refusal may still come).
bool udsSuppressesAnswer(const UdsMsgStruct &message);
