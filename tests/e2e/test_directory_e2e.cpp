// The device's file directory end to end: the link engine on its own thread
// over the simulated device, each directory job answered from the device's
// own folder and file list.

#include "engine_pump.h"
#include "simulated_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vn::test::EnginePump;
using vn::test::SimDirEntry;
using vn::test::SimulatedDevice;

// The limit for each job's answer, not for the whole test.
constexpr auto kBound = 15s;

// The job starts zeroed, so fields other than type and text are 0. Text too long for the field is
// cut and still terminated.
VnpJobStruct directoryJob(int32_t type, const char *text = "")
{
    VnpJobStruct job{};
    job.type = type;
    std::snprintf(job.data.directory.text, sizeof job.data.directory.text, "%s", text);
    return job;
}

// Takes the future as an rvalue because get() uses it up; a named future has to be moved in, as
// the test does with the folder change.
int resultOf(std::future<int> &&future)
{
    EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
    return future.get();
}

class DirectoryEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The device is opened before the engine is built on it, and a failed connect stops the
        // test before its body runs.
        device.open();
        pump = std::make_unique<EnginePump>(device);
        ASSERT_EQ(resultOf(pump->connect()), VNP_OK);
    }
    // The pump goes first, while the device it was built on still exists.
    void TearDown() override { pump.reset(); }

    // The entries of the listing as the owner saw them at each progress report.
    std::vector<std::string> listing()
    {
        // Progress reports pile up over all jobs, so only those after this mark belong to the new
        // listing.
        const size_t before = pump->progressReports().size();
        EXPECT_EQ(resultOf(pump->runJob(directoryJob(VNP_JOB_DIR_LIST))), VNP_OK);
        std::vector<std::string> out;
        const std::vector<VnpJobStruct> reports = pump->progressReports();
        for (size_t i = before; i < reports.size(); ++i) {
            const VnpJobDirectory &d = reports[i].data.directory;
            // Index, kind, name and size in one string, for example "0 1 app.bin 262144", so a
            // whole listing compares in one check.
            out.push_back(std::to_string(d.entryIndex) + " " + std::to_string(d.entryKind) + " " + d.text + " " +
                          std::to_string(d.entrySize));
        }
        return out;
    }

    SimulatedDevice device;
    std::unique_ptr<EnginePump> pump;
};

TEST_F(DirectoryEndToEnd, ChangeListRemoveAndFlashFromTheDevice)
{
    // Each entry is kind, name and size, the values that come back in the listing after the index.
    device.configureJobs([](vn::test::SimMdiJobs &jobs) {
        jobs.files = {{1, "app.bin", 262144}, {1, "config.qmf", 4096}, {2, "logs", 0}};
    });

    VnpJobStruct change = directoryJob(VNP_JOB_DIR_CHANGE, "/firmware");
    std::future<int> changed = pump->runJob(change);
    EXPECT_EQ(resultOf(std::move(changed)), VNP_OK);
    EXPECT_EQ(device.jobs().folder, "/firmware");

    EXPECT_EQ(listing(), (std::vector<std::string>{"0 1 app.bin 262144", "1 1 config.qmf 4096", "2 2 logs 0"}));

    EXPECT_EQ(resultOf(pump->runJob(directoryJob(VNP_JOB_DIR_RM, "config.qmf"))), VNP_OK);
    // The device numbers the entries anew: "logs" moves from index 2 to 1 once the file before it
    // is gone.
    EXPECT_EQ(listing(), (std::vector<std::string>{"0 1 app.bin 262144", "1 2 logs 0"}));
    // Gone now: the device refuses, and the job fails.
    EXPECT_EQ(resultOf(pump->runJob(directoryJob(VNP_JOB_DIR_RM, "config.qmf"))), VNP_ERR_FAILED);

    EXPECT_EQ(resultOf(pump->runJob(directoryJob(VNP_JOB_DIR_FLASH, "app.bin"))), VNP_OK);
    EXPECT_EQ(device.jobs().flashedFromDirectory, "app.bin");
    EXPECT_EQ(resultOf(pump->runJob(directoryJob(VNP_JOB_DIR_FLASH, "missing.bin"))), VNP_ERR_FAILED);
    // The refused flash leaves the earlier name in place, so a failed job has not replaced what
    // was flashed.
    EXPECT_EQ(device.jobs().flashedFromDirectory, "app.bin");
}

} // namespace
