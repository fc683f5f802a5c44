#pragma once

// The simulated device most connection, window and script tests start from.

#include "simulated_device.h"

#include <cstdint>
#include <string>

namespace vn::test {

// A device of this product at firmware 3.14.2 (loader 1.2.0).
inline SimIdentity identityOf(uint16_t productId, const std::string &serial, const std::string &description)
{
    SimIdentity id = simDefaultIdentity();
    id.versions = {{productId, 0, 1, 2, 0}, {productId, 0, 3, 14, 2}};
    id.usbSerialNumber = serial;
    id.usbDescription = description;
    return id;
}

// That device with twelve outputs, firstSpeaker (a speaker type number) on
// the first, and a configuration file naming the vehicle "mbntg5".
inline void prepareTwelveOutputs(SimulatedDevice *device, uint16_t productId, const std::string &serial,
                                 const std::string &description, uint8_t firstSpeaker)
{
    device->setIdentity(identityOf(productId, serial, description));
    VnpDspSettings block = *device->dspSettings();
    block.channelCount = 12;
    block.channelSpeaker[0] = firstSpeaker;
    device->setDspSettings(block);
    device->setConfigFile("[vehicle]\ntype=mbntg5\n");
}

// That device with its settings block at a version of its own.
inline void prepareTwelveOutputs(SimulatedDevice *device, uint16_t productId, const std::string &serial,
                                 const std::string &description, uint8_t firstSpeaker,
                                 decltype(VnpDspSettings::version) blockVersion)
{
    prepareTwelveOutputs(device, productId, serial, description, firstSpeaker);
    VnpDspSettings block = *device->dspSettings();
    block.version = blockVersion;
    device->setDspSettings(block);
}

} // namespace vn::test
