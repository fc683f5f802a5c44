/*
 * Reads and writes the typed contents of a notification, which is treated as one fixed block of
 * bytes whose meaning depends on its kind. Integers pass through loadLe and storeLe, which fix the
 * byte order and check the bounds, while bus records are copied whole. Lengths are limited when
 * bus messages are read, so a reader can loop up to length without leaving the data field. Several
 * kinds reuse the same offsets, so a getter makes sense only for a notification filled by its
 * matching setter.
 */
#include "protocol/vnp_notifications.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t *bytesOf(const VnpNotification *n)
{
    return reinterpret_cast<const uint8_t *>(n);
}

uint8_t *bytesOf(VnpNotification *n)
{
    return reinterpret_cast<uint8_t *>(n);
}

// Builds the value from its lowest byte up, whatever the host's byte order or alignment: bytes
// 0x34, 0x12 give 0x1234. An offset whose value would not fit inside the record yields 0.
template <typename T> T loadLe(const VnpNotification *n, size_t offset)
{
    if (offset + sizeof(T) > sizeof(VnpNotification)) {
        return 0;
    }
    const uint8_t *p = bytesOf(n) + offset;
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to T before the shift. For a 64-bit value the shifts reach 56, which
        // would be undefined on a plain int.
        value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    }
    return value;
}

template <typename T> void storeLe(VnpNotification *n, size_t offset, T value)
{
    // A value that would cross the end of the record is dropped whole, never written in part.
    if (offset + sizeof(T) > sizeof(VnpNotification)) {
        return;
    }
    uint8_t *p = bytesOf(n) + offset;
    for (size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The bus records have fixed layouts without padding, so they are copied
// whole into and out of the record's bytes.
template <typename Record> Record loadRecord(const VnpNotification *n, size_t offset)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    static_assert(sizeof(Record) <= sizeof(VnpNotification));
    Record record;
    // memcpy rather than a pointer cast, because the offset need not suit the record's alignment.
    std::memcpy(&record, bytesOf(n) + offset, sizeof record);
    return record;
}

// A bus message whose length is held to what its data field carries.
template <typename Message, uint16_t Capacity> Message loadMessage(const VnpNotification *n, size_t offset)
{
    Message message = loadRecord<Message>(n, offset);
    // A length above Capacity becomes Capacity, and smaller ones are kept. Only the returned copy
    // changes, not the notification.
    message.length = std::min<uint16_t>(message.length, Capacity);
    return message;
}

template <typename Record> void storeRecord(VnpNotification *n, size_t offset, const Record &record)
{
    std::memcpy(bytesOf(n) + offset, &record, sizeof record);
}

} // namespace

// Text and bus records are copied without a run-time check of the offset, so these assertions
// prove at build time that the debug text and the CAN, MOST and UDS data end inside the
// notification.
static_assert(VNP_NOTE_DEBUG_TEXT_OFFSET + VNP_DEBUG_TEXT_MAX <= sizeof(VnpNotification));
static_assert(VNP_NOTE_CAN_FRAME_OFFSET + sizeof(CanFrameStruct) <= sizeof(VnpNotification));
static_assert(VNP_NOTE_PAYLOAD_OFFSET + sizeof(MostMsgStruct) <= sizeof(VnpNotification));
static_assert(VNP_NOTE_UDS_OFFSET + sizeof(UdsMsgStruct) <= sizeof(VnpNotification));

VnpProgress vnp_note_progress(const VnpNotification *n)
{
    return {n->subtype, loadLe<uint64_t>(n, VNP_NOTE_PROGRESS_TOTAL_OFFSET),
            loadLe<uint64_t>(n, VNP_NOTE_PROGRESS_DONE_OFFSET)};
}

void vnp_note_set_progress(VnpNotification *n, const VnpProgress &progress)
{
    n->subtype = progress.phase;
    storeLe(n, VNP_NOTE_PROGRESS_TOTAL_OFFSET, progress.total);
    storeLe(n, VNP_NOTE_PROGRESS_DONE_OFFSET, progress.done);
}

void vnp_note_set_debug_text(VnpNotification *n, const uint8_t *text, size_t count)
{
    // A null text counts as empty, and longer text is cut to VNP_DEBUG_TEXT_MAX without notice.
    // The count is stored as eight bytes from the subtype offset, the width vnp_note_debug_text
    // reads back.
    count = text ? std::min(count, VNP_DEBUG_TEXT_MAX) : 0;
    storeLe<uint64_t>(n, VNP_NOTE_SUBTYPE_OFFSET, count);
    if (count > 0) {
        std::memcpy(bytesOf(n) + VNP_NOTE_DEBUG_TEXT_OFFSET, text, count);
    }
}

// The text is not copied or terminated: the pointer leads into n, so use it with the returned
// count and only while n exists. Pass null to get the count alone.
size_t vnp_note_debug_text(const VnpNotification *n, const uint8_t **text)
{
    if (text) {
        *text = bytesOf(n) + VNP_NOTE_DEBUG_TEXT_OFFSET;
    }
    const uint64_t count = loadLe<uint64_t>(n, VNP_NOTE_SUBTYPE_OFFSET);
    // Limited while still 64 bits wide. Narrowed first, a count of 2^32 + 5 would turn into 5
    // where size_t has 32 bits.
    return static_cast<size_t>(std::min<uint64_t>(count, VNP_DEBUG_TEXT_MAX));
}

VnpCanNote vnp_note_can(const VnpNotification *n)
{
    VnpCanNote note;
    note.messageField3 = bytesOf(n)[VNP_NOTE_CAN_FIELD3_OFFSET];
    note.messageField1 = loadLe<uint32_t>(n, VNP_NOTE_CAN_FIELD1_OFFSET);
    note.frame = loadRecord<CanFrameStruct>(n, VNP_NOTE_CAN_FRAME_OFFSET);
    note.frame.length = std::min<uint16_t>(note.frame.length, CAN_FRAME_DATA_SIZE);
    return note;
}

// Stores the frame with its length as given; the limit is applied by vnp_note_can on reading.
void vnp_note_set_can(VnpNotification *n, const VnpCanNote &note)
{
    bytesOf(n)[VNP_NOTE_CAN_FIELD3_OFFSET] = note.messageField3;
    storeLe(n, VNP_NOTE_CAN_FIELD1_OFFSET, note.messageField1);
    storeRecord(n, VNP_NOTE_CAN_FRAME_OFFSET, note.frame);
}

MostMsgStruct vnp_note_most_message(const VnpNotification *n)
{
    return loadMessage<MostMsgStruct, MOST_MSG_DATA_SIZE>(n, VNP_NOTE_PAYLOAD_OFFSET);
}

void vnp_note_set_most_message(VnpNotification *n, const MostMsgStruct &message)
{
    storeRecord(n, VNP_NOTE_PAYLOAD_OFFSET, message);
}

// UDS messages have an offset of their own, while MOST and A2B messages share
// VNP_NOTE_PAYLOAD_OFFSET.
UdsMsgStruct vnp_note_uds_message(const VnpNotification *n)
{
    return loadMessage<UdsMsgStruct, UDS_MSG_DATA_SIZE>(n, VNP_NOTE_UDS_OFFSET);
}

void vnp_note_set_uds_message(VnpNotification *n, const UdsMsgStruct &message)
{
    storeRecord(n, VNP_NOTE_UDS_OFFSET, message);
}

A2bMsgStruct vnp_note_a2b_message(const VnpNotification *n)
{
    return loadMessage<A2bMsgStruct, A2B_MSG_PAYLOAD_SIZE>(n, VNP_NOTE_PAYLOAD_OFFSET);
}

void vnp_note_set_a2b_message(VnpNotification *n, const A2bMsgStruct &message)
{
    storeRecord(n, VNP_NOTE_PAYLOAD_OFFSET, message);
}

// Uses just the first byte at the subtype offset, where other kinds keep a phase or a text length.
uint8_t vnp_note_dsp_feature_valid(const VnpNotification *n)
{
    return bytesOf(n)[VNP_NOTE_SUBTYPE_OFFSET];
}

void vnp_note_set_dsp_feature_valid(VnpNotification *n, uint8_t valid)
{
    bytesOf(n)[VNP_NOTE_SUBTYPE_OFFSET] = valid;
}

// Values are two bytes apart, so index 3 is read 6 bytes after the first. An index past the end
// gives 0, which looks the same as a stored zero.
uint16_t vnp_note_dsp_feature_value(const VnpNotification *n, size_t index)
{
    if (index >= VNP_DSP_FEATURE_VALUE_COUNT) {
        return 0;
    }
    return loadLe<uint16_t>(n, VNP_NOTE_DSP_FEATURE_VALUES_OFFSET + 2 * index);
}

void vnp_note_set_dsp_feature_value(VnpNotification *n, size_t index, uint16_t value)
{
    if (index < VNP_DSP_FEATURE_VALUE_COUNT) {
        storeLe(n, VNP_NOTE_DSP_FEATURE_VALUES_OFFSET + 2 * index, value);
    }
}

// The offset is the caller's choice; loadLe gives 0 for one outside the record, and storeLe in the
// setter below ignores it.
uint16_t vnp_note_u16(const VnpNotification *n, size_t offset)
{
    return loadLe<uint16_t>(n, offset);
}

void vnp_note_set_u16(VnpNotification *n, size_t offset, uint16_t value)
{
    storeLe(n, offset, value);
}
