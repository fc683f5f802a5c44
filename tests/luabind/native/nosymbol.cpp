// A library that loads but exports no module loader.
#include <lua.hpp>

extern "C" __attribute__((visibility("default"))) int bnosym_entry(lua_State *)
{
    return 0;
}
