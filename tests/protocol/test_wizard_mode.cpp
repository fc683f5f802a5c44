// The WIZARD mode against the simulated device, entered by switching to it
// directly: the versions are read, then the link is handed over to MDI. Jobs
// are served only by that switch; the WIZARD probe finds such a device.

#include "test_loader_link.h"

#include <algorithm>

namespace loadertest {
namespace {

class WizardLink : public LoaderLink
{
protected:
    std::string wizardState() const { return stateOf(engine->wizard.machine); }
    std::string mdiState() const { return stateOf(engine->mdi.machine); }

    // The settings requests (0x0180) the device received, by first payload byte.
    std::vector<uint8_t> settingsRequests()
    {
        return loader<std::vector<uint8_t>>([](SimLoaderModes &l) {
            std::vector<uint8_t> out;
            for (const auto &f : l.wizardFrames()) {
                if (f.command == 0x0180 && !f.payload.empty()) {
                    out.push_back(f.payload[0]);
                }
            }
            return out;
        });
    }

    void silenceSwitch()
    {
        device.withLoaderModes([](SimLoaderModes &l) { l.setWizardAcknowledgesSwitch(false); });
    }

    // Every slot known already: the Update step sends nothing.
    void knowAllVersions()
    {
        const vn::Version known{0x0A21, 0, 9, 9, 9};
        vnp_set_app_version(engine, &known);
        vnp_set_boot_version(engine, &known);
        ASSERT_EQ(vnp_set_extra_version(engine, 0, &known), VNP_OK);
    }

    // When the engine first wrote these bytes; -1 if never.
    int64_t sentAt(const Bytes &bytes) const
    {
        for (size_t i = 0; i < writes.size(); ++i) {
            if (writes[i] == bytes) {
                return writeTimes[i];
            }
        }
        return -1;
    }

    const Bytes switchRequest = vn::test::simWizardEncode({4, 0x0181, {0x00}});

    const Note *deviceInfoNote() const
    {
        for (const Note &n : notes) {
            if (n.kind == VNP_NOTIFY_DEVICE_INFO) {
                return &n;
            }
        }
        return nullptr;
    }
};

// Application 3.14.2 and boot loader 1.2.0 answer; the device has no third
// version, so that request waits its second twice (BtVers, then the
// SerialNumber step asking again) before the switch.
TEST_F(WizardLink, VersionsAreReadThenTheLinkBecomesMdi)
{
    enterMode(VNP_MODE_WIZARD, SimulatedDevice::Protocol::Wizard);
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_MDI; }));
    EXPECT_EQ(now, 2000);
    EXPECT_EQ(settingsRequests(), (std::vector<uint8_t>{0x05, 0x06, 0x07, 0x07}));
    EXPECT_TRUE(
        logged("WIZARDM", "[Update][AppVers][Command]{VNP_EV_WIZARD_MESSAGE}Set app to 1 0000:00:3.14.2"));

    const Note *info = deviceInfoNote();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->appValid);
    EXPECT_EQ(info->app, (vn::Version{0, 0, 3, 14, 2}));
    EXPECT_TRUE(info->bootValid);
    EXPECT_EQ(info->boot, (vn::Version{0, 0, 1, 2, 0}));
    EXPECT_FALSE(info->extraValid);

    // The device speaks MDI now, and the MDI link carries on.
    ASSERT_TRUE(runUntil([&] { return mdiState() == "Idle"; }));
}

TEST_F(WizardLink, KnownVersionsAreNotAskedForAgain)
{
    knowAllVersions();
    enterMode(VNP_MODE_WIZARD, SimulatedDevice::Protocol::Wizard);
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_MDI; }, 1000));
    EXPECT_TRUE(settingsRequests().empty());
}

// A device that does not acknowledge the switch is lost after a second; a job
// that was waiting for MDI fails with it.
TEST_F(WizardLink, UnacknowledgedSwitchReturnsToProbing)
{
    knowAllVersions();
    silenceSwitch();
    enterMode(VNP_MODE_WIZARD, SimulatedDevice::Protocol::Wizard);
    VnpJobStruct job{};
    startJob(job, VNP_JOB_CONFIG_UPLOAD);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
    EXPECT_EQ(reports.back().at - sentAt(switchRequest), 1000);
}

// A flash job goes to MDI with the switch and stays current there: the
// WIZARD mode never finishes it.
TEST_F(WizardLink, FlashIsHandedToMdi)
{
    enterMode(VNP_MODE_WIZARD, SimulatedDevice::Protocol::Wizard);
    VnpJobStruct job{};
    startFlash(job, "/nonexistent/image.qmf");
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_MDI; }));
    EXPECT_EQ(vnp_current_job(engine), &job);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[1].state, VNP_JOB_PROGRESS_START);
    EXPECT_EQ(reports[1].mode, VNP_MODE_WIZARD);
    for (const JobReport &r : reports) {
        EXPECT_TRUE(r.state != VNP_JOB_FINISHED || r.mode == VNP_MODE_MDI);
    }
}

// Without the switch to MDI the flash cannot succeed: after the switch's
// second the boot-loader request goes out, that step is never final, and
// the flash fails when its second runs out.
TEST_F(WizardLink, FlashWithoutTheSwitchFails)
{
    knowAllVersions();
    silenceSwitch();
    enterMode(VNP_MODE_WIZARD, SimulatedDevice::Protocol::Wizard);
    VnpJobStruct job{};
    startFlash(job, "/nonexistent/image.qmf");
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(reports.back().mode, VNP_MODE_WIZARD);
    EXPECT_EQ(reports.back().at - sentAt(switchRequest), 2000);
    EXPECT_EQ(settingsRequests(), (std::vector<uint8_t>{0x01}));
}

TEST_F(WizardLink, OtherJobsAreRefused)
{
    knowAllVersions();
    silenceSwitch();
    enterMode(VNP_MODE_WIZARD, SimulatedDevice::Protocol::Wizard);
    VnpJobStruct job{};
    startJob(job, VNP_JOB_DSP_READ);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_INVALID_JOB);
    EXPECT_EQ(reports.back().mode, VNP_MODE_WIZARD);
}

// A connect job that names the WIZARD mode starts probing with the WIZARD
// probe at 19200 baud; the device found is identified and handed to MDI.
TEST_F(WizardLink, WizardProbeFindsTheDevice)
{
    device.setProtocol(SimulatedDevice::Protocol::Wizard);
    device.setDeviceBaudRate(19200);
    VnpJobStruct job{};
    job.data.connect.value = VNP_MODE_WIZARD;
    startJob(job, VNP_JOB_CONNECT);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(engine->foundMode, VNP_MODE_WIZARD);
    EXPECT_EQ(settingsRequests().front(), 0x03);
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_MDI && mdiState() == "Idle"; }));
}

} // namespace
} // namespace loadertest
