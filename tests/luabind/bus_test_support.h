/*
 * The fake drivers record what a bus module asks and reply at once from plain fields, while
 * HandlerStore keeps the handlers the module installs. Traffic the other way starts in the test:
 * deliver and raise call those handlers on the calling thread. Scripts report through note, which
 * appends to the Notes object behind currentNotes, so that pointer must be set before a script
 * calls note and the object must outlive the script's calls.
 */
#pragma once

#include "luabind/bus_driver_interfaces.h"
#include "luabind/bus_libs.h"

#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Drivers that record what the bus modules ask of them, and the note()
// function through which scripts report; a test plays the
// device by calling the handlers the module installed.
namespace busfakes {

// Handlers run while the mutex is held. Replacing or clearing one therefore waits for a running
// call to finish, and after that the old handler is not called again. In return, a handler must
// not call this store's own methods, since the mutex is not recursive.
template <class Record, class Kind> class HandlerStore
{
public:
    using Message = std::function<void(const Record *)>;
    using Event = std::function<void(Kind, unsigned char, unsigned char)>;

    void storeMessage(Message handler)
    {
        std::lock_guard guard(mutex);
        message = std::move(handler);
        // Counts each call, including one that clears the handler with an empty function.
        ++messageInstalls;
    }
    void storeEvent(Event handler)
    {
        std::lock_guard guard(mutex);
        event = std::move(handler);
    }
    void deliver(const Record &record)
    {
        std::lock_guard guard(mutex);
        // Without a handler the record is dropped, not kept for a later one.
        if (message)
            message(&record);
    }
    void raise(Kind kind, unsigned char first, unsigned char second)
    {
        std::lock_guard guard(mutex);
        if (event)
            event(kind, first, second);
    }
    bool hasHandlers()
    {
        std::lock_guard guard(mutex);
        // False only when both handlers are empty, so a test can use it to see that a module has
        // removed them.
        return message || event;
    }

    std::mutex mutex;
    Message message;
    Event event;
    int messageInstalls = 0;
};

class FakeMost : public vnluabind::most::MostLibDriver, public HandlerStore<MostMsgStruct, MostEventType>
{
public:
    void open() override { ++opens; }
    vnluabind::SendResult sendMessage(const MostMsgStruct &message) override
    {
        sent.push_back(message);
        return vnluabind::SendResult::Sent;
    }
    void setEventHandler(EventHandler handler) override { storeEvent(std::move(handler)); }
    void setMessageHandler(MessageHandler handler) override { storeMessage(std::move(handler)); }
    void close() override { ++closes; }
    vnluabind::most::MostStatus status() override { return busStatus; }
    // Only records the request: isMaster keeps returning the master field, which the test sets
    // itself.
    void setMode(bool master) override { modes.push_back(master); }
    bool isMaster() override { return master; }

    int opens = 0;
    int closes = 0;
    std::vector<MostMsgStruct> sent;
    vnluabind::most::MostStatus busStatus;
    std::vector<bool> modes;
    bool master = false;
};

class FakeA2b : public vnluabind::a2b::A2bLibDriver, public HandlerStore<A2bMsgStruct, A2bEventType>
{
public:
    vnluabind::SendResult sendMessage(const A2bMsgStruct &message) override
    {
        sent.push_back(message);
        return vnluabind::SendResult::Sent;
    }
    std::future<I2cResult> i2c(uint16_t, uint8_t, const std::vector<uint8_t> &, int) override
    {
        std::promise<I2cResult> answer;
        // The value is set before the local promise is destroyed, so the returned future is ready
        // at once with -1 and no bytes. Without it the future would throw a broken promise error.
        answer.set_value({-1, {}});
        return answer.get_future();
    }
    // Every request is answered when returned.
    std::shared_ptr<vn::EventCount> requestsEnded() override { return std::make_shared<vn::EventCount>(); }
    void setEventHandler(EventHandler handler) override { storeEvent(std::move(handler)); }
    void setMessageHandler(MessageHandler handler) override { storeMessage(std::move(handler)); }
    void close() override { ++closes; }
    vnluabind::a2b::A2bStatus status(A2bEventType, std::stop_token) override { return {}; }
    void setParam(int parameter, bool value) override { params.emplace_back(parameter, value); }

    int closes = 0;
    std::vector<A2bMsgStruct> sent;
    std::vector<std::pair<int, bool>> params;
};

class FakeCan : public vnluabind::can::CanLibDriver, public HandlerStore<CanFrameStruct, CanEventType>
{
public:
    // Keeps the bit rate of each open, so the size of opens is also the number of opens.
    void open(int bitRate) override { opens.push_back(bitRate); }
    vnluabind::SendResult sendMessage(const CanFrameStruct &frame) override
    {
        sent.push_back(frame);
        return vnluabind::SendResult::Sent;
    }
    void setParam(int parameter, bool value) override { params.emplace_back(parameter, value); }
    void setEventHandler(EventHandler handler) override { storeEvent(std::move(handler)); }
    void setMessageHandler(MessageHandler handler) override { storeMessage(std::move(handler)); }
    void close() override { ++closes; }

    int closes = 0;
    std::vector<int> opens;
    std::vector<CanFrameStruct> sent;
    std::vector<std::pair<int, bool>> params;
};

// The int only fills the Kind parameter: this driver installs no event handler, so hasHandlers
// depends on the message handler alone.
class FakeUds : public vnluabind::uds::UdsLibDriver, public HandlerStore<UdsMsgStruct, int>
{
public:
    vnluabind::SendResult sendMessage(const UdsMsgStruct &message) override
    {
        sent.push_back(message);
        return vnluabind::SendResult::Sent;
    }
    void setMessageHandler(MessageHandler handler) override { storeMessage(std::move(handler)); }
    void close() override { ++closes; }

    int closes = 0;
    std::vector<UdsMsgStruct> sent;
};

// The A2B message objects under a module of the test's own, with the shared
// message and register functions of the bus modules.
class TestA2bLib : public vnluabind::BusLib<vnluabind::a2b::CtrlMessageBind>
{
public:
    explicit TestA2bLib(std::shared_ptr<vnluabind::a2b::A2bLibDriver> driver)
        : BusLib("a2b", std::move(driver))
    {
        using vnlua::cb::Callback1;
        // The cast passes this as a BusLib pointer, matching the member functions named through
        // BusLib.
        addFunction("message", Callback1(static_cast<BusLib *>(this), &BusLib::message));
        addFunction("register", Callback1(static_cast<BusLib *>(this), &BusLib::registerFunction));
    }
};

// What scripts note with note(text), with the thread that noted it.
struct Notes
{
    void add(std::string text)
    {
        std::lock_guard guard(mutex);
        texts.push_back(std::move(text));
        // Pushed under the same lock as the text, so threads[i] is the thread that noted texts[i].
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(size_t count)
    {
        std::unique_lock lock(mutex);
        // The count is the total noted so far and is checked before sleeping, so notes added
        // earlier are not missed. The result is false if 20 seconds pass first.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return texts.size() >= count; });
    }
    std::vector<std::string> all()
    {
        std::lock_guard guard(mutex);
        return texts;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
};

inline Notes *currentNotes = nullptr;

// Joins its arguments with single spaces into one text: note(1, nil, true) adds "1 nil true", and
// note() adds an empty text.
inline int note(lua_State *L)
{
    std::string text;
    for (int i = 1; i <= lua_gettop(L); ++i) {
        if (i > 1)
            text += ' ';
        // Lua's own tostring is called because lua_tostring alone gives a null pointer for nil,
        // booleans and tables.
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        text += lua_tostring(L, -1);
        // The text is copied before the pop, as Lua may free the string once it leaves the stack.
        // The pop also brings the stack back to the arguments alone, which the loop's lua_gettop
        // relies on.
        lua_pop(L, 1);
    }
    currentNotes->add(text);
    return 0;
}

} // namespace busfakes
