#pragma once

// The control channel of the simulated driver library: when the program that
// loads the library runs with kSimDeviceControlVariable naming a path, the
// library listens there on a local (Unix) socket, so a test outside the
// process can configure the first device, plug and unplug it and read its
// state and logs. The device then starts unplugged, so the test can give it
// its identity and settings before the program finds it.
//
// The protocol is lines of text: one request line, one reply line that starts
// with "ok" or "error". Numbers are decimal unless said otherwise; versions
// are written major.minor.patch.
//
//   ping                              ok
//   identity <product hex> <boot version> <app version> <usb serial>
//   identity                          ok <product hex> <app version>
//   channels <count>                  the DSP block's output channels
//   speaker <channel> <type>          the speaker type mapped on a channel
//   configfile <text>                 "\n" and "\\" escapes in the text
//   afterflash <app version>          what the next restart after a flash reports
//   holdflash <0|1>                   a flash's end waits while held (60 s at most)
//   plug <0|1>                        ok
//   plugged                           ok <0|1>
//   frames <first>                    ok <total> <command hex>:<payload hex> ...
//                                     (the received MDI frames from index first)
//   clearlog                          ok
//   block                             ok <VnpDspSettings bytes in hex>
//   flashed                           ok <bytes of the last flashed image>
//
// Bus traffic the device sends on its own, and how it answers bus openings.
// Numbers here are hex; <data> is hex bytes ("-" for none) and may be left out.
//   busopen <most|a2b|can> <accept|refuse|silent>
//   most <subtype 0|1> <address> <fblock> <instance> <function> <operation> [<data>]
//   mostevent <subtype 2-8> [<values>]
//   a2b <target node> <fblock> [<data>]
//   a2bevent <subtype 1-5> [<values>]
//   can <interface 0-2> <identifier> [<data>]
//   uds <service id> [<data>]
//   debugtext <bytes>                 ok, or "error debug output off" while
//                                     the host has not switched it on

#include <string>

namespace vn::test {

class SimDeviceBus;
class SimulatedDevice;

inline constexpr const char *kSimDeviceControlVariable = "TONVALE_SIMDEVICE_CONTROL";

// Answers one request line (without its line end); the reply has none either.
std::string simDeviceControlReply(SimDeviceBus &bus, SimulatedDevice &device, const std::string &request);

// Starts the channel's listener when the variable names a path; the listener
// stops when the library is unloaded. True when it listens.
bool startSimDeviceControl(SimDeviceBus &bus, SimulatedDevice &device);

} // namespace vn::test
