/*
 * Checks how speakers are assigned to output channels and what travels with them. Mapping,
 * stepping and unmapping move a speaker's settings, the channel's input mask and the set of
 * unmapped channels, and the tests follow these through getters, signals, recorded updates and
 * sync flags. Preparation comes first, then syncReset() or setModified(false) and fresh spies, so
 * that what is seen afterwards stems from the operation under test. Later tests cover enabling,
 * the choice of the current speaker, links within a pair, and the clamping of gains, delays and
 * indices.
 */
#include "model_test.h"
#include "update_spy.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QSignalSpy>

#include <functional>
#include <limits>

using namespace vndsp::model;

using MappingTest = ModelTest;

namespace {

using S = DspModel;

// Keeps the order of the input, so a comparison with the result checks the sequence as well as the
// members.
std::vector<int> typesOf(const std::vector<SpeakerModel *> &speakers)
{
    std::vector<int> out;
    for (const SpeakerModel *s : speakers)
        out.push_back(s->speakerType());
    return out;
}

// Copies the Qt list into a vector and passes it to the overload above, so both kinds of result
// are compared in the same form.
std::vector<int> typesOf(const QList<SpeakerModel *> &speakers)
{
    return typesOf(std::vector<SpeakerModel *>(speakers.begin(), speakers.end()));
}

} // namespace

// Type 5 takes channel 3 from type 2 while it sits on channel 7 itself.
TEST_F(MappingTest, MappingOntoAnOccupiedChannelHandsTheChannelOver)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftMidrange, 3, true));
    ASSERT_TRUE(model->mapSpeaker(S::FrontRightMidrange, 7, true));
    // Routing belongs to the channel here: this mask must still be on channel 3 after another
    // speaker takes it over.
    model->setInputMask(3, 0x5, true);
    for (int profile = 0; profile < 4; ++profile) {
        SpeakerModel *old = model->speaker(S::FrontLeftMidrange, profile);
        // Gain and distance differ by profile, -1.5 to -4.5 dB and 40 to 43, so settings handed to
        // the wrong profile would be noticed.
        old->setGainDb(-1.5 - profile);
        old->setInvertPhase(true);
        old->setDirectPassThrough(true);
        old->setMute(true);
        old->setLimitDbfs(-2);
        old->setTimeAlignDistance(40 + profile);
        old->setTimeAlignDelay(1.25);
        old->setTimeAlignIndividual(true);
        old->addEqualizerPoint(250, 4, 2, 3, EqualizerPointModel::LowShelf);
        old->addEqualizerPoint(3000, -2, 1, 1, EqualizerPointModel::Peaking);
        // Chosen to differ in type from the BandPass a reset leaves, since the crossover is the
        // part that must not be handed over.
        old->setFilter(SpeakerModel::LowPass, SpeakerModel::Bessel, 900, -1, 12, -1);
        // The taker starts with a gain of its own, which must give way to the gain handed over.
        model->speaker(S::FrontRightMidrange, profile)->setGainDb(6);
    }
    // Clears the flags raised by the preparation, so the flags read after the takeover are its
    // own.
    model->syncReset();
    QSignalSpy mapping(model, &DspModel::speakerMappingChanged);
    QSignalSpy enabled(model, &DspModel::speakerEnabled);
    UpdateSpy updated(model);

    ASSERT_TRUE(model->mapSpeaker(S::FrontRightMidrange, 3, true));

    EXPECT_EQ(model->channelSpeaker(3), S::FrontRightMidrange);
    EXPECT_EQ(model->speakerChannel(S::FrontRightMidrange), 3);
    // The takeover settles both sides: the former holder ends without a channel, and channel 7,
    // which the taker left, holds no speaker.
    EXPECT_EQ(model->speakerChannel(S::FrontLeftMidrange), -1);
    EXPECT_EQ(model->channelSpeaker(7), S::NoSpeaker);
    EXPECT_EQ(model->mappedChannels(), (std::vector<int>{3}));
    // Channel 3 is in the set although it is mapped again, because its former speaker was taken
    // off it.
    EXPECT_EQ(model->unmappedChannels(), (std::vector<int>{3, 7}));
    EXPECT_EQ(model->inputMask(3), 0x5u) << "the channel keeps its inputs";
    // 0x8 is the bit that setting an input mask raises and 0x2 goes with the mapping. The mask 0xA
    // checks that both are set and leaves the other bits open.
    EXPECT_EQ(model->syncFlags() & 0xA, 0xAu);

    for (int profile = 0; profile < 4; ++profile) {
        SCOPED_TRACE(profile);
        const SpeakerModel *now = model->speaker(S::FrontRightMidrange, profile);
        EXPECT_EQ(now->gainDb(), -1.5 - profile);
        EXPECT_TRUE(now->invertPhase());
        EXPECT_TRUE(now->directPassThrough());
        EXPECT_TRUE(now->mute());
        EXPECT_EQ(now->limitDbfs(), -2.0);
        EXPECT_EQ(now->timeAlignDistance(), 40.0 + profile);
        EXPECT_EQ(now->timeAlignDelay(), 1.25);
        EXPECT_TRUE(now->timeAlignIndividual());
        ASSERT_EQ(now->equalizer()->count(), 2u);
        auto low = std::dynamic_pointer_cast<EqualizerPointModel>(now->equalizer()->at(0).lock());
        EXPECT_EQ(low->frequency(), 250.0);
        EXPECT_EQ(low->magnitude(), 4.0);
        EXPECT_EQ(low->qLeft(), 2.0);
        EXPECT_EQ(low->qRight(), 3.0);
        EXPECT_EQ(low->pointType(), EqualizerPointModel::LowShelf);
        // The crossover is the one the new speaker's own reset left.
        EXPECT_EQ(now->filterType(), SpeakerModel::BandPass);
        EXPECT_EQ(now->hiP(), 500);
        EXPECT_EQ(now->loP(), 5000);
        EXPECT_EQ(now->filterDesign(), SpeakerModel::L_R);
        EXPECT_TRUE(now->toSync().testFlag(SpeakerModel::SyncMap));

        // The former holder is back at its reset state in each profile: gain 0, no equalizer
        // points and a BandPass instead of the LowPass set above.
        const SpeakerModel *old = model->speaker(S::FrontLeftMidrange, profile);
        EXPECT_EQ(old->gainDb(), 0.0);
        EXPECT_EQ(old->equalizer()->count(), 0u);
        EXPECT_EQ(old->filterType(), SpeakerModel::BandPass);
    }

    // One signal covers the whole takeover and names the speaker that gained the channel, although
    // two speakers and two channels changed.
    ASSERT_EQ(mapping.count(), 1);
    EXPECT_EQ(mapping.at(0).at(0).value<S::SpeakerType>(), S::FrontRightMidrange);
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_EQ(updates(updated).back(), (Update{0, 0x2, -1, 0}));

    // Mapping never takes a channel out of the unmapped set.
    ASSERT_TRUE(model->mapSpeaker(S::CenterMidrange, 7, true));
    EXPECT_EQ(model->unmappedChannels(), (std::vector<int>{3, 7}));
    // The set shrinks on this explicit call, so whoever has dealt with the unmapped channels must
    // clear it.
    model->clearUnmappedChannels();
    EXPECT_TRUE(model->unmappedChannels().empty());
}

TEST_F(MappingTest, MappingWithoutNotifyStillAnnouncesTheMapping)
{
    model->enableSpeaker(S::RearSubWoofer);
    QSignalSpy mapping(model, &DspModel::speakerMappingChanged);
    UpdateSpy updated(model);
    ASSERT_TRUE(model->mapSpeaker(S::RearSubWoofer, 12, false));
    // The flag silences speakerMappingChanged, while the update with 0x2 is still sent.
    EXPECT_EQ(mapping.count(), 0);
    EXPECT_EQ(updates(updated).back(), (Update{0, 0x2, -1, 0}));
    // The two getters differ: enabledSpeakerBits drops a speaker once it is mapped, whereas
    // enabledSpeakers still counts it, here as bit 25.
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 0u) << "enabled through the mapping now";
    EXPECT_TRUE(model->enabledSpeakers().testFlag(static_cast<S::SpeakerTypeMask>(1u << 25)));

    // The same channel again: only the enabled bit is cleared.
    model->enableSpeaker(S::RearSubWoofer);
    updated.clear();
    // Repeating a mapping succeeds without a signal or an update, even with notification asked
    // for.
    EXPECT_TRUE(model->mapSpeaker(S::RearSubWoofer, 12, true));
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(mapping.count(), 0);
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 0u);
}

TEST_F(MappingTest, ChannelOutsideTheDeviceIsRefusedBeforeAnythingChanges)
{
    // A successful mapping would clear this enabled bit, so finding it still set as 0x4 proves the
    // refusal came before that step.
    model->enableSpeaker(S::FrontLeftWoofer);
    model->setModified(false);
    model->syncReset();
    UpdateSpy updated(model);
    QSignalSpy mapping(model, &DspModel::speakerMappingChanged);
    const struct
    {
        // Each row has one thing wrong: either a real speaker with a channel outside 0 to 63, or a
        // valid channel with a value that is no speaker.
        S::SpeakerType type;
        int channel;
    } refused[] = {{S::FrontLeftWoofer, 64}, {S::FrontLeftWoofer, -1}, {S::FrontLeftWoofer, 1000},
                   {S::NoSpeaker, 0},        {S::MaxSpeaker, 1},       {static_cast<S::SpeakerType>(40), 2}};
    for (const auto &c : refused) {
        EXPECT_FALSE(model->mapSpeaker(c.type, c.channel, true)) << c.type << " on " << c.channel;
    }
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 0x4u) << "the enabled bit stays as it was";
    EXPECT_TRUE(model->mappedChannels().empty());
    // Counts cannot be negative, so a sum of 0 means that neither an update nor a signal was sent.
    EXPECT_EQ(updated.count() + mapping.count(), 0);
    EXPECT_EQ(model->syncFlags(), 0u);
    EXPECT_FALSE(model->isModified());

    // The last channel is fine.
    EXPECT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 63, true));
    EXPECT_EQ(model->speakerChannel(S::FrontLeftWoofer), 63);
}

TEST_F(MappingTest, UnmappingResetsTheSpeakersAndFreesTheChannel)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftTweeter, 0, true));
    // A second speaker stays mapped on channel 5, so the unmapping of the first can be told apart
    // from unmapAll later on.
    ASSERT_TRUE(model->mapSpeaker(S::RearLeftTweeter, 5, true));
    model->setInputMask(0, 0x3, true);
    model->speaker(S::FrontLeftTweeter, 1)->setGainDb(4);
    model->syncReset();
    EXPECT_EQ(model->currentSpeakerType(), S::FrontLeftTweeter);
    QSignalSpy mapping(model, &DspModel::speakerMappingChanged);
    QSignalSpy disabled(model, &DspModel::speakerDisabled);
    QSignalSpy current(model, &DspModel::currentSpeakerChanged);
    UpdateSpy updated(model);

    model->unmapSpeaker(S::FrontLeftTweeter, true);
    EXPECT_EQ(model->speakerChannel(S::FrontLeftTweeter), -1);
    EXPECT_EQ(model->inputMask(0), 0u);
    EXPECT_EQ(model->unmappedChannels(), (std::vector<int>{0}));
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 1)->gainDb(), 0.0);
    EXPECT_EQ(model->currentSpeakerType(), S::FrontLeftTweeter) << "the unmapped speaker stays current";
    EXPECT_EQ(current.count(), 0);
    EXPECT_EQ(mapping.count(), 1);
    EXPECT_EQ(disabled.count(), 1);
    const auto seen = updates(updated);
    // The update for the cleared input mask may come anywhere, but the one for the mapping has to
    // be last.
    EXPECT_NE(std::find(seen.begin(), seen.end(), Update{0, 0x8, -1, 0}), seen.end());
    EXPECT_EQ(seen.back(), (Update{0, 0x2, -1, 0}));
    // A lone unmapping reaches the device through the unmapped set.
    EXPECT_EQ(model->syncFlags(), 0x8u);

    // Not mapped: nothing happens.
    updated.clear();
    model->unmapSpeaker(S::FrontLeftTweeter, true);
    EXPECT_EQ(updated.count(), 0);

    QSignalSpy unloaded(model, &DspModel::unloaded);
    ASSERT_TRUE(model->mapSpeaker(S::LeftSubWoofer, 9, true));
    model->unmapAll(true);
    EXPECT_TRUE(model->mappedSpeakers().empty());
    // Channel 0 is left from the first unmapping; 5 and 9 are added by unmapAll. The set builds up
    // until it is cleared.
    EXPECT_EQ(model->unmappedChannels(), (std::vector<int>{0, 5, 9}));
    EXPECT_EQ(unloaded.count(), 1);
}

// The left woofer keeps its own crossover, settings and device sections, in
// every preset, whatever takes its linked partner out of use: "No Mapping",
// another speaker taking the partner's output over, or a second unmapping.
TEST_F(MappingTest, ASpeakerTakenOutOfUseLeavesItsPartnersCrossoverAlone)
{
    // A snapshot of the settings together with the curves and the biquad computed from them, so a
    // stale or disturbed result shows even when the settings still match.
    struct Crossover
    {
        SpeakerModel::FilterType type;
        SpeakerModel::FilterDesign design;
        int loP, hiP, loPSlope, hiPSlope;
        EqualizerBins bins, datapoints;
        Biquad biquad;
    };
    const auto crossoverOf = [](const SpeakerModel *s) {
        return Crossover{s->filterType(),
                         s->filterDesign(),
                         s->loP(),
                         s->hiP(),
                         s->loPSlope(),
                         s->hiPSlope(),
                         s->crossoverFilterBins(),
                         s->crossoverFilterDatapoints(),
                         s->iirBiquad()};
    };
    // Floating-point values are compared exactly on purpose: a crossover that nobody touched must
    // give the very same numbers.
    const auto same = [](const Crossover &a, const Crossover &b) {
        return a.type == b.type && a.design == b.design && a.loP == b.loP && a.hiP == b.hiP &&
               a.loPSlope == b.loPSlope && a.hiPSlope == b.hiPSlope && a.bins == b.bins &&
               a.datapoints == b.datapoints && a.biquad.b0 == b.biquad.b0 && a.biquad.b1 == b.biquad.b1 &&
               a.biquad.b2 == b.biquad.b2 && a.biquad.a1 == b.biquad.a1 && a.biquad.a2 == b.biquad.a2;
    };
    // Two ways of taking the right woofer off channel 2: unmapping it, or giving its channel to
    // the tweeter. The loop below prepares the same starting state for both.
    const struct
    {
        const char *what;
        std::function<void()> takeOut;
    } operations[] = {
        {"No Mapping", [&] { model->unmapSpeaker(S::FrontRightWoofer, true); }},
        {"its output taken over", [&] { model->mapSpeaker(S::FrontLeftTweeter, 2, true); }},
    };
    for (const auto &operation : operations) {
        SCOPED_TRACE(operation.what);
        // Brings each round back to no mappings; otherwise the tweeter placed on channel 2 would
        // carry over.
        model->unmapAll(true);
        ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 1, true));
        ASSERT_TRUE(model->mapSpeaker(S::FrontRightWoofer, 2, true));
        std::vector<Crossover> kept;
        for (int p = 0; p < DspModel::ProfileCount; ++p) {
            SpeakerModel *left = model->speaker(S::FrontLeftWoofer, p);
            // The link is set before the filter, so the partners are joined when the left
            // crossover changes. The frequency differs by preset, 300, 310 and so on, which
            // exposes a mix-up between presets.
            left->setXOverLink(model->speaker(S::FrontRightWoofer, p));
            left->setFilter(SpeakerModel::LowPass, SpeakerModel::Butterworth, 300 + 10 * p, -1, 24, 24);
            // The snapshot must hold finished curves, so the queued computation has to run before
            // it is taken.
            ASSERT_TRUE(settle());
            kept.push_back(crossoverOf(left));
        }

        operation.takeOut();
        ASSERT_TRUE(settle());
        for (int p = 0; p < DspModel::ProfileCount; ++p) {
            SCOPED_TRACE(p);
            SpeakerModel *left = model->speaker(S::FrontLeftWoofer, p);
            SpeakerModel *right = model->speaker(S::FrontRightWoofer, p);
            EXPECT_TRUE(same(crossoverOf(left), kept[static_cast<size_t>(p)]));
            // The link must be gone on both sides, since one left on either could carry later
            // edits across.
            EXPECT_EQ(left->xOverLink(), nullptr);
            EXPECT_EQ(right->xOverLink(), nullptr);
            // The reset gives the right woofer a BandPass, while the left one keeps its LowPass.
            // Had the reset travelled over the link, the snapshot comparison above would fail.
            EXPECT_EQ(right->filterType(), SpeakerModel::BandPass) << "the reset right woofer's own";

            // Mapped again, its edits stay its own.
            ASSERT_TRUE(model->mapSpeaker(S::FrontRightWoofer, 5, false));
            // An edit on the former partner: with a link still in place, the 800 would reach the
            // left woofer's crossover.
            right->setLoP(800);
            ASSERT_TRUE(settle());
            EXPECT_TRUE(same(crossoverOf(left), kept[static_cast<size_t>(p)]));
            // This is the second unmapping, and it also leaves the right woofer without a channel
            // for the next preset's turn.
            model->unmapSpeaker(S::FrontRightWoofer, false);
            ASSERT_TRUE(settle());
            EXPECT_TRUE(same(crossoverOf(left), kept[static_cast<size_t>(p)]));
        }
    }
}

// A step takes the speaker whole, its routing included, and back again; a
// choice from the list leaves the routing with the output it leaves. A step
// never takes an output another speaker holds.
TEST_F(MappingTest, AStepCarriesTheRoutingAndAChoiceLeavesIt)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftTweeter, 2, true));
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 6, true));
    model->setInputMask(2, 0x5, true);
    model->setInputMask(6, 0x2, true);
    model->speaker(S::FrontLeftTweeter, 1)->setGainDb(-7);
    model->syncReset();

    // The step from 2 to 3 moves the mask 0x5 along and leaves 0 on channel 2. The gain goes too,
    // and the input mask flag is raised because both masks changed.
    ASSERT_TRUE(model->stepSpeaker(S::FrontLeftTweeter, 3, true));
    EXPECT_EQ(model->inputMask(3), 0x5u);
    EXPECT_EQ(model->inputMask(2), 0u);
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 1)->gainDb(), -7.0);
    EXPECT_TRUE(model->syncFlags() & DspModel::GlobalSyncInputMasks);
    ASSERT_TRUE(model->stepSpeaker(S::FrontLeftTweeter, 2, true));
    EXPECT_EQ(model->inputMask(2), 0x5u) << "down then up: the routing it had";
    EXPECT_EQ(model->inputMask(3), 0u);

    // Channel 6 belongs to the woofer, so the step returns false and leaves both speakers and the
    // mask there as they were. mapSpeaker would have taken the channel over instead.
    EXPECT_FALSE(model->stepSpeaker(S::FrontLeftTweeter, 6, true));
    EXPECT_EQ(model->speakerChannel(S::FrontLeftTweeter), 2);
    EXPECT_EQ(model->speakerChannel(S::FrontLeftWoofer), 6);
    EXPECT_EQ(model->inputMask(6), 0x2u);

    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftTweeter, 4, true));
    // After a choice, both the new and the former channel read 0: the mask does not follow the
    // speaker, although its gain does.
    EXPECT_EQ(model->inputMask(4), 0u);
    EXPECT_EQ(model->inputMask(2), 0u);
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 1)->gainDb(), -7.0);
}

TEST_F(MappingTest, EnabledSpeakersCurrentSpeakerAndGroups)
{
    QSignalSpy enabled(model, &DspModel::speakerEnabled);
    QSignalSpy disabled(model, &DspModel::speakerDisabled);
    model->setModified(false);
    // Disabling a speaker that is not enabled must do nothing, neither signal nor mark the model
    // as modified.
    model->disableSpeaker(S::FrontLeftWoofer);
    EXPECT_EQ(disabled.count(), 0);
    EXPECT_FALSE(model->isModified());

    for (S::SpeakerType type : {S::FrontLeftTweeter, S::FrontRightTweeter, S::RearLeftTweeter,
                                S::RearRightTweeter, S::FrontLeftWoofer, S::FrontRightWoofer})
        model->enableSpeaker(type);
    model->enableSpeaker(S::FrontLeftTweeter);
    // Seven calls but six signals, because the first tweeter was enabled twice.
    EXPECT_EQ(enabled.count(), 6);
    EXPECT_TRUE(model->isModified());
    model->disableSpeaker(S::FrontLeftWoofer);
    // 0x269 has bits 0, 3, 5, 6 and 9 set, one for each of the five speakers still enabled.
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 0x269u) << "only bit 2 was cleared";
    EXPECT_EQ(disabled.count(), 1);

    // The later pair wins, the left member within a pair.
    model->selectCurrentSpeaker();
    // Three pairs have a member enabled, and the rear tweeters win over the front tweeters and
    // front woofers. With the left one disabled, the right one of the same pair is next.
    EXPECT_EQ(model->currentSpeakerType(), S::RearLeftTweeter);
    model->disableSpeaker(S::RearLeftTweeter);
    model->selectCurrentSpeaker();
    EXPECT_EQ(model->currentSpeakerType(), S::RearRightTweeter);
    for (S::SpeakerType type :
         {S::FrontLeftTweeter, S::FrontRightTweeter, S::RearRightTweeter, S::FrontRightWoofer})
        model->disableSpeaker(type);
    model->enableSpeaker(S::LeftSubWoofer);
    QSignalSpy current(model, &DspModel::currentSpeakerChanged);
    model->selectCurrentSpeaker();
    // With just the subwoofer enabled there is no candidate, so the current speaker stays and no
    // signal is sent.
    EXPECT_EQ(current.count(), 0) << "a position outside the pairs is never chosen";

    // Channel order after at most one unmapped speaker, the highest type.
    model->disableSpeaker(S::LeftSubWoofer);
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftMidrange, 5, true));
    ASSERT_TRUE(model->mapSpeaker(S::FrontRightTweeter, 1, true));
    model->enableSpeaker(S::CenterTweeter);
    model->enableSpeaker(S::HeadrestRightTweeter);
    // Two enabled speakers have no channel, but just one of them is listed: type 18, in front. The
    // mapped ones follow by channel, type 4 on channel 1 and then type 2 on channel 5.
    EXPECT_EQ(typesOf(model->enabledSpeakerModels(2)), (std::vector<int>{18, 4, 2}));
    EXPECT_EQ(model->enabledSpeakerModels(2).front()->profile(), 2);

    EXPECT_TRUE(model->groupSpeakers(S::LeftSubWoofer).isEmpty());
    model->enableSpeaker(S::FrontLeftMidwoofer);
    model->enableSpeaker(S::FrontLeftFullrange);
    // The group holds the other speakers in use at the same position, so asking for the midrange
    // leaves out its own type 2. The order is fixed but not numeric: 28 comes before 19.
    EXPECT_EQ(typesOf(model->groupSpeakers(S::FrontLeftTweeter)), (std::vector<int>{2, 28, 19}));
    EXPECT_EQ(typesOf(model->groupSpeakers(S::FrontLeftMidrange)), (std::vector<int>{28, 19}));
}

TEST_F(MappingTest, PairsAndLinks)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 2, true));
    SpeakerModel *left = model->speaker(S::FrontLeftWoofer, -1);
    SpeakerModel *right = model->speaker(S::FrontRightWoofer, -1);
    EXPECT_FALSE(model->isPairEnabled(left));
    model->enableSpeaker(S::FrontRightWoofer);
    // One partner is mapped and the other merely enabled, which is enough for the pair to count as
    // enabled.
    EXPECT_TRUE(model->isPairEnabled(left));
    EXPECT_FALSE(model->isPairEnabled(model->speaker(S::LeftSubWoofer, -1))) << "no partner";

    QSignalSpy xOver(left, &SpeakerModel::xOverLinkChanged);
    // The first argument picks the kind of link, 0 for the crossover and 1 for the equalizer. One
    // call on the left speaker joins or parts both sides.
    model->setLink(0, true, left, -1);
    EXPECT_EQ(left->xOverLink(), right);
    EXPECT_EQ(right->xOverLink(), left);
    EXPECT_EQ(xOver.last().at(0).value<SpeakerModel *>(), right);

    model->setLink(1, true, left, -1);
    EXPECT_EQ(left->eqLink(), right);
    EXPECT_EQ(right->eqLink(), left);
    model->setLink(1, false, left, -1);
    EXPECT_EQ(right->eqLink(), nullptr);
    // An unknown kind and a null speaker must both be ignored; the crossover link set earlier is
    // still found intact below.
    model->setLink(7, true, left, -1);
    model->setLink(0, true, nullptr, -1);

    // Disabling the current speaker unlinks its crossover pair.
    model->setCurrentSpeakerType(S::FrontRightWoofer);
    // Passing true returns the partner and leaves the links in place, which the next check
    // confirms.
    EXPECT_EQ(model->pairSpeaker(S::FrontRightWoofer, true), left);
    EXPECT_EQ(left->xOverLink(), right) << "links kept";
    model->disableSpeaker(S::FrontRightWoofer);
    EXPECT_EQ(left->xOverLink(), nullptr);
    EXPECT_EQ(right->xOverLink(), nullptr);
    EXPECT_EQ(model->pairSpeaker(S::LeftSubWoofer, false), nullptr);
}

TEST_F(MappingTest, RoutingAndLevels)
{
    model->setModified(false);
    model->setProfile(2);
    UpdateSpy updated(model);

    EXPECT_EQ(model->inputCount(), 64);
    // Inputs count from 1 to 64. Input 70 falls back to input 1, -1 stands for the current profile
    // 2, and the gain of 12 is clamped to 9. Reading input 0 falls back to input 1 as well.
    model->setInputGain(70, 12, -1);
    EXPECT_EQ(model->inputGain(1, 2), 9.0) << "input 1 of the current profile, clamped";
    EXPECT_EQ(model->inputGain(0, 2), 9.0);
    model->setInputGain(1, 9, 2);
    model->setInputGain(64, -60, 0);
    EXPECT_EQ(model->inputGain(64, 0), -48.0);
    model->setInputGain(3, std::numeric_limits<double>::quiet_NaN(), 0);
    EXPECT_EQ(model->inputGain(3, 0), 0.0);
    // Four calls give two updates: the first stores 9 and the third stores -60 clamped to -48. The
    // second repeats the stored 9, and the NaN leaves the gain at 0.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x10, -1, 0}, {0, 0x10, -1, 0}}));
    EXPECT_TRUE(model->isModified());

    updated.clear();
    model->setMonoDelay(-1.0f, 1);
    EXPECT_EQ(updated.count(), 0) << "clamped to the stored 0";
    model->setMonoDelay(11.0f, 1);
    EXPECT_EQ(model->monoDelay(1), 10.0f);
    // Without a profile argument the delay goes to the current profile, 2.
    model->setMonoDelay(2.5f);
    EXPECT_EQ(model->monoDelay(2), 2.5f);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x20, -1, 0}, {0, 0x20, -1, 0}}));

    // A device read stores masks without marking them.
    updated.clear();
    model->syncReset();
    model->setInputMask(10, 0xF0, false);
    EXPECT_EQ(model->inputMask(10), 0xF0u);
    EXPECT_EQ(model->syncFlags(), 0u);
    // Channels count from 0 to 63, and an index outside that range, such as 64 or -1, falls back
    // to channel 0 for writing and reading.
    model->setInputMask(64, 0x1, true);
    EXPECT_EQ(model->inputMask(0), 0x1u);
    EXPECT_EQ(model->inputMask(-1), 0x1u);
    EXPECT_EQ(model->inputMask(64), 0x1u);
    model->setInputMask(0, 0x1, true);
    // One update in all: the silent write to channel 10 sends none, and setting channel 0 to the
    // 0x1 it already holds changes nothing.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{0, 0x8, -1, 0}}));
    EXPECT_EQ(model->syncFlags(), 0x8u);
}

TEST_F(MappingTest, MuteAllMappedSpeakers)
{
    // With no speaker mapped the answer is false, so an empty set does not count as muted.
    EXPECT_FALSE(model->allSpeakersMuted());
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftTweeter, 0, true));
    ASSERT_TRUE(model->mapSpeaker(S::LeftSubWoofer, 1, true));
    model->enableSpeaker(S::CenterTweeter);
    EXPECT_FALSE(model->allSpeakersMuted(1));
    model->muteAllSpeakers(true, 1);
    EXPECT_TRUE(model->allSpeakersMuted(1));
    // Muting applies to the given profile alone; profile 0 is untouched.
    EXPECT_FALSE(model->allSpeakersMuted(0));
    EXPECT_FALSE(model->speaker(S::CenterTweeter, 1)->mute()) << "only mapped speakers";
    // A single mapped speaker that is audible again is enough to turn the answer back to false.
    model->speaker(S::LeftSubWoofer, 1)->setMute(false);
    EXPECT_FALSE(model->allSpeakersMuted(1));
}
