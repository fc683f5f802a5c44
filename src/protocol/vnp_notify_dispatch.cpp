/*
 * Routes each notification record by its kind to the matching handler slot, decoding the payload
 * with the vnp_note accessors on the way. Flash and transfer progress, whether from notifications
 * or from the job hooks, is merged into one flash status whose handler runs only when update()
 * reports a change. The handler slots carry their own lock; the progress inputs, the flashing flag
 * and the status records have none, so dispatch() and the job hooks must stay on one thread.
 */
#include "protocol/vnp_notify_dispatch.h"

namespace vn::vnp {

void NotifyDispatch::dispatch(const VnpNotification &n)
{
    switch (n.kind) {
    case VNP_NOTIFY_DEVICE_INFO:
        sendEvent(EventDeviceInfoUpdated);
        break;
    case VNP_NOTIFY_MODE:
        sendEvent(EventLinkChanged);
        break;
    case VNP_NOTIFY_FLASH_PROGRESS:
        // Flash progress counts only between flashJobStarted() and flashJobFinished(); a late
        // report is dropped.
        if (m_flashing) {
            m_flashInput = vnp_note_progress(&n);
            updateFlashStatus();
        }
        break;
    case VNP_NOTIFY_TRANSFER:
        m_transferInput = vnp_note_progress(&n);
        updateFlashStatus();
        sendEvent(EventTransferStateChanged);
        break;
    case VNP_NOTIFY_DEBUG_TEXT:
        if (auto handler = m_debugData.get()) {
            const uint8_t *text = nullptr;
            const size_t count = vnp_note_debug_text(&n, &text);
            (*handler)(text, static_cast<int>(count));
        }
        break;
    case VNP_NOTIFY_CAN:
        if (n.subtype != static_cast<int32_t>(VNP_CAN_SUBTYPE_RECEIVED)) {
            break;
        }
        if (auto handler = m_can.get()) {
            (*handler)(CanEventReceive, std::make_shared<CanFrameStruct>(vnp_note_can(&n).frame));
        }
        break;
    case VNP_NOTIFY_MOST:
        dispatchMost(n);
        break;
    case VNP_NOTIFY_UDS:
        if (auto handler = m_uds.get()) {
            const UdsMsgStruct message = vnp_note_uds_message(&n);
            (*handler)(&message);
        }
        break;
    case VNP_NOTIFY_PROFILE:
        if (auto handler = m_profile.get()) {
            (*handler)(n.subtype);
        }
        break;
    case VNP_NOTIFY_A2B:
        dispatchA2b(n);
        break;
    case VNP_NOTIFY_BUS_ANSWER:
        // Only the sender's side hears of it: an answer is no bus event.
        if (n.subtype >= 0 && n.subtype < VNP_BUS_ANSWER_KINDS) {
            // The end is stored offset by 128 to fit a byte: 128 arrives as 0 and 127 as -1. The
            // range check above also keeps the index inside m_busAnswer.
            if (auto handler = m_busAnswer[n.subtype].get()) {
                (*handler)(static_cast<int>(n.payload[0]) - 128);
            }
        }
        break;
    case VNP_NOTIFY_DSP_FEATURE:
        // The record goes to the handler by value, over 2 KB per call, so it can be kept after the
        // engine reuses its own.
        if (auto handler = m_dspFeatureParam.get()) {
            (*handler)(n);
        }
        break;
    default:
        break;
    }
}

void NotifyDispatch::dispatchMost(const VnpNotification &n)
{
    auto handler = m_most.get();
    if (!handler) {
        return;
    }
    const auto event = static_cast<MostEventType>(n.subtype);
    switch (n.subtype) {
    case MostEventReceive:
    case MostEventTransmit:
        (*handler)(event, std::make_shared<MostMsgStruct>(vnp_note_most_message(&n)));
        break;
    case MostEventNodePosition:
    case MostEventMaxPosition:
        (*handler)(event, n.payload[0]);
        break;
    case MostEventDelayedMaxPosition:
        (*handler)(event, std::make_pair(n.payload[0], n.payload[1]));
        break;
    // These events carry no data; an empty pointer fills the variant, so a receiver must test it
    // before use.
    case 2:
    case 6:
    case 7:
    case 8:
        (*handler)(event, std::shared_ptr<MostMsgStruct>());
        break;
    default:
        break;
    }
}

void NotifyDispatch::dispatchA2b(const VnpNotification &n)
{
    auto handler = m_a2b.get();
    if (!handler) {
        return;
    }
    const auto event = static_cast<A2bEventType>(n.subtype);
    // Unlike in dispatchMost(), subtypes not known here are passed on too, as a pair.
    if (n.subtype == A2bEventReceive) {
        (*handler)(event, std::make_shared<A2bMsgStruct>(vnp_note_a2b_message(&n)));
    } else {
        // Network on and off carry no values; the pair then means nothing.
        (*handler)(event, std::make_pair(vnp_note_u16(&n, VNP_NOTE_A2B_VALUE0_OFFSET),
                                         vnp_note_u16(&n, VNP_NOTE_A2B_VALUE1_OFFSET)));
    }
}

void NotifyDispatch::flashJobStarted(const VnpProgress &flash, const VnpProgress &transfer)
{
    // The flag goes first, since update() reports Idle while it is clear. The two inputs are
    // applied one after the other, so the handler can run twice.
    m_flashing = true;
    m_flashInput = flash;
    updateFlashStatus();
    m_transferInput = transfer;
    updateFlashStatus();
}

void NotifyDispatch::flashJobProgress(const VnpProgress &flash, const VnpProgress &transfer)
{
    if (m_flashing) {
        m_flashInput = flash;
        updateFlashStatus();
    }
    m_transferInput = transfer;
    updateFlashStatus();
}

// The status keeps its final state: the flag is cleared without an update.
void NotifyDispatch::flashJobFinished(const VnpProgress &flash, const VnpProgress &transfer)
{
    // The last values go in while the flag is still set: transfer phase 12 then ends as Complete,
    // where a cleared flag would give Idle.
    flashJobProgress(flash, transfer);
    m_flashing = false;
}

void NotifyDispatch::fileTransferProgress(const VnpProgress &transfer)
{
    if (!m_fileTransferStatusRecord.update(transfer)) {
        return;
    }
    if (auto handler = m_fileTransferStatus.get()) {
        (*handler)(m_fileTransferStatusRecord);
    }
}

void NotifyDispatch::updateFlashStatus()
{
    // The record is updated even with no handler installed, so flashStatus() stays current.
    if (!m_flashStatusRecord.update(m_flashing, m_flashInput, m_transferInput)) {
        return;
    }
    if (auto handler = m_flashStatus.get()) {
        (*handler)(m_flashStatusRecord);
    }
}

void NotifyDispatch::sendEvent(Event event)
{
    if (auto handler = m_event.get()) {
        (*handler)(event);
    }
}

} // namespace vn::vnp
