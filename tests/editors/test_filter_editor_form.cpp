#include "editor_test_support.h"

#include "editors/filter_editor_form.h"
#include "widgets/qswitch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSpinBox>

#include <map>

namespace {

// The controls whose enabled state the form decides, in a fixed order.
const char *const controls[] = {"filterTypeComboBox",       "filterModelComboBox", "loPSpinBox",
                                "loPSlopeSpinBox",          "hiPSpinBox",          "hiPSlopeSpinBox",
                                "invertPhaseCheckBox",      "xOverLinkCheckBox",   "muteSwitch",
                                "directPassThroughCheckBox"};

// One letter per control above: 1 enabled, 0 disabled.
std::string enabledStates(const QWidget &form)
{
    std::string states;
    for (const char *name : controls) {
        const QWidget *control = form.findChild<QWidget *>(QString::fromLatin1(name));
        states += control && control->isEnabled() ? '1' : '0';
    }
    return states;
}

class FilterEditor : public EditorTest
{
protected:
    // FrontLeftMidrange explicitly enabled and current, its partner enabled
    // too, so that the crossover link may be offered.
    SpeakerModel *midrange()
    {
        model->enableSpeaker(DspModel::FrontRightMidrange);
        return useSpeaker(DspModel::FrontLeftMidrange);
    }
    // Runs the refresh the way a new mapping does.
    void refresh(const SpeakerModel *speaker) { emit model->speakerMappingChanged(speaker->speakerType()); }
};

} // namespace

TEST_F(FilterEditor, EnabledControlsByTypePassThroughAndBiquadMode)
{
    struct Case
    {
        SpeakerModel::FilterType type;
        bool passThrough;
        bool biquadMode;
        // type, design, loP, loP slope, hiP, hiP slope, phase, link, mute, passthrough
        std::string expected;
    };
    const Case cases[] = {
        {SpeakerModel::NoFilter, false, false, "1000001111"},
        {SpeakerModel::LowPass, false, false, "1111001111"},
        {SpeakerModel::HighPass, false, false, "1100111111"},
        {SpeakerModel::BandPass, false, false, "1111111111"},
        {SpeakerModel::BandPass, true, false, "0000000011"},
        {SpeakerModel::NoFilter, true, false, "0000000011"},
        {SpeakerModel::BandPass, false, true, "1011111111"},
        {SpeakerModel::LowPass, false, true, "1011001111"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.type)) + (c.passThrough ? " pass-through" : "") +
                     (c.biquadMode ? " biquad" : ""));
        model->setModelOption(DspModel::OptionBiquadEq, c.biquadMode);
        SpeakerModel *speaker = midrange();
        speaker->setFilter(c.type, SpeakerModel::Butterworth, 5000, 300, 24, 24);
        speaker->setDirectPassThrough(c.passThrough);
        FilterEditorForm form;
        EXPECT_EQ(enabledStates(form), c.expected);
    }
}

TEST_F(FilterEditor, WithoutTheCrossoverCapabilityOnlyExplicitlyEnabledSpeakersAreEdited)
{
    model->mapSpeaker(DspModel::FrontLeftMidrange, 0, true);
    model->mapSpeaker(DspModel::FrontRightMidrange, 1, true);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    SpeakerModel *speaker = model->currentSpeaker();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::Butterworth, 5000, 300, 24, 24);

    harness->setProduct(Product, 0);
    {
        FilterEditorForm form;
        // Phase and link follow their own rules; the pair is mapped, so linkable.
        EXPECT_EQ(enabledStates(form), "0000001111");
        // A slot that updates the controls by itself enables them again
        // until the next refresh.
        auto *passThrough = child<QCheckBox>(&form, "directPassThroughCheckBox");
        passThrough->click();
        passThrough->click();
        EXPECT_EQ(enabledStates(form), "1111111111");
        refresh(speaker);
        EXPECT_EQ(enabledStates(form), "0000001111");
    }
    harness->setProduct(Product, 0x10000);
    {
        FilterEditorForm form;
        EXPECT_EQ(enabledStates(form), "1111111111");
    }
    // Explicitly enabled counts without the capability too.
    harness->setProduct(Product, 0);
    model->enableSpeaker(DspModel::FrontLeftMidrange);
    {
        FilterEditorForm form;
        EXPECT_EQ(enabledStates(form), "1111111111");
    }
}

TEST_F(FilterEditor, ASpeakerWithoutPartnerCannotBeLinked)
{
    useSpeaker(DspModel::CenterMidrange)
        ->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 300, 24, 24);
    FilterEditorForm form;
    EXPECT_EQ(enabledStates(form), "1111111011");
    EXPECT_EQ(child<QLabel>(&form, "speakerNameLabel")->text(), "Center Mid");
}

TEST_F(FilterEditor, SpinBoxesWriteOnceOnEnterAndCornersStayAsStored)
{
    SpeakerModel *speaker = midrange();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 300, 24, 24);
    FilterEditorForm form;
    auto *loP = child<QSpinBox>(&form, "loPSpinBox");
    auto *hiP = child<QSpinBox>(&form, "hiPSpinBox");
    EXPECT_EQ(loP->maximum(), 22000);
    EXPECT_EQ(hiP->minimum(), 20);
    QSignalSpy loPWrites(speaker, &SpeakerModel::loPChanged);
    typeInto(loP, "2500");
    EXPECT_EQ(loPWrites.count(), 0);
    QTest::keyClick(loP, Qt::Key_Return);
    EXPECT_EQ(loPWrites.count(), 1);
    EXPECT_EQ(speaker->loP(), 2500);

    // The form never compares the corners.
    commit(hiP, "4000");
    EXPECT_EQ(speaker->hiP(), 4000);
    EXPECT_EQ(speaker->loP(), 2500);

    // A corner beyond the box, from a script or a tune, is held to it: the
    // box shows what the speaker holds.
    speaker->setLoP(23000);
    EXPECT_EQ(loP->value(), 22000);
    EXPECT_EQ(speaker->loP(), 22000);
    refresh(speaker);
    EXPECT_EQ(speaker->loP(), 22000);
}

// A slope typed between the box's steps becomes the nearest step (half up)
// in the box and in the speaker alike; the device biquad mode steps by 12.
TEST_F(FilterEditor, TypedSlopesBecomeTheNearestStep)
{
    for (const bool biquads : {false, true}) {
        SCOPED_TRACE(biquads);
        model->setModelOption(DspModel::OptionBiquadEq, biquads);
        SpeakerModel *speaker = midrange();
        speaker->setFilter(SpeakerModel::LowPass, SpeakerModel::RBJ, 300, -1, 24, 24);
        FilterEditorForm form;
        auto *slope = child<QSpinBox>(&form, "loPSlopeSpinBox");
        const struct
        {
            const char *typed;
            int step6;
            int step12;
        } cases[] = {{"47", 48, 48}, {"20", 18, 24}, {"8", 6, 12}};
        for (const auto &c : cases) {
            commit(slope, c.typed);
            const int expected = biquads ? c.step12 : c.step6;
            EXPECT_EQ(slope->value(), expected) << c.typed;
            EXPECT_EQ(speaker->loPSlope(), expected) << c.typed;
        }
    }
}

TEST_F(FilterEditor, ComboChoicesReachTheModelOnceTheEventLoopRuns)
{
    SpeakerModel *speaker = midrange();
    speaker->setFilter(SpeakerModel::NoFilter, SpeakerModel::Butterworth, 0, 0, 24, 24);
    FilterEditorForm form;
    auto *types = child<QComboBox>(&form, "filterTypeComboBox");
    auto *loP = child<QSpinBox>(&form, "loPSpinBox");
    types->setCurrentIndex(SpeakerModel::LowPass);
    EXPECT_EQ(speaker->filterType(), SpeakerModel::NoFilter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return speaker->filterType() == SpeakerModel::LowPass; }, 5000));
    // The model sets the missing corner and the box follows its signal.
    EXPECT_EQ(speaker->loP(), 80);
    EXPECT_EQ(loP->value(), 80);
    EXPECT_TRUE(loP->isEnabled());

    auto *designs = child<QComboBox>(&form, "filterModelComboBox");
    designs->setCurrentIndex(SpeakerModel::Bessel);
    EXPECT_EQ(speaker->filterDesign(), SpeakerModel::Butterworth);
    ASSERT_TRUE(QTest::qWaitFor([&] { return speaker->filterDesign() == SpeakerModel::Bessel; }, 5000));
}

TEST_F(FilterEditor, BiquadSlopesComeInWholeSectionsAndFollowEachOther)
{
    model->setModelOption(DspModel::OptionBiquadEq, true);
    SpeakerModel *speaker = midrange();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::RBJ, 5000, 300, 6, 18);
    FilterEditorForm form;
    auto *loSlope = child<QSpinBox>(&form, "loPSlopeSpinBox");
    auto *hiSlope = child<QSpinBox>(&form, "hiPSlopeSpinBox");
    // Held below the floor of whole sections, the slope is shown as held.
    EXPECT_EQ(loSlope->value(), 6);
    EXPECT_EQ(speaker->loPSlope(), 6);
    EXPECT_EQ(hiSlope->value(), 18);
    EXPECT_TRUE(loSlope->toolTip().startsWith("Since Biquad filters"));

    // From 18, off the steps, the next step is 30 and taken as the nearest
    // whole section, 36.
    for (int expected : {36, 48}) {
        hiSlope->stepUp();
        EXPECT_EQ(hiSlope->value(), expected);
        EXPECT_EQ(speaker->hiPSlope(), expected);
        EXPECT_EQ(speaker->loPSlope(), expected);
        EXPECT_EQ(loSlope->value(), expected);
    }
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::RBJ, -1, -1, 18, 18);
    refresh(speaker);
    hiSlope->stepDown();
    EXPECT_EQ(hiSlope->value(), 12);

    QSignalSpy loWrites(speaker, &SpeakerModel::loPSlopeChanged);
    QSignalSpy hiWrites(speaker, &SpeakerModel::hiPSlopeChanged);
    commit(hiSlope, "36");
    EXPECT_EQ(speaker->hiPSlope(), 36);
    EXPECT_EQ(speaker->loPSlope(), 36);
    EXPECT_EQ(loSlope->value(), 36);
    EXPECT_EQ(loWrites.count(), 1);
    EXPECT_EQ(hiWrites.count(), 1);
}

TEST_F(FilterEditor, SlopesAreIndependentOutsideBiquadMode)
{
    SpeakerModel *speaker = midrange();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 300, 6, 18);
    FilterEditorForm form;
    auto *loSlope = child<QSpinBox>(&form, "loPSlopeSpinBox");
    EXPECT_EQ(loSlope->value(), 6);
    EXPECT_TRUE(loSlope->toolTip().startsWith("Filter slope."));
    loSlope->stepUp();
    EXPECT_EQ(speaker->loPSlope(), 12);
    EXPECT_EQ(speaker->hiPSlope(), 18);
}

TEST_F(FilterEditor, MuteFollowsTheModelAtOnceAndTheSwitchWritesIt)
{
    SpeakerModel *speaker = midrange();
    FilterEditorForm form;
    auto *mute = child<QSwitch>(&form, "muteSwitch");
    QSignalSpy muteChanges(speaker, &SpeakerModel::muteChanged);
    speaker->setMute(true);
    EXPECT_TRUE(mute->isChecked());
    EXPECT_EQ(muteChanges.count(), 1);

    mute->click();
    EXPECT_FALSE(speaker->mute());
    EXPECT_EQ(muteChanges.count(), 2);
}

TEST_F(FilterEditor, DirectPassthroughIsOfferedByTheProductFromTheFirstConnectionOn)
{
    SpeakerModel *speaker = midrange();
    FilterEditorForm form;
    auto *passThrough = child<QCheckBox>(&form, "directPassThroughCheckBox");
    EXPECT_FALSE(passThrough->isHidden());
    EXPECT_TRUE(passThrough->isEnabled());

    harness->setProduct(Product, Flags & ~0x40u);
    harness->setConnectedState(true);
    EXPECT_TRUE(passThrough->isHidden());
    EXPECT_FALSE(passThrough->isEnabled());

    harness->setProduct(Product, Flags);
    harness->setConnectedState(false);
    EXPECT_TRUE(passThrough->isHidden());
    EXPECT_FALSE(passThrough->isEnabled());

    harness->setConnectedState(true);
    EXPECT_FALSE(passThrough->isHidden());
    EXPECT_TRUE(passThrough->isEnabled());

    // Its edit disables the filter controls at once.
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 300, 24, 24);
    refresh(speaker);
    passThrough->click();
    EXPECT_TRUE(speaker->directPassThrough());
    EXPECT_EQ(enabledStates(form), "0000000011");
}

TEST_F(FilterEditor, CheckingTheLinkLinksTheSpeakerAndItsPartnerBothWays)
{
    SpeakerModel *speaker = midrange();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 300, 24, 24);
    SpeakerModel *partner = model->speaker(DspModel::FrontRightMidrange);
    partner->setFilter(SpeakerModel::HighPass, SpeakerModel::Bessel, 5000, 450, 24, 36);
    FilterEditorForm form;
    auto *link = child<QCheckBox>(&form, "xOverLinkCheckBox");
    ASSERT_TRUE(link->isEnabled());
    link->click();
    EXPECT_EQ(speaker->xOverLink(), partner);
    EXPECT_EQ(partner->xOverLink(), speaker);
    // The pair shares the crossover of the speaker being edited.
    EXPECT_EQ(partner->filterType(), SpeakerModel::BandPass);
    EXPECT_EQ(partner->hiP(), 300);
    // From now on an edit reaches both.
    commit(child<QSpinBox>(&form, "hiPSpinBox"), "420");
    EXPECT_EQ(partner->hiP(), 420);

    link->click();
    EXPECT_EQ(speaker->xOverLink(), nullptr);
    EXPECT_EQ(partner->xOverLink(), nullptr);
}

// A crossover edit that would take sections the linked partner's points go
// in is refused for the pair: nothing is stored on either speaker, the boxes
// show what the speaker holds and the page says why. An edit taking no more
// sections goes through.
TEST_F(FilterEditor, ACrossoverNeedingTheSectionsOfPointsIsRefusedForThePair)
{
    for (const bool biquads : {false, true}) {
        SCOPED_TRACE(biquads);
        model->setModelOption(DspModel::OptionBiquadEq, biquads);
        SpeakerModel *speaker = midrange();
        SpeakerModel *partner = model->speaker(DspModel::FrontRightMidrange);
        speaker->setXOverLink(partner);
        speaker->setFilter(SpeakerModel::LowPass, SpeakerModel::RBJ, 300, 0, 12, 12);
        ASSERT_EQ(partner->filterBiquadCount(), 1);
        auto *points = partner->equalizer();
        while (points->hasFreeSection())
            ASSERT_FALSE(
                points->addPoint(40 + 10 * points->count(), 3, 1, 1, EqualizerPointModel::Peaking, false)
                    .expired());
        FilterEditorForm form;
        auto *slope = child<QSpinBox>(&form, "loPSlopeSpinBox");
        auto *why = child<QLabel>(&form, "crossoverRefusalLabel");

        commit(slope, "48");
        for (const SpeakerModel *s : {speaker, partner})
            EXPECT_EQ(s->loPSlope(), 12);
        EXPECT_EQ(slope->value(), 12);
        EXPECT_FALSE(why->isHidden());
        EXPECT_TRUE(
            why->text().startsWith("Front Right Mid: the crossover would take 4 sections, beyond the 1 "
                                   "sections the channel has beside its points"))
            << why->text().toStdString();

        commit(child<QSpinBox>(&form, "loPSpinBox"), "250");
        for (const SpeakerModel *s : {speaker, partner})
            EXPECT_EQ(s->loP(), 250);
        EXPECT_TRUE(why->isHidden());

        // A band pass adds the high pass's sections wherever its corner is
        // played as sections.
        child<QComboBox>(&form, "filterTypeComboBox")->setCurrentIndex(SpeakerModel::BandPass);
        if (biquads) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !why->isHidden(); }, 5000));
            for (const SpeakerModel *s : {speaker, partner})
                EXPECT_EQ(s->filterType(), SpeakerModel::LowPass);
            EXPECT_EQ(child<QComboBox>(&form, "filterTypeComboBox")->currentIndex(), SpeakerModel::LowPass);
        } else {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return partner->filterType() == SpeakerModel::BandPass; }, 5000));
        }
        // Unlinked, the speaker takes a steep slope of its own; linking
        // again would give it to the partner, so the link is refused.
        auto *link = child<QCheckBox>(&form, "xOverLinkCheckBox");
        link->click();
        ASSERT_EQ(speaker->xOverLink(), nullptr);
        speaker->setFilter(SpeakerModel::LowPass, SpeakerModel::RBJ, 250, 0, 48, 48);
        ASSERT_EQ(speaker->filterBiquadCount(), 4);
        link->click();
        EXPECT_EQ(speaker->xOverLink(), nullptr);
        EXPECT_EQ(partner->xOverLink(), nullptr);
        EXPECT_LT(partner->filterBiquadCount(), 4);
        EXPECT_FALSE(link->isChecked());
        EXPECT_FALSE(why->isHidden());
        points->clear(false);
    }
}

TEST_F(FilterEditor, TheDesignToolTipAppearsOnlyWithAChangeOfIndex)
{
    SpeakerModel *speaker = midrange();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::Butterworth, 5000, 300, 24, 24);
    FilterEditorForm form;
    auto *designs = child<QComboBox>(&form, "filterModelComboBox");
    EXPECT_TRUE(designs->toolTip().isEmpty());
    speaker->setFilterDesign(SpeakerModel::L_R);
    refresh(speaker);
    EXPECT_EQ(designs->currentIndex(), int(SpeakerModel::L_R));
    EXPECT_EQ(designs->toolTip(), "Select the filter model design.");

    // A list that is put in biquad mode keeps the design it had; the form
    // shows the biquad text once the index changes at a rebind.
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter);
    tweeter->setFilter(SpeakerModel::HighPass, SpeakerModel::RBJ, 0, 3000, 24, 24);
    model->setModelOption(DspModel::OptionBiquadEq, true);
    useSpeaker(DspModel::FrontLeftTweeter);
    EXPECT_EQ(designs->currentIndex(), int(SpeakerModel::RBJ));
    EXPECT_EQ(designs->toolTip(), "For Woofers/Subwoofers, \nthis must be set to Biquad");
    EXPECT_FALSE(designs->isEnabled());
}

TEST_F(FilterEditor, NoCurrentSpeakerChangesNothing)
{
    midrange()->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 300, 24, 24);
    FilterEditorForm form;
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    ASSERT_TRUE(settle());
    QSignalSpy updates(model, &DspModel::modelUpdated);
    child<QSpinBox>(&form, "loPSpinBox")->setValue(500);
    child<QSpinBox>(&form, "hiPSlopeSpinBox")->setValue(36);
    child<QSwitch>(&form, "muteSwitch")->click();
    child<QCheckBox>(&form, "xOverLinkCheckBox")->click();
    child<QComboBox>(&form, "filterTypeComboBox")->setCurrentIndex(SpeakerModel::LowPass);
    harness->setConnectedState(true);
    emit model->speakerMappingChanged(DspModel::FrontLeftMidrange);
    ASSERT_TRUE(settle());
    EXPECT_EQ(child<QLabel>(&form, "speakerNameLabel")->text(), "Front Left Mid");
    EXPECT_EQ(updates.count(), 0);
}
