#include "luabind/bus_message.h"

#include "connect/send_result.h"

#include "scripting/lua_state.h"
#include "scripting/lua_value_text.h"

#include <fmt/format.h>
#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vnluabind {

namespace {

const char widthError[] = "Width Out of Range (1-8";

template <class Bus> struct Rules;

template <> struct Rules<MostBus>
{
    static constexpr bool typedStrings = true;
    static constexpr const char *decodeWidthError = widthError;

    static uint8_t *data(MostMsgStruct &r) { return r.data; }
    static uint16_t storedLength(const MostMsgStruct &r) { return r.length; }
    static void setStoredLength(MostMsgStruct &r, int length) { r.length = static_cast<uint16_t>(length); }
    static const FieldTable &fields()
    {
        static const FieldTable table{{"priority", 0}, {"source", 1}, {"dest", 2},     {"fblockid", 3},
                                      {"instid", 4},   {"fktid", 5},  {"operation", 6}};
        return table;
    }
    static lua_Integer read(const MostMsgStruct &r, int field)
    {
        switch (field) {
        case 1:
        case 2:
            return r.address;
        case 3:
            return r.fblockId;
        case 4:
            return r.instId;
        case 5:
            return r.fktId;
        case 6:
            return r.opType;
        default:
            return 1;
        }
    }
    static void write(MostMsgStruct &r, int field, lua_Integer value)
    {
        switch (field) {
        case 1:
        case 2:
            r.address = static_cast<uint16_t>(value);
            break;
        case 3:
            r.fblockId = static_cast<uint8_t>(value);
            break;
        case 4:
            r.instId = static_cast<uint8_t>(value);
            break;
        case 5:
            r.fktId = static_cast<uint16_t>(value);
            break;
        case 6:
            r.opType = static_cast<uint8_t>(value);
            break;
        default:
            break;
        }
    }
    static void copyHeader(MostMsgStruct &to, const MostMsgStruct &from)
    {
        to.address = from.address;
        to.fblockId = from.fblockId;
        to.instId = from.instId;
        to.fktId = from.fktId;
        to.opType = from.opType;
    }
    static std::string header(const MostMsgStruct &r, int length)
    {
        return fmt::format(fmt::runtime("MSG:{0:04x}.{1:02x}.{2:02x}.{3:03x}.{4:1x}.({5:d})"), r.address,
                           r.fblockId, r.instId, r.fktId, r.opType, length);
    }
    static void prepareSend(lua_State *, MostMsgStruct &) {}
};

template <> struct Rules<A2bBus>
{
    static constexpr bool typedStrings = true;
    static constexpr const char *decodeWidthError = widthError;

    static uint8_t *data(A2bMsgStruct &r) { return r.payload; }
    static uint16_t storedLength(const A2bMsgStruct &r) { return r.length; }
    static void setStoredLength(A2bMsgStruct &r, int length) { r.length = static_cast<uint16_t>(length); }
    static const FieldTable &fields()
    {
        static const FieldTable table{{"priority", 0}, {"targetnode", 1}, {"fktid", 2}};
        return table;
    }
    static lua_Integer read(const A2bMsgStruct &r, int field)
    {
        switch (field) {
        case 1:
            return r.targetNode;
        case 2:
            return r.functionBlock;
        default:
            return 1;
        }
    }
    static void write(A2bMsgStruct &r, int field, lua_Integer value)
    {
        if (field == 1)
            r.targetNode = static_cast<uint16_t>(value);
        else if (field == 2)
            r.functionBlock = static_cast<uint8_t>(value);
    }
    static void copyHeader(A2bMsgStruct &to, const A2bMsgStruct &from)
    {
        to.targetNode = from.targetNode;
        to.functionBlock = from.functionBlock;
    }
    static std::string header(const A2bMsgStruct &r, int length)
    {
        return fmt::format(fmt::runtime("MSG: {0:04x}.{1:02x}.{2:02x}"), r.targetNode, r.functionBlock,
                           length);
    }
    static void prepareSend(lua_State *, A2bMsgStruct &) {}
};

template <> struct Rules<CanBus>
{
    static constexpr bool typedStrings = true;
    static constexpr const char *decodeWidthError = widthError;
    static constexpr uint32_t extendedFlag = 0x80000000u;

    static uint8_t *data(CanFrameStruct &r) { return r.data; }
    static uint16_t storedLength(const CanFrameStruct &r) { return r.length; }
    static void setStoredLength(CanFrameStruct &r, int length) { r.length = static_cast<uint16_t>(length); }
    static const FieldTable &fields()
    {
        static const FieldTable table{{"priority", 0}, {"id", 1}};
        return table;
    }
    static lua_Integer read(const CanFrameStruct &r, int field)
    {
        return field == 1 ? static_cast<lua_Integer>(r.identifier) : 1;
    }
    // The whole 32-bit id: extended 29-bit ids and the extended-frame flag
    // that send sets must survive a read-modify-write.
    static void write(CanFrameStruct &r, int field, lua_Integer value)
    {
        if (field == 1)
            r.identifier = static_cast<uint32_t>(value);
    }
    static void copyHeader(CanFrameStruct &to, const CanFrameStruct &from)
    {
        to.identifier = from.identifier;
    }
    static std::string header(const CanFrameStruct &r, int length)
    {
        return fmt::format(fmt::runtime("MSG:{0:04x}.{1:01x}.{2:02x}"), r.identifier, r.length, length);
    }
    // send(ext): a value other than 0 marks an extended frame; the flag
    // stays in the message.
    static void prepareSend(lua_State *L, CanFrameStruct &r)
    {
        if (luaL_checkinteger(L, 2) != 0)
            r.identifier |= extendedFlag;
    }
};

template <> struct Rules<UdsBus>
{
    static constexpr bool typedStrings = false;
    static constexpr const char *decodeWidthError = "Width Out of Range (1-8)";

    static uint8_t *data(UdsMsgStruct &r) { return r.data; }
    static uint16_t storedLength(const UdsMsgStruct &r) { return r.length; }
    static void setStoredLength(UdsMsgStruct &r, int length) { r.length = static_cast<uint16_t>(length); }
    static const FieldTable &fields()
    {
        static const FieldTable table{{"serviceid", 0}, {"length", 1}};
        return table;
    }
    static lua_Integer read(const UdsMsgStruct &r, int field) { return field == 0 ? r.serviceId : r.length; }
    static void write(UdsMsgStruct &r, int field, lua_Integer value)
    {
        if (field == 0)
            r.serviceId = static_cast<uint8_t>(value);
        else
            r.length = static_cast<uint8_t>(value);
    }
    static void copyHeader(UdsMsgStruct &to, const UdsMsgStruct &from)
    {
        to.serviceId = from.serviceId;
        to.length = from.length;
    }
    static std::string header(const UdsMsgStruct &r, int)
    {
        return fmt::format(fmt::runtime("MSG:{0:04x}.{1:02x}"), r.serviceId, r.length);
    }
    static void prepareSend(lua_State *, UdsMsgStruct &) {}
};

// Widths of the number codes; the error text keeps the wording scripts know.
int checkWidth(lua_State *L, int position, const char *error)
{
    const lua_Integer width = luaL_optinteger(L, position, 1);
    if (width < 1 || width > 4)
        luaL_argerror(L, position, error);
    return static_cast<int>(width);
}

} // namespace

// --- PropSetter --------------------------------------------------------------

template <class Derived, class Bus>
CtrlMessage<Derived, Bus>::PropSetter::PropSetter(vnlua::State *state, int field, CtrlMessage *message)
    : Bind(state)
    , m_field(field)
    , m_message(message)
{}

template <class Derived, class Bus> CtrlMessage<Derived, Bus>::PropSetter::~PropSetter() = default;

template <class Derived, class Bus> void CtrlMessage<Derived, Bus>::PropSetter::registerMembers() {}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::PropSetter::meta_call(lua_State *L)
{
    getObjectField(L, 1, "obj");
    // The message lives as long as the setter holds it; a setter whose table
    // was lost has no message to write to.
    if (!Bind::test(L, -1))
        return luaL_error(L, "Setter has no message");
    lua_pop(L, 1);
    m_message->writeField(L, m_field, 2);
    getObjectField(L, 1, "obj");
    return 1;
}

// --- CtrlMessage -------------------------------------------------------------

template <class Derived, class Bus>
CtrlMessage<Derived, Bus>::CtrlMessage(vnlua::State *state, std::shared_ptr<Driver> driver)
    : Bind(state)
    , m_driver(std::move(driver))
{}

template <class Derived, class Bus>
CtrlMessage<Derived, Bus>::CtrlMessage(vnlua::State *state, std::shared_ptr<Driver> driver,
                                       const Record &received)
    : Bind(state)
    , m_record(received)
    , m_length(std::min<int>(Rules<Bus>::storedLength(received), Bus::dataBytes))
    , m_driver(std::move(driver))
{}

template <class Derived, class Bus> CtrlMessage<Derived, Bus>::~CtrlMessage() = default;

template <class Derived, class Bus> void CtrlMessage<Derived, Bus>::registerMembers()
{
    using vnlua::cb::Callback1;
    addMethod("clone", Callback1(this, &CtrlMessage::clone));
    addMethod("clear", Callback1(this, &CtrlMessage::clear));
    addMethod("crop", Callback1(this, &CtrlMessage::crop));
    addMethod("seek", Callback1(this, &CtrlMessage::seek));
    addMethod("pos", Callback1(this, &CtrlMessage::pos));
    addMethod("copyHeader", Callback1(this, &CtrlMessage::copyHeader));
    addMethod("encodeString", Callback1(this, &CtrlMessage::encodeString));
    addMethod("decodeString", Callback1(this, &CtrlMessage::decodeString));
    addMethod("encodeNumber", Callback1(this, &CtrlMessage::encodeNumber));
    addMethod("decodeNumber", Callback1(this, &CtrlMessage::decodeNumber));
    addMethod("send", Callback1(this, &CtrlMessage::send));
}

template <class Derived, class Bus>
int CtrlMessage<Derived, Bus>::fieldNumber(lua_State *L, std::string_view name)
{
    const FieldTable &table = Rules<Bus>::fields();
    const auto found = table.find(name);
    if (found == table.end())
        luaL_error(L, "Unknown message field \"%s\"", std::string(name).c_str());
    return found->second;
}

template <class Derived, class Bus>
void CtrlMessage<Derived, Bus>::writeField(lua_State *L, int field, int position)
{
    Rules<Bus>::write(m_record, field, luaL_checkinteger(L, position));
}

template <class Derived, class Bus> void CtrlMessage<Derived, Bus>::advance(int bytes)
{
    m_cursor += bytes;
    m_length = std::max(m_length, m_cursor);
}

template <class Derived, class Bus>
int CtrlMessage<Derived, Bus>::meta_index(lua_State *L, const std::string &name)
{
    if (name.size() >= 3 && name.compare(0, 3, "set") == 0) {
        std::string field = name.substr(3);
        if (!field.empty())
            field[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(field[0])));
        const int number = fieldNumber(L, field);
        auto *setter = new PropSetter(vnlua::State::fromLua(L), number, this);
        Bind::pushNew(L, setter);
        lua_pushvalue(L, 1);
        setObjectField(L, -2, "obj");
        return 1;
    }
    lua_pushinteger(L, Rules<Bus>::read(m_record, fieldNumber(L, name)));
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::indexNumber(lua_State *L, int index)
{
    if (index < 1 || index > m_length)
        return 0;
    lua_pushinteger(L, Rules<Bus>::data(m_record)[index - 1]);
    return 1;
}

template <class Derived, class Bus>
int CtrlMessage<Derived, Bus>::meta_newindex(lua_State *L, const std::string &name)
{
    writeField(L, fieldNumber(L, name), 2);
    return 0;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::length(lua_State *L)
{
    lua_pushinteger(L, m_length);
    return 1;
}

template <class Derived, class Bus> std::string CtrlMessage<Derived, Bus>::toString()
{
    std::string text = Rules<Bus>::header(m_record, m_length);
    if (m_length > 0) {
        text += '.';
        const uint8_t *bytes = Rules<Bus>::data(m_record);
        for (int i = 0; i < m_length; ++i)
            text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::clone(lua_State *L)
{
    auto *copy = new Derived(vnlua::State::fromLua(L), m_driver, m_record);
    copy->m_length = m_length;
    copy->m_cursor = m_cursor;
    Bind::pushNew(L, copy);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::clear(lua_State *L)
{
    m_length = 0;
    m_cursor = 0;
    lua_pushvalue(L, 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::crop(lua_State *L)
{
    m_length = std::min(m_length, m_cursor);
    lua_pushvalue(L, 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::seek(lua_State *L)
{
    // Compared before the step down to 0-based: the lowest integer (what a
    // NaN becomes) must not wrap round.
    const lua_Integer position = luaL_optinteger(L, 2, m_length + 1);
    m_cursor = position < 1 ? 0 : static_cast<int>(std::min<lua_Integer>(position - 1, m_length));
    lua_pushvalue(L, 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::pos(lua_State *L)
{
    lua_pushinteger(L, m_cursor + 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::copyHeader(lua_State *L)
{
    Derived *other = Bind::check<Derived>(L, 2);
    Rules<Bus>::copyHeader(m_record, other->m_record);
    lua_pushvalue(L, 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::encodeNumber(lua_State *L)
{
    const lua_Integer value = lua_isboolean(L, 2) ? (lua_toboolean(L, 2) ? 1 : 0) : luaL_checkinteger(L, 2);
    const int width = checkWidth(L, 3, widthError);
    if (m_cursor + width > Bus::capacity)
        return luaL_error(L, "Cannot fit value into max message length");
    uint8_t *bytes = Rules<Bus>::data(m_record) + m_cursor;
    const auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
    advance(width);
    lua_pushvalue(L, 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::decodeNumber(lua_State *L)
{
    const int width = checkWidth(L, 2, Rules<Bus>::decodeWidthError);
    if (m_cursor + width > m_length)
        return 0;
    const uint8_t *bytes = Rules<Bus>::data(m_record) + m_cursor;
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    m_cursor += width;
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::encodeString(lua_State *L)
{
    const std::string text = luaValueToText(L, 2);
    const lua_Integer type = luaL_optinteger(L, 3, -1);
    if (type != 1 && type != 2 && type != -1)
        return luaL_error(L, "String type not supported");
    const int typeBytes = type == -1 ? 0 : 1;
    const auto needed = static_cast<std::size_t>(m_cursor) + typeBytes + text.size() + 1;
    if (needed > static_cast<std::size_t>(Bus::capacity))
        return luaL_error(L, "Cannot fit string into max message length");
    uint8_t *bytes = Rules<Bus>::data(m_record) + m_cursor;
    if (typeBytes)
        *bytes++ = static_cast<uint8_t>(type);
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    advance(static_cast<int>(needed) - m_cursor);
    lua_pushvalue(L, 1);
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::decodeString(lua_State *L)
{
    const int needed = Rules<Bus>::typedStrings ? 2 : 1;
    if (m_cursor + needed > m_length)
        return luaL_error(L, "Length of remaining data too short (%d)", m_length);
    const uint8_t *bytes = Rules<Bus>::data(m_record);
    if constexpr (Rules<Bus>::typedStrings) {
        const int type = bytes[m_cursor++];
        if (type != 1 && type != 255)
            return luaL_error(L, "Unsupported string type found (%d)", type);
    }
    const auto *begin = bytes + m_cursor;
    const auto *end = bytes + m_length;
    const auto *zero = std::find(begin, end, uint8_t{0});
    if (zero == end)
        return 0;
    lua_pushlstring(L, reinterpret_cast<const char *>(begin), static_cast<std::size_t>(zero - begin));
    m_cursor = static_cast<int>(zero - bytes) + 1;
    return 1;
}

template <class Derived, class Bus> int CtrlMessage<Derived, Bus>::send(lua_State *L)
{
    Rules<Bus>::prepareSend(L, m_record);
    Rules<Bus>::setStoredLength(m_record, m_length);
    // Refusals are errors a script can catch: no device (the text the test
    // forms show), or a loop sending faster than the device takes records.
    switch (m_driver ? m_driver->sendMessage(m_record) : SendResult::NoDevice) {
    case SendResult::Sent:
        break;
    case SendResult::NoDevice:
        return luaL_error(L, "%s", vndsp::connect::NoDeviceSendText);
    case SendResult::QueueFull:
        return luaL_error(L, "%s", vndsp::connect::QueueFullSendText);
    }
    lua_pushvalue(L, 1);
    return 1;
}

template class CtrlMessage<most::CtrlMessageBind, MostBus>;
template class CtrlMessage<a2b::CtrlMessageBind, A2bBus>;
template class CtrlMessage<can::CtrlMessageBind, CanBus>;
template class CtrlMessage<uds::CtrlMessageBind, UdsBus>;

} // namespace vnluabind
