/*
 * Turns the kernel's page counts and plain byte counts into MB of 1048576 bytes.
 */
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

// The process's resident set in MB.
inline double residentMb()
{
    long pages = 0, resident = 0;
    // When the read fails, resident stays 0 and the result is 0.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline double mb(size_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}
