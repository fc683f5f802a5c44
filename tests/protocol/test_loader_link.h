#pragma once

// The engine wired straight to the simulated device, for the loader modes
// (LW, BOOTS, WIZARD). The test is the engine's owner: it ticks the engine in
// 100 ms steps and hands it whatever the device has answered after each step.
// The device runs on a manual clock without reply delays, so every answer is
// ready as soon as the request has been written and runs are repeatable.

#include "protocol/qmf_file.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_notifications.h"
#include "protocol/vnsm.h"
#include "sim_loader_modes.h"
#include "simulated_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace loadertest {

using Bytes = std::vector<uint8_t>;
using vn::test::SimLoaderModes;
using vn::test::SimulatedDevice;

// A job's state change as the owner saw it, with the progress fields then.
struct JobReport
{
    int32_t state;
    VnpJobPath progress;
    int32_t mode; // the engine's mode then
    int64_t at;   // ms of simulated time
};

struct Note
{
    int32_t kind;
    std::string text; // kind 7: the text as delivered
    size_t textLength;
    // Kind 1: what the engine then knew of the device.
    bool appValid, bootValid, extraValid;
    vn::Version app, boot, extra;
    int64_t at;
};

class LoaderLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device.open();
        VnpEngineCallbacks cb{};
        cb.write = &onWrite;
        cb.txRoom = &onTxRoom;
        cb.setBaud = &onSetBaud;
        cb.log = &onLog;
        cb.notify = &onNotify;
        engine = vnp_engine_create(&cb, this);
        ASSERT_NE(engine, nullptr);
    }

    void TearDown() override
    {
        vnp_engine_free(engine);
        for (const std::string &path : files) {
            std::remove(path.c_str());
        }
    }

    // Hands the engine everything the device has said.
    void pump()
    {
        uint8_t buffer[4096];
        for (uint32_t n; (n = device.read(buffer, sizeof buffer)) > 0;) {
            vnp_receive(engine, buffer, int32_t(n));
        }
    }

    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            now += 100;
            vnp_tick(engine, 100);
            pump();
        }
    }

    bool runUntil(const std::function<bool()> &done, int64_t maxMs = 30000)
    {
        for (const int64_t end = now + maxMs; !done(); tick()) {
            if (now >= end) {
                return false;
            }
        }
        return true;
    }

    // Enters a mode the way a successful probe leaves it.
    void enterMode(int32_t mode, SimulatedDevice::Protocol protocol, uint32_t rate = 115200)
    {
        device.setProtocol(protocol);
        device.setDeviceBaudRate(rate);
        vnp_set_baud(engine, rate);
        vnp_switch_mode(engine, mode);
        pump();
    }

    // Hands over a job whose request data the caller has filled.
    void startJob(VnpJobStruct &job, int32_t type)
    {
        job.type = type;
        job.state = VNP_JOB_QUEUED;
        job.result = 0;
        job.engine = engine;
        job.stateCallback = &onJobState;
        ASSERT_TRUE(vnp_job_idle(engine));
        engine->currentJob = &job;
        vnp_start_job(engine);
        pump();
    }

    void startFlash(VnpJobStruct &job, const std::string &path)
    {
        job = VnpJobStruct{};
        std::snprintf(job.data.path.path, sizeof job.data.path.path, "%s", path.c_str());
        startJob(job, VNP_JOB_FLASH_FILE);
    }

    // A file in the temporary directory, removed after the test.
    std::string writeFile(const std::string &name, const Bytes &bytes)
    {
        // The process id too: CTest runs tests of this fixture side by side
        // in separate processes, and under ThreadSanitizer their fixtures
        // often have the same address.
        const std::string path =
            (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(reinterpret_cast<uintptr_t>(this))))
                .string();
        std::FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        files.push_back(path);
        return path;
    }

    // A plain image file holding the bytes.
    std::string writeImage(const std::string &name, const Bytes &bytes)
    {
        const std::string path = writeFile(name, {});
        vn::QmfFile image;
        image.setData(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(image.save(path), 0);
        return path;
    }

    std::string stateOf(const VnsmMachine &m) const
    {
        const VnsmState *s = vnsm_current_state(&m);
        return s ? s->name : "";
    }

    std::vector<SimulatedDevice::ReceivedFrame> lwRequests(uint8_t code) const
    {
        std::vector<SimulatedDevice::ReceivedFrame> out;
        for (const auto &f : device.receivedFrames()) {
            if (f.kind == SimulatedDevice::ReceivedFrame::Kind::Lw && f.command == code) {
                out.push_back(f);
            }
        }
        return out;
    }

    template <typename T> T loader(const std::function<T(SimLoaderModes &)> &read)
    {
        T value{};
        device.withLoaderModes([&](SimLoaderModes &l) { value = read(l); });
        return value;
    }

    bool logged(const std::string &tag, const std::string &text) const
    {
        for (const auto &[t, line] : lines) {
            if (t == tag && line == text) {
                return true;
            }
        }
        return false;
    }

    SimulatedDevice device{SimulatedDevice::Clock::Manual};
    VnpEngine *engine = nullptr;
    int64_t now = 0;
    int32_t txRoom = 1024;
    std::vector<Bytes> writes;
    std::vector<int64_t> writeTimes;
    std::vector<JobReport> reports;
    std::vector<Note> notes;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> files;

private:
    static LoaderLink *of(VnpEngine *engine) { return static_cast<LoaderLink *>(vnp_owner(engine)); }

    static void onWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length)
    {
        of(engine)->writes.emplace_back(bytes, bytes + length);
        of(engine)->writeTimes.push_back(of(engine)->now);
        of(engine)->device.write(bytes, uint32_t(length));
    }
    static int32_t onTxRoom(VnpEngine *engine) { return of(engine)->txRoom; }
    static void onSetBaud(VnpEngine *engine, uint32_t baud) { of(engine)->device.setBaudRate(baud); }
    static void onLog(VnpEngine *engine, const char *tag, const char *format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        of(engine)->lines.emplace_back(tag, text);
    }
    static void onNotify(VnpEngine *engine, const VnpNotification *n)
    {
        Note note{};
        note.kind = n->kind;
        note.at = of(engine)->now;
        if (n->kind == VNP_NOTIFY_DEVICE_INFO) {
            note.appValid = vnp_app_version(engine, &note.app) == VNP_OK;
            note.bootValid = vnp_boot_version(engine, &note.boot) == VNP_OK;
            note.extraValid = vnp_extra_version(engine, 0, &note.extra) == VNP_OK;
        }
        if (n->kind == VNP_NOTIFY_DEBUG_TEXT) {
            const uint8_t *text = nullptr;
            note.textLength = vnp_note_debug_text(n, &text);
            note.text.assign(reinterpret_cast<const char *>(text), note.textLength);
        }
        of(engine)->notes.push_back(note);
    }
    static void onJobState(VnpJobStruct *job, int32_t state)
    {
        LoaderLink *link = of(job->engine);
        link->reports.push_back({state, job->data.path, vnp_mode(job->engine), link->now});
    }
};

} // namespace loadertest
