#pragma once

// What the benchmarks over the simulated device share: its driver library,
// loaded once, and the run of the benchmarks the command line names.

#include "simdevice_driver.h"

#include <benchmark/benchmark.h>

inline vn::test::SimDeviceDriverLibrary &library()
{
    static vn::test::SimDeviceDriverLibrary instance(vn::test::kSimDeviceDriverPath);
    return instance;
}

inline bool simDeviceReady()
{
    return library().isLoaded() && library().bus() != nullptr;
}

inline void runBenchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
