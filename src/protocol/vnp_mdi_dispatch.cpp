/*
 * Turns the reports a device sends unasked into notifications for the engine's owner. The
 * dispatcher rewinds the message, picks a handler by command number, and the handler posts a
 * notification, fills it from the payload and delivers it last, once its fields are in place. The
 * message's read position is the one cursor that the readers and the handlers share, so fields
 * must be read in the order they have on the wire. A report that ends early is in general still
 * delivered with the fields it had; an unknown subtype or a malformed profile report is dropped
 * before anything is posted.
 */
#include "protocol/vnp_mdi_dispatch.h"

#include "protocol/vnp_engine.h"
#include "protocol/vnp_notifications.h"

#include <algorithm>
#include <cstring>

namespace {

// The device's unsolicited reports.
constexpr uint16_t MDI_CMD_SYSTEM_STATUS = 0x012;
constexpr uint16_t MDI_CMD_DEBUG_TEXT = 0x401;
constexpr uint16_t MDI_CMD_CAN_FRAME = 0x615;
constexpr uint16_t MDI_CMD_MOST_EVENT = 0x621;
constexpr uint16_t MDI_CMD_A2B_ANSWER = 0x645;
constexpr uint16_t MDI_CMD_A2B_EVENT = 0x646;
constexpr uint16_t MDI_CMD_UDS_MESSAGE = 0x651;
constexpr uint16_t MDI_CMD_DSP_FEATURE = 0x70E;
constexpr uint16_t MDI_CMD_PROFILE = 0x716;
constexpr uint16_t MDI_CMD_UNUSED_REPORT = 0x720;

// Highest subtypes accepted from the device. A higher one is dropped, while one within the range
// that has no case of its own is delivered with its subtype alone.
constexpr uint8_t MOST_SUBTYPE_MAX = 8;
constexpr uint8_t A2B_SUBTYPE_MAX = 5;
constexpr uint8_t PROFILE_CHANGED = 3;
constexpr uint8_t DSP_FEATURE_VALID = 1;

// The announced length is capped at the payload buffer's size, and a read position outside the
// range gives 0 rather than a negative count. With length 10 and position 4 it returns 6; at
// position 10 it returns 0.
int32_t bytesLeft(const MdiMessage *m)
{
    const int32_t length = std::min<int32_t>(m->length, MDI_MAX_PAYLOAD);
    return m->readPos >= 0 && m->readPos < length ? length - m->readPos : 0;
}

// Copies up to count bytes from the read position and advances it; returns
// how many were there. Lengths the device announces are never trusted beyond
// the bytes it actually sent.
uint16_t takeBytes(MdiMessage *m, uint8_t *dest, size_t count)
{
    const size_t n = std::min(count, static_cast<size_t>(bytesLeft(m)));
    if (n > 0) {
        std::memcpy(dest, m->payload + m->readPos, n);
        m->readPos += static_cast<int32_t>(n);
    }
    return static_cast<uint16_t>(n);
}

// The engine's status is replaced only when all four bytes are there; the notification goes out
// either way, so after a short report the owner finds the earlier status.
void systemStatus(VnpEngine *engine, MdiMessage *m)
{
    uint32_t status = 0;
    if (mdi_get_u32(m, &status)) {
        vnp_set_system_status(engine, status);
    }
    vnp_deliver(vnp_post(engine, VNP_NOTIFY_DEVICE_INFO));
}

// Long texts go out in pieces of 128 bytes, each a notification of its own.
void debugText(VnpEngine *engine, MdiMessage *m)
{
    // The body runs before the test, so an empty text still gives one notification. A text of 300
    // bytes gives three, of 128, 128 and 44 bytes; one of exactly 128 gives a single one.
    do {
        VnpNotification *n = vnp_post(engine, VNP_NOTIFY_DEBUG_TEXT);
        const size_t count = std::min(static_cast<size_t>(bytesLeft(m)), VNP_DEBUG_TEXT_MAX);
        vnp_note_set_debug_text(n, m->payload + m->readPos, count);
        m->readPos += static_cast<int32_t>(count);
        vnp_deliver(n);
    } while (bytesLeft(m) > 0);
}

// Message: u32 field 1, u16 flags, u8 field 3, u32 identifier, data.
void canFrame(VnpEngine *engine, MdiMessage *m)
{
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_CAN);
    n->subtype = VNP_CAN_SUBTYPE_RECEIVED;
    VnpCanNote note = vnp_note_can(n);
    mdi_get_u32(m, &note.messageField1);
    mdi_get_u16(m, &note.frame.flags);
    mdi_get_u8(m, &note.messageField3);
    mdi_get_u32(m, &note.frame.identifier);
    // The frame has no length field of its own: whatever follows the identifier is data, up to
    // CAN_FRAME_DATA_SIZE, and the count copied becomes the frame's length.
    note.frame.length = takeBytes(m, note.frame.data, CAN_FRAME_DATA_SIZE);
    vnp_note_set_can(n, note);
    vnp_deliver(n);
}

void mostEvent(VnpEngine *engine, MdiMessage *m)
{
    uint8_t subtype = 0;
    if (!mdi_get_u8(m, &subtype) || subtype > MOST_SUBTYPE_MAX) {
        return;
    }
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_MOST);
    n->subtype = subtype;
    switch (subtype) {
    case MostEventReceive:
    case MostEventTransmit: {
        // The record is taken out as a struct, changed and written back; without the write-back
        // below, the fields read here would not reach the notification.
        MostMsgStruct message = vnp_note_most_message(n);
        mdi_get_u16(m, &message.address);
        mdi_get_u8(m, &message.fblockId);
        mdi_get_u8(m, &message.instId);
        mdi_get_u16(m, &message.fktId);
        mdi_get_u8(m, &message.opType);
        mdi_get_u8(m, &message.unused);
        uint8_t length = 0;
        mdi_get_u8(m, &length);
        message.length = takeBytes(m, message.data, length);
        vnp_note_set_most_message(n, message);
        break;
    }
    case MostEventNodePosition:
    case MostEventMaxPosition:
        mdi_get_u8(m, &n->payload[0]);
        break;
    case MostEventDelayedMaxPosition:
        mdi_get_u8(m, &n->payload[0]);
        mdi_get_u8(m, &n->payload[1]);
        break;
    default:
        break;
    }
    vnp_deliver(n);
}

void a2bEvent(VnpEngine *engine, MdiMessage *m)
{
    uint8_t subtype = 0;
    if (!mdi_get_u8(m, &subtype) || subtype > A2B_SUBTYPE_MAX) {
        return;
    }
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_A2B);
    n->subtype = subtype;
    // Scratch values shared by the cases. Each is stored only after its read succeeded, so a
    // missing field leaves the notification's own value instead of a false 0.
    uint8_t byte = 0;
    uint16_t value = 0;
    switch (subtype) {
    case A2bEventReceive: {
        A2bMsgStruct message = vnp_note_a2b_message(n);
        mdi_get_u16(m, &message.targetNode);
        if (mdi_get_u8(m, &byte)) {
            message.functionBlock = byte;
        }
        uint16_t length = 0;
        mdi_get_u16(m, &length);
        // The stored length is the smallest of three: the announced length, the record's payload
        // size and the bytes still in the message.
        message.length = takeBytes(m, message.payload, std::min<size_t>(length, A2B_MSG_PAYLOAD_SIZE));
        vnp_note_set_a2b_message(n, message);
        break;
    }
    case A2bEventDiscoveryStatus:
        // Both values are single bytes on the wire but are stored in 16-bit slots; the power fault
        // below mixes one byte with one 16-bit value.
        if (mdi_get_u8(m, &byte)) {
            vnp_note_set_u16(n, VNP_NOTE_A2B_VALUE0_OFFSET, byte);
        }
        if (mdi_get_u8(m, &byte)) {
            vnp_note_set_u16(n, VNP_NOTE_A2B_VALUE1_OFFSET, byte);
        }
        break;
    case A2bEventPowerFault:
        if (mdi_get_u8(m, &byte)) {
            vnp_note_set_u16(n, VNP_NOTE_A2B_VALUE0_OFFSET, byte);
        }
        if (mdi_get_u16(m, &value)) {
            vnp_note_set_u16(n, VNP_NOTE_A2B_VALUE1_OFFSET, value);
        }
        break;
    case A2bEventBusDrop:
        if (mdi_get_u16(m, &value)) {
            vnp_note_set_u16(n, VNP_NOTE_A2B_VALUE0_OFFSET, value);
        }
        break;
    default:
        break;
    }
    vnp_deliver(n);
}

// Messages longer than the record's data area are cut to it, and the stored
// length always counts the bytes actually copied.
void udsMessage(VnpEngine *engine, MdiMessage *m)
{
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_UDS);
    UdsMsgStruct message = vnp_note_uds_message(n);
    // The first byte is the service id; the rest of the message is data, with no length field
    // between them.
    mdi_get_u8(m, &message.serviceId);
    message.length = takeBytes(m, message.data, UDS_MSG_DATA_SIZE);
    vnp_note_set_uds_message(n, message);
    vnp_deliver(n);
}

void dspFeature(VnpEngine *engine, MdiMessage *m)
{
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_DSP_FEATURE);
    // Starts at 0 so that an empty report counts as not valid: it is delivered without any values.
    uint8_t valid = 0;
    if (mdi_get_u8(m, &valid)) {
        vnp_note_set_dsp_feature_valid(n, valid);
    }
    if (valid == DSP_FEATURE_VALID) {
        mdi_get_u8(m, &n->payload[0]);
        for (size_t i = 0; i < VNP_DSP_FEATURE_VALUE_COUNT; ++i) {
            uint16_t value = 0;
            // Stops at the first value that is missing; the slots after it stay as they were
            // posted.
            if (!mdi_get_u16(m, &value)) {
                break;
            }
            vnp_note_set_dsp_feature_value(n, i, value);
        }
    }
    vnp_deliver(n);
}

void profileChanged(VnpEngine *engine, MdiMessage *m)
{
    uint8_t what = 0;
    uint8_t profile = 0;
    // The message must be exactly two bytes, the first of them PROFILE_CHANGED. Bytes 3, 5 give a
    // notification with subtype 5; bytes 2, 5 give none.
    if (m->length != 2 || !mdi_get_u8(m, &what) || what != PROFILE_CHANGED || !mdi_get_u8(m, &profile)) {
        return;
    }
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_PROFILE);
    n->subtype = profile;
    vnp_deliver(n);
}

// Posted for its sequence number only: the kind is not enabled for the owner.
void unusedReport(VnpEngine *engine, MdiMessage *m)
{
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_UNUSED);
    uint16_t value = 0;
    if (mdi_get_u16(m, &value)) {
        vnp_note_set_u16(n, VNP_NOTE_PAYLOAD_OFFSET, value);
    }
    vnp_deliver(n);
}

} // namespace

// The result tells whether the command is a known report, not whether a notification was made: a
// report its handler drops still returns 1. A null engine or message returns 0.
int vnp_mdi_dispatch(VnpEngine *engine, MdiMessage *message)
{
    if (!engine || !message) {
        return 0;
    }
    // The machine saw the message first and may have read part of it (0x012
    // is also the reply to the status request).
    message->readPos = 0;
    switch (message->command) {
    case MDI_CMD_SYSTEM_STATUS:
        systemStatus(engine, message);
        return 1;
    case MDI_CMD_DEBUG_TEXT:
        debugText(engine, message);
        return 1;
    case MDI_CMD_CAN_FRAME:
        canFrame(engine, message);
        return 1;
    case MDI_CMD_MOST_EVENT:
        mostEvent(engine, message);
        return 1;
    case MDI_CMD_A2B_ANSWER:
        // The answer to a send ends the send's wait; it is no bus event.
        return 1;
    case MDI_CMD_A2B_EVENT:
        a2bEvent(engine, message);
        return 1;
    case MDI_CMD_UDS_MESSAGE:
        udsMessage(engine, message);
        return 1;
    case MDI_CMD_DSP_FEATURE:
        dspFeature(engine, message);
        return 1;
    case MDI_CMD_PROFILE:
        profileChanged(engine, message);
        return 1;
    case MDI_CMD_UNUSED_REPORT:
        unusedReport(engine, message);
        // Returns 0 like an unknown command, although a notification was posted and delivered.
        return 0;
    default:
        return 0;
    }
}
