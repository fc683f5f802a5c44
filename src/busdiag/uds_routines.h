#pragma once

#include "protocol/vnp_bus_records.h"

#include <cstdint>

// The fixed UDS (ISO 14229) requests of the general test form: a diagnostic
// session and the RoutineControl requests of the device's three test
// routines. Multi-byte values go high byte first.

namespace vndsp::masternode::uds {

// Channel mask bits of the channel-output routine.
constexpr uint8_t ChannelSubwoofer = 0x01;
constexpr uint8_t ChannelFrontRight = 0x02;
constexpr uint8_t ChannelFrontCenter = 0x04;
constexpr uint8_t ChannelFrontLeft = 0x08;
constexpr uint8_t ChannelRearRight = 0x10;
constexpr uint8_t ChannelRearLeft = 0x20;
// GPIO1 is the lowest bit of the mask's high byte.
constexpr uint16_t Gpio1 = 0x0100;
// Spectrum sources.
constexpr uint8_t SourceOutputA = 0x0A;
constexpr uint8_t SourceInputB = 0x1B;
constexpr uint8_t SourceInputC = 0x2C;

UdsMsgStruct diagnosticSessionRequest();
UdsMsgStruct channelOutputStart(uint8_t channelMask, uint16_t frequency, uint8_t amplitude);
UdsMsgStruct channelOutputStop();
UdsMsgStruct gpioStart(uint16_t gpioMask, uint16_t outputValueMask);
UdsMsgStruct gpioStop();
UdsMsgStruct frequencySpectrumStart(uint8_t source);
UdsMsgStruct frequencySpectrumResults(uint8_t source);

// The diagnostic instance id of an entry of the vehicle list; 0 for entries
// without one.
uint8_t diagnosticInstanceId(int vehicle);

} // namespace vndsp::masternode::uds
