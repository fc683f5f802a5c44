#pragma once

#include <chrono>
#include <functional>
#include <vector>

class QBoxLayout;

namespace vnlua {
class Lib;
class State;
} // namespace vnlua

namespace vnluabind {

// One library that scripts import: made on the calling (GUI) thread, so the
// Qt connections of its driver deliver there.
struct LibraryEntry
{
    const char *name;
    std::function<vnlua::Lib *()> make;
};

// The libraries of the script pane in their order of registration, the
// widgets that scripts build landing in scriptLayout. The bus drivers are
// made over the device objects of the connection singleton.
std::vector<LibraryEntry> scriptLibraries(QBoxLayout *scriptLayout);

// Hands the libraries to the State one after another, waiting for each
// registration at most bound while serving GUI work (the registration may
// wait for the GUI thread, which waits for it). A late one is reported to
// the State's error handler and the rest still register; a stop request
// ends the waits. Returns how many were registered in time.
int installLibraries(vnlua::State &state, const std::vector<LibraryEntry> &libraries,
                     std::chrono::milliseconds bound = std::chrono::seconds(5));

} // namespace vnluabind
