#pragma once

// A scripted far end for the link tests: the engine's owner callbacks lead
// straight into a small device that answers MDI frames and the LW handshake
// at the rates it listens on. Time is simulated: the test advances it in
// 100 ms ticks and replies arrive when they are due, so every run is the
// same. The device encodes and decodes its frames with its own code.

#include "protocol/lw_link_constants.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnsm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SLOW = 115200;
constexpr uint32_t FAST = 230400;

inline Bytes frame(uint16_t command, const Bytes &payload)
{
    Bytes f = {0xAA, uint8_t(payload.size() >> 8), uint8_t(payload.size()), uint8_t(command >> 8),
               uint8_t(command)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (size_t i = 1; i < f.size(); ++i) {
        sum = uint8_t(sum + f[i]);
    }
    f.push_back(uint8_t(-sum));
    return f;
}

inline Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline Bytes versionRecord(uint16_t product, uint8_t variant, uint8_t major, uint8_t minor, uint8_t patch)
{
    return {uint8_t(product >> 8), uint8_t(product), variant, major, minor, patch};
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const Bytes abortSequence = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
                             0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

// What the device does with one MDI command.
enum class Answer {
    Normal,
    Error,  // the error reply 0xFFF
    Silent, // no reply
    Short,  // a reply cut to 3 payload bytes
};

enum class BaudChange {
    AcceptOnce, // accepts and switches, then refuses the repeated request
    Refuse,
    Silent,
};

struct Device
{
    std::set<uint32_t> mdiRates = {SLOW};
    bool lw = false; // answers the LW handshake at 115200
    uint32_t lwAnswer = LW_HANDSHAKE_ANSWER;
    BaudChange baudChange = BaudChange::AcceptOnce;
    bool baudAccepted = false;
    Bytes versions = cat({versionRecord(0x1234, 1, 2, 3, 4), versionRecord(0x1234, 1, 5, 6, 7)});
    Bytes serial = {0xDE, 0xAD, 0xBE, 0xEF};
    Bytes dip = cat({{7, 9}, be32(0x01020304), be32(0xA0B0C0D0), {'C', 'A', 'B', 0}});
    uint32_t status = 0x00C0FFEE;
    std::map<uint16_t, Answer> answers; // Normal unless listed
    bool silent = false;
    int32_t replyDelayMs = 0;
    // Bytes the device sends back to requests it hears at a rate it does not
    // listen on (garbage on the line); none by default.
    Bytes strayReply;
};

// One MDI request the engine sent.
struct Sent
{
    uint16_t command;
    Bytes payload;
    uint32_t rate;
    int64_t time;
};

struct JobRecord
{
    std::vector<int32_t> states;
    std::vector<std::string> mdiStates; // MDIM's state at each change
    int64_t finishedAt = -1;
    bool productKnownAtFinish = false;
};

class Link : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VnpEngineCallbacks cb{};
        cb.write = &onWrite;
        cb.setBaud = &onSetBaud;
        cb.log = &onLog;
        cb.notify = &onNotify;
        engine = vnp_engine_create(&cb, this);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override { vnp_engine_free(engine); }

    // A fresh engine and device, for tables of cases in one test.
    void restart()
    {
        vnp_engine_free(engine);
        engine = nullptr;
        device = Device{};
        rate = 0;
        now = 0;
        trace.clear();
        traceTimes.clear();
        sent.clear();
        lines.clear();
        notes.clear();
        busAnswers.clear();
        jobs.clear();
        visited.clear();
        pending.clear();
        SetUp();
    }

    // One tick of 100 ms, then whatever replies are due.
    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            now += 100;
            vnp_tick(engine, 100);
            deliverDue();
            visited.insert(mdiState());
        }
    }

    // Ticks until the condition holds; false when it did not within the bound.
    bool runUntil(const std::function<bool()> &done, int64_t maxMs = 10000)
    {
        for (int64_t end = now + maxMs; !done(); tick()) {
            if (now >= end) {
                return false;
            }
        }
        return true;
    }

    bool runUntilMdi(const std::string &state, int64_t maxMs = 10000)
    {
        return runUntil([&] { return vnp_mode(engine) == VNP_MODE_MDI && mdiState() == state; }, maxMs);
    }

    void startJob(VnpJobStruct &job, int32_t type, uint8_t firstByte = 0)
    {
        job = VnpJobStruct{};
        job.type = type;
        job.engine = engine;
        job.stateCallback = &onJobState;
        job.data.raw[0] = firstByte;
        ASSERT_TRUE(vnp_job_idle(engine));
        engine->currentJob = &job;
        vnp_start_job(engine);
        deliverDue();
    }

    // The client's connect: automatic probing on and a connect job.
    void connect(VnpJobStruct &job)
    {
        vnp_set_auto_connect_off(engine, 0);
        startJob(job, VNP_JOB_CONNECT);
    }

    void deliverDue()
    {
        while (!pending.empty() && pending.front().due <= now) {
            const Reply r = pending.front();
            pending.pop_front();
            // Bytes sent at another rate than the engine's do not arrive.
            if (r.rate == rate) {
                vnp_receive(engine, r.bytes.data(), int32_t(r.bytes.size()));
            }
        }
    }

    void reply(uint16_t command, const Bytes &payload) { queue(frame(command, payload), rate); }

    void queue(const Bytes &bytes, uint32_t onRate)
    {
        pending.push_back({now + device.replyDelayMs, onRate, bytes});
    }

    static std::string stateName(const VnsmMachine &m)
    {
        const VnsmState *s = vnsm_current_state(&m);
        return s ? s->name : "";
    }
    std::string mdiState() const { return stateName(engine->mdi.machine); }
    std::string unknownState() const { return stateName(engine->probe.machine); }

    // Commands the engine sent, in order, from the given index of `sent`.
    std::vector<uint16_t> commands(size_t from = 0) const
    {
        std::vector<uint16_t> out;
        for (size_t i = from; i < sent.size(); ++i) {
            out.push_back(sent[i].command);
        }
        return out;
    }

    std::vector<int64_t> notesOfKind(int32_t kind) const
    {
        std::vector<int64_t> out;
        for (const auto &[k, t] : notes) {
            if (k == kind) {
                out.push_back(t);
            }
        }
        return out;
    }

    bool logged(const std::string &tag, const std::string &text) const
    {
        for (const auto &line : lines) {
            if (line.first == tag && line.second == text) {
                return true;
            }
        }
        return false;
    }

    VnpEngine *engine = nullptr;
    Device device;
    uint32_t rate = 0; // the line's rate as the engine last set it
    int64_t now = 0;
    std::vector<std::string> trace; // "B<rate>", "ABORT", "MDI <cmd>", "LW sync", "LW u <value>"
    std::vector<int64_t> traceTimes;
    std::vector<Sent> sent;
    std::vector<std::pair<std::string, std::string>> lines; // tag, text
    std::vector<std::pair<int32_t, int64_t>> notes;         // kind, time
    std::vector<std::pair<int32_t, int32_t>> busAnswers;    // bus, how its wait ended
    std::map<const VnpJobStruct *, JobRecord> jobs;
    std::set<std::string> visited; // MDIM states seen after each tick

private:
    struct Reply
    {
        int64_t due;
        uint32_t rate;
        Bytes bytes;
    };
    std::deque<Reply> pending;

    static Link *of(VnpEngine *engine) { return static_cast<Link *>(vnp_owner(engine)); }

    static void onWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length)
    {
        of(engine)->written(Bytes(bytes, bytes + length));
    }
    static void onSetBaud(VnpEngine *engine, uint32_t baud)
    {
        Link *link = of(engine);
        link->rate = baud;
        link->note("B" + std::to_string(baud));
    }
    static void onLog(VnpEngine *engine, const char *tag, const char *format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        of(engine)->lines.emplace_back(tag, text);
    }
    static void onNotify(VnpEngine *engine, const VnpNotification *n)
    {
        of(engine)->notes.emplace_back(n->kind, of(engine)->now);
        if (n->kind == VNP_NOTIFY_BUS_ANSWER) {
            of(engine)->busAnswers.emplace_back(n->subtype, int32_t(n->payload[0]) - 128);
        }
    }
    static void onJobState(VnpJobStruct *job, int32_t state)
    {
        Link *link = of(job->engine);
        JobRecord &r = link->jobs[job];
        r.states.push_back(state);
        r.mdiStates.push_back(link->mdiState());
        if (state == VNP_JOB_FINISHED) {
            r.finishedAt = link->now;
            r.productKnownAtFinish = vnp_product_id(job->engine, nullptr) == VNP_OK;
        }
    }

    void note(const std::string &entry)
    {
        trace.push_back(entry);
        traceTimes.push_back(now);
    }

    void written(const Bytes &bytes)
    {
        if (bytes == abortSequence) {
            note("ABORT");
            return;
        }
        if (bytes.size() == 66 && bytes[0] == 0) {
            note("LW sync");
            return;
        }
        if (bytes.size() == 5 && bytes[0] == 'u') {
            const uint32_t value = bytes[1] | bytes[2] << 8 | bytes[3] << 16 | uint32_t(bytes[4]) << 24;
            char text[32];
            std::snprintf(text, sizeof text, "LW u %08x", value);
            note(text);
            if (device.lw && !device.silent && rate == SLOW && value == LW_HANDSHAKE_REQUEST) {
                const uint32_t a = device.lwAnswer;
                queue({'U', uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)}, rate);
            }
            return;
        }
        ASSERT_GE(bytes.size(), 6u) << "the engine wrote something that is no frame";
        ASSERT_EQ(bytes[0], 0xAA);
        const size_t length = size_t(bytes[1]) << 8 | bytes[2];
        ASSERT_EQ(bytes.size(), length + 6);
        const uint16_t command = uint16_t(bytes[3] << 8 | bytes[4]);
        EXPECT_EQ(frame(command, Bytes(bytes.begin() + 5, bytes.end() - 1)), bytes) << "bad checksum";
        char text[16];
        std::snprintf(text, sizeof text, "MDI %03x", command);
        note(text);
        sent.push_back({command, Bytes(bytes.begin() + 5, bytes.end() - 1), rate, now});
        answerMdi(command);
    }

    void answerMdi(uint16_t command)
    {
        if (device.silent) {
            return;
        }
        if (!device.mdiRates.count(rate)) {
            if (!device.strayReply.empty()) {
                queue(device.strayReply, rate);
            }
            return;
        }
        const auto listed = device.answers.find(command);
        const Answer answer = listed == device.answers.end() ? Answer::Normal : listed->second;
        if (answer == Answer::Silent) {
            return;
        }
        if (answer == Answer::Error) {
            reply(0xFFF, {0x00, 0x01});
            return;
        }
        Bytes payload;
        switch (command) {
        case 0x000:
            break;
        case 0x002:
            if (device.baudChange == BaudChange::Silent) {
                return;
            }
            if (device.baudChange == BaudChange::Refuse || device.baudAccepted) {
                reply(0xFFF, {0x00, 0x02});
                return;
            }
            device.baudAccepted = true;
            reply(0x002, {1});
            device.mdiRates = {FAST};
            return;
        case 0x001:
            payload = device.versions;
            break;
        case 0x020:
            payload = device.serial;
            break;
        case 0x025:
            payload = device.dip;
            break;
        case 0x400:
            break;
        case 0x012:
            payload = be32(device.status);
            break;
        default:
            return;
        }
        if (answer == Answer::Short) {
            payload.resize(std::min<size_t>(payload.size(), 3));
        }
        reply(command, payload);
    }
};

} // namespace linktest
