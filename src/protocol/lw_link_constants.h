#pragma once

// The LW handshake values. The loader's handshake is a "u" request carrying a
// 32-bit request value, answered by a "U" reply carrying a 32-bit answer value;
// both are fixed per device family and compared exactly. Both travel
// little-endian, so on the wire the request reads "TNLW" and the answer
// "LWOK". Neither holds a zero byte (the synchronisation filler) nor 0xAA (the
// MDI start byte), so a handshake cannot be mistaken for either while a device
// is being probed. The engine and the simulated device share these constants.

#include <cstdint>

inline constexpr uint32_t LW_HANDSHAKE_REQUEST = 0x574C4E54u;
inline constexpr uint32_t LW_HANDSHAKE_ANSWER = 0x4B4F574Cu;
