#include "protocol/vnp_modes.h"

// The one table of link modes. A mode's operations are listed here together
// with the state machine that implements them; a mode without operations
// receives nothing and starts nothing.
const VnpMode vnp_modes[VNP_MODE_COUNT] = {
    {"UNKNOWN", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"BOOTS", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"WIZARD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"MDI", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"LWM", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
