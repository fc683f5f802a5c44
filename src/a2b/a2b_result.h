#pragma once

// Outcomes of the A2B import: 1 for success, a negative code for each failure.
namespace A2BResult {
enum : int {
    Success = 1,
    ProgrammingFileNotAllowed = -1,
    TooManyPeripherals = -2,
    MasterNodeCount = -3,
    SlaveNodeCount = -4,
    MalformedDocument = -5,
    UnsupportedStackVersion = -6,
    FileError = -7,
    BlockSize = -8,
    ConfigurationEmpty = -9,
};
} // namespace A2BResult

// The device's limits that the results and their texts name.
namespace A2BLimits {
constexpr int maxMasterNodes = 1;
constexpr int maxSlaveNodes = 8;
constexpr int maxSlavePeripherals = 16;
constexpr int stackVersion[] = {19, 3, 0};
} // namespace A2BLimits
