/*
 * Checks one speaker model at a time: the defaults a reset gives each position, the rule its
 * setters follow, and how changes travel to linked partners and between profiles. Each setter is
 * judged by four effects: the stored value, the modified mark, the pending bits read through
 * toSync(), and the update the root model emits. Pending bits accumulate until syncReset(), so the
 * tests clear them before the step they measure. Curves are computed later by the generator, and
 * tests that depend on their bits call settle() first.
 */
#include "model_test.h"
#include "update_spy.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QSignalSpy>

#include <functional>

using namespace vndsp::model;

using SpeakerTest = ModelTest;

namespace {

// Two corner values that no default in the table uses, so a corner that still holds one after a
// reset was left alone by it.
constexpr int KeptHiP = 1111;
constexpr int KeptLoP = 2222;

} // namespace

// The defaults of every position after a reset with OptionAutoCrossover set;
// corners a class does not name keep what they held before.
TEST_F(SpeakerTest, ResetDefaultsByPosition)
{
    using S = DspModel;
    using F = SpeakerModel;
    // hiP is the high-pass corner and loP the low-pass corner, so a band-pass midrange runs from
    // 500 to 5000. The class alone does not fix the defaults: the centre fullrange in row 27
    // starts at 200, the other fullranges at 80. Short names are not unique either, as rows 14 and
    // 26 are both "R Sub".
    const struct
    {
        int type;
        S::SpeakerClass speakerClass;
        F::FilterType filter;
        int hiP;
        int loP;
        const char *shortName;
    } rows[] = {
        {1, S::Tweeter, F::HighPass, 5000, KeptLoP, "FL Tweeter"},
        {2, S::Midrange, F::BandPass, 500, 5000, "FL Mid"},
        {3, S::Woofer, F::BandPass, 80, 500, "FL Woofer"},
        {4, S::Tweeter, F::HighPass, 5000, KeptLoP, "FR Tweeter"},
        {5, S::Midrange, F::BandPass, 500, 5000, "FR Mid"},
        {6, S::Woofer, F::BandPass, 80, 500, "FR Woofer"},
        {7, S::Tweeter, F::HighPass, 5000, KeptLoP, "RL Tweeter"},
        {8, S::Midrange, F::BandPass, 500, 5000, "RL Mid"},
        {9, S::Woofer, F::BandPass, 80, 500, "RL Woofer"},
        {10, S::Tweeter, F::HighPass, 5000, KeptLoP, "RR Tweeter"},
        {11, S::Midrange, F::BandPass, 500, 5000, "RR Mid"},
        {12, S::Woofer, F::BandPass, 80, 500, "RR Woofer"},
        {13, S::SubWoofer, F::LowPass, KeptHiP, 80, "L Sub"},
        {14, S::SubWoofer, F::LowPass, KeptHiP, 80, "R Sub"},
        {15, S::Midrange, F::BandPass, 500, 5000, "C Mid"},
        {16, S::Tweeter, F::HighPass, 5000, KeptLoP, "C Tweeter"},
        {17, S::Tweeter, F::HighPass, 5000, KeptLoP, "HL Tweeter"},
        {18, S::Tweeter, F::HighPass, 5000, KeptLoP, "HR Tweeter"},
        {19, S::Fullrange, F::HighPass, 80, KeptLoP, "FL Full"},
        {20, S::Fullrange, F::HighPass, 80, KeptLoP, "FR Full"},
        {21, S::Fullrange, F::HighPass, 80, KeptLoP, "RL Full"},
        {22, S::Fullrange, F::HighPass, 80, KeptLoP, "RR Full"},
        {23, S::Surround, F::HighPass, 80, KeptLoP, "L Surround"},
        {24, S::Surround, F::HighPass, 80, KeptLoP, "R Surround"},
        {25, S::SubWoofer, F::LowPass, KeptHiP, 80, "F Sub"},
        {26, S::SubWoofer, F::LowPass, KeptHiP, 80, "R Sub"},
        {27, S::Fullrange, F::HighPass, 200, KeptLoP, "C Full"},
        {28, S::Midwoofer, F::BandPass, 80, 5000, "FL Midwoofer"},
        {29, S::Midwoofer, F::BandPass, 80, 5000, "FR Midwoofer"},
        {30, S::Midwoofer, F::BandPass, 80, 5000, "RL Midwoofer"},
        {31, S::Midwoofer, F::BandPass, 80, 5000, "RR Midwoofer"},
    };
    ASSERT_EQ(std::size(rows), 31u);

    // Moves the settings away from their defaults, so that a field the reset forgets shows up. The
    // slopes 12 and 36 differ from 24 and Bessel from L_R. The individual flag is inverted instead
    // of set, because its default is not the same for every position.
    const auto dirty = [](SpeakerModel *s) {
        s->setFilter(SpeakerModel::NoFilter, SpeakerModel::Bessel, KeptLoP, KeptHiP, 12, 36);
        s->setGainDb(-4);
        s->setMute(true);
        s->setInvertPhase(true);
        s->setLimitDbfs(-6);
        s->setTimeAlignDistance(120);
        s->setTimeAlignDelay(3);
        s->setTimeAlignIndividual(!s->timeAlignIndividual());
        s->addEqualizerPoint(1000, 3, 1, 1, EqualizerPointModel::Peaking);
    };

    for (const auto &row : rows) {
        SpeakerModel *s = model->speaker(static_cast<DspModel::SpeakerType>(row.type), 2);
        ASSERT_NE(s, nullptr);
        dirty(s);
        s->reset(false);

        // The two surround positions are the exception in time alignment: they start with a delay
        // of 12 and the individual flag on, while the others start with 0 and off.
        const bool surround = row.type == 23 || row.type == 24;
        SCOPED_TRACE(s->key());
        EXPECT_EQ(s->speakerClass(), row.speakerClass);
        EXPECT_EQ(s->filterType(), row.filter);
        EXPECT_EQ(s->hiP(), row.hiP);
        EXPECT_EQ(s->loP(), row.loP);
        EXPECT_EQ(s->loPSlope(), 24);
        EXPECT_EQ(s->hiPSlope(), 24);
        EXPECT_EQ(s->filterDesign(), SpeakerModel::L_R);
        EXPECT_EQ(s->timeAlignDelay(), surround ? 12.0 : 0.0);
        EXPECT_EQ(s->timeAlignIndividual(), surround);
        EXPECT_EQ(s->timeAlignDistance(), 0.0);
        EXPECT_EQ(s->name(true), row.shortName);
        EXPECT_EQ(s->name(), DspModel::speakerDisplayName(s->speakerType()));
        EXPECT_EQ(s->gainDb(), 0.0);
        EXPECT_FALSE(s->mute());
        EXPECT_FALSE(s->invertPhase());
        EXPECT_EQ(s->limitDbfs(), 0.0);
        EXPECT_EQ(s->equalizer()->count(), 0u);
        EXPECT_FALSE(s->isModified());
        EXPECT_EQ(s->xOverLink(), nullptr) << "no partner is mapped";
    }

    // Second pass without automatic crossovers: the position no longer matters, and each speaker
    // has to end with no filter while the design still returns to L_R.
    model->setModelOption(DspModel::OptionAutoCrossover, false);
    for (const auto &row : rows) {
        SpeakerModel *s = model->speaker(static_cast<DspModel::SpeakerType>(row.type), 2);
        dirty(s);
        // dirty() leaves NoFilter behind, which is also the expected result, so another type is
        // set first; otherwise the check would pass even if the reset did nothing to the filter.
        s->setFilterType(SpeakerModel::HighPass);
        s->reset(true);
        EXPECT_EQ(s->filterType(), SpeakerModel::NoFilter) << row.type;
        EXPECT_EQ(s->filterDesign(), SpeakerModel::L_R) << row.type;
    }

    // A one-word name stays whole.
    SpeakerModel single("X", "Sub", DspModel::LeftSubWoofer, 0);
    EXPECT_EQ(single.name(true), "Sub");
    // Its reset queued its total, which must run while it lives.
    EXPECT_TRUE(settle());
}

TEST_F(SpeakerTest, ResetKeepsBypassAndMixOptionAndStoresSilently)
{
    SpeakerModel *s = model->speaker(DspModel::FrontLeftWoofer, 0);
    s->setBypassEq(true);
    s->setMixOption(SpeakerModel::UpmixCenter);
    s->setGainDb(3);
    // Created after the gain was set to 3, so a count could come only from the reset. The gain
    // then falls from 3 to 0 without gainDbChanged, which means that listeners of that signal do
    // not learn of a reset through it.
    QSignalSpy gain(s, &SpeakerModel::gainDbChanged);
    QSignalSpy type(s, &SpeakerModel::filterTypeChanged);
    s->reset(true);
    EXPECT_TRUE(s->bypassEq());
    EXPECT_EQ(s->mixOption(), SpeakerModel::UpmixCenter);
    EXPECT_EQ(s->gainDb(), 0.0);
    EXPECT_EQ(gain.count(), 0);
    EXPECT_EQ(type.count(), 0);
}

// Each channel setter: its pending bit, what modelUpdated carries, and
// nothing at all for an equal value.
TEST_F(SpeakerTest, ChannelSettersFollowTheSetterRule)
{
    SpeakerModel *s = model->speaker(DspModel::RearLeftMidrange, 1);
    // Several settings share a bit: direct pass-through, inverted phase and the individual flag
    // all mark 0x8, so the device side cannot tell from the word which of them changed.
    const struct
    {
        const char *name;
        std::function<void()> set;
        uint32_t pending;
        int announced;
    } cases[] = {
        {"gainDb", [s] { s->setGainDb(2.5); }, 0x4, 0x4},
        {"mute", [s] { s->setMute(true); }, 0x10, 0x10},
        {"directPassThrough", [s] { s->setDirectPassThrough(true); }, 0x8, 0x8},
        {"invertPhase", [s] { s->setInvertPhase(true); }, 0x8, 0x8},
        {"testTone", [s] { s->setTestTone(3); }, 0x20, 0x20},
        {"timeAlignIndividual", [s] { s->setTimeAlignIndividual(true); }, 0x8, 0x8},
        {"timeAlignDelay", [s] { s->setTimeAlignDelay(1.5); }, 0x100, 0x100},
        {"mixOption", [s] { s->setMixOption(SpeakerModel::UpmixSurroundDiff); }, 0x2, 0x2},
        {"limitDbfs", [s] { s->setLimitDbfs(-3); }, 0x200, 0x200},
        {"syncMap", [s] { s->syncMap(); }, 0x1, 0x1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The update carries the whole pending word, not just the new bit, so bits left over from
        // the previous case would spoil the comparison.
        s->syncReset();
        s->setModified(false);
        UpdateSpy updated(model);
        c.set();
        EXPECT_EQ(s->toSync().toInt(), c.pending);
        EXPECT_TRUE(s->isModified());
        // Type 1 is a speaker update, followed by the flags, profile 1 and speaker type 8, the
        // rear left midrange.
        EXPECT_EQ(updates(updated), (std::vector<Update>{{1, c.announced, 1, 8}}));
        // syncMap() stores no value that a second call could equal; it marks its bit on each call,
        // so the check for equal values does not apply.
        if (std::string(c.name) == "syncMap")
            continue;
        s->syncReset();
        // The same value again after the bits were cleared: neither a bit nor an update may
        // appear, and the count stays at the one from the first call.
        c.set();
        EXPECT_EQ(updated.count(), 1) << "an equal value changes nothing";
        EXPECT_EQ(s->toSync().toInt(), 0u);
    }

    // The distance never reaches the device: modified and signalled only.
    s->syncReset();
    UpdateSpy updated(model);
    QSignalSpy distance(s, &SpeakerModel::timeAlignDistanceChanged);
    s->setTimeAlignDistance(50);
    EXPECT_EQ(distance.count(), 1);
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(s->toSync().toInt(), 0u);
}

TEST_F(SpeakerTest, GainComparesFuzzilyWithOffsetAndLimitSendsTheWholeSet)
{
    SpeakerModel *s = model->speaker(DspModel::CenterTweeter, 0);
    QSignalSpy gain(s, &SpeakerModel::gainDbChanged);
    UpdateSpy updated(model);
    s->setGainDb(0.0);
    // A plain qFuzzyCompare scales its tolerance by the smaller operand, so nothing but 0 itself
    // would equal 0. With an offset of, say, 1 on both sides, the difference 1e-13 times 1e12 is
    // 0.1, which is below 1, and the values count as equal.
    s->setGainDb(1e-13);
    EXPECT_EQ(gain.count(), 0);
    EXPECT_EQ(updated.count(), 0);

    s->syncReset();
    s->setMute(true);
    s->setLimitDbfs(-3);
    // The second update holds 0x10, still pending from the mute, together with 0x200 for the
    // limit, which makes 0x210.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{1, 0x10, 0, 16}, {1, 0x210, 0, 16}}));

    // syncAll assigns all fourteen bits, whatever was pending.
    s->syncAll();
    EXPECT_EQ(s->toSync().toInt(), 0x3FFFu);

    // Without updates the value, the mark and the signal still happen.
    s->setUpdatesEnabled(false);
    s->syncReset();
    s->setGainDb(-2);
    EXPECT_EQ(gain.count(), 1);
    EXPECT_EQ(s->toSync().toInt(), 0x4u);
    // Still the two updates from the mute and the limit; the gain change made with updates
    // disabled added none.
    EXPECT_EQ(updated.count(), 2);
}

TEST_F(SpeakerTest, BypassEqAsksForANewCurve)
{
    SpeakerModel *s = model->speaker(DspModel::FrontRightMidrange, 0);
    s->syncReset();
    s->setModified(false);
    QSignalSpy bypass(s, &SpeakerModel::bypassEqChanged);
    // The setter itself marks the speaker modified and signals once. The pending bits come from
    // the recomputed curves, which is why they are read only after settle().
    s->setBypassEq(true);
    EXPECT_TRUE(s->bypassEq());
    EXPECT_TRUE(s->isModified());
    ASSERT_EQ(bypass.count(), 1);
    // The new list curve, queued, marks the EQ bits through the direct
    // connection, and the new total the curve bit.
    ASSERT_TRUE(settle());
    EXPECT_EQ(s->toSync().toInt(), 0x3800u);
}

TEST_F(SpeakerTest, CurveSettersReachThePartnerButNeverMarkModified)
{
    SpeakerModel *a = model->speaker(DspModel::FrontLeftTweeter, 0);
    SpeakerModel *b = model->speaker(DspModel::FrontRightTweeter, 0);
    // The link makes b the crossover partner of a, so crossover data set on a is expected on b as
    // well. The links and the set-up leave bits and marks, which are cleared next.
    a->setXOverLink(b);
    a->syncReset();
    b->syncReset();
    a->setModified(false);
    b->setModified(false);
    UpdateSpy updated(model);
    QSignalSpy aCurve(a, &SpeakerModel::crossoverFilterBinsChanged);
    QSignalSpy bCurve(b, &SpeakerModel::crossoverFilterBinsChanged);
    QSignalSpy bDatapoints(b, &SpeakerModel::crossoverFilterDatapointsChanged);

    EqualizerBins curve{};
    curve[10] = -6.5;
    a->setCrossoverFilterBins(curve, true, true);
    // With the last argument false the partner still receives the datapoints but does not emit its
    // signal, whereas the call above, with true, made both speakers signal.
    a->setCrossoverFilterDatapoints(curve, true, false);
    EXPECT_EQ(b->crossoverFilterBins(), curve);
    EXPECT_EQ(b->crossoverFilterDatapoints(), curve);
    EXPECT_EQ(aCurve.count(), 1);
    EXPECT_EQ(bCurve.count(), 1);
    EXPECT_EQ(bDatapoints.count(), 0);
    // Crossover curves are for display on this side: storing them marks nothing as pending and
    // announces no update, on either speaker.
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(b->toSync().toInt(), 0u);

    // Unlike the curves, the coefficients are owed to the device, so both speakers get the bit
    // 0x1000. The five values fill the struct in order, which puts 5 into a2.
    a->setIirBiquad({1, 2, 3, 4, 5}, true, true);
    EXPECT_EQ(b->iirBiquad().a2, 5.0f);
    EXPECT_EQ(a->toSync().toInt(), 0x1000u);
    EXPECT_EQ(b->toSync().toInt(), 0x1000u);

    QSignalSpy bins(a, &SpeakerModel::binsChanged);
    a->setBins(curve, false);
    EXPECT_EQ(a->bins(), curve);
    EXPECT_EQ(bins.count(), 0);
    a->setBins(curve, true);
    EXPECT_EQ(bins.count(), 1);
    EXPECT_EQ(a->toSync().toInt(), 0x1800u);
    // The partner, type 4, is announced before the speaker itself, type 1. The last entry carries
    // only 0x800 although 0x1800 is pending: this path announces its own bit, while the channel
    // setters send the whole word.
    EXPECT_EQ(updates(updated),
              (std::vector<Update>{{1, 0x1000, 0, 4}, {1, 0x1000, 0, 1}, {1, 0x800, 0, 1}}));
    EXPECT_FALSE(a->isModified());
    EXPECT_FALSE(b->isModified());

    a->setLoPAttenuation(-6.0);
    a->setHiPAttenuation(-1.5);
    EXPECT_EQ(a->loPAttenuation(), -6.0);
    EXPECT_EQ(a->hiPAttenuation(), -1.5);
    // The attenuations are not passed on: b keeps its -3 although the crossover link is still in
    // place.
    EXPECT_EQ(b->loPAttenuation(), -3.0);
}

TEST_F(SpeakerTest, EqualizerPointsFollowTheListModeAndTheEqPartner)
{
    SpeakerModel *a = model->speaker(DspModel::RearLeftWoofer, 0);
    SpeakerModel *b = model->speaker(DspModel::RearRightWoofer, 0);
    // Points are handed out as weak handles and the list stays the owner; lock() gives a null
    // pointer if the point is gone, hence the assertion.
    auto curvePoint = a->addEqualizerPoint(800, 2, 1, 1, EqualizerPointModel::Peaking).lock();
    ASSERT_TRUE(curvePoint);
    EXPECT_FALSE(curvePoint->qLeftRightMirror());

    // The list mode at the moment of adding decides the mirror flag of the new point: off in
    // SpeakerList, on in DeviceBiquadList. The mode is put back before linking so that the rest
    // runs in the normal mode.
    a->equalizer()->setListMode(EqualizerPointListModel::DeviceBiquadList);
    auto biquadPoint = a->addEqualizerPoint(900, 2, 1, 1, EqualizerPointModel::Peaking).lock();
    ASSERT_TRUE(biquadPoint);
    EXPECT_TRUE(biquadPoint->qLeftRightMirror());
    a->equalizer()->setListMode(EqualizerPointListModel::SpeakerList);

    a->setEqLink(b);
    // Linking brings b into line at once: it has no points of its own and receives both that a
    // already holds.
    ASSERT_EQ(b->equalizer()->count(), 2u);
    auto added = a->addEqualizerPoint(2000, -3, 2, 2, EqualizerPointModel::HighShelf).lock();
    ASSERT_EQ(b->equalizer()->count(), 3u);
    auto twin = added->pairedPoint().lock();
    ASSERT_TRUE(twin);
    // The pairing is mutual, so each of the two points leads to the other.
    EXPECT_EQ(twin->pairedPoint().lock(), added);
    EXPECT_EQ(twin->pointType(), EqualizerPointModel::HighShelf);
    EXPECT_EQ(twin->qLeft(), 2.0);

    // Removing one half of a pair removes its twin from the partner's list too, which takes both
    // lists from 3 back to 2.
    a->removeEqualizerPoint(added);
    EXPECT_EQ(a->equalizer()->count(), 2u);
    EXPECT_EQ(b->equalizer()->count(), 2u);
}

TEST_F(SpeakerTest, CopyFromTakesSettingsButNotLinksOrMixOption)
{
    SpeakerModel *source = model->speaker(DspModel::FrontLeftMidrange, 0);
    SpeakerModel *target = model->speaker(DspModel::FrontLeftMidrange, 1);
    SpeakerModel *partner = model->speaker(DspModel::FrontRightMidrange, 1);
    source->setGainDb(-2);
    source->setInvertPhase(true);
    source->setMute(true);
    source->setLimitDbfs(-1);
    source->setTestTone(4);
    source->setFilter(SpeakerModel::LowPass, SpeakerModel::Bessel, 900, -1, 36, -1);
    source->setTimeAlignDistance(80);
    source->setTimeAlignDelay(2);
    source->addEqualizerPoint(400, 3, 1, 1, EqualizerPointModel::Peaking);
    source->addEqualizerPoint(4000, -2, 1.5, 1.5, EqualizerPointModel::LowShelf);
    // Set to something other than the default so that the check for Stereo on the target shows
    // that the mix option was not copied.
    source->setMixOption(SpeakerModel::UpmixCenter);
    // A link that exists before the copy, to show two things: it survives, and the new corner of
    // 900 does not spread through it to the partner.
    target->setXOverLink(partner);
    UpdateSpy updated(model);

    target->copyFrom(source);
    EXPECT_EQ(target->gainDb(), -2.0);
    EXPECT_TRUE(target->invertPhase());
    EXPECT_TRUE(target->mute());
    EXPECT_EQ(target->limitDbfs(), -1.0);
    EXPECT_EQ(target->testTone(), 4);
    EXPECT_EQ(target->filterType(), SpeakerModel::LowPass);
    EXPECT_EQ(target->filterDesign(), SpeakerModel::Bessel);
    EXPECT_EQ(target->loP(), 900);
    EXPECT_EQ(target->loPSlope(), 36);
    EXPECT_EQ(target->timeAlignDistance(), 80.0);
    EXPECT_EQ(target->timeAlignDelay(), 2.0);
    ASSERT_EQ(target->equalizer()->count(), 2u);
    EXPECT_EQ(target->mixOption(), SpeakerModel::Stereo);
    EXPECT_EQ(target->xOverLink(), partner);
    EXPECT_EQ(partner->loP(), 5000) << "stored directly, without the partner walk";
    EXPECT_EQ(target->toSync().toInt(), 0x3FFFu);
    // Only the last update is compared: the copy has to end with one that carries all fourteen
    // bits for profile 1 and speaker type 2.
    EXPECT_EQ(updates(updated).back(), (Update{1, 0x3FFF, 1, 2}));

    // Everything is marked even when nothing differs.
    SpeakerModel *fresh = model->speaker(DspModel::CenterMidrange, 2);
    SpeakerModel *same = model->speaker(DspModel::CenterMidrange, 3);
    // Clears the word first, so the full mask below can come only from the copy, although both
    // speakers still hold the same defaults.
    same->syncReset();
    same->copyFrom(fresh);
    EXPECT_EQ(same->toSync().toInt(), 0x3FFFu);
}
