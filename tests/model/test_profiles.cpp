// Profile reset and copy, equalizer copy and the clearing of filter types.

#include "model_test.h"
#include "update_spy.h"

#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "platform/debug_output.h"

#include <QSignalSpy>

#include <string>

using namespace vndsp::model;

using ProfileTest = ModelTest;

namespace {

using S = DspModel;

// Each point is cast without a check, so the list must hold only EqualizerPointModel objects. The
// list's order is kept, which means the comparisons below check the order of the points as well as
// their values.
std::vector<double> frequencies(const AbstractPointListModel *list)
{
    std::vector<double> out;
    for (const SharedPoint &p : list->points())
        out.push_back(static_cast<const EqualizerPointModel *>(p.get())->frequency());
    return out;
}

// Leaves a recognisable trace of one gain in a profile. A gain of -3 gives input gains of -3 and
// -4, a mono delay of 3, -3 dB on the master and the front left woofer, and one 300 Hz point on
// that woofer. The point is added to whatever the woofer's list already holds.
void fillProfile(DspModel *model, int profile, double gain)
{
    model->setInputGain(1, gain, profile);
    // One less than the first input gain, so that a copy which mixed up the two inputs would show.
    model->setInputGain(64, gain - 1, profile);
    model->setMonoDelay(static_cast<float>(-gain), profile);
    model->master(profile)->setGainDb(gain);
    model->speaker(S::FrontLeftWoofer, profile)->setGainDb(gain);
    model->speaker(S::FrontLeftWoofer, profile)
        ->addEqualizerPoint(300, 2, 1, 1, EqualizerPointModel::Peaking);
}

} // namespace

TEST_F(ProfileTest, CopyOntoItselfOnlyReloads)
{
    // Starts from clear flags, so the zero expected at the end proves that neither copy marked
    // anything for the device.
    model->syncReset();
    UpdateSpy updated(model);
    QSignalSpy loaded(model, &DspModel::loaded);
    model->copyProfile(1, 1);
    model->copyProfile(7, -1); // both the current profile
    EXPECT_EQ(loaded.count(), 2);
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(model->syncFlags(), 0u);
}

// Copying profile 0 onto 2: settings, gains, mono delay and links, the
// links rebuilt between profile 2's own speakers.
TEST_F(ProfileTest, CopyTakesTheProfileAndRebuildsItsLinks)
{
    fillProfile(model, 0, -3);
    // The target gets its own values and its own 300 Hz point. The single 300 expected after the
    // copy therefore shows that the list was replaced and not appended to.
    fillProfile(model, 2, 5);
    SpeakerModel *left = model->speaker(S::FrontLeftTweeter, 0);
    // 3000 is the high-pass corner, read back later through hiP() on the linked partner in profile
    // 2.
    left->setFilter(SpeakerModel::HighPass, SpeakerModel::Bessel, -1, 3000, -1, 36);
    left->setXOverLink(model->speaker(S::FrontRightTweeter, 0));
    model->speaker(S::FrontLeftMidrange, 0)->setEqLink(model->speaker(S::FrontRightMidrange, 0));
    // A link the source does not have goes.
    model->speaker(S::RearLeftWoofer, 2)->setXOverLink(model->speaker(S::RearRightWoofer, 2));
    model->upmix(0)->setAlgorithm(UpmixModel::LMS);
    model->timeAlign(0)->setDistanceFurthest(120);
    // Settling, then clearing the flags, and only then attaching the spies keeps the setup's own
    // changes out of the flags and updates checked after the copy.
    ASSERT_TRUE(settle());
    model->syncReset();
    UpdateSpy updated(model);
    QSignalSpy loaded(model, &DspModel::loaded);

    model->copyProfile(2, 0);

    SpeakerModel *copy = model->speaker(S::FrontLeftTweeter, 2);
    SpeakerModel *partner = model->speaker(S::FrontRightTweeter, 2);
    // Links are pointers to speaker models, so copying them as they are would tie profile 2 to the
    // speakers of profile 0. Both directions are checked because a link has to be mutual.
    EXPECT_EQ(copy->xOverLink(), partner);
    EXPECT_EQ(partner->xOverLink(), copy);
    EXPECT_EQ(copy->filterDesign(), SpeakerModel::Bessel);
    EXPECT_EQ(partner->hiP(), 3000);
    EXPECT_EQ(model->speaker(S::FrontLeftMidrange, 2)->eqLink(), model->speaker(S::FrontRightMidrange, 2));
    EXPECT_EQ(model->speaker(S::RearLeftWoofer, 2)->xOverLink(), nullptr);
    EXPECT_EQ(left->xOverLink(), model->speaker(S::FrontRightTweeter, 0)) << "the source keeps its own";

    EXPECT_EQ(model->inputGain(1, 2), -3.0);
    EXPECT_EQ(model->inputGain(64, 2), -4.0);
    EXPECT_EQ(model->monoDelay(2), model->monoDelay(0));
    EXPECT_EQ(model->master(2)->gainDb(), -3.0);
    EXPECT_EQ(model->speaker(S::FrontLeftWoofer, 2)->gainDb(), -3.0);
    EXPECT_EQ(frequencies(model->speaker(S::FrontLeftWoofer, 2)->equalizer()), (std::vector<double>{300}));
    EXPECT_EQ(model->upmix(2)->algorithm(), UpmixModel::LMS);
    EXPECT_EQ(model->timeAlign(2)->distanceFurthest(), 120.0);
    EXPECT_EQ(model->inputGain(1, 0), -3.0) << "the source is untouched";

    // One announcement for the whole profile, none from the sub-models.
    EXPECT_EQ(model->syncFlags(), 0x830u);
    // The update carries the flags second and the profile third. 0x830 is 0x30, common to the
    // whole-profile changes in these tests, plus a bit that moves with the profile: 0x200 for 0,
    // 0x800 for 2 and 0x1000 for 3, which is 0x200 shifted left by the profile number.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x830, 2, 0}}));
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(copy->toSync().toInt() & 0x3FFF, 0x3FFF) << "every speaker is rewritten";
    ASSERT_TRUE(settle());
}

TEST_F(ProfileTest, ResetClearsTheProfileOnly)
{
    fillProfile(model, 3, 4);
    // Profile 1 is the control: its gains of 2 must survive the reset of profile 3.
    fillProfile(model, 1, 2);
    model->upmix(3)->setEnabled(true);
    model->speaker(S::FrontLeftTweeter, 3)->setXOverLink(model->speaker(S::FrontRightTweeter, 3));
    ASSERT_TRUE(settle());
    model->syncReset();
    UpdateSpy updated(model);
    QSignalSpy loaded(model, &DspModel::loaded);

    model->resetProfile(3);
    EXPECT_EQ(model->syncFlags(), 0x1030u);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x1030, 3, 0}}));
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(model->inputGain(1, 3), 0.0);
    EXPECT_EQ(model->inputGain(64, 3), 0.0);
    EXPECT_EQ(model->monoDelay(3), 0.0f);
    EXPECT_EQ(model->master(3)->gainDb(), 0.0);
    EXPECT_EQ(model->speaker(S::FrontLeftWoofer, 3)->gainDb(), 0.0);
    EXPECT_EQ(model->speaker(S::FrontLeftWoofer, 3)->equalizer()->count(), 0u);
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 3)->xOverLink(), nullptr);
    EXPECT_TRUE(model->upmix(3)->enabled()) << "upmix and time alignment stay";
    // Everything of the profile is marked, so that the device gets it all.
    EXPECT_EQ(model->speaker(S::FrontLeftWoofer, 3)->toSync().toInt(), 0x3FFF);
    EXPECT_EQ(model->master(3)->toSync(), 0x61u);
    EXPECT_EQ(model->inputGain(1, 1), 2.0) << "other profiles stay";
    EXPECT_EQ(model->speaker(S::FrontLeftWoofer, 1)->gainDb(), 2.0);

    // Any profile outside the range is the current one.
    model->syncReset();
    // syncReset() clears the model's flags but not what the spy has recorded, so the earlier
    // announcement for profile 3 is dropped separately.
    updated.clear();
    model->resetProfile(-1);
    EXPECT_EQ(model->syncFlags(), 0x230u);
    // The announcement names the resolved profile, 0, and not the -1 that was passed in.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x230, 0, 0}}));

    model->setUpdatesEnabled(false);
    model->resetProfile(2);
    // The one update counted is still that of the previous reset.
    EXPECT_EQ(updated.count(), 1) << "marked, but not announced";
    // The flags were not cleared after the reset of profile 0, so only the bit belonging to
    // profile 2 is tested.
    EXPECT_EQ(model->syncFlags() & 0x800, 0x800u);
    ASSERT_TRUE(settle());
}

// In copyEqualizer, NoSpeaker stands for the master as source or target, and MaxSpeaker as target
// means the master and the enabled speakers. The call takes no profile and works on the current
// one, hence setProfile(1) before the lists are filled.
TEST_F(ProfileTest, EqualizerCopies)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftTweeter, 0, true));
    ASSERT_TRUE(model->mapSpeaker(S::FrontRightTweeter, 1, true));
    model->enableSpeaker(S::CenterMidrange);
    model->setProfile(1);
    MasterModel *master = model->master(1);
    master->equalizer()->addPoint(100, 3, 1, 1, EqualizerPointModel::Peaking, false);
    master->equalizer()->addPoint(8000, -2, 1, 1, EqualizerPointModel::HighShelf, false);
    SpeakerModel *left = model->speaker(S::FrontLeftTweeter, 1);
    SpeakerModel *right = model->speaker(S::FrontRightTweeter, 1);
    SpeakerModel *centre = model->speaker(S::CenterMidrange, 1);
    // Neither mapped nor enabled here, so copies to MaxSpeaker must pass it by and leave its 50 Hz
    // point. It can still be named as a source, as the later copies do.
    SpeakerModel *disabled = model->speaker(S::RearLeftWoofer, 1);
    disabled->addEqualizerPoint(50, 1, 1, 1, EqualizerPointModel::Peaking);

    // The master to every enabled speaker; the master stays as it is.
    model->copyEqualizer(S::NoSpeaker, S::MaxSpeaker);
    for (const SpeakerModel *s : {left, right, centre})
        EXPECT_EQ(frequencies(s->equalizer()), (std::vector<double>{100, 8000})) << s->key();
    EXPECT_EQ(frequencies(disabled->equalizer()), (std::vector<double>{50}));
    EXPECT_EQ(frequencies(master->equalizer()), (std::vector<double>{100, 8000}));
    EXPECT_TRUE(frequencies(model->speaker(S::FrontLeftTweeter, 0)->equalizer()).empty())
        << "only the current profile";

    // A speaker to the master first, then to the others.
    left->equalizer()->clear(false);
    // The left list now holds 2500 Hz alone while the others still hold 100 and 8000, so finding
    // just 2500 everywhere proves replacement.
    left->addEqualizerPoint(2500, 4, 2, 2, EqualizerPointModel::Peaking);
    model->copyEqualizer(S::FrontLeftTweeter, S::MaxSpeaker);
    for (const AbstractPointListModel *list : {master->equalizer(), right->equalizer(), centre->equalizer()})
        EXPECT_EQ(frequencies(list), (std::vector<double>{2500}));

    // To one speaker, and to the master.
    model->copyEqualizer(S::RearLeftWoofer, S::CenterMidrange);
    EXPECT_EQ(frequencies(centre->equalizer()), (std::vector<double>{50}));
    model->copyEqualizer(S::RearLeftWoofer, S::NoSpeaker);
    EXPECT_EQ(frequencies(master->equalizer()), (std::vector<double>{50}));
    // With source and target the same list, emptying the target before reading the source would
    // lose the 50 Hz point.
    model->copyEqualizer(S::NoSpeaker, S::NoSpeaker);
    EXPECT_EQ(frequencies(master->equalizer()), (std::vector<double>{50}));
    ASSERT_TRUE(settle());
}

TEST_F(ProfileTest, CopyFromASpeakerWithoutModelOnlyReports)
{
    std::vector<std::string> lines;
    // The sink captures the local vector by reference, so it must not outlive this test. Each line
    // is stored as a string of its own because a string_view does not own its text.
    const auto previous =
        vn::platform::setDebugOutputSink([&](std::string_view line) { lines.emplace_back(line); });
    SpeakerModel *target = model->speaker(S::FrontLeftMidrange, 0);
    target->addEqualizerPoint(700, 1, 1, 1, EqualizerPointModel::Peaking);
    model->copyEqualizer(static_cast<S::SpeakerType>(40), S::FrontLeftMidrange);
    // Restored before the assertions, since a failing ASSERT_EQ returns at once and would leave
    // the sink pointing at a destroyed vector.
    vn::platform::setDebugOutputSink(previous);
    // Fatal on purpose: the next check reads lines[0], which needs an entry to exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] [No speaker to copy from]\n"), std::string::npos) << lines[0];
    EXPECT_EQ(frequencies(target->equalizer()), (std::vector<double>{700}));
}

TEST_F(ProfileTest, ClearFilterTypesCoversTheProfilesInUse)
{
    // With a maximum of 3, profiles 0 to 2 are in use while the types are cleared. Raising it to 4
    // afterwards brings profile 3 back into reach for the comparison.
    model->setProfileMax(3);
    model->clearFilterTypes();
    model->setProfileMax(4);
    for (int profile = 0; profile < 4; ++profile) {
        int filtered = 0;
        for (const SpeakerModel *s : model->speakers(profile))
            filtered += s->filterType() != SpeakerModel::NoFilter;
        // Works in both directions: profiles 0 to 2 must have no filtered speaker, and profile 3
        // must still have at least one. The test thus relies on a fresh profile having some filter
        // type set, or a clearing that went too far would go unnoticed.
        EXPECT_EQ(filtered == 0, profile < 3) << profile;
    }
    ASSERT_TRUE(settle());
}
