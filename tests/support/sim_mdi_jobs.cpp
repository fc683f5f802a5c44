/*
 * Plays the device's answer to one decoded request: the command picks a case, which reads or
 * changes the test's SimMdiJobs data and calls reply with the result. Cases that cannot use their
 * payload mostly send the error reply built by refuse, which names the refused command. The two
 * resets log the request themselves because they return early; the other jobs are logged after the
 * switch, refused and unanswered ones included. The fields busReplies and restartTime are not read
 * here.
 */
#include "sim_mdi_jobs.h"

#include <algorithm>
#include <bit>

namespace vn::test {

namespace {

enum : uint16_t {
    CmdReset = 0x010,
    CmdFactoryReset = 0x011,
    CmdLocalIdRead = 0x100,
    CmdLocalIdWrite = 0x101,
    CmdDirChange = 0x302,
    CmdDirList = 0x303,
    CmdDirRm = 0x304,
    CmdDirFlash = 0x305,
    CmdCanFrameSend = 0x610,
    CmdCanOpen = 0x612,
    CmdCanClose = 0x613,
    CmdCanSetParam = 0x616,
    CmdMostOpen = 0x620,
    CmdMostMsgSend = 0x621,
    CmdMostClose = 0x623,
    CmdA2bOpen = 0x644,
    CmdA2bMsgSend = 0x645,
    CmdA2bClose = 0x648,
    CmdA2bQuery = 0x649,
    CmdA2bI2c = 0x64A,
    CmdA2bDescriptor = 0x64B,
    CmdA2bSetParam = 0x64C,
    CmdUdsMsgSend = 0x650,
    CmdUdsMessage = 0x651,
    CmdDspParamWrite = 0x717,
    CmdDspParamRead = 0x718,
    CmdDspTest = 0x719,
    CmdErrorReply = 0xFFF,
};

constexpr uint32_t kLocalIdMostBypass = 2;
constexpr uint16_t kErrorResetting = 2;
constexpr uint16_t kErrorRefused = 1;

// The caller must have checked that four bytes exist from this index on. Each byte is widened
// before its shift, as a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32At(const std::vector<uint8_t> &p, size_t at)
{
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

uint16_t be16At(const std::vector<uint8_t> &p, size_t at)
{
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

// The text a request starts with, up to its zero byte.
std::string textOf(const std::vector<uint8_t> &p)
{
    const auto end = std::find(p.begin(), p.end(), uint8_t{0});
    return std::string(p.begin(), end);
}

// Matches the exact name whatever the entry's kind, and takes the first of several equal names.
// The iterator points into jobs.files, so it is invalid once that entry is erased.
std::vector<SimDirEntry>::iterator findFile(SimMdiJobs &jobs, const std::string &name)
{
    return std::find_if(jobs.files.begin(), jobs.files.end(),
                        [&](const SimDirEntry &e) { return e.name == name; });
}

// Number of argument bytes after the test's command byte. For the monitoring tests they are the
// channel mask: 8 channels for 6 and 7, 16 for 8. Any other test takes 8 bytes.
size_t testArgumentSize(uint8_t command)
{
    return command == 6 || command == 7 ? 1 : command == 8 ? 2 : 8;
}

bool isMonitorTest(uint8_t command)
{
    return command == 6 || command == 7 || command == 8;
}

// True when the device goes on to open the interface; otherwise it has
// refused or stays silent.
bool openAnswered(SimBusOpen answer, const std::function<void()> &refuse)
{
    if (answer == SimBusOpen::Refuse)
        refuse();
    return answer == SimBusOpen::Accept;
}

} // namespace

SimJobOutcome simAnswerJob(SimMdiJobs &jobs, const SimMdiFrame &frame,
                           const std::function<void(uint16_t, const std::vector<uint8_t> &)> &reply)
{
    const std::vector<uint8_t> &p = frame.payload;
    const auto refuse = [&] {
        reply(CmdErrorReply, SimPayload().u16(kErrorRefused).u16(frame.command).data());
    };
    switch (frame.command) {
    case CmdReset:
        jobs.requests.push_back(frame);
        // Each lost answer uses up one count, so with 2 the third reset is the first to be
        // answered.
        if (jobs.resetAnswersLost > 0) {
            --jobs.resetAnswersLost;
        } else {
            reply(CmdReset, {});
        }
        return SimJobOutcome::Restart;
    case CmdFactoryReset:
        jobs.requests.push_back(frame);
        // The busy answer is an error reply, yet it ends in Restart like a successful reset: that
        // reset is taken to be under way already.
        if (jobs.factoryResetBusy) {
            reply(CmdErrorReply, SimPayload().u16(kErrorResetting).u16(frame.command).data());
        } else {
            // The braces make a payload of one byte holding the result, not a vector of that many
            // bytes.
            reply(CmdFactoryReset, {jobs.factoryResetResult});
            if (jobs.factoryResetResult != 1)
                return SimJobOutcome::Answered;
        }
        return SimJobOutcome::Restart;
    case CmdLocalIdRead:
        if (p.size() >= 4 && be32At(p, 0) == kLocalIdMostBypass) {
            reply(CmdLocalIdRead, SimPayload().u32(kLocalIdMostBypass).u32(jobs.mostBypass).data());
        } else {
            refuse();
        }
        break;
    case CmdLocalIdWrite:
        if (p.size() >= 8 && be32At(p, 0) == kLocalIdMostBypass) {
            // The value travels as 32 bits and its low byte is kept.
            jobs.mostBypass = static_cast<uint8_t>(be32At(p, 4));
            reply(CmdLocalIdWrite, {});
        } else {
            refuse();
        }
        break;
    case CmdDspParamRead:
        if (p.size() < 2) {
            refuse();
            break;
        }
        // The index operator adds an unknown id with value 0, so reading a parameter also leaves
        // an entry for it in dspParams.
        reply(CmdDspParamRead, SimPayload().u16(be16At(p, 0)).u32(jobs.dspParams[be16At(p, 0)]).data());
        break;
    case CmdDspParamWrite:
        if (p.size() < 6) {
            refuse();
            break;
        }
        jobs.dspParams[be16At(p, 0)] = be32At(p, 2);
        reply(CmdDspParamWrite, {});
        break;
    case CmdDspTest: {
        // Echoes the command and its argument, then the result.
        if (p.empty() || p.size() < 1 + testArgumentSize(p[0])) {
            refuse();
            break;
        }
        const size_t argumentSize = testArgumentSize(p[0]);
        SimPayload payload;
        payload.bytes(std::vector<uint8_t>(p.begin(), p.begin() + 1 + long(argumentSize)));
        if (isMonitorTest(p[0])) {
            // The mask is read big-endian and walked from bit 0 up. Test 8 with argument 00 05
            // gives mask 5, so channels 0 and 2 follow, at -3 and -9 dBFS with the default levels.
            // Each level goes out as the bits of its float, four bytes per channel; a mask of 0
            // adds none.
            uint64_t mask = 0;
            for (size_t i = 0; i < argumentSize; ++i)
                mask = mask << 8 | p[1 + i];
            for (int channel = 0; channel < 64; ++channel)
                if (mask >> channel & 1)
                    payload.u32(std::bit_cast<uint32_t>(jobs.monitorLevel(p[0], channel)));
        } else {
            payload.bytes(jobs.dspTestResult);
        }
        reply(CmdDspTest, payload.data());
        break;
    }
    case CmdCanOpen:
        if (p.size() < 4) {
            refuse();
            break;
        }
        // Refuse and Silent both leave before the state changes, so canOpen and canBitRate keep
        // their old values. The request is still logged after the switch.
        if (!openAnswered(jobs.canOpenAnswer, refuse))
            break;
        jobs.canOpen = true;
        jobs.canBitRate = be32At(p, 0);
        reply(CmdCanOpen, {});
        break;
    case CmdCanClose:
        jobs.canOpen = false;
        reply(CmdCanClose, {});
        break;
    case CmdCanSetParam:
        // The result byte is 1 for a payload of exactly two bytes and 0 for any other length;
        // there is no error reply here.
        reply(CmdCanSetParam, {uint8_t(p.size() == 2 ? 1 : 0)});
        break;
    case CmdCanFrameSend:
    case CmdMostMsgSend:
        // Bus traffic is sent without an answer.
        break;
    case CmdMostOpen:
        if (!openAnswered(jobs.mostOpenAnswer, refuse))
            break;
        jobs.mostOpen = true;
        reply(CmdMostOpen, {});
        break;
    case CmdMostClose:
        jobs.mostOpen = false;
        reply(CmdMostClose, {});
        break;
    case CmdUdsMsgSend:
        // A positive response: the service id plus 0x40.
        if (!p.empty() && jobs.udsAnswers) {
            // Service 0x22 is answered with 0x62, and nothing of the request's other bytes is
            // returned.
            reply(CmdUdsMessage, {uint8_t(p[0] + 0x40)});
        }
        break;
    case CmdA2bOpen:
        if (!openAnswered(jobs.a2bOpenAnswer, refuse))
            break;
        jobs.a2bOpen = true;
        reply(CmdA2bOpen, {});
        break;
    case CmdA2bClose:
        jobs.a2bOpen = false;
        reply(CmdA2bClose, {});
        break;
    case CmdA2bMsgSend:
        if (jobs.a2bAnswers)
            reply(frame.command, {});
        break;
    case CmdA2bSetParam:
        reply(frame.command, {});
        break;
    case CmdA2bQuery: {
        // An empty query counts as kind 0. Kinds other than 3, 4 and 5 get just the kind and the
        // flag, which closes every answer: with the default data kind 3 yields 03 01 02 01 and
        // kind 4 yields 04 03 04 05 01.
        const uint8_t kind = p.empty() ? 0 : p[0];
        SimPayload out;
        out.u8(kind);
        if (kind == 3) {
            out.u8(jobs.a2bDiscovery[0]).u8(jobs.a2bDiscovery[1]);
        } else if (kind == 4) {
            out.u8(jobs.a2bPowerFaultByte).u16(jobs.a2bPowerFaultValue);
        } else if (kind == 5) {
            out.u16(jobs.a2bBusDrop);
        }
        out.u8(jobs.a2bFlag);
        reply(CmdA2bQuery, out.data());
        break;
    }
    case CmdA2bI2c: {
        // The fourth payload byte is the number of bytes wanted; a shorter request reads none. A
        // count of 6 returns C0 C1 C2 C3 00 00 with the default data, and the smaller of both
        // sizes keeps the copy inside either vector.
        const size_t count = p.size() >= 4 ? p[3] : 0;
        std::vector<uint8_t> data(count, 0);
        std::copy_n(jobs.i2cData.begin(), std::min(count, jobs.i2cData.size()), data.begin());
        reply(CmdA2bI2c, data);
        break;
    }
    case CmdA2bDescriptor:
        reply(CmdA2bDescriptor, SimPayload().u32(jobs.a2bDescriptor).data());
        break;
    case CmdDirChange:
        if (textOf(p).empty()) {
            refuse();
            break;
        }
        jobs.folder = textOf(p);
        reply(CmdDirChange, SimPayload().string(jobs.folder).data());
        break;
    case CmdDirList: {
        SimPayload list;
        // The entry count comes first, then kind, zero-terminated name and size for each file. The
        // default "app.bin" takes 2 + 8 + 4 = 14 bytes.
        list.u16(static_cast<uint16_t>(jobs.files.size()));
        for (const SimDirEntry &e : jobs.files) {
            list.u16(e.kind).string(e.name).u32(e.size);
        }
        reply(CmdDirList, list.data());
        break;
    }
    case CmdDirRm:
        if (const auto file = findFile(jobs, textOf(p)); file != jobs.files.end()) {
            jobs.files.erase(file);
            reply(CmdDirRm, {});
        } else {
            refuse();
        }
        break;
    case CmdDirFlash:
        if (findFile(jobs, textOf(p)) != jobs.files.end()) {
            jobs.flashedFromDirectory = textOf(p);
            reply(CmdDirFlash, SimPayload().string(jobs.flashedFromDirectory).data());
        } else {
            refuse();
        }
        break;
    default:
        // Returning here leaves the frame out of jobs.requests, so that log holds job requests
        // alone.
        return SimJobOutcome::NotAJob;
    }
    jobs.requests.push_back(frame);
    return SimJobOutcome::Answered;
}

} // namespace vn::test
