// The window against the simulated device: a device whose woofer holds more
// low point records than its channel has sections beside its crossover, and
// damaged records. The read keeps what the channel plays, lists the rest to
// the user, and the device's block is left as it was until an edit.
#include "connect/abstract_connect_p.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include "gtest_wait.h"
#include "sim_window_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SharedPoint;
using vndsp::model::SpeakerModel;

namespace {

constexpr int Bound = 30000;

// Derives from FtdiConnect only to gain access to the protected d_ptr; no object of this type is
// made. Naming the member through WriterPeek satisfies the access rule, and the resulting member
// pointer still applies to a plain AbstractConnect.
struct WriterPeek : vndsp::connect::FtdiConnect
{
    static vndsp::connect::AbstractConnectPrivate *of(vndsp::connect::AbstractConnect *connection)
    {
        return connection->*(&WriterPeek::d_ptr);
    }
};

class DeviceReadWholeTest : public apptest::SimWindowTest
{
protected:
    bool connected() const { return ui->actionToolMuteAll->isEnabled(); }

    // Written to be polled: queued events are delivered first, so that edits still waiting in the
    // event queue are counted, and the deadline passed to the generator is the present moment, so
    // the call does not sit waiting.
    bool written() const
    {
        QCoreApplication::processEvents();
        return DspModel::instance()->waitGeneratorIdle(std::chrono::steady_clock::now()) &&
               WriterPeek::of(vndsp::connect::FtdiConnect::instance())->modelWritesIdle();
    }

    // Both records must be named in one and the same prompt. Numbers shown to the user count from
    // 1: "point 21" is points[20], the NaN, and "point 17" is points[16], whose frequency is 30 +
    // 15 * 16 = 270.
    bool listed() const
    {
        for (const auto &prompt : prompts.prompts)
            if (prompt.message.text.startsWith("The device's settings were read") &&
                prompt.message.text.contains("point 21 freq &quot;nan&quot;") &&
                prompt.message.text.contains("point 17 &quot;270&quot;: beyond the 16 sections"))
                return true;
        return false;
    }
};

} // namespace

TEST_F(DeviceReadWholeTest, PointRecordsTheChannelCannotHoldAreListedAndLeftOnTheDevice)
{
    vn::test::SimulatedDevice *sim = prepareDevice(0x2019, "TV002019");
    VnpDspSettings block = *sim->dspSettings();
    block.currentPreset = 0;
    VnpDspChannel &woofer = block.channels[0][0];
    woofer.filterType = SpeakerModel::BandPass;
    woofer.filterDesign = SpeakerModel::L_R;
    woofer.hiP = 80;
    woofer.loP = 500;
    // Two 48 dB slopes take 8 sections together, which the wait below checks. Of the 20 readable
    // points 16 then fit, so points 17 to 20 are the surplus.
    woofer.hiPSlope = woofer.loPSlope = 48;
    woofer.pointCount = 22;
    for (int k = 0; k < 20; ++k)
        woofer.points[k] = {30.0 + 15 * k, -3, 2, 2, EqualizerPointModel::Peaking};
    woofer.points[20] = {std::numeric_limits<double>::quiet_NaN(), -3, 2, 2, EqualizerPointModel::Peaking};
    woofer.points[21] = {1000, std::numeric_limits<double>::infinity(), 2, 2, EqualizerPointModel::Peaking};
    sim->setDspSettings(block);
    const std::unique_ptr<VnpDspSettings> before = sim->dspSettings();

    open(true);
    WAIT_TRUE_FOR(connected(), Bound);
    DspModel *model = DspModel::instance();
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftWoofer, 0);
    WAIT_TRUE_FOR(speaker->filterBiquadCount() == 8 && speaker->equalizer()->count() == 16u, Bound)
        << speaker->filterBiquadCount() << " sections, " << speaker->equalizer()->count() << " points, type "
        << speaker->filterType() << ", " << prompts.messageTexts().join(" | ").toStdString();
    for (const SharedPoint &shared : speaker->equalizer()->points()) {
        const auto *point = static_cast<const EqualizerPointModel *>(shared.get());
        EXPECT_TRUE(std::isfinite(point->frequency()) && std::isfinite(point->magnitude()));
    }
    WAIT_TRUE_FOR(listed(), Bound) << prompts.messageTexts().join(" | ").toStdString();
    // A late write-back would slip past the comparison below, so the device's block is read only
    // once the generator and the writer are idle.
    WAIT_TRUE_FOR(written(), Bound);

    // Nothing went back: the device holds its 22 records as they were.
    const std::unique_ptr<VnpDspSettings> after = sim->dspSettings();
    const VnpDspChannel &held = after->channels[0][0];
    ASSERT_EQ(held.pointCount, 22);
    EXPECT_EQ(std::memcmp(held.points, before->channels[0][0].points, 20 * sizeof(VnpDspEqPoint)), 0);
    // NaN is unequal even to itself, so this record is tested with isnan instead of a value
    // comparison.
    EXPECT_TRUE(std::isnan(held.points[20].frequency));
}
