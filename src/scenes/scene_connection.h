#pragma once

namespace vndsp::connect {
class AbstractConnect;
}

// The device connection whose product and state the scenes follow. The
// application installs its connection at start-up; tests install their own
// before the first scene exists. Null while none is installed: the scenes
// then follow no product and nothing is locked.
vndsp::connect::AbstractConnect *sceneConnection();
void setSceneConnection(vndsp::connect::AbstractConnect *connection);
