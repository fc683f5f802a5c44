#pragma once

#include <stop_token>

namespace vnlua {
class State;
}

namespace vnluabind {

// A stop token for a native wait of a script: a stop of the given State (its
// close, os.exit) requests it at once, for as long as this object lives.
// Made on the thread running the State's Lua, which is the engine whose stop
// counts; a null State never stops.
class StateStop
{
public:
    explicit StateStop(vnlua::State *state);
    ~StateStop();
    StateStop(const StateStop &) = delete;
    StateStop &operator=(const StateStop &) = delete;

    std::stop_token token() const { return m_source.get_token(); }

private:
    vnlua::State *m_state;
    std::stop_source m_source;
    int m_wake = -1;
};

} // namespace vnluabind
