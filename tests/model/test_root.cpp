/*
 * Exercises the DSP model tree from its root: accessor, options, profiles, version, pending sync
 * word, reset, and the ways a change in a child model becomes a modelUpdated signal. The fixture
 * supplies the root as model. A typical test clears the modified mark or the pending bits, builds
 * its spies, makes a change, and compares values, signal counts and exact updates, so whatever
 * happens before a spy exists is not counted. Curves computed by the generator are awaited with
 * settle(). The last test follows signals into a second thread and collects them through a locked
 * inbox.
 */
#include "model_test.h"
#include "update_spy.h"

#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"

#include <QMetaType>
#include <QSignalSpy>
#include <QThread>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

using namespace vndsp::model;

using RootTest = ModelTest;

TEST_F(RootTest, AccessorReturnsOneFullyBuiltModel)
{
    EXPECT_EQ(DspModel::instance(), model);
    // The models built during initialisation asked the accessor for the model
    // being initialised (their list modes come from its options) and so
    // became its children; a second model would have recursed or diverged.
    for (int profile = 0; profile < DspModel::ProfileCount; ++profile) {
        const auto speakers = model->speakers(profile);
        ASSERT_EQ(speakers.size(), 31u);
        // Speaker types start at 1 because 0 stands for NoSpeaker, so index 0 must hold type 1 and
        // index 30 type 31.
        for (size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i]->speakerType(), static_cast<int>(i + 1));
            EXPECT_EQ(speakers[i]->profile(), profile);
            EXPECT_EQ(speakers[i]->parent(), model);
            EXPECT_EQ(speakers[i]->equalizer()->listMode(), EqualizerPointListModel::SpeakerList);
        }
        EXPECT_EQ(model->master(profile)->parent(), model);
        EXPECT_EQ(model->master(profile)->profile(), profile);
        EXPECT_EQ(model->upmix(profile)->profile(), profile);
        EXPECT_EQ(model->timeAlign(profile)->profile(), profile);
    }
    EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 0)->key(), "FrontLeftTweeter");
    EXPECT_EQ(model->speaker(DspModel::LeftSubWoofer, 0)->name(), "Left Sub");
    // A type without a speaker gives a null pointer, both for NoSpeaker and for the out-of-range
    // value 40, so callers have to check the result.
    EXPECT_EQ(model->speaker(DspModel::NoSpeaker, 0), nullptr);
    EXPECT_EQ(model->speaker(static_cast<DspModel::SpeakerType>(40), 0), nullptr);
    EXPECT_FALSE(model->hasSpeaker(DspModel::MaxSpeaker, 0));

    // After initialisation: the reset state.
    EXPECT_EQ(model->name(), "Untitled");
    EXPECT_EQ(model->profile(), 0);
    EXPECT_EQ(model->profileMax(), 4);
    EXPECT_EQ(model->currentSpeakerType(), DspModel::FrontLeftTweeter);
    EXPECT_EQ(model->currentSpeaker(), model->speaker(DspModel::FrontLeftTweeter, 0));
    // The deadline has already been reached, so this can succeed only if the generator has nothing
    // left to do when the test starts.
    EXPECT_TRUE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));
}

TEST_F(RootTest, OptionDefaults)
{
    for (int option = 0; option <= 16; ++option) {
        // Options 0 and 1 are on, 2 to 5 are off, and 6 to 16 are on again. A key outside the
        // known ones, such as 99 below, reads as off until it is set.
        const bool expected = option < 2 || option > 5;
        EXPECT_EQ(model->modelOption(static_cast<DspModel::ModelOption>(option)), expected) << option;
    }
    EXPECT_FALSE(model->modelOption(static_cast<DspModel::ModelOption>(99)));
    model->setModelOption(DspModel::OptionAutoLink, false);
    // A reset restores the tune but leaves the options alone: the switched-off OptionAutoLink must
    // not return to its default of on.
    model->reset(false, true, true, true, true);
    EXPECT_FALSE(model->modelOption(DspModel::OptionAutoLink));
}

TEST_F(RootTest, SetModelOptionNotifiesOnce)
{
    model->setModified(false);
    // Done before the spies exist: it leaves the bit 0x4 pending, which the option change below
    // has to carry along without being counted itself.
    model->setProfile(1);
    UpdateSpy updated(model);
    QSignalSpy option(model, &DspModel::modelOptionChanged);

    model->setModelOption(DspModel::OptionBassControlSub, true);
    model->setModelOption(DspModel::OptionBassControlSub, true);
    // The whole pending word travels with the notification.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x2004, -1, 0}}));
    ASSERT_EQ(option.count(), 1);
    EXPECT_EQ(option.at(0).at(0).value<DspModel::ModelOption>(), DspModel::OptionBassControlSub);
    EXPECT_TRUE(option.at(0).at(1).toBool());
    EXPECT_EQ(model->syncFlags(), 0x2004u);
    // Options are not part of the tune, so changing one makes the word pending without marking the
    // model modified.
    EXPECT_FALSE(model->isModified());

    // Any integer is an option key; without updates only modelUpdated stays away.
    model->setUpdatesEnabled(false);
    model->setModelOption(static_cast<DspModel::ModelOption>(99), true);
    model->setModelOption(DspModel::OptionRearFill, true);
    EXPECT_TRUE(model->modelOption(static_cast<DspModel::ModelOption>(99)));
    // One signal from the first change and two from the calls made with updates disabled.
    EXPECT_EQ(option.count(), 3);
    EXPECT_EQ(updated.count(), 1);
}

TEST_F(RootTest, MetricOptionSetsEveryProfilesUnits)
{
    for (int profile = 0; profile < 4; ++profile)
        model->timeAlign(profile)->setDistanceFurthest(100.0);
    model->setModelOption(DspModel::OptionMetricUnits, true);
    for (int profile = 0; profile < 4; ++profile) {
        EXPECT_EQ(model->timeAlign(profile)->distanceMeasurementSystem(), TimeAlignModel::Metric);
        // The conversion divides by 0.393701: 100 / 0.393701 = 253.99986. Multiplying by 2.54
        // would give 254 and fail, since EXPECT_DOUBLE_EQ tolerates only a few units in the last
        // place.
        EXPECT_DOUBLE_EQ(model->timeAlign(profile)->distanceFurthest(), 253.99986284007406);
    }
    model->setModelOption(DspModel::OptionMetricUnits, false);
    EXPECT_EQ(model->timeAlign(2)->distanceMeasurementSystem(), TimeAlignModel::Imperial);
}

TEST_F(RootTest, ProfileMaxIsClamped)
{
    // Zero does not go to the nearest bound but selects all four profiles. Other values are
    // clamped to 1 to 4, so -3 gives 1 and 7 gives 4.
    const struct
    {
        int set;
        int stored;
    } cases[] = {{0, 4}, {-3, 1}, {7, 4}, {2, 2}, {1, 1}, {4, 4}};
    for (const auto &c : cases) {
        model->setProfileMax(c.set);
        EXPECT_EQ(model->profileMax(), c.stored) << c.set;
        // A smaller maximum only limits what is in use. The pointers handed out for the higher
        // profiles stay valid, and some are checked in every round, also when the maximum is 1.
        EXPECT_NE(model->master(3), nullptr);
        EXPECT_EQ(model->speakers(3).size(), 31u) << "models of all four profiles remain";
    }
}

TEST_F(RootTest, ProfileSelection)
{
    model->setModified(false);
    QSignalSpy changed(model, &DspModel::profileChanged);
    UpdateSpy updated(model);
    // Profiles 4 and -1 are out of range and 0 is already selected; all three calls must leave the
    // selection and the signals untouched.
    model->setProfile(4);
    model->setProfile(-1);
    model->setProfile(0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(updated.count(), 0);

    model->setProfile(2);
    EXPECT_EQ(model->profile(), 2);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x4, -1, 0}}));
    EXPECT_FALSE(model->isModified());
    // Accessors do not fail on a bad profile but fall back to the current one, here 2. Code that
    // passes a wrong index therefore gets a valid model of another profile, not a null pointer.
    EXPECT_EQ(model->master(4), model->master(2));
    EXPECT_EQ(model->master(-1), model->master(2));
    EXPECT_EQ(model->speaker(DspModel::FrontLeftWoofer, 7)->profile(), 2);

    // Out of range now that only two profiles are in use.
    model->setProfileMax(2);
    model->setProfile(3);
    EXPECT_EQ(model->profile(), 2);
    // With the maximum at 2 only the indexes 0 and 1 resolve to themselves. Profile 2 was selected
    // before the limit shrank and stays current, so 3 resolves to 2 although 2 is itself beyond
    // the limit.
    EXPECT_EQ(model->resolveProfile(1), 1);
    EXPECT_EQ(model->resolveProfile(3), 2);
}

TEST_F(RootTest, NameMarksModifiedAndProfileNamesKeepTheFirst)
{
    UpdateSpy updated(model);
    model->setName("Untitled");
    EXPECT_EQ(updated.count(), 0);
    model->setName("Coupe");
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x1, -1, 0}}));
    EXPECT_TRUE(model->isModified());

    // The first name given to a profile wins: "Jazz" is dropped because "Club" is there, and
    // "Road" is dropped too, as index 9 resolves to profile 0. Only after a reset has emptied the
    // name is a new one accepted.
    model->setProfileName("Club", 0);
    model->setProfileName("Jazz", 0);
    model->setProfileName("Road", 9); // the current profile, 0
    EXPECT_EQ(model->profileName(0), "Club");
    EXPECT_EQ(model->profileName(1), "");
    model->reset(false, false, false, false, true);
    EXPECT_EQ(model->profileName(0), "");
    model->setProfileName("Jazz", 0);
    EXPECT_EQ(model->profileName(0), "Jazz");
}

TEST_F(RootTest, VersionAcross203RebuildsTheLimits)
{
    model->setModified(false);
    // A rebuild needs the two versions to lie strictly on opposite sides of 203. From 202 to 210
    // crosses it, while 202 to 203 does not, since 203 itself counts as neither below nor above.
    // The step is symmetric, so going back from 210 to 202 rebuilds as well.
    const struct
    {
        int from;
        int to;
        bool rebuilt;
    } cases[] = {{202, 210, true},  {210, 202, true},  {203, 210, false},
                 {210, 203, false}, {204, 210, false}, {202, 203, false},
                 {203, 202, false}, {0, 215, true},    {210, 210, false}};
    EqualizerPointListModel *list = model->speaker(DspModel::CenterMidrange, 0)->equalizer();
    for (const auto &c : cases) {
        // Moving to the start version may itself rebuild the lists, so the marker mode has to be
        // set after this call and not before it.
        model->setVersion(c.from);
        // A mode that the option does not give, so that a rebuild shows.
        list->setListMode(EqualizerPointListModel::DeviceBiquadList);
        model->setVersion(c.to);
        EXPECT_EQ(model->version(), c.to);
        EXPECT_EQ(list->listMode() == EqualizerPointListModel::SpeakerList, c.rebuilt)
            << c.from << " -> " << c.to;
    }
    EXPECT_FALSE(model->isModified());
}

TEST_F(RootTest, PendingWordAndSync)
{
    QSignalSpy resetted(model, &DspModel::syncResetted);
    model->setSourceSelect(3);
    // The source selection owns the bit 0x40, the one that clearSyncFlags(0x40) takes out again
    // below: 0x3E7F without 0x40 is 0x3E3F.
    EXPECT_EQ(model->syncFlags(), 0x40u);
    model->syncAll();
    // The root's full word has the bits 0 to 6 and 9 to 13; bits 7 and 8 stay clear. The call also
    // descends into the children, each of which fills its own word with its own full mask.
    EXPECT_EQ(model->syncFlags(), 0x3E7Fu);
    EXPECT_EQ(model->headunit()->toSync(), 0x7Fu);
    EXPECT_EQ(model->speaker(DspModel::RearSubWoofer, 3)->toSync().toInt(), 0x3FFFu);
    EXPECT_EQ(model->master(1)->toSync(), 0x61u);
    EXPECT_EQ(model->timeAlign(1)->toSync(), 0x02u);
    EXPECT_EQ(model->upmix(1)->toSync(), 0x1Fu);
    model->clearSyncFlags(0x40);
    EXPECT_EQ(model->syncFlags(), 0x3E3Fu);

    model->syncReset();
    // The reset descends like syncAll did, so the root and the children checked below drop their
    // bits together, with a single syncResetted from the root.
    EXPECT_EQ(model->syncFlags(), 0u);
    EXPECT_EQ(resetted.count(), 1);
    EXPECT_EQ(model->headunit()->toSync(), 0u);
    EXPECT_EQ(model->speaker(DspModel::RearSubWoofer, 3)->toSync().toInt(), 0u);
    EXPECT_EQ(model->master(1)->toSync(), 0u);
}

TEST_F(RootTest, SyncAndModifiedCoverOnlyProfilesInUseButResetCoversAll)
{
    // Fetched while four profiles are in use; after setProfileMax(2) this speaker lies outside the
    // range that the root walks.
    SpeakerModel *unused = model->speaker(DspModel::FrontLeftTweeter, 3);
    model->setModified(false);
    model->syncReset();
    model->setProfileMax(2);
    unused->equalizer()->addPoint(1000.0, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    // The new point may have left bits pending. They are cleared so that a zero after syncAll
    // below proves that the call skipped this speaker. The modified mark is separate and survives.
    unused->syncReset();
    EXPECT_TRUE(unused->isModified());
    EXPECT_FALSE(model->isModified());

    model->syncAll();
    EXPECT_EQ(unused->toSync().toInt(), 0u);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 1)->toSync().toInt(), 0x3FFFu);
    model->setModified(false);
    EXPECT_TRUE(unused->isModified());

    model->master(3)->equalizer()->addPoint(100.0, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    // Unlike syncAll and setModified, a reset walks all four profiles, so no points of a profile
    // out of use can reappear when the maximum grows again.
    model->reset(false, true, false, false, false);
    EXPECT_EQ(model->master(3)->equalizer()->count(), 0u);
    EXPECT_EQ(unused->equalizer()->count(), 0u);
    EXPECT_EQ(model->profileMax(), 2) << "the device's presets outlast a reset";
    model->reset(false, true, true, true, false);
    EXPECT_EQ(model->profileMax(), 4) << "until the device goes";
}

TEST_F(RootTest, ResetRestoresTheEmptyTune)
{
    model->setName("Sedan");
    model->setVersion(212);
    model->setProduct(0x1234);
    model->setDspSerial("A1");
    model->setProfile(3);
    model->setCurrentSpeakerType(DspModel::RearSubWoofer);
    model->setLoudnessLevel(DspModel::Loudness2);
    model->headunit()->setBass(5);
    // Bass and sub gain are both set to non-zero values because the reset treats them differently:
    // bass returns to 0 and sub gain keeps its 4.
    model->headunit()->setSubGain(4);

    QSignalSpy loudness(model, &DspModel::loudnessLevelChanged);
    QSignalSpy loaded(model, &DspModel::loaded);
    QSignalSpy current(model, &DspModel::currentSpeakerChanged);
    QSignalSpy profile(model, &DspModel::profileChanged);
    // The first argument is notify. With it off, the selected profile goes from 3 to 0 and the
    // current speaker changes too, yet their signals stay silent; loaded is the one signal of
    // these four that listeners get. Product survives this combination of arguments, while version
    // and serial are cleared.
    model->reset(false, false, false, true, false);

    EXPECT_EQ(model->name(), "Untitled");
    EXPECT_EQ(model->version(), 0);
    EXPECT_EQ(model->product(), 0x1234);
    EXPECT_EQ(model->dspSerial(), "");
    EXPECT_EQ(model->profile(), 0);
    EXPECT_EQ(model->currentSpeakerType(), DspModel::FrontLeftTweeter);
    EXPECT_EQ(model->loudnessLevel(), DspModel::Loudness0);
    EXPECT_EQ(model->headunit()->bass(), 0);
    EXPECT_EQ(model->headunit()->subGain(), 4);
    EXPECT_EQ(loudness.count(), 0);
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(current.count(), 0);
    EXPECT_EQ(profile.count(), 0);
    EXPECT_EQ(model->syncFlags(), 0x3E7Fu) << "everything the reset set is owed to the device";

    // With notify the loudness reset is announced; the whole tune is marked
    // for the next write, the mapping kept or not.
    model->setLoudnessLevel(DspModel::Loudness3);
    model->reset(true, false, true, false, true);
    // One signal comes from setLoudnessLevel(Loudness3) and one from the reset back to Loudness0;
    // the earlier reset without notify added none.
    EXPECT_EQ(loudness.count(), 2);
    EXPECT_EQ(loudness.last().at(0).value<DspModel::LoudnessLevel>(), DspModel::Loudness0);
    EXPECT_EQ(model->product(), 0);
    EXPECT_EQ(model->syncFlags(), 0x3E7Fu);
}

TEST_F(RootTest, LoudnessLevel)
{
    model->setModified(false);
    UpdateSpy updated(model);
    QSignalSpy changed(model, &DspModel::loudnessLevelChanged);
    model->setLoudnessLevel(DspModel::Loudness2);
    model->setLoudnessLevel(DspModel::Loudness2);
    // An unknown level is stored as Loudness0. That differs from the current Loudness2, so it
    // counts as a change and gives the second signal and the second update.
    model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(7)); // becomes 0
    EXPECT_EQ(model->loudnessLevel(), DspModel::Loudness0);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x2000, -1, 0}, {0, 0x2000, -1, 0}}));
    EXPECT_FALSE(model->isModified());
}

TEST_F(RootTest, CurrentSpeakerFiltersAreWiredOnlyAfterTheFirstChange)
{
    SpeakerModel *first = model->speaker(DspModel::FrontLeftTweeter, 0);
    // disconnect() tells whether a connection existed.
    EXPECT_FALSE(
        QObject::disconnect(first, &SpeakerModel::filterTypeChanged, model, &DspModel::updateFilterMag));

    // The tweeter was current from initialisation without being wired; selecting it again after
    // another speaker is what connects its filter signals to updateFilterMag.
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    SpeakerModel *mid = model->speaker(DspModel::FrontLeftMidrange, 0);
    // Current again: wired once, not twice.
    EXPECT_TRUE(
        QObject::disconnect(mid, &SpeakerModel::filterTypeChanged, model, &DspModel::updateFilterMag));
    EXPECT_FALSE(
        QObject::disconnect(mid, &SpeakerModel::filterTypeChanged, model, &DspModel::updateFilterMag));
    // A successful probe removes what it finds, so a speaker's second signal is used here to show
    // that its connections cover the design as well as the type.
    EXPECT_TRUE(
        QObject::disconnect(mid, &SpeakerModel::filterDesignChanged, model, &DspModel::updateFilterMag));
    // Speakers that were current earlier stay wired.
    EXPECT_TRUE(
        QObject::disconnect(first, &SpeakerModel::filterDesignChanged, model, &DspModel::updateFilterMag));
}

TEST_F(RootTest, CurveRequestAnnouncements)
{
    SpeakerModel *speaker = model->speaker(DspModel::RearLeftWoofer, 2);
    MasterModel *master = model->master(1);
    UpdateSpy updated(model);

    // Called with 1 and false, neither request announces anything; the same calls with 0 and true
    // each announce at once, before any curve has been computed.
    model->requestSpeakerTotal(speaker, speaker->equalizer(), 1, false);
    model->requestMasterResponse(master, master->equalizer(), 1, false);
    EXPECT_EQ(updated.count(), 0);

    model->requestSpeakerTotal(speaker, speaker->equalizer(), 0, true);
    model->requestMasterResponse(master, master->equalizer(), 0, true);
    model->requestSpeakerTotal(nullptr, nullptr, 0, true);
    // The speaker request names its owner by profile 2 and type 9, the master request by profile 1
    // and no speaker. The request with a null speaker is ignored and leaves no third entry.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{1, 0x2000, 2, 9}, {2, 0x40, 1, 0}}));

    model->setUpdatesEnabled(false);
    model->requestSpeakerTotal(speaker, speaker->equalizer(), 0, true);
    EXPECT_EQ(updated.count(), 2);
}

TEST_F(RootTest, PointEditReachesTheSpeakerAndTheConnection)
{
    SpeakerModel *speaker = model->speaker(DspModel::RearRightTweeter, 1);
    auto point =
        speaker->equalizer()->addPoint(4000.0, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    // Adding the point has already marked bits; they are cleared so that the word checked at the
    // end belongs to the magnitude change.
    speaker->syncReset();
    // Part of the updates is caused by curves computed outside the test's thread, so this spy is
    // told to record emissions from all threads.
    UpdateSpy updated(model, UpdateSpy::AllThreads);

    point->setMagnitude(-4.0);
    // The list curve marks the speaker's EQ bits; the relay announces the
    // total, which marks the curve bit when the generator has computed it.
    ASSERT_TRUE(settle());
    // The sum of the two paths: 0x3000 for the EQ bits and 0x800 for the curve bit.
    EXPECT_EQ(speaker->toSync().toInt(), 0x3800u);
    const auto seen = updates(updated);
    // The two updates are searched for instead of comparing the whole sequence, because other
    // updates arrive as well and their order is not part of the rule.
    EXPECT_NE(std::find(seen.begin(), seen.end(), Update{1, 0x3000, 1, 10}), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), Update{1, 0x2000, 1, 10}), seen.end());
    // With a single point in the list, the list's curve has to equal that point's own response.
    EXPECT_EQ(speaker->equalizer()->bins(), point->binsResponse());
}

TEST_F(RootTest, HeadunitSetterRule)
{
    HeadunitModel *hu = model->headunit();
    QSignalSpy bass(hu, &HeadunitModel::bassChanged);
    QSignalSpy volume(hu, &HeadunitModel::volumeChanged);
    UpdateSpy updated(model);

    hu->setBass(0);
    EXPECT_EQ(bass.count(), 0);
    EXPECT_FALSE(hu->isModified());
    EXPECT_EQ(hu->toSync(), 0u);

    // Both ends of signed char, to show that values are stored as given, with no clamping to a
    // narrower range.
    hu->setBass(-128);
    hu->setBass(127);
    EXPECT_EQ(hu->bass(), 127);
    ASSERT_EQ(bass.count(), 2);
    EXPECT_EQ(bass.at(0).at(0).value<signed char>(), -128);
    EXPECT_EQ(bass.at(1).at(0).value<signed char>(), 127);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{3, 0x01, -1, 0}, {3, 0x01, -1, 0}}));

    // Disabling updates on the child silences only modelUpdated. The value, the modified mark, the
    // pending bit and the field's own signal still follow, and the word collects both fields: 0x01
    // for bass and 0x20 for volume give 0x21.
    hu->setUpdatesEnabled(false);
    hu->setVolume(5);
    EXPECT_EQ(hu->volume(), 5);
    EXPECT_TRUE(hu->isModified());
    EXPECT_EQ(hu->toSync(), 0x21u);
    ASSERT_EQ(volume.count(), 1);
    EXPECT_EQ(volume.at(0).at(0).value<signed char>(), 5);
    EXPECT_EQ(updated.count(), 2);
    // The root keeps no copy of the mark for this: a modified child makes the root report
    // modified.
    EXPECT_TRUE(model->isModified());

    // The five fields not covered above. Their bits, with 0x01 for bass and 0x20 for volume, add
    // up to the 0x7F that syncAll assigns.
    const struct
    {
        void (HeadunitModel::*set)(signed char);
        signed char (HeadunitModel::*get)() const;
        uint32_t bit;
    } fields[] = {{&HeadunitModel::setMid, &HeadunitModel::mid, 0x02},
                  {&HeadunitModel::setTreble, &HeadunitModel::treble, 0x04},
                  {&HeadunitModel::setFade, &HeadunitModel::fade, 0x08},
                  {&HeadunitModel::setBalance, &HeadunitModel::balance, 0x10},
                  {&HeadunitModel::setSubGain, &HeadunitModel::subGain, 0x40}};
    for (const auto &f : fields) {
        // Pending bits accumulate, so without clearing them each round the word would hold the
        // earlier fields' bits too.
        hu->syncReset();
        (hu->*f.set)(-7);
        EXPECT_EQ((hu->*f.get)(), -7);
        EXPECT_EQ(hu->toSync(), f.bit);
    }

    // Returns every tested field except sub gain to 0, and clears the modified mark and the
    // pending bits.
    hu->reset();
    EXPECT_EQ(hu->subGain(), -7);
    EXPECT_EQ(hu->mid(), 0);
    EXPECT_EQ(hu->volume(), 0);
    EXPECT_FALSE(hu->isModified());
    EXPECT_EQ(hu->toSync(), 0u);
    hu->syncAll();
    EXPECT_EQ(hu->toSync(), 0x7Fu);
}

TEST(ModelMetaTypes, RegisteredUnderTheirNames)
{
    // QMetaType::fromName finds a type only under a name that has been registered, so the model,
    // whose set-up does this, has to exist before the lookups.
    DspModel::instance();
    const struct
    {
        const char *name;
        QMetaType type;
    } cases[] = {
        {"DspModel::SpeakerType", QMetaType::fromType<DspModel::SpeakerType>()},
        {"EqualizerBins", QMetaType::fromType<EqualizerBins>()},
        {"ModelUpdateType", QMetaType::fromType<AbstractModel::ModelUpdateType>()},
        {"ModelOption", QMetaType::fromType<DspModel::ModelOption>()},
        {"EqualizerPointModel::PointType", QMetaType::fromType<EqualizerPointModel::PointType>()},
        {"UpmixModel::UpmixAlgorithm", QMetaType::fromType<UpmixModel::UpmixAlgorithm>()},
        {"FilterType", QMetaType::fromType<SpeakerModel::FilterType>()},
        {"DistanceMeasurementSystem", QMetaType::fromType<TimeAlignModel::DistanceMeasurementSystem>()},
    };
    for (const auto &c : cases) {
        const QMetaType byName = QMetaType::fromName(c.name);
        EXPECT_TRUE(byName.isValid()) << c.name;
        // Equal ids show that the string is an alias of the very type and not of another one
        // registered under a similar name.
        EXPECT_EQ(byName.id(), c.type.id()) << c.name;
    }
    // There is no fixture in this test to own the model, so the test removes what its first line
    // created.
    delete DspModel::instance();
}

namespace {

// Lives on another thread and records what reaches it there.
class Receiver : public QObject
{
    Q_OBJECT

public:
    // Compares the thread that runs the slot with the one the object lives on. A queued delivery
    // makes them equal; a direct call from the emitting thread would report false.
    void onUpdated(AbstractModel::ModelUpdateType type, int flags, int profile, DspModel::SpeakerType speaker)
    {
        emit received(type, flags, profile, speaker, QThread::currentThread() == thread());
    }
    // Passes on only the first bin, which is enough to recognise the curve the test waits for.
    void onCurve(const EqualizerBins &bins)
    {
        emit curveReceived(bins.front(), QThread::currentThread() == thread());
    }

signals:
    void received(vndsp::model::AbstractModel::ModelUpdateType type, int flags, int profile,
                  vndsp::model::DspModel::SpeakerType speaker, bool onOwnThread);
    void curveReceived(double first, bool onOwnThread);
};

// What the receiver's thread recorded, handed to the test's thread under a
// lock: a signal spy would append on the worker while the test reads it, and
// its wait misses an emission made before the wait began.
template <class Entry> class Inbox
{
public:
    void put(Entry entry)
    {
        {
            // The lock ends with the inner block, before notify_all, so a woken waiter does not
            // run straight into a mutex that is still held.
            std::lock_guard guard(m_mutex);
            m_entries.push_back(std::move(entry));
        }
        m_arrived.notify_all();
    }
    // The first entry for which accept holds, waiting up to twenty seconds.
    template <class Accept> std::optional<Entry> wait(Accept accept)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Entry> found;
        // The predicate is tested before sleeping, so an entry stored earlier is found at once,
        // and again after each wake-up. Entries are not consumed: a second call with the same
        // condition returns the same entry. After the time limit the result is empty.
        m_arrived.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Entry &e : m_entries) {
                if (accept(e)) {
                    // Copied while the lock is held, because a later put may reallocate the vector
                    // and leave a reference dangling.
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Entry> m_entries;
};

// The members are filled by position from the braces in the test below, so their order must match
// the order used there.
struct Delivery
{
    AbstractModel::ModelUpdateType type;
    int flags;
    int profile;
    DspModel::SpeakerType speaker;
    bool onOwnThread;
};

struct Curve
{
    double first;
    bool onOwnThread;
};

} // namespace

TEST_F(RootTest, QueuedDeliveryToAnotherThread)
{
    // Made before the worker starts, which orders them before its first use.
    Inbox<Delivery> updates;
    Inbox<Curve> curves;
    QThread worker;
    Receiver receiver;
    // Must happen before the connections deliver anything: a queued slot runs on the thread its
    // receiver lives on.
    receiver.moveToThread(&worker);
    worker.start();
    QObject::connect(model, &DspModel::modelUpdated, &receiver, &Receiver::onUpdated, Qt::QueuedConnection);
    EqualizerPointListModel *list = model->speaker(DspModel::CenterTweeter, 0)->equalizer();
    QObject::connect(list, &EqualizerPointListModel::datapointsChanged, &receiver, &Receiver::onCurve,
                     Qt::QueuedConnection);
    // The receiver emits on the worker and is also the context object, so the lambda runs directly
    // on the worker. That is why it touches only the locked inbox.
    QObject::connect(&receiver, &Receiver::received, &receiver,
                     [&](AbstractModel::ModelUpdateType type, int flags, int profile,
                         DspModel::SpeakerType speaker, bool onOwnThread) {
                         updates.put({type, flags, profile, speaker, onOwnThread});
                     });
    QObject::connect(&receiver, &Receiver::curveReceived, &receiver, [&](double first, bool onOwnThread) {
        curves.put({first, onOwnThread});
    });

    model->headunit()->setFade(-3);
    // Takes whatever arrives first, so the fade change has to be the first update announced after
    // the connection was made. Its flag 0x08 is the fade bit.
    const std::optional<Delivery> update = updates.wait([](const Delivery &) { return true; });
    ASSERT_TRUE(update);
    EXPECT_EQ(update->type, AbstractModel::UpdateHeadunit);
    EXPECT_EQ(update->flags, 0x08);
    EXPECT_EQ(update->profile, -1);
    EXPECT_EQ(update->speaker, DspModel::NoSpeaker);
    EXPECT_TRUE(update->onOwnThread);

    list->addPoint(20.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    // The list's first curve of the new point (curves of the empty list may
    // come first).
    const std::optional<Curve> curve =
        curves.wait([](const Curve &c) { return std::fabs(c.first - 6.0) < 0.1; });
    ASSERT_TRUE(curve);
    EXPECT_TRUE(curve->onOwnThread);

    // The lambdas refer to the inboxes on this stack, so the event loop is ended and the thread
    // joined before those locals are destroyed.
    worker.quit();
    worker.wait();
}

#include "test_root.moc"
