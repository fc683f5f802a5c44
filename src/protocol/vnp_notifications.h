#pragma once

// Layouts of the kind-specific part of the notification record: the engine
// fills them (MDI unsolicited messages, LW debug replies) and the protocol
// client reads them back. Offsets below count from the record's start: the
// subtype is at 16, the payload at 20. Values are stored little-endian through
// explicit byte writers; the bus records are copied whole, their layout being
// fixed without padding.
//
// The record is reused by every post, so bytes a notification does not write
// keep what an earlier one left; readers clamp every length to its data area.

#include "protocol/vnp_bus_records.h"
#include "protocol/vnp_types.h"

#include <cstddef>
#include <cstdint>

// Kind 14: a device report the owner has no use for; posted (so it takes a
// sequence number) but not enabled for delivery.
constexpr int32_t VNP_NOTIFY_UNUSED = 14;

constexpr size_t VNP_NOTE_SUBTYPE_OFFSET = offsetof(VnpNotification, subtype);
constexpr size_t VNP_NOTE_PAYLOAD_OFFSET = offsetof(VnpNotification, payload);

// A phase with its total and done counts, as flash and transfer progress is
// reported.
struct VnpProgress
{
    int32_t phase = 0;
    uint64_t total = 0;
    uint64_t done = 0;
    bool operator==(const VnpProgress &) const = default;
};

// Kinds 4 (flash progress) and 6 (transfer progress): the phase is the
// subtype; total and done are u64 at record offsets 24 and 32.
constexpr size_t VNP_NOTE_PROGRESS_TOTAL_OFFSET = 24;
constexpr size_t VNP_NOTE_PROGRESS_DONE_OFFSET = 32;
VnpProgress vnp_note_progress(const VnpNotification *n);
void vnp_note_set_progress(VnpNotification *n, const VnpProgress &progress);

// Kind 7 (debug text): the byte count is a u64 over the subtype and the first
// 4 payload bytes; the text follows at payload byte 4.
constexpr size_t VNP_DEBUG_TEXT_MAX = 128;
constexpr size_t VNP_NOTE_DEBUG_TEXT_OFFSET = VNP_NOTE_PAYLOAD_OFFSET + 4;
// Stores at most VNP_DEBUG_TEXT_MAX bytes and their count.
void vnp_note_set_debug_text(VnpNotification *n, const uint8_t *text, size_t count);
// The text and its count (at most VNP_DEBUG_TEXT_MAX).
size_t vnp_note_debug_text(const VnpNotification *n, const uint8_t **text);

// Kind 8 (CAN), subtype 1 for a received frame: payload byte 0 and bytes 4-7
// carry the device message's third and first fields; the frame record starts
// at payload byte 8.
constexpr uint32_t VNP_CAN_SUBTYPE_RECEIVED = 1;
constexpr size_t VNP_NOTE_CAN_FIELD3_OFFSET = VNP_NOTE_PAYLOAD_OFFSET;
constexpr size_t VNP_NOTE_CAN_FIELD1_OFFSET = VNP_NOTE_PAYLOAD_OFFSET + 4;
constexpr size_t VNP_NOTE_CAN_FRAME_OFFSET = VNP_NOTE_PAYLOAD_OFFSET + 8;
struct VnpCanNote
{
    uint8_t messageField3;
    uint32_t messageField1;
    CanFrameStruct frame;
};
VnpCanNote vnp_note_can(const VnpNotification *n);
void vnp_note_set_can(VnpNotification *n, const VnpCanNote &note);

// Kind 9 (MOST): subtypes 0 and 1 hold a message record at the payload;
// 3 and 4 one byte at payload byte 0; 5 bytes 0 and 1.
MostMsgStruct vnp_note_most_message(const VnpNotification *n);
void vnp_note_set_most_message(VnpNotification *n, const MostMsgStruct &message);

// Kind 10 (UDS): the message record starts at the subtype (service id in the
// subtype's first byte, length in its second half, data in the payload).
constexpr size_t VNP_NOTE_UDS_OFFSET = VNP_NOTE_SUBTYPE_OFFSET;
UdsMsgStruct vnp_note_uds_message(const VnpNotification *n);
void vnp_note_set_uds_message(VnpNotification *n, const UdsMsgStruct &message);

// Kind 12 (A2B): subtype 0 holds a message record at the payload; the others
// two u16 values at payload bytes 0 and 2.
constexpr size_t VNP_NOTE_A2B_VALUE0_OFFSET = VNP_NOTE_PAYLOAD_OFFSET;
constexpr size_t VNP_NOTE_A2B_VALUE1_OFFSET = VNP_NOTE_PAYLOAD_OFFSET + 2;
A2bMsgStruct vnp_note_a2b_message(const VnpNotification *n);
void vnp_note_set_a2b_message(VnpNotification *n, const A2bMsgStruct &message);

// Kind 13 (DSP feature parameters): the valid flag is the subtype's low byte;
// when it is 1, one byte at payload byte 0 and 1024 u16 values from payload
// byte 2.
using VNP_EVENT_DSP_FEATURE_PARAM = VnpNotification;
constexpr size_t VNP_DSP_FEATURE_VALUE_COUNT = 1024;
constexpr size_t VNP_NOTE_DSP_FEATURE_VALUES_OFFSET = VNP_NOTE_PAYLOAD_OFFSET + 2;
static_assert(VNP_NOTE_DSP_FEATURE_VALUES_OFFSET + 2 * VNP_DSP_FEATURE_VALUE_COUNT <=
              sizeof(VnpNotification));
uint8_t vnp_note_dsp_feature_valid(const VnpNotification *n);
void vnp_note_set_dsp_feature_valid(VnpNotification *n, uint8_t valid);
uint16_t vnp_note_dsp_feature_value(const VnpNotification *n, size_t index);
void vnp_note_set_dsp_feature_value(VnpNotification *n, size_t index, uint16_t value);

// A little-endian u16 at a record offset; 0 and nothing written past the
// record. Kind 14 keeps its one value at the payload start.
uint16_t vnp_note_u16(const VnpNotification *n, size_t offset);
void vnp_note_set_u16(VnpNotification *n, size_t offset, uint16_t value);
