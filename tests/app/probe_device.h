// What the probes that run the whole program share: the simulated device
// loaded as the program's driver, a flash image for it, and a poll that runs
// each step from the program's own event loop.
#pragma once

#include "model/dsp_model.h"
#include "platform/ftdi_driver_loader.h"
#include "protocol/qmf_file.h"
#include "sim_presets.h"
#include "simdevice_driver.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vn::test {

// Points the program at the simulated device's driver and loads it here too,
// so the probe reaches the device the program will open. A twelve-output
// product of the given id whose settings block is at version 215; null when
// the driver does not load.
inline SimulatedDevice *loadProbeDevice(std::unique_ptr<SimDeviceDriverLibrary> &library, uint16_t product,
                                        const std::string &serial)
{
    setenv(vn::platform::ftdiDriverLibraryVariable, kSimDeviceDriverPath, 1);
    library = std::make_unique<SimDeviceDriverLibrary>(kSimDeviceDriverPath);
    if (!library->isLoaded())
        return nullptr;
    SimulatedDevice *sim = library->device();
    prepareTwelveOutputs(sim, product, serial, "Tonvale DSP", vndsp::model::DspModel::FrontLeftWoofer, 215);
    // A flash brings the version of the probes' image (saveProbeImage).
    sim->setAfterFlash({{{product, 0, 1, 2, 0}, {product, 0, 3, 15, 0}}, true});
    return sim;
}

// A flash image of version 3.15.0 for the product that brings settings
// version 215.
inline bool saveProbeImage(const std::string &path, uint16_t product, std::size_t bytes)
{
    vn::QmfFile image;
    *image.version() = vn::Version{product, 0, 3, 15, 0};
    image.setName(R"({"DSPNV_VERS":215})");
    std::vector<uint8_t> data(bytes, 0x5A);
    return image.setData(data.data(), uint32_t(data.size())) == 0 && image.save(path) == 0;
}

// The probe's step, which each probe defines: once the application is made,
// it runs every 10 ms from the event loop, also inside a modal question's own.
void probeStep();

inline void pollProbeSteps()
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, probeStep);
    poll->start(10);
}

// Whether the probe was given its two arguments; says how to call it if not.
inline bool probeArgumentsGiven(int argc, char **argv, const char *cases)
{
    if (argc >= 3)
        return true;
    std::fprintf(stderr, "usage: %s %s folder\n", argv[0], cases);
    return false;
}

Q_COREAPP_STARTUP_FUNCTION(pollProbeSteps)

} // namespace vn::test
