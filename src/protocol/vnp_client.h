#pragma once

// The protocol client: the one object through which the rest of the system
// talks to a device. It owns a link engine and the "VNP" thread that alone
// drives it: the thread starts queued jobs one after the other, ticks the
// engine every 100 ms and hands it every byte the attached device delivers.
//
// Every request below may be called from any thread. It becomes one job
// record, copied into the job queue, and returns a standard future that the
// "VNP" thread satisfies when the engine finishes the job. Handlers run on the
// "VNP" thread: they must not block for long and must never wait for a future
// of the same client (the job cannot finish while its thread waits).
//
// Destroying the client closes the attached device, stops the thread and
// releases the jobs that never finished: their futures report a broken
// promise, so a caller waiting with a time-out is never left hanging.

#include "base/event_count.h"
#include "protocol/io_device.h"
#include "protocol/vnp_bus_records.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_job.h"
#include "protocol/vnp_notify_dispatch.h"
#include "protocol/vnp_requests.h"
#include "protocol/vnp_version.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace vn {

class VnpPrivate;

class Vnp
{
public:
    using Event = vnp::Event;
    using EventHandler = vnp::NotifyDispatch::EventHandler;
    using FlashStatusHandler = vnp::NotifyDispatch::FlashStatusHandler;
    using FileTransferStatusHandler = vnp::NotifyDispatch::FileTransferStatusHandler;
    using DebugDataHandler = vnp::NotifyDispatch::DebugDataHandler;
    using UdsHandler = vnp::NotifyDispatch::UdsHandler;
    using MostHandler = vnp::NotifyDispatch::MostHandler;
    using A2bHandler = vnp::NotifyDispatch::A2bHandler;
    using BusAnswerHandler = vnp::NotifyDispatch::BusAnswerHandler;
    using CanHandler = vnp::NotifyDispatch::CanHandler;
    using ProfileHandler = vnp::NotifyDispatch::ProfileHandler;
    using DspFeatureParamHandler = vnp::NotifyDispatch::DspFeatureParamHandler;
    // Receives every engine log line ("TAG: text"); the line is the client's
    // buffer, valid only during the call.
    using LogHandler = std::function<void(std::string &line)>;
    // Result, flag, and the two values the event kind carries.
    using A2bStatus = request::A2bStatus;
    // Result and the bytes read.
    using A2bI2cResult = request::A2bI2cResult;

    Vnp();
    virtual ~Vnp();

    Vnp(const Vnp &) = delete;
    Vnp &operator=(const Vnp &) = delete;

    // Exchanges the attached device (empty detaches). It neither opens nor
    // closes a device nor subscribes to its events; attach while the link is
    // idle, before connect.
    void setIODevice(std::shared_ptr<IODevice> device);
    std::shared_ptr<IODevice> ioDevice() const;

    // Where the link's sending stands: bytes the engine has written since
    // the client was made, how many of them the line has taken (as last
    // seen, also once the device is gone), and the line's pace (0 unknown).
    struct LineState
    {
        uint64_t written = 0;
        uint64_t taken = 0;
        uint32_t bytesPerSecond = 0;
    };
    LineState lineState() const;

    // Lets the engine probe the link and queues the connect job; with a debug
    // data handler installed also switches the device's debug output on. The
    // future holds 1 once a link mode is reached, -1 when probing failed (and
    // at once when the engine could not be created). Expects a device to be
    // attached.
    std::future<int> connect();

    // Called on the "VNP" thread each time a request's future has become
    // ready, so that a thread waiting for one of them together with other
    // work can sleep on a wait of its own. Replaces the previous handler.
    using JobEndedHandler = std::function<void()>;
    void setJobEndedHandler(JobEndedHandler handler);
    // Rings bell too each time a request's future has become ready, and once
    // when the client goes while requests are unfinished (their futures then
    // break): a thread waiting for a request sleeps on it. Kept until the
    // client goes; a bell added again is rung once.
    void addJobBell(std::shared_ptr<vn::EventCount> bell);
    // Calls handler too, on the "VNP" thread, each time a request's future
    // has become ready (before the bells ring). Kept until the client goes.
    void addJobEndedHandler(JobEndedHandler handler);

    // Each replaces the previous handler; an empty function removes it. A
    // handler may be replaced while the "VNP" thread calls it: the call under
    // way finishes with the old one.
    void setFlashStatusHandler(FlashStatusHandler handler);
    void setFileTransferStatusHandler(FileTransferStatusHandler handler);
    // Installed after connect, a debug data handler also switches the
    // device's debug output on (the job runs once the link is up).
    void setDebugDataHandler(DebugDataHandler handler);
    void setEventHandler(EventHandler handler);
    void setLogHandler(LogHandler handler);
    void setUdsHandler(UdsHandler handler);
    void setMostHandler(MostHandler handler);
    void setA2bHandler(A2bHandler handler);
    void setBusAnswerHandler(int bus, BusAnswerHandler handler);
    // How long a send on the bus (VnpBusAnswerKind) awaits its answer, from
    // the next send on.
    void setBusAnswerTime(int bus, std::chrono::milliseconds time);
    void setCanHandler(CanHandler handler);
    void setProfileHandler(ProfileHandler handler);
    void setDspFeatureParamHandler(DspFeatureParamHandler handler);

    // What the device reported, read at once on the caller's thread.
    // 1 BOOTS, 2 WIZARD, 3 MDI, 4 LW; 0 while probing.
    int mode() const;
    // 0 while none is known.
    uint16_t productId() const;
    // False while the device has not reported the version.
    bool appVersion(Version &out) const;
    bool bootloaderVersion(Version &out) const;
    // Index 0 or 1; false for any other index.
    bool moduleVersion(int index, Version &out) const;
    // 4 bytes, zero-filled beyond what the device reported; empty while
    // unknown.
    std::vector<uint8_t> serialNumber() const;
    bool dipConfig(VnpDipConfig &out) const;
    // The status word as last read; 0 until one was read.
    int systemStatus() const;

    // Requests. Int futures hold the job's result: 1 done, -1 failed, -3 not
    // run in the current link mode, -4 no link, or a job's own code. Paths are
    // cut to 255 characters. Buffers and settings blocks passed by pointer
    // must stay valid, and untouched by others, until the future is ready.
    std::future<int> flashFile(const std::string &path);
    std::future<int> configUpload(const std::string &path);
    // The path names the file to create.
    std::future<int> configDownload(const std::string &path);
    std::future<int> reset();
    std::future<int> factoryReset();
    std::future<int> flashRead(int area, int offset, int length, const std::string &path);
    std::future<int> localIdRead(void *buffer, int flags);
    std::future<int> localIdWrite(void *buffer, int flags);
    // Sends the bytes to the device's debug input in pieces of at most 31
    // bytes, one job each; nothing for a count of 0 or less. Nobody waits.
    void debugSend(const uint8_t *bytes, int count);
    std::future<int> dspRead(VnpDspSettings *settings, uint32_t partMask, uint32_t presetMask,
                             uint64_t channelMask, bool initialise);
    std::future<int> dspWrite(VnpDspSettings *settings, uint32_t partMask, uint32_t presetMask,
                              uint64_t channelMask);
    // The parameter's value; 0 when the job failed (it cannot report failure).
    std::future<unsigned> dspParamRead(VNP_DSP_PARAM id);
    std::future<int> dspParamWrite(VNP_DSP_PARAM id, int value);
    std::future<int> dspTest(int command, uint64_t channelMask, void *buffer, int size);
    std::future<int> canOpen(int bitRate);
    std::future<int> canFrameSend(const CanFrameStruct &frame);
    std::future<int> canClose();
    std::future<int> canSetParam(int parameter, uint8_t value);
    std::future<int> mostOpen();
    std::future<int> mostMsgSend(const MostMsgStruct &message);
    std::future<int> mostClose();
    std::future<int> udsMsgSend(const UdsMsgStruct &message);
    std::future<int> a2bOpen();
    std::future<int> a2bMsgSend(const A2bMsgStruct &message);
    // By event kind: 1, 2 (result, flag, 0, 0); 3 (result, flag, byte, byte);
    // 4 (result, flag, byte, u16); 5 (result, flag, 0, u16); any other kind
    // (-1, false, 0, 0).
    std::future<A2bStatus> getA2bStatus(A2bEventType kind);
    // Writes at most 128 bytes and reads at most 128; the bytes read are
    // empty when the result is negative.
    std::future<A2bI2cResult> a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &writeData,
                                     int readCount);
    // The address, or -1 when the job failed.
    std::future<int> a2bDescriptorAddress();
    std::future<int> a2bSetParam(int parameter, uint8_t value);
    std::future<int> a2bClose();

private:
    std::unique_ptr<VnpPrivate> d;
};

} // namespace vn
