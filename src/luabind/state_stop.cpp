#include "luabind/state_stop.h"

#include "scripting/lua_state.h"

namespace vnluabind {

StateStop::StateStop(vnlua::State *state)
    : m_state(state)
{
    if (!m_state)
        return;
    m_wake = m_state->addStopWake([source = m_source]() mutable { source.request_stop(); });
    // A stop requested before the wake was in place rang nothing.
    if (m_state->stopRequested())
        m_source.request_stop();
}

StateStop::~StateStop()
{
    if (m_state)
        m_state->removeStopWake(m_wake);
}

} // namespace vnluabind
