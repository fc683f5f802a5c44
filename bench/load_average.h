#pragma once

#include <fstream>
#include <string>

// The machine's load averages, for a benchmark's label: timings mean little
// without them on a shared machine.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen;
}
