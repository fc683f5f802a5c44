#pragma once

// What the Lua bus modules need of a bus: one small interface per bus, so a
// module works over the device's bus objects or over a test's stand-in. The
// handlers are called on the driver's thread; a module copies what it gets
// and hands the Lua work to the Lua thread. sendMessage queues a copy and
// says whether the bus took it.

#include "base/event_count.h"
#include "protocol/vnp_bus_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <tuple>
#include <vector>

namespace vnluabind {

// The most records a driver hands over at once: received traffic comes in
// batches of up to this many, and a module keeps at least a whole batch
// waiting for the Lua thread, so that a script keeping up with its bus loses
// none of a batch. A script that falls further behind loses the oldest
// records, wherever they wait, and its module counts them: what it sees is
// always the bus's latest traffic.
inline constexpr std::size_t DeliveryBound = 10000;

// What became of a script's send.
enum class SendResult { Sent, NoDevice, QueueFull };

// Called where the link to the device was lost while the bus carried
// traffic or took sends with it: after the records that came before the
// loss, before those after. What the device sent until it was back never
// arrived; sendsLost of the bus's sends never reached the device.
using LinkLostHandler = std::function<void(uint64_t sendsLost)>;

// How the device failed a send that awaits its answer (UDS, A2B).
enum class SendFailure { Refused, Unanswered };
// Called in the send's place among the received records once the device
// refused it or its time-out passed.
using SendFailedHandler = std::function<void(SendFailure)>;

namespace most {

// The bus status of the MOST module: byte 0 unused, then MPR, NPR and the
// light-lock value.
struct MostStatus
{
    uint8_t reserved = 0;
    uint8_t mpr = 0;
    uint8_t npr = 0;
    uint8_t lightlock = 0;
};
static_assert(sizeof(MostStatus) == 4);

class MostLibDriver
{
public:
    using EventHandler = std::function<void(MostEventType, unsigned char, unsigned char)>;
    using MessageHandler = std::function<void(const MostMsgStruct *)>;

    virtual void open() = 0;
    virtual SendResult sendMessage(const MostMsgStruct &message) = 0;
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void setMessageHandler(MessageHandler handler) = 0;
    virtual void close() = 0;
    virtual MostStatus status() = 0;
    virtual void setMode(bool master) = 0;
    virtual bool isMaster() = 0;

    // Received records the driver dropped before the module took them, any
    // thread.
    virtual uint64_t dropped() const { return 0; }
    // A driver that cannot tell a lost link never calls it.
    virtual void setLinkLostHandler(LinkLostHandler) {}

protected:
    // Drivers are owned through their concrete type (a shared pointer made
    // from it), never deleted through the interface.
    ~MostLibDriver() = default;
};

} // namespace most

namespace a2b {

// The three values of the device's answer to an A2B status query.
struct A2bStatus
{
    bool flag = false;
    uint8_t byteValue = 0;
    uint16_t wordValue = 0;
};

class A2bLibDriver
{
public:
    using EventHandler = std::function<void(A2bEventType, unsigned char, unsigned char)>;
    using MessageHandler = std::function<void(const A2bMsgStruct *)>;
    using I2cResult = std::tuple<int, std::vector<uint8_t>>;

    virtual SendResult sendMessage(const A2bMsgStruct &message) = 0;
    virtual std::future<I2cResult> i2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                                       int readLength) = 0;
    // Rung whenever a request i2c returned ends (its future holds its result
    // or broke): a wait for one sleeps on it.
    virtual std::shared_ptr<vn::EventCount> requestsEnded() = 0;
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void setMessageHandler(MessageHandler handler) = 0;
    virtual void close() = 0;
    // Waits for the device's answer, bounded; a stop request ends the wait
    // at once. Unanswered: false, 0, 0.
    virtual A2bStatus status(A2bEventType kind, std::stop_token stop = {}) = 0;
    virtual void setParam(int parameter, bool value) = 0;

    // Received records the driver dropped before the module took them, any
    // thread.
    virtual uint64_t dropped() const { return 0; }
    // A driver that cannot tell a lost link never calls it.
    virtual void setLinkLostHandler(LinkLostHandler) {}
    // A driver that cannot tell a failed send never calls it.
    virtual void setSendFailedHandler(SendFailedHandler) {}

protected:
    ~A2bLibDriver() = default;
};

} // namespace a2b

namespace can {

class CanLibDriver
{
public:
    using EventHandler = std::function<void(CanEventType, unsigned char, unsigned char)>;
    using MessageHandler = std::function<void(const CanFrameStruct *)>;

    virtual void open(int bitRate) = 0;
    virtual SendResult sendMessage(const CanFrameStruct &frame) = 0;
    virtual void setParam(int parameter, bool value) = 0;
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void setMessageHandler(MessageHandler handler) = 0;
    virtual void close() = 0;

    // Received records the driver dropped before the module took them, any
    // thread.
    virtual uint64_t dropped() const { return 0; }
    // A driver that cannot tell a lost link never calls it.
    virtual void setLinkLostHandler(LinkLostHandler) {}

protected:
    ~CanLibDriver() = default;
};

} // namespace can

namespace uds {

class UdsLibDriver
{
public:
    using MessageHandler = std::function<void(const UdsMsgStruct *)>;

    virtual SendResult sendMessage(const UdsMsgStruct &message) = 0;
    virtual void setMessageHandler(MessageHandler handler) = 0;
    virtual void close() = 0;

    // Received records the driver dropped before the module took them, any
    // thread.
    virtual uint64_t dropped() const { return 0; }
    // A driver that cannot tell a lost link never calls it.
    virtual void setLinkLostHandler(LinkLostHandler) {}
    // A driver that cannot tell a failed send never calls it.
    virtual void setSendFailedHandler(SendFailedHandler) {}

protected:
    ~UdsLibDriver() = default;
};

} // namespace uds

} // namespace vnluabind
