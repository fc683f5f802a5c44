#pragma once

#include "luabind/element_base.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace vnluabind {

// Runs work on the GUI thread for a Lua-facing member and returns its plain
// result: inline on the GUI thread, else (script files, console lines and
// callbacks all run on the Lua thread) handed over and waited for, bounded
// and stoppable. A hand-over that did not end with the work done raises the
// Lua error ("timed out waiting for the GUI thread", "interrupted"). The work
// never touches Lua: objects are pushed afterwards.
template <class Work> auto onGuiThread(lua_State *L, Work work) -> decltype(work())
{
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        widget::guiCall(L, std::move(work));
    } else {
        // Shared: a started work item may outlive an interrupted waiter.
        auto result = std::make_shared<Result>();
        widget::guiCall(L, [result, work = std::move(work)] { *result = work(); });
        return *result;
    }
}

} // namespace vnluabind
