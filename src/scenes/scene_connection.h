#pragma once

namespace vndsp::connect {
class AbstractConnect;
}

// The device connection whose product and state the scenes follow: one
// installed here (tests and benchmarks install theirs before the first
// scene exists), else the application's connection singleton.
vndsp::connect::AbstractConnect *sceneConnection();
void setSceneConnection(vndsp::connect::AbstractConnect *connection);
