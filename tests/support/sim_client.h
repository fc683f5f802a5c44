#pragma once

// The protocol client linked to a simulated device, as a test's first step.

#include "protocol/vnp_client.h"
#include "simulated_device.h"

#include <chrono>
#include <future>
#include <memory>

namespace vn::test {

// Connects the client to the open device: true once the link is up, within
// 15 s.
inline bool connectClientTo(vn::Vnp &client, const std::shared_ptr<SimulatedDevice> &device)
{
    client.setIODevice(device);
    std::future<int> connected = client.connect();
    return connected.wait_for(std::chrono::seconds(15)) == std::future_status::ready && connected.get() == 1;
}

} // namespace vn::test
