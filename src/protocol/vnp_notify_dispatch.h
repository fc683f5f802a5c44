#pragma once

// Turns the engine's notification records into calls of typed handlers, and
// keeps the flash and file transfer status up to date. The protocol client
// owns one and calls it from its "VNP" thread (notify callback and job-state
// hooks); handlers may be installed or replaced from any thread meanwhile.

#include "protocol/vnp_bus_records.h"
#include "protocol/vnp_notifications.h"
#include "protocol/vnp_status.h"
#include "protocol/vnp_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace vn::vnp {

// What the event handler is told.
enum Event : int32_t {
    EventDeviceInfoUpdated = 0,
    EventLinkChanged = 1, // link mode or baud rate
    EventTransferStateChanged = 2,
};

// One handler that one thread calls while others may replace it. The caller
// takes a reference to the current handler under the lock and calls it
// outside, so a handler may replace itself, and a replaced handler finishes
// a call already under way (its captures live until then).
template <typename Signature> class HandlerSlot;

template <typename R, typename... Args> class HandlerSlot<R(Args...)>
{
public:
    using Function = std::function<R(Args...)>;

    // An empty function removes the handler.
    void set(Function function)
    {
        std::shared_ptr<const Function> next;
        if (function) {
            next = std::make_shared<const Function>(std::move(function));
        }
        std::lock_guard lock(m_mutex);
        // The previous handler is released after the lock, by `next`.
        m_function.swap(next);
    }

    // The current handler; empty when none is installed.
    std::shared_ptr<const Function> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_function;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Function> m_function;
};

using MostEventData = std::variant<std::shared_ptr<MostMsgStruct>, uint8_t, std::pair<uint8_t, uint8_t>>;
using A2bEventData = std::variant<std::shared_ptr<A2bMsgStruct>, uint8_t, std::pair<uint16_t, uint16_t>>;
using CanEventData = std::variant<std::shared_ptr<CanFrameStruct>, CanEventType>;

class NotifyDispatch
{
public:
    using EventHandler = std::function<void(Event)>;
    using FlashStatusHandler = std::function<void(const FlashStatus &)>;
    using FileTransferStatusHandler = std::function<void(const FileTransferStatus &)>;
    // The bytes are valid only during the call.
    using DebugDataHandler = std::function<void(const uint8_t *bytes, int count)>;
    // The message is valid only during the call.
    using UdsHandler = std::function<void(const UdsMsgStruct *message)>;
    // The shared records belong to the receiver.
    using MostHandler = std::function<void(MostEventType, MostEventData)>;
    using A2bHandler = std::function<void(A2bEventType, A2bEventData)>;
    using CanHandler = std::function<void(CanEventType, CanEventData)>;
    // The wait for the answer to a request on one bus ended (VnpBusAnswerEnd).
    using BusAnswerHandler = std::function<void(int end)>;
    using ProfileHandler = std::function<void(int profile)>;
    using DspFeatureParamHandler = std::function<void(VNP_EVENT_DSP_FEATURE_PARAM)>;

    // Any thread. Each replaces the previous handler; an empty one removes it.
    void setEventHandler(EventHandler handler) { m_event.set(std::move(handler)); }
    void setFlashStatusHandler(FlashStatusHandler handler) { m_flashStatus.set(std::move(handler)); }
    void setFileTransferStatusHandler(FileTransferStatusHandler handler)
    {
        m_fileTransferStatus.set(std::move(handler));
    }
    void setDebugDataHandler(DebugDataHandler handler) { m_debugData.set(std::move(handler)); }
    void setUdsHandler(UdsHandler handler) { m_uds.set(std::move(handler)); }
    void setMostHandler(MostHandler handler) { m_most.set(std::move(handler)); }
    void setA2bHandler(A2bHandler handler) { m_a2b.set(std::move(handler)); }
    // bus: a VnpBusAnswerKind; others are ignored.
    void setBusAnswerHandler(int bus, BusAnswerHandler handler)
    {
        if (bus >= 0 && bus < VNP_BUS_ANSWER_KINDS) {
            m_busAnswer[bus].set(std::move(handler));
        }
    }
    void setCanHandler(CanHandler handler) { m_can.set(std::move(handler)); }
    void setProfileHandler(ProfileHandler handler) { m_profile.set(std::move(handler)); }
    void setDspFeatureParamHandler(DspFeatureParamHandler handler)
    {
        m_dspFeatureParam.set(std::move(handler));
    }
    bool hasDebugDataHandler() const { return m_debugData.get() != nullptr; }

    // The "VNP" thread only, from here on.

    // One notification: calls the handler its kind leads to, if installed.
    void dispatch(const VnpNotification &notification);

    // Job-state hooks of a flash job: progress start, progress, finished.
    // Each takes the job's flash progress and transfer progress.
    void flashJobStarted(const VnpProgress &flash, const VnpProgress &transfer);
    void flashJobProgress(const VnpProgress &flash, const VnpProgress &transfer);
    void flashJobFinished(const VnpProgress &flash, const VnpProgress &transfer);
    // Progress of a flash-read job.
    void fileTransferProgress(const VnpProgress &transfer);

    bool flashing() const { return m_flashing; }
    const FlashStatus &flashStatus() const { return m_flashStatusRecord; }
    const FileTransferStatus &fileTransferStatus() const { return m_fileTransferStatusRecord; }

private:
    void updateFlashStatus();
    void sendEvent(Event event);
    void dispatchMost(const VnpNotification &n);
    void dispatchA2b(const VnpNotification &n);

    HandlerSlot<void(Event)> m_event;
    HandlerSlot<void(const FlashStatus &)> m_flashStatus;
    HandlerSlot<void(const FileTransferStatus &)> m_fileTransferStatus;
    HandlerSlot<void(const uint8_t *, int)> m_debugData;
    HandlerSlot<void(const UdsMsgStruct *)> m_uds;
    HandlerSlot<void(MostEventType, MostEventData)> m_most;
    HandlerSlot<void(A2bEventType, A2bEventData)> m_a2b;
    HandlerSlot<void(int)> m_busAnswer[VNP_BUS_ANSWER_KINDS];
    HandlerSlot<void(CanEventType, CanEventData)> m_can;
    HandlerSlot<void(int)> m_profile;
    HandlerSlot<void(VNP_EVENT_DSP_FEATURE_PARAM)> m_dspFeatureParam;

    bool m_flashing = false;
    VnpProgress m_flashInput;
    VnpProgress m_transferInput;
    FlashStatus m_flashStatusRecord;
    FileTransferStatus m_fileTransferStatusRecord;
};

} // namespace vn::vnp
