#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace vn::platform {

// Names an OS thread for debuggers and process tools. Linux keeps at most 15
// bytes of a thread name, so longer names ("DspModelGenerator") are cut there.
// An empty name leaves the thread unnamed. Returns false when the OS refused.
bool setThreadName(std::thread::native_handle_type thread, std::string_view name);

// The name as the OS holds it (for tests and diagnostics).
std::string currentThreadName();

} // namespace vn::platform
