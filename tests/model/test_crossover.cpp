/*
 * Drives the crossover and equalizer-link setters of speakers taken from a shared model and checks
 * stored values, Qt signals, pending sync bits and the updates the model announces. Most checks
 * follow one pattern: put a speaker in a known state, attach the spies, make one change, then
 * compare what was stored with what was announced. Spies count from their construction, so the
 * order of setup and spy matters. Linked speakers are exercised from both ends, because a change
 * on one has to reach the other and stop there.
 */
#include "model_test.h"
#include "update_spy.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QSignalSpy>

#include <algorithm>
#include <set>

using namespace vndsp::model;

using CrossoverTest = ModelTest;

namespace {

using F = SpeakerModel;

// Downcasts the points of the speaker's equalizer, in list order. The returned shared pointers
// keep the points alive even if the list later drops them. A point of another type would become a
// null entry, and the callers dereference without checking.
std::vector<std::shared_ptr<EqualizerPointModel>> eqPoints(const SpeakerModel *s)
{
    std::vector<std::shared_ptr<EqualizerPointModel>> out;
    for (const SharedPoint &p : s->equalizer()->points())
        out.push_back(std::dynamic_pointer_cast<EqualizerPointModel>(p));
    return out;
}

} // namespace

// The corners a new filter type starts from, by the old type and the class.
TEST_F(CrossoverTest, FilterTypeChoosesCorners)
{
    const struct
    {
        DspModel::SpeakerType speaker;
        F::FilterType from;
        int loP;
        int hiP;
        F::FilterType to;
        // The expected values run high corner first, while the starting corners above run low
        // first. Keep this in mind when adding a row: {300, 0, BandPass, 80, 300} starts at low
        // 300, high 0 and ends at high 80, low 300.
        int expectHiP;
        int expectLoP;
    } cases[] = {
        {DspModel::FrontLeftWoofer, F::LowPass, 300, 0, F::BandPass, 80, 300},
        {DspModel::FrontLeftTweeter, F::HighPass, 0, 6000, F::BandPass, 500, 5000},
        {DspModel::FrontLeftMidwoofer, F::NoFilter, 0, 0, F::BandPass, 80, 5000},
        {DspModel::LeftSubWoofer, F::NoFilter, 1000, 3000, F::BandPass, 80, 500},
        // From low-pass: the low corner stays unless it crowds the default
        // high corner; the high corner stays when it is far enough below.
        {DspModel::FrontLeftWoofer, F::LowPass, 90, 0, F::BandPass, 80, 500},
        {DspModel::FrontLeftWoofer, F::LowPass, 300, 200, F::BandPass, 200, 300},
        {DspModel::FrontLeftWoofer, F::LowPass, 300, 290, F::BandPass, 80, 300},
        // From high-pass.
        {DspModel::FrontLeftTweeter, F::HighPass, 4000, 3000, F::BandPass, 3000, 4000},
        {DspModel::FrontLeftTweeter, F::HighPass, 3010, 3000, F::BandPass, 3000, 5000},
        // Single corners take a default only when they are 0.
        {DspModel::FrontLeftWoofer, F::HighPass, 0, 200, F::LowPass, 200, 80},
        {DspModel::FrontLeftWoofer, F::HighPass, 120, 200, F::LowPass, 200, 120},
        {DspModel::LeftSubWoofer, F::NoFilter, 0, 0, F::HighPass, 5000, 0},
        {DspModel::LeftSubWoofer, F::LowPass, 0, 300, F::HighPass, 300, 0},
        {DspModel::LeftSubWoofer, F::LowPass, 70, 300, F::NoFilter, 300, 70},
    };
    for (const auto &c : cases) {
        SpeakerModel *s = model->speaker(c.speaker, 0);
        // Type and both corners are stored anew for each row, so rows that reuse a speaker do not
        // inherit from one another. A corner of 0 is a real value that gets stored, whereas the -1
        // slopes mean "leave as is".
        s->setFilter(c.from, F::L_R, c.loP, c.hiP, -1, -1);
        SCOPED_TRACE(testing::Message()
                     << s->key() << " " << c.from << " -> " << c.to << " lo " << c.loP << " hi " << c.hiP);
        EXPECT_TRUE(s->setFilterType(c.to));
        EXPECT_EQ(s->filterType(), c.to);
        // Traced for the woofer going from low-pass to band-pass: 300/200 keeps its high corner of
        // 200, but 300/290 is too close together, so the high corner falls back to 80. Coming from
        // no filter, both old corners are dropped: the subwoofer's 1000/3000 becomes low 500, high
        // 80. Defaults also depend on the target type, as the same subwoofer with a zero high
        // corner gets 5000 for a plain high-pass.
        EXPECT_EQ(s->hiP(), c.expectHiP);
        EXPECT_EQ(s->loP(), c.expectLoP);
    }
}

TEST_F(CrossoverTest, FilterTypeNotifies)
{
    SpeakerModel *s = model->speaker(DspModel::FrontLeftWoofer, 1);
    s->setFilter(F::LowPass, F::L_R, 300, 0, -1, -1);
    // Clears the bits left by the setup, so the mask read at the end holds only what the type
    // change caused.
    s->syncReset();
    QSignalSpy type(s, &SpeakerModel::filterTypeChanged);
    QSignalSpy high(s, &SpeakerModel::hiPChanged);
    UpdateSpy updated(model);
    EXPECT_TRUE(s->setFilterType(F::BandPass));
    // The return value tells whether the type changed; repeating the same type returns false and
    // adds neither a signal nor an update to the counts below.
    EXPECT_FALSE(s->setFilterType(F::BandPass));
    ASSERT_EQ(type.count(), 1);
    EXPECT_EQ(type.at(0).at(0).value<F::FilterType>(), F::BandPass);
    ASSERT_EQ(high.count(), 1);
    EXPECT_EQ(high.at(0).at(0).toInt(), 80);
    // The corner first, then the type, each with the filter bit.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{1, 0x400, 1, 3}, {1, 0x400, 1, 3}}));
    EXPECT_TRUE(s->toSync().testFlag(F::SyncFilter));
    // The crossover queued by the change adds the biquad and the total.
    ASSERT_TRUE(settle());
    EXPECT_EQ(s->toSync().toInt(), 0x1C00u);
}

TEST_F(CrossoverTest, SlopesAreClampedAlsoAcrossALinkedPair)
{
    SpeakerModel *a = model->speaker(DspModel::FrontLeftWoofer, 0);
    SpeakerModel *b = model->speaker(DspModel::FrontRightWoofer, 0);
    QSignalSpy low(a, &SpeakerModel::loPSlopeChanged);
    a->setLoPSlope(3);
    EXPECT_EQ(a->loPSlope(), 6);
    a->setLoPSlope(100);
    EXPECT_EQ(a->loPSlope(), 48);
    // The signal carries the limited value, not the requested one: 3 arrives as 6 and 100 as 48.
    ASSERT_EQ(low.count(), 2);
    EXPECT_EQ(low.at(0).at(0).toInt(), 6);
    EXPECT_EQ(low.at(1).at(0).toInt(), 48);
    a->setHiPSlope(0);
    EXPECT_EQ(a->hiPSlope(), 6);

    // An out-of-range slope on a linked pair ends once both hold the limit.
    a->setXOverLink(b);
    // The high slope is already 6, so this request is limited to the value both speakers hold. If
    // the raw -20 were compared with the stored 6, the two would never agree and could keep
    // passing the change to each other.
    a->setHiPSlope(-20);
    a->setLoPSlope(3);
    EXPECT_EQ(b->hiPSlope(), 6);
    EXPECT_EQ(b->loPSlope(), 6);
    // Slopes given through setFilter are limited in the same way: 200 becomes 48 and 2 becomes 6,
    // on the partner too.
    a->setFilter(F::BandPass, F::L_R, -1, -1, 200, 2);
    EXPECT_EQ(b->loPSlope(), 48);
    EXPECT_EQ(b->hiPSlope(), 6);
    // Two signals came before the link, then 48 to 6 and 6 to 48 add one each. Neither the linking
    // nor the partner's echo adds another.
    EXPECT_EQ(low.count(), 4);
}

TEST_F(CrossoverTest, DesignIsRefusedForDeviceBiquadSpeakers)
{
    SpeakerModel *s = model->speaker(DspModel::RearLeftTweeter, 0);
    s->equalizer()->setListMode(EqualizerPointListModel::DeviceBiquadList);
    QSignalSpy design(s, &SpeakerModel::filterDesignChanged);
    UpdateSpy updated(model);
    s->setFilterDesign(F::Bessel);
    EXPECT_EQ(s->filterDesign(), F::L_R);
    // Only the design is refused; the type in the same call is still stored. A caller therefore
    // cannot take the call as all or nothing.
    s->setFilter(F::LowPass, F::Bessel, 200, -1, -1, -1);
    EXPECT_EQ(s->filterDesign(), F::L_R);
    EXPECT_EQ(s->filterType(), F::LowPass);
    EXPECT_EQ(design.count(), 0);

    s->equalizer()->setListMode(EqualizerPointListModel::SpeakerList);
    // Drops the updates of the setFilter call and the mode switches, so that only the design
    // change is compared below.
    updated.clear();
    s->setFilterDesign(F::Bessel);
    EXPECT_EQ(s->filterDesign(), F::Bessel);
    EXPECT_EQ(design.count(), 1);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{1, 0x400, 0, 7}}));
}

TEST_F(CrossoverTest, BiquadSectionsOfTheCrossover)
{
    // The section count is the slope divided by 12, rounded up, for each side the type uses: 18
    // gives 2 and 42 gives 4. In mode 1 sections are used only when the deciding corner is below
    // 500, so 400 counts and 500 does not. For a band-pass the high corner decides for both sides:
    // 100/5000 with slopes 6 and 48 gives 1 + 4 = 5, while 600/300 gives 0. In mode 2 the corner
    // does not matter, but no filter still gives 0.
    const struct
    {
        int mode;
        F::FilterType type;
        int hiP;
        int loP;
        int hiSlope;
        int loSlope;
        int count;
        bool usesBiquads;
    } cases[] = {
        {1, F::HighPass, 80, 0, 24, 24, 2, true},     {1, F::HighPass, 600, 0, 24, 24, 0, false},
        {1, F::BandPass, 100, 5000, 6, 48, 5, true},  {1, F::HighPass, 80, 0, 6, 24, 1, true},
        {1, F::LowPass, 0, 300, 24, 18, 2, true},     {1, F::LowPass, 0, 300, 24, 42, 4, true},
        {1, F::LowPass, 0, 400, 24, 36, 3, true},     {1, F::LowPass, 0, 500, 24, 24, 0, false},
        {1, F::BandPass, 600, 300, 24, 24, 0, false}, {1, F::NoFilter, 80, 80, 24, 24, 0, false},
        {2, F::HighPass, 600, 0, 24, 24, 2, true},    {2, F::LowPass, 0, 9000, 12, 48, 4, true},
        {2, F::NoFilter, 80, 80, 24, 24, 0, false},
    };
    SpeakerModel *s = model->speaker(DspModel::CenterMidrange, 0);
    for (const auto &c : cases) {
        s->equalizer()->setListMode(c.mode);
        // The table lists the high side before the low side, while setFilter takes low before
        // high, so the arguments are swapped here on purpose.
        s->setFilter(c.type, F::L_R, c.loP, c.hiP, c.loSlope, c.hiSlope);
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " type " << c.type << " hi " << c.hiP << " lo " << c.loP);
        EXPECT_EQ(s->filterBiquadCount(), c.count);
        EXPECT_EQ(s->crossoverUsesBiquads(), c.usesBiquads);
    }
}

TEST_F(CrossoverTest, SetFilterStoresAllSixInOneStep)
{
    SpeakerModel *a = model->speaker(DspModel::FrontLeftMidrange, 0);
    SpeakerModel *b = model->speaker(DspModel::FrontRightMidrange, 0);
    a->syncReset();
    // Leaves a change pending before the spy exists. It shows up later as the 0x10 in the
    // announced mask 0x1c10, on top of the 0x1c00 from the crossover.
    a->setMute(true);
    QSignalSpy type(a, &SpeakerModel::filterTypeChanged);
    QSignalSpy design(a, &SpeakerModel::filterDesignChanged);
    QSignalSpy low(a, &SpeakerModel::loPChanged);
    QSignalSpy high(a, &SpeakerModel::hiPChanged);
    QSignalSpy lowSlope(a, &SpeakerModel::loPSlopeChanged);
    QSignalSpy highSlope(a, &SpeakerModel::hiPSlopeChanged);
    UpdateSpy updated(model);

    // Negative arguments keep the stored value, so the high corner stays 500 and its slope 24, and
    // neither of them signals.
    a->setFilter(F::LowPass, F::Chebyshev, 3000, -1, 18, -1);
    EXPECT_EQ(a->filterType(), F::LowPass);
    EXPECT_EQ(a->filterDesign(), F::Chebyshev);
    EXPECT_EQ(a->loP(), 3000);
    EXPECT_EQ(a->hiP(), 500);
    EXPECT_EQ(a->loPSlope(), 18);
    EXPECT_EQ(a->hiPSlope(), 24);
    EXPECT_EQ(type.count() + design.count() + low.count() + lowSlope.count(), 4);
    EXPECT_EQ(high.count() + highSlope.count(), 0);
    // The filter and biquad bits and, in the curve list mode, the curve the
    // crossover is part of, announced with the whole pending set.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{1, 0x1c10, 0, 2}}));

    a->setFilter(F::LowPass, F::Chebyshev, 3000, -1, 18, -1);
    EXPECT_EQ(updated.count(), 1) << "nothing changed";

    a->setXOverLink(b);
    a->setFilter(F::HighPass, F::Butterworth, -1, 250, -1, 12);
    EXPECT_EQ(b->filterType(), F::HighPass);
    EXPECT_EQ(b->hiP(), 250);
    EXPECT_EQ(b->hiPSlope(), 12);
}

TEST_F(CrossoverTest, LinkingSharesTheCrossoverOfTheAskedSpeaker)
{
    SpeakerModel *a = model->speaker(DspModel::FrontLeftTweeter, 0);
    SpeakerModel *b = model->speaker(DspModel::FrontRightTweeter, 0);
    SpeakerModel *c = model->speaker(DspModel::RearLeftTweeter, 0);
    // Gives the first speaker values of its own before linking, so the checks can tell which side
    // was copied to which.
    a->setFilter(F::LowPass, F::L_R, 80, -1, 12, -1);
    QSignalSpy aLink(a, &SpeakerModel::xOverLinkChanged);
    QSignalSpy bLink(b, &SpeakerModel::xOverLinkChanged);

    a->setXOverLink(b);
    EXPECT_EQ(a->xOverLink(), b);
    EXPECT_EQ(b->xOverLink(), a);
    EXPECT_EQ(b->filterType(), F::LowPass);
    EXPECT_EQ(b->loP(), 80);
    EXPECT_EQ(b->loPSlope(), 12);
    ASSERT_EQ(aLink.count(), 1);
    EXPECT_EQ(aLink.at(0).at(0).value<SpeakerModel *>(), b);
    ASSERT_EQ(bLink.count(), 1);
    EXPECT_EQ(bLink.at(0).at(0).value<SpeakerModel *>(), a);
    EXPECT_TRUE(b->toSync().testFlag(F::SyncXOverLink));

    // Edits walk to the partner, each side announcing its own change once.
    UpdateSpy updated(model);
    a->setLoP(120);
    EXPECT_EQ(b->loP(), 120);
    // The speaker that was edited announces first, then its partner. The partner still has its
    // link bit pending, yet its update shows only 0x400: a single setter announces its own bit,
    // unlike setFilter, which sends the whole pending set.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{1, 0x400, 0, 1}, {1, 0x400, 0, 4}}));
    b->setFilterType(F::BandPass);
    EXPECT_EQ(a->filterType(), F::BandPass);
    EXPECT_EQ(a->hiP(), b->hiP());

    // Relinking A to C leaves A and C linked and B free.
    a->setXOverLink(c);
    EXPECT_EQ(a->xOverLink(), c);
    EXPECT_EQ(c->xOverLink(), a);
    EXPECT_EQ(b->xOverLink(), nullptr);
    EXPECT_EQ(bLink.last().at(0).value<SpeakerModel *>(), nullptr);

    // Unlinking clears both sides and copies nothing.
    c->setFilterDesign(F::Bessel);
    a->setXOverLink(nullptr);
    EXPECT_EQ(a->xOverLink(), nullptr);
    EXPECT_EQ(c->xOverLink(), nullptr);
    // Read back instead of written as a number, because the switch to band-pass may have moved the
    // low corner. Adding 400 guarantees that the other speaker really gets a different value.
    const int before = a->loP();
    c->setLoP(before + 400);
    EXPECT_EQ(a->loP(), before);
}

// A speaker reset alone links to nobody, whoever is mapped; a reset of the
// whole preset links its mapped pairs on both sides. A link one side holds
// is completed from either side.
TEST_F(CrossoverTest, OnlyAPresetResetLinksPairsAndAlwaysBothSides)
{
    SpeakerModel *left = model->speaker(DspModel::FrontLeftTweeter, 1);
    SpeakerModel *right = model->speaker(DspModel::FrontRightTweeter, 1);
    // Both sides have to be mapped, since the preset reset links mapped pairs only. Mapping by
    // itself creates no link, as the single reset below shows.
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftTweeter, 3, true));
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontRightTweeter, 4, true));
    left->reset(true);
    EXPECT_EQ(left->xOverLink(), nullptr);
    EXPECT_EQ(right->xOverLink(), nullptr);

    model->resetProfile(1);
    EXPECT_EQ(left->xOverLink(), right);
    EXPECT_EQ(right->xOverLink(), left);
    EXPECT_EQ(left->sharedXOverPartner(), right);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 0)->xOverLink(), nullptr) << "other presets stay";

    // With automatic linking off, the preset reset still removes the existing link but does not
    // make a new one.
    model->setModelOption(DspModel::OptionAutoLink, false);
    model->resetProfile(1);
    EXPECT_EQ(left->xOverLink(), nullptr);
    EXPECT_EQ(right->xOverLink(), nullptr) << "the reset unlinked the pair first";

    QSignalSpy rightLink(right, &SpeakerModel::xOverLinkChanged);
    left->setXOverLink(right);
    EXPECT_EQ(right->xOverLink(), left);
    EXPECT_EQ(left->xOverLink(), right);
    // The partner's side is set as part of the same call and signals once, although both ends are
    // updated.
    EXPECT_EQ(rightLink.count(), 1);
}

TEST_F(CrossoverTest, EqLinkCopiesAndPairsThePoints)
{
    SpeakerModel *a = model->speaker(DspModel::FrontLeftMidrange, 0);
    SpeakerModel *b = model->speaker(DspModel::FrontRightMidrange, 0);
    SpeakerModel *c = model->speaker(DspModel::RearLeftMidrange, 0);
    for (double hz : {200.0, 1000.0, 6000.0})
        a->addEqualizerPoint(hz, 2, 1, 1, EqualizerPointModel::Peaking);
    // Different count, frequencies and sign from the other speaker, so leftovers of the old list
    // would be noticed after linking.
    for (double hz : {100.0, 300.0, 900.0, 2000.0, 9000.0})
        b->addEqualizerPoint(hz, -2, 1, 1, EqualizerPointModel::Peaking);
    QSignalSpy bLink(b, &SpeakerModel::eqLinkChanged);
    QSignalSpy bRemoved(b->equalizer(), &AbstractPointListModel::pointRemoved);
    QSignalSpy bAdded(b->equalizer(), &AbstractPointListModel::pointAdded);

    a->setEqLink(b);
    EXPECT_EQ(a->eqLink(), b);
    EXPECT_EQ(b->eqLink(), a);
    ASSERT_EQ(bLink.count(), 1);
    // The partner's list shrinks from five points to three without per-point signals. An observer
    // that follows only those two signals would miss the replacement.
    EXPECT_EQ(bRemoved.count() + bAdded.count(), 0);
    const auto aPoints = eqPoints(a);
    const auto bPoints = eqPoints(b);
    ASSERT_EQ(bPoints.size(), 3u);
    std::set<EqualizerPointModel *> twins;
    for (const auto &p : bPoints) {
        // The pairing is a weak reference and does not keep the twin alive, so it must be locked
        // before use.
        auto twin = p->pairedPoint().lock();
        ASSERT_TRUE(twin);
        EXPECT_EQ(twin->pairedPoint().lock(), p);
        EXPECT_EQ(twin->frequency(), p->frequency());
        EXPECT_EQ(p->magnitude(), 2.0);
        twins.insert(twin.get());
    }
    EXPECT_EQ(twins.size(), 3u);
    EXPECT_TRUE(b->toSync().testFlag(F::SyncEqLink));

    // Edits reach the twin.
    aPoints[1]->setMagnitude(-5);
    EXPECT_EQ(aPoints[1]->pairedPoint().lock()->magnitude(), -5.0);

    // Linking A to another partner releases B, keeping links mutual.
    a->setEqLink(c);
    EXPECT_EQ(b->eqLink(), nullptr);
    EXPECT_EQ(c->eqLink(), a);
    // The first speaker's points are still held by aPoints, so an expired reference here means the
    // pairing was cleared, not that the twin was destroyed.
    for (const auto &p : eqPoints(b))
        EXPECT_TRUE(p->pairedPoint().expired());
    EXPECT_EQ(c->equalizer()->count(), 3u);

    // Unlinking clears both sides' pairing; the points stay.
    a->setEqLink(nullptr);
    EXPECT_EQ(c->eqLink(), nullptr);
    EXPECT_EQ(c->equalizer()->count(), 3u);
    for (const auto &p : eqPoints(a))
        EXPECT_TRUE(p->pairedPoint().expired());
    for (const auto &p : eqPoints(c))
        EXPECT_TRUE(p->pairedPoint().expired());
}

TEST_F(CrossoverTest, ResetOfAnEqLinkedSpeakerUnlinksThePartnerQuietlyWithoutNotify)
{
    SpeakerModel *a = model->speaker(DspModel::FrontLeftWoofer, 2);
    SpeakerModel *b = model->speaker(DspModel::FrontRightWoofer, 2);
    a->addEqualizerPoint(300, 2, 1, 1, EqualizerPointModel::Peaking);
    a->setEqLink(b);
    // Attached after linking, so that the updates caused by the link itself are not taken for
    // updates of the reset.
    UpdateSpy updated(model);
    a->reset(false);
    EXPECT_EQ(a->eqLink(), nullptr);
    EXPECT_EQ(b->eqLink(), nullptr);
    // The partner's updates must be enabled again once the reset has finished, or its later edits
    // would go unannounced.
    EXPECT_TRUE(b->updatesEnabled());
    // The reset clears the link but leaves the partner the point it received through it.
    EXPECT_EQ(b->equalizer()->count(), 1u);
    // Speaker 6 is the front right woofer, the partner; updates from the speaker being reset are
    // allowed.
    for (const Update &u : updates(updated))
        EXPECT_NE(u.speaker, 6) << "the partner stayed silent";
}
