#pragma once

#include "protocol/vnp_client.h"
#include "simulated_device.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

// A protocol client over an in-process simulated device, connected in the
// MDI mode in which bus jobs run.
class SimClient
{
public:
    SimClient()
    {
        device->open();
        client->setIODevice(device);
        client->setEventHandler([this](vn::Vnp::Event) {
            std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        });
    }

    // True once the link is up in the MDI mode and has answered a job, so
    // the device's reports from then on reach the handlers.
    bool connect()
    {
        using namespace std::chrono_literals;
        std::future<int> connected = client->connect();
        if (connected.wait_for(15s) != std::future_status::ready || connected.get() != 1)
            return false;
        // The probe ends the connect job just before the mode is entered.
        {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_for(lock, 5s, [this] { return client->mode() == VNP_MODE_MDI; }))
                return false;
        }
        std::future<int> answered = client->mostClose();
        return answered.wait_for(15s) == std::future_status::ready && answered.get() == 1;
    }

    std::shared_ptr<vn::test::SimulatedDevice> device = std::make_shared<vn::test::SimulatedDevice>();
    std::unique_ptr<vn::Vnp> client = std::make_unique<vn::Vnp>();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
