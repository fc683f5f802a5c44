#pragma once

#include "luabind/bus_driver_interfaces.h"
#include "scripting/lua_bind.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace vnluabind {

// The record, driver and data sizes of one bus; the rest of its rules (the
// header fields scripts name, the text form, how a record is sent) live with
// the message code.
using FieldTable = std::map<std::string, int, std::less<>>;

struct MostBus
{
    using Record = MostMsgStruct;
    using Driver = most::MostLibDriver;
    static constexpr int dataBytes = MOST_MSG_DATA_SIZE;
    static constexpr int capacity = 255;
};

struct A2bBus
{
    using Record = A2bMsgStruct;
    using Driver = a2b::A2bLibDriver;
    static constexpr int dataBytes = A2B_MSG_PAYLOAD_SIZE;
    static constexpr int capacity = A2B_MSG_PAYLOAD_SIZE;
};

struct CanBus
{
    using Record = CanFrameStruct;
    using Driver = can::CanLibDriver;
    static constexpr int dataBytes = CAN_FRAME_DATA_SIZE;
    static constexpr int capacity = CAN_FRAME_DATA_SIZE;
};

struct UdsBus
{
    using Record = UdsMsgStruct;
    using Driver = uds::UdsLibDriver;
    static constexpr int dataBytes = UDS_MSG_DATA_SIZE;
    static constexpr int capacity = 255;
};

// A script's view of one bus message: a copy of the bus record, a data
// length and a cursor for encoding and decoding, and the driver of the
// library that made it (shared by copies, so a message may outlive its
// library and still send). Header fields are read and written by name, data
// bytes read by number; "set<field>" gives a callable setter that returns the
// message, so setters chain.
template <class Derived, class Bus> class CtrlMessage : public vnlua::Bind
{
public:
    using Record = typename Bus::Record;
    using Driver = typename Bus::Driver;

    // The callable setter of one header field: m.setFktid(0x202). It keeps
    // its message alive through its object table.
    class PropSetter : public vnlua::Bind
    {
    public:
        PropSetter(vnlua::State *state, int field, CtrlMessage *message);
        ~PropSetter() override;

    protected:
        void registerMembers() override;
        int meta_call(lua_State *L) override;

    private:
        int m_field;
        CtrlMessage *m_message;
    };

    // An empty message: an all-zero record, length and cursor 0.
    CtrlMessage(vnlua::State *state, std::shared_ptr<Driver> driver);
    // A received message: the record whole, its length field (limited to the
    // record's data) as the length, the cursor at the start.
    CtrlMessage(vnlua::State *state, std::shared_ptr<Driver> driver, const Record &received);
    ~CtrlMessage() override;

    const Record &record() const { return m_record; }
    int size() const { return m_length; }
    int cursor() const { return m_cursor; }

    int clone(lua_State *L);
    int clear(lua_State *L);
    int crop(lua_State *L);
    int seek(lua_State *L);
    int pos(lua_State *L);
    int copyHeader(lua_State *L);
    int encodeString(lua_State *L);
    int decodeString(lua_State *L);
    int encodeNumber(lua_State *L);
    int decodeNumber(lua_State *L);
    int send(lua_State *L);

protected:
    void registerMembers() override;
    int meta_index(lua_State *L, const std::string &name) override;
    int indexNumber(lua_State *L, int index) override;
    int meta_newindex(lua_State *L, const std::string &name) override;
    int length(lua_State *L) override;
    std::string toString() override;

private:
    // The field number of a header name; raises the Lua error for a name
    // the bus does not have.
    static int fieldNumber(lua_State *L, std::string_view name);
    // Writes the integer at the stack position into the field.
    void writeField(lua_State *L, int field, int position);
    void advance(int bytes);

    Record m_record{};
    int m_length = 0;
    int m_cursor = 0;
    std::shared_ptr<Driver> m_driver;
};

namespace most {
class CtrlMessageBind final : public CtrlMessage<CtrlMessageBind, MostBus>
{
public:
    using CtrlMessage::CtrlMessage;
};
} // namespace most

namespace a2b {
class CtrlMessageBind final : public CtrlMessage<CtrlMessageBind, A2bBus>
{
public:
    using CtrlMessage::CtrlMessage;
};
} // namespace a2b

namespace can {
class CtrlMessageBind final : public CtrlMessage<CtrlMessageBind, CanBus>
{
public:
    using CtrlMessage::CtrlMessage;
};
} // namespace can

namespace uds {
class CtrlMessageBind final : public CtrlMessage<CtrlMessageBind, UdsBus>
{
public:
    using CtrlMessage::CtrlMessage;
};
} // namespace uds

} // namespace vnluabind
