#pragma once

// How the protocol client's requests fill their job members and read their
// results back: the parts of the request operations with rules of their own
// (cut texts, split paths, bounded message copies, per-kind results).

#include "protocol/vnp_bus_records.h"
#include "protocol/vnp_job.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vn::request {

// Zero-filled, at most 255 characters, so the last byte stays 0.
void copyText(char (&field)[VNP_JOB_PATH_SIZE], const std::string &text);
// The file to create, as a directory ending in the platform's separator and
// a file name. A bare file name leaves the directory empty (the current one)
// rather than turning it into the file system's root.
void splitPath(const std::string &path, char (&directory)[VNP_JOB_PATH_SIZE],
               char (&fileName)[VNP_JOB_PATH_SIZE]);

// Message copies: the fields the device gets, and no more data bytes than the
// record holds; the stored length is the count copied.
CanFrameStruct canFrame(const CanFrameStruct &frame); // the word after the identifier stays 0
MostMsgStruct mostMessage(const MostMsgStruct &message);
UdsMsgStruct udsMessage(const UdsMsgStruct &message);
A2bMsgStruct a2bMessage(const A2bMsgStruct &message); // only the function block's low byte
// At most 128 bytes written and 128 asked for.
VnpJobA2bI2c a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &writeData, int readCount);

// What the futures of the finished jobs deliver.
using A2bStatus = std::tuple<int, bool, uint8_t, uint16_t>;
using A2bI2cResult = std::tuple<int, std::vector<uint8_t>>;
// By the requested event kind; (-1, false, 0, 0) for a kind without a query.
A2bStatus a2bStatus(const VnpJobStruct &job);
// The bytes read, or none when the job failed.
A2bI2cResult a2bI2cResult(const VnpJobStruct &job);
// The address, or -1 when the job failed.
int a2bDescriptorAddress(const VnpJobStruct &job);

} // namespace vn::request
