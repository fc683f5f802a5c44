#pragma once

// The simulated device's side of the one-request MDI jobs: DSP parameters
// and tests, the CAN, MOST, UDS and A2B interfaces, reset, factory reset and
// the local identifiers. What the device holds for them is plain data that
// tests set through SimulatedDevice::configureJobs.

#include "sim_mdi_frame.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vn::test {

// One file of the device's directory.
struct SimDirEntry
{
    uint16_t kind = 1;
    std::string name;
    uint32_t size = 0;
};

// How the device answers a request to open one of its bus interfaces: it
// opens it, refuses with its error reply, or never answers (the interface
// stays closed either way).
enum class SimBusOpen { Accept, Refuse, Silent };

// One message the device sends about a bus request, this long after the
// request arrived.
struct SimTimedReply
{
    uint16_t command = 0;
    std::vector<uint8_t> payload;
    std::chrono::milliseconds delay{0};
};

struct SimMdiJobs
{
    // DSP parameters by id (0x717 writes, 0x718 reads; unknown ids read 0).
    std::map<uint16_t, uint32_t> dspParams;
    // Result bytes of a DSP test other than the monitoring ones, after the
    // echoed command and argument.
    std::vector<uint8_t> dspTestResult = {0x01, 0x02};
    // The monitoring tests (6 inputs, 7 and 8 outputs) answer the level of
    // each channel of their mask, lowest channel first, as big-endian
    // single-precision dBFS; by default every channel has a level of its own.
    std::function<float(int command, int channel)> monitorLevel = [](int, int channel) {
        return -3.0f - 3.0f * float(channel);
    };
    bool canOpen = false;
    uint32_t canBitRate = 0;
    bool mostOpen = false;
    bool a2bOpen = false;
    SimBusOpen canOpenAnswer = SimBusOpen::Accept;
    SimBusOpen mostOpenAnswer = SimBusOpen::Accept;
    SimBusOpen a2bOpenAnswer = SimBusOpen::Accept;
    // False: UDS requests reach the bus and nothing answers them.
    bool udsAnswers = true;
    // False: A2B message sends reach the bus and nothing answers them.
    bool a2bAnswers = true;
    // When set, decides what the device and the bus send about each UDS
    // (0x650) and A2B (0x645) request in place of the plain answers above:
    // nothing (a silence), the answer, a refusal, "pending" and the answer
    // after it, an answer after the sender gave up, other services'
    // messages, each at its own time. Runs with the device locked: it must
    // not call the device.
    std::function<std::vector<SimTimedReply>(const SimMdiFrame &request)> busReplies;
    // Bytes an A2B I2C read returns (as many as asked for, zeros past these).
    std::vector<uint8_t> i2cData = {0xC0, 0xC1, 0xC2, 0xC3};
    uint32_t a2bDescriptor = 0x00012000;
    // A2B status: flag, discovery bytes, power-fault byte and value, bus drop.
    uint8_t a2bFlag = 1;
    uint8_t a2bDiscovery[2] = {1, 2};
    uint8_t a2bPowerFaultByte = 3;
    uint16_t a2bPowerFaultValue = 0x0405;
    uint16_t a2bBusDrop = 0x0607;
    // Local identifier item 2, the MOST bypass setting.
    uint8_t mostBypass = 0;
    // Factory reset: answered with result 1, or with error code 2 (already
    // resetting).
    bool factoryResetBusy = false;
    // The result byte of the factory reset's answer: with any other than 1
    // the device refuses and keeps running with its settings.
    uint8_t factoryResetResult = 1;
    // The answers to this many reset requests are lost; the device restarts
    // all the same.
    int resetAnswersLost = 0;
    // After a reset or factory reset the device answers nothing for this
    // long, then listens at 115200 baud again.
    std::chrono::milliseconds restartTime{1500};

    // The device's file directory: the folder it is in (any folder change is
    // accepted and answered with the new folder), the files listed there,
    // and the last file it was told to flash from it.
    std::string folder = "/";
    std::vector<SimDirEntry> files = {{1, "app.bin", 0x00040000}, {1, "config.qmf", 4096}, {2, "logs", 0}};
    std::string flashedFromDirectory;

    // The requests received, in order: command and payload.
    std::vector<SimMdiFrame> requests;
};

enum class SimJobOutcome {
    NotAJob,  // the command is no job's
    Answered, // replied (or, for message sends, accepted without reply)
    Restart,  // replied; the device now restarts
};

// Answers one job request through reply(command, payload).
SimJobOutcome simAnswerJob(SimMdiJobs &jobs, const SimMdiFrame &frame,
                           const std::function<void(uint16_t, const std::vector<uint8_t> &)> &reply);

} // namespace vn::test
