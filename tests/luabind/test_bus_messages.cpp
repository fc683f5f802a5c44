/*
 * Runs short Lua chunks against the message objects of the MOST, A2B, CAN and UDS modules and
 * compares what each chunk returns, or the error it raises, with an expected text. The table tests
 * pass their chunks through expectCases to eval, which wraps a chunk in a function, runs it and
 * reads the answer back from a Lua global. The last test also inspects the records that arrived in
 * the fake drivers, which works because the fixture and the modules share the same driver objects.
 * All cases of one test run in one Lua state, so chunks keep their variables local.
 */
#include "bus_test_support.h"

#include "../scripting/lua_test_support.h"
#include "luabind/bus_libs.h"
#include "scripting/lua_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

using namespace busfakes;
using testing::HasSubstr;

namespace {

struct Case
{
    // Body of a Lua function, so it must return a value to succeed. Without one, tostring itself
    // raises "bad argument #1", which is why chunks that lack a return appear only where a
    // different error is expected.
    const char *chunk;
    const char *expected;
};

// The four bus modules over fake drivers in a State without a Lua thread, so
// a chunk runs on the test's thread.
class BusMessages : public ::testing::Test
{
protected:
    // The modules have to be added before the chunk below can require them. That chunk stores them
    // as globals, which is how later chunks reach them by name. A failed assertion here keeps the
    // test body from running.
    void SetUp() override
    {
        state.addLib(new vnluabind::most::MostLib(most));
        state.addLib(new TestA2bLib(a2b));
        state.addLib(new vnluabind::can::CanLib(can));
        state.addLib(new vnluabind::uds::UdsLib(uds));
        ASSERT_TRUE(state.runString("most=require'most' a2b=require'a2b' can=require'can' uds=require'uds'"))
            << reports.lastError();
    }

    // The text (tostring) of what the chunk returns, or "error: " and the
    // first line of the error it raised.
    std::string eval(const std::string &chunk)
    {
        // The newline before "end" keeps a Lua line comment at the end of a chunk from swallowing
        // it. tostring turns nil, booleans and messages into text, so the global holds a string
        // whenever the run succeeds and lua_tostring below cannot return null. Of several returned
        // values only the first counts.
        const std::string source = "result = tostring((function() " + chunk + "\nend)())";
        if (!state.runString(source.c_str())) {
            // Without a newline in the error, find gives npos and substr keeps the whole text.
            const std::string error = reports.lastError();
            return "error: " + error.substr(0, error.find('\n'));
        }
        // The raw lua_State is touched directly from here on, so the state's lock is held until
        // the text has been copied.
        std::lock_guard guard(state);
        lua_State *L = state.luaState();
        lua_getglobal(L, "result");
        // The characters belong to Lua, so they are copied while the value is still on the stack.
        // The pop then leaves the stack as it was found.
        std::string text = lua_tostring(L, -1);
        lua_pop(L, 1);
        return text;
    }

    // Each chunk's result against its expectation; an expectation "error: x"
    // asks for an error whose first line holds x.
    void expectCases(std::initializer_list<Case> cases)
    {
        for (const Case &c : cases) {
            const std::string got = eval(c.chunk);
            // rfind with position 0 is a starts-with test, and the 7 below skips the length of
            // "error: ". Errors are matched by substring because the raised text may carry more
            // around the expected part, while results must match exactly. EXPECT lets the
            // remaining cases run after a mismatch.
            if (std::string(c.expected).rfind("error: ", 0) == 0)
                EXPECT_THAT(got, HasSubstr(c.expected + 7)) << c.chunk;
            else
                EXPECT_EQ(got, c.expected) << c.chunk;
        }
    }

    // Declaration order matters: members are destroyed in reverse, so reports goes before the
    // state it refers to, and the state before the fixture's references to the fakes.
    std::shared_ptr<FakeMost> most = std::make_shared<FakeMost>();
    std::shared_ptr<FakeA2b> a2b = std::make_shared<FakeA2b>();
    std::shared_ptr<FakeCan> can = std::make_shared<FakeCan>();
    std::shared_ptr<FakeUds> uds = std::make_shared<FakeUds>();
    vnlua::State state{vnlua::State::allLibraries, false};
    vnlua::test::Reports reports{state};
};

} // namespace

TEST_F(BusMessages, EmptyMessagesAndTextForms)
{
    // In the MOST text the parentheses hold the number of data bytes, followed by the bytes in
    // hexadecimal, two digits each. With no data the last dot and the bytes are left out, so
    // 0x0a0b in two bytes ends in "(2).0a0b" and an empty message in "(0)". An empty message has
    // its cursor at 1, and reading an index past its data gives nil.
    expectCases({
        {"return most.message()", "MSG:0000.00.00.000.0.(0)"},
        {"return a2b.message()", "MSG: 0000.00.00"},
        {"return can.message()", "MSG:0000.0.00"},
        {"return uds.message()", "MSG:0000.00"},
        {"local m = most.message() return #m .. ' ' .. m.pos() .. ' ' .. tostring(m[1])", "0 1 nil"},
        {"local m = most.message() m.source = 0x0401 m.fblockid = 0x22 m.instid = 1 m.fktid = 0x200 "
         "m.operation = 1 m.encodeNumber(0x0a0b, 2) return m",
         "MSG:0401.22.01.200.1.(2).0a0b"},
        // Operation 12 prints as one hexadecimal digit.
        {"return most.message().setOperation(12)", "MSG:0000.00.00.000.c.(0)"},
        // Clear keeps the header.
        {"local m = most.message() m.fktid = 0x202 m.encodeNumber(1) m.clear() return m",
         "MSG:0000.00.00.202.0.(0)"},
    });
}

TEST_F(BusMessages, NumbersAndCursor)
{
    // Numbers are stored high byte first: 0x1234 in two bytes gives 18 and 52 and moves the
    // one-based cursor from 1 to 3. The width defaults to one byte. The message itself counts as
    // argument 1 in errors, so a bad value is #2 and a bad encoding width #3. Decoding past the
    // end gives nil and leaves the cursor alone. Seeking clamps to between 1 and one past the
    // data, so 100 becomes 4 with three bytes, and crop drops everything from the cursor on.
    expectCases({
        {"local m = most.message() m.encodeNumber(0x1234, 2) return #m .. ' ' .. m.pos() .. ' ' .. "
         "m[1] .. ' ' .. m[2]",
         "2 3 18 52"},
        {"return most.message().encodeNumber(-1, 2)", "MSG:0000.00.00.000.0.(2).ffff"},
        {"return uds.message().encodeNumber(true)", "MSG:0000.00.01"},
        {"return most.message().encodeNumber(0x01020304, 4)", "MSG:0000.00.00.000.0.(4).01020304"},
        {"return most.message().encodeNumber(1, 0)", "error: bad argument #3"},
        {"return most.message().encodeNumber(1, 5)", "error: Width Out of Range (1-8"},
        {"return most.message().encodeNumber(nil)", "error: bad argument #2"},
        {"return most.message().encodeNumber({})", "error: bad argument #2"},
        // LuaJIT's integer check: 1.5 is 1, "0x10" is 16.
        {"return uds.message().encodeNumber(1.5).encodeNumber('0x10')", "MSG:0000.00.0110"},
        {"local m = most.message().encodeNumber(0x1234, 2) m.seek(1) local v = m.decodeNumber(2) "
         "return v .. ' ' .. tostring(m.decodeNumber() == nil) .. ' ' .. m.pos()",
         "4660 true 3"},
        {"return most.message().decodeNumber(0)", "error: bad argument #2"},
        {"return uds.message().decodeNumber(9)", "error: Width Out of Range (1-8)"},
        {"local m = most.message() m.encodeNumber(0xffffffff, 4) m.seek(1) "
         "return string.format('%d', m.decodeNumber(4))",
         "4294967295"},
        {"local m = most.message().seek(0) return m.pos()", "1"},
        {"local m = most.message().encodeNumber(1).encodeNumber(2).encodeNumber(3) m.seek(100) "
         "return m.pos()",
         "4"},
        {"local m = most.message() for i = 1, 5 do m.encodeNumber(i) end m.seek(2) m.crop() return #m", "1"},
        // Overwriting in place keeps the length.
        {"local m = most.message().encodeNumber(1).encodeNumber(2).encodeNumber(3) m.seek(1) "
         "m.encodeNumber(9) return m",
         "MSG:0000.00.00.000.0.(3).090203"},
        // NaN widths are refused; a NaN position clamps to the start.
        {"return most.message().encodeNumber(1, 0/0)", "error: bad argument #3"},
        {"local m = most.message().encodeNumber(1) m.seek(0/0) return m.pos()", "1"},
    });
}

TEST_F(BusMessages, CapacityPerBus)
{
    // Each limit is tried from both sides where possible: CAN takes 8 bytes and refuses the ninth,
    // A2B takes 64 and refuses the next. Strings also pay for their type byte and closing zero, so
    // 'abcdefg' with a type needs 9 bytes and fails on CAN, while 'abcdef' without one needs 7 and
    // fits.
    expectCases({
        {"local m = can.message() for i = 1, 8 do m.encodeNumber(i) end return #m", "8"},
        {"local m = can.message() for i = 1, 9 do m.encodeNumber(i) end return #m",
         "error: Cannot fit value into max message length"},
        {"local m = most.message() for i = 1, 255 do m.encodeNumber(i) end return #m", "255"},
        {"local m = most.message() for i = 1, 256 do m.encodeNumber(i) end",
         "error: Cannot fit value into max message length"},
        {"local m = uds.message() for i = 1, 256 do m.encodeNumber(i) end",
         "error: Cannot fit value into max message length"},
        {"local m = a2b.message() for i = 1, 64 do m.encodeNumber(i) end return #m", "64"},
        {"local m = a2b.message() for i = 1, 65 do m.encodeNumber(i) end",
         "error: Cannot fit value into max message length"},
        {"return can.message().encodeString('abcdefg', 1)",
         "error: Cannot fit string into max message length"},
        {"return can.message().encodeString('abcdef')", "MSG:0000.0.07.61626364656600"},
    });
}

TEST_F(BusMessages, Strings)
{
    // encodeString writes an optional type byte, the characters and a zero: 'abc' with type 1
    // becomes 01 61 62 63 00 and leaves the cursor at 6. MOST, A2B and CAN read the first byte
    // back as the type, so an untyped 'abc' fails with 97, the code of 'a'. Type 2 can be written
    // but not read on MOST. If the closing zero is missing, decoding gives nil, with the cursor
    // past the type byte on MOST and unmoved on UDS.
    expectCases({
        {"local m = most.message().encodeString('abc', 1) m.seek(1) local s = m.decodeString() "
         "return tostring(m):sub(-10) .. ' ' .. s .. ' ' .. m.pos()",
         "0161626300 abc 6"},
        {"return most.message().encodeString('abc')", "MSG:0000.00.00.000.0.(4).61626300"},
        {"local m = most.message().encodeString('abc') m.seek(1) return m.decodeString()",
         "error: Unsupported string type found (97)"},
        {"local m = a2b.message().encodeString('abc') m.seek(1) return m.decodeString()",
         "error: Unsupported string type found (97)"},
        {"local m = can.message().encodeString('abc') m.seek(1) return m.decodeString()",
         "error: Unsupported string type found (97)"},
        {"local m = uds.message().encodeString('abc') m.seek(1) return m.decodeString()", "abc"},
        {"local m = most.message().encodeString('abc', 2) m.seek(1) return m.decodeString()",
         "error: Unsupported string type found (2)"},
        {"return most.message().encodeString('abc', 3)", "error: String type not supported"},
        {"local m = most.message().encodeNumber(1).encodeNumber(0x41).encodeNumber(0x42) m.seek(1) "
         "return tostring(m.decodeString() == nil) .. ' ' .. m.pos()",
         "true 2"},
        {"return most.message().encodeString(nil)", "MSG:0000.00.00.000.0.(4).6e696c00"},
        {"return most.message().encodeString(12)", "MSG:0000.00.00.000.0.(3).313200"},
        {"return most.message().encodeString()", "error: Unknown type found"},
        {"local m = most.message().encodeNumber(1) m.seek(1) return m.decodeString()",
         "error: Length of remaining data too short (1)"},
        {"local m = uds.message() return m.decodeString()", "error: Length of remaining data too short (0)"},
        // UDS reads no type byte.
        {"local m = uds.message().encodeString('abc', 1) m.seek(1) return m.decodeString() == '\\1abc'",
         "true"},
        {"local m = uds.message().encodeString('abc', 2) m.seek(1) return m.decodeString() == '\\2abc'",
         "true"},
        {"local m = uds.message().encodeNumber(1).encodeNumber(0x41).encodeNumber(0x42) m.seek(1) "
         "return tostring(m.decodeString() == nil) .. ' ' .. m.pos()",
         "true 1"},
    });
}

TEST_F(BusMessages, HeaderFieldsAndSetters)
{
    // Values are cut to the width of their field: -1 in source reads back as 65535, and 0x122 in
    // the A2B fktid as 34, which is 0x22. source and dest reach the same field. Sending a UDS
    // message replaces its length with the real byte count, so 0x1FF becomes 3 for three bytes. A
    // clone takes header, data and cursor but then changes on its own, whereas copyHeader leaves
    // the target's data in place and refuses a message of another bus.
    expectCases({
        {"local m = most.message() m.source = 0x0401 return m.dest", "1025"},
        {"local m = most.message() m.source = -1 return m.dest", "65535"},
        {"local m = most.message() m.priority = 5 return m.priority", "1"},
        {"local m = a2b.message() m.fktid = 0x122 return m.fktid", "34"},
        {"local m = a2b.message() m.targetnode = 0x1234 return m", "MSG: 1234.00.00"},
        {"local m = uds.message() m.length = 0x1FF return m.length", "255"},
        {"local m = uds.message().encodeNumber(7, 3) m.length = 0x1FF m.send() return m.length .. ' ' "
         ".. #m",
         "3 3"},
        {"local m = most.message() return m.setfktid(0x202) == m and m.setFktid(0x203) == m and "
         "m.fktid",
         "515"},
        {"return most.message().nosuch", "error: Unknown message field \"nosuch\""},
        {"local m = most.message() m.nosuch = 1", "error: Unknown message field \"nosuch\""},
        {"return most.message().setNosuch", "error: Unknown message field \"nosuch\""},
        {"local m = uds.message() return m.priority", "error: Unknown message field \"priority\""},
        {"local m = most.message() m.fktid = 'x'", "error: bad argument #2"},
        {"local m = most.message().encodeNumber(7) m[1] = 5 return m[1]", "7"},
        {"local m = most.message().setPriority(9) return m.priority", "1"},
        {"local m = most.message().encodeNumber(1).encodeNumber(2).encodeNumber(3) m.seek(3) "
         "local c = m.clone() c.encodeNumber(9) c.fktid = 5 "
         "return tostring(m) .. ' ' .. m.pos() .. ' ' .. tostring(c) .. ' ' .. c.pos()",
         "MSG:0000.00.00.000.0.(3).010203 3 MSG:0000.00.00.005.0.(3).010209 4"},
        {"local m = most.message().encodeNumber(1).encodeNumber(2) m.seek(2) "
         "local c = m.clone() return tostring(c) == tostring(m) and c.pos()",
         "2"},
        {"local a = most.message() a.source = 1 a.fblockid = 2 a.instid = 3 a.fktid = 4 a.operation = 5 "
         "a.encodeNumber(9) local b = most.message().encodeNumber(7) b.copyHeader(a) return b",
         "MSG:0001.02.03.004.5.(1).07"},
        {"local u = uds.message() u.serviceid = 0x22 u.length = 9 return uds.message().copyHeader(u)",
         "MSG:0022.09"},
        {"return most.message().copyHeader(can.message())", "error: bad argument #2"},
    });
}

TEST_F(BusMessages, SendHandsTheRecordToTheDriver)
{
    // Setters return the message, which allows the chain, and send returns it too, hence the
    // comparison with m.
    EXPECT_EQ(eval("local m=most.message() m.setFblockid(0x22).setFktid(0x202).setOperation(2) "
                   "m.encodeNumber(0x1E) return m.send() == m"),
              "true");
    // Fatal on purpose, since the reference below needs an element. It stays valid because no
    // further MOST message is sent in this test.
    ASSERT_EQ(most->sent.size(), 1u);
    const MostMsgStruct &sent = most->sent[0];
    EXPECT_EQ(sent.fblockId, 0x22);
    EXPECT_EQ(sent.fktId, 0x202);
    EXPECT_EQ(sent.opType, 2);
    EXPECT_EQ(sent.length, 1);
    EXPECT_EQ(sent.data[0], 0x1E);

    // CAN's send demands an argument. The call must fail before the driver is reached, so the
    // fake's list has to stay empty.
    EXPECT_THAT(eval("can.message().send()"), HasSubstr("bad argument #2"));
    EXPECT_TRUE(can->sent.empty());
    // send(1) sets the top bit in the message's own id as well as in the record: 0x3C3 becomes
    // 0x800003C3. The script sees it as a positive number.
    EXPECT_EQ(eval("local m = can.message() m.id = 0x3C3 m.send(1) return m.id == 0x800003C3"), "true");
    ASSERT_EQ(can->sent.size(), 1u);
    EXPECT_EQ(can->sent[0].identifier, 0x800003C3u);
    // The whole 29-bit id survives, and a read-modify-write keeps the flag.
    EXPECT_EQ(eval("local m = can.message() m.id = 0x18DAF110 return m.id == 0x18DAF110"), "true");
    EXPECT_EQ(eval("local m = can.message() m.id = 0x3C3 m.send(1) m.id = m.id return m.id == 0x800003C3"),
              "true");
    // With send(0) the id stays as it was, here 0, and the record's length comes from the one
    // encoded byte.
    EXPECT_EQ(eval("local m = can.message().encodeNumber(5) m.send(0) return m.id"), "0");
    EXPECT_EQ(can->sent.back().length, 1);
}
