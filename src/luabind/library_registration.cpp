/*
 * Lists the libraries offered to scripts as named factories and registers them one after another
 * with a Lua State. The GUI thread keeps serving handed-over work during each wait, so a library
 * can use that thread while it is being registered.
 */
#include "luabind/library_registration.h"

#include "luabind/a2b_lib.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"
#include "luabind/gui_executor.h"
#include "luabind/timer_lib.h"
#include "luabind/vndsp_connect_lib.h"
#include "luabind/vndsp_model_lib.h"
#include "luabind/widget_lib.h"

#include "connect/ftdi_connect.h"
#include "scripting/lua_state.h"

#include <QBoxLayout>

#include <fmt/format.h>

namespace vnluabind {

// Nothing is made here: each factory runs when its entry is installed, and the device instances
// are fetched only then. The widget factory keeps the plain layout pointer, so the layout must
// still exist at that time.
std::vector<LibraryEntry> scriptLibraries(QBoxLayout *scriptLayout)
{
    using vndsp::connect::FtdiConnect;
    return {
        {"widget", [scriptLayout] { return new widget::WidgetLib(scriptLayout); }},
        {"vndspconnect", [] { return new VnDspConnectLib(); }},
        {"vndspmodel", [] { return new VnDspModelLib(); }},
        {"timer",
         [] {
             auto *timer = new TimerLib();
             timer->addConstructor("create", &TimerLib::create);
             return timer;
         }},
        {"most",
         [] { return new most::MostLib(QVnpMostDeviceBind::create(FtdiConnect::instance()->mostDevice())); }},
        {"a2b",
         [] { return new a2b::A2bLib(QVnpA2bDeviceBind::create(FtdiConnect::instance()->a2bDevice())); }},
        {"can",
         [] { return new can::CanLib(QVnpCanDeviceBind::create(FtdiConnect::instance()->canDevice())); }},
        {"uds",
         [] { return new uds::UdsLib(QVnpUdsDeviceBind::create(FtdiConnect::instance()->udsDevice())); }},
    };
}

// The bound applies to each library anew, so two late ones can take twice the bound. Must run on
// the GUI thread, as waitServing does.
int installLibraries(vnlua::State &state, const std::vector<LibraryEntry> &libraries,
                     std::chrono::milliseconds bound)
{
    int registered = 0;
    for (const LibraryEntry &entry : libraries) {
        if (state.stopRequested())
            break;
        std::future<bool> done = state.addLib(entry.make());
        if (!widget::waitServing(state, done, std::chrono::steady_clock::now() + bound)) {
            // A stop also ends the wait early and is not reported as lateness. A late library is
            // not withdrawn, merely left out of the count.
            if (!state.stopRequested())
                state.reportError(fmt::format("library \"{}\" was not registered in time", entry.name));
        } else if (done.get()) {
            // The future is ready at this point, so get() does not block; a library that answers
            // false is not counted.
            ++registered;
        }
    }
    return registered;
}

} // namespace vnluabind
