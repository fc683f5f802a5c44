#pragma once

namespace vnlua {

class State;

// Whether every engine the State gave up that has not stopped has its thread
// waiting (in native code that no stop reaches, say) rather than computing
// (making a large report, say): such an engine may never say more.
bool stoppingEnginesWait(const State &state);

} // namespace vnlua
