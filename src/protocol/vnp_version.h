#pragma once

#include <cstdint>

namespace vn {

// A device or image version as the device reports it: product id, variant and
// three version numbers. A new version is all zero.
struct Version
{
    uint16_t productId = 0;
    uint8_t variant = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
};
static_assert(sizeof(Version) == 6, "the device reports versions as 6-byte records");

} // namespace vn
