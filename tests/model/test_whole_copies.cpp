// Copies and links of equalizer points are whole or refused with a word:
// a preset copy, "Copy EQ to" and an equalizer link never leave a point out.

#include "model_test.h"

#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QSignalSpy>

#include <vector>

using namespace vndsp::model;

namespace {

using S = DspModel;

class WholeCopyTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        model->setVersion(215);
        model->setModelOption(S::OptionBiquadEq, true);
        model->updateEqualizerLimits();
        for (auto [type, channel] :
             {std::pair{S::FrontLeftWoofer, 2}, {S::FrontRightWoofer, 3}, {S::FrontLeftTweeter, 0}})
            ASSERT_TRUE(model->mapSpeaker(type, channel, true));
    }

    // Points below 500 Hz, each one a section of the channel, on a speaker
    // without a crossover.
    static void addLowPoints(SpeakerModel *speaker, int count)
    {
        speaker->setFilter(SpeakerModel::NoFilter, SpeakerModel::L_R, -1, -1, -1, -1);
        for (int k = 0; k < count; ++k)
            ASSERT_FALSE(
                speaker->addEqualizerPoint(30.0 + 15 * k, -3, 2, 2, EqualizerPointModel::Peaking).expired())
                << k;
    }

    static std::vector<double> frequencies(const SpeakerModel *speaker)
    {
        std::vector<double> list;
        for (const SharedPoint &shared : speaker->equalizer()->points())
            list.push_back(static_cast<const EqualizerPointModel *>(shared.get())->frequency());
        return list;
    }
};

} // namespace

// The crossover goes first: the source's points fit beside its own
// crossover, whatever the target's old one left free.
TEST_F(WholeCopyTest, APresetCopyTakesTheCrossoverBeforeThePoints)
{
    SpeakerModel *source = model->speaker(S::FrontLeftWoofer, 0);
    addLowPoints(source, 20);
    SpeakerModel *target = model->speaker(S::FrontLeftWoofer, 1);
    target->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 500, 80, 48, 48);
    ASSERT_EQ(target->filterBiquadCount(), 8);

    model->copyProfile(1, 0);
    ASSERT_TRUE(settle());
    EXPECT_EQ(target->filterType(), SpeakerModel::NoFilter);
    EXPECT_EQ(frequencies(target), frequencies(source));
}

// 22 points onto a woofer whose 4-section low pass leaves 20: refused whole
// and said, for one target and for all; with room, every point arrives.
TEST_F(WholeCopyTest, CopyEqualizerIsWholeOrRefusedWithAWord)
{
    SpeakerModel *source = model->speaker(S::FrontLeftWoofer);
    addLowPoints(source, 22);
    SpeakerModel *woofer = model->speaker(S::FrontRightWoofer);
    woofer->setFilter(SpeakerModel::LowPass, SpeakerModel::L_R, 500, -1, 48, -1);
    ASSERT_EQ(woofer->filterBiquadCount(), 4);
    woofer->addEqualizerPoint(100, 2, 1, 1, EqualizerPointModel::Peaking);
    woofer->addEqualizerPoint(200, 2, 1, 1, EqualizerPointModel::Peaking);
    woofer->addEqualizerPoint(300, 2, 1, 1, EqualizerPointModel::Peaking);
    const std::vector<double> own = frequencies(woofer);
    SpeakerModel *tweeter = model->speaker(S::FrontLeftTweeter);
    const unsigned masterPoints = model->master()->equalizer()->count();

    QSignalSpy refused(model, &DspModel::equalizerRefused);
    for (const S::SpeakerType to : {S::FrontRightWoofer, S::MaxSpeaker}) {
        SCOPED_TRACE(to);
        refused.clear();
        model->copyEqualizer(S::FrontLeftWoofer, to);
        ASSERT_EQ(refused.count(), 1);
        const QString why = refused.at(0).at(0).toString();
        EXPECT_TRUE(why.contains("FR Woofer") || why.contains("Front Right Woofer")) << why.toStdString();
        EXPECT_TRUE(why.contains("only 20 of the 22 points")) << why.toStdString();
        EXPECT_EQ(frequencies(woofer), own);
        EXPECT_EQ(tweeter->equalizer()->count(), 0u);
        EXPECT_EQ(model->master()->equalizer()->count(), masterPoints);
    }

    woofer->setFilter(SpeakerModel::NoFilter, SpeakerModel::L_R, -1, -1, -1, -1);
    refused.clear();
    model->copyEqualizer(S::FrontLeftWoofer, S::MaxSpeaker);
    ASSERT_TRUE(settle());
    EXPECT_EQ(refused.count(), 0);
    EXPECT_EQ(frequencies(woofer), frequencies(source));
    EXPECT_EQ(frequencies(tweeter), frequencies(source));
    EXPECT_EQ(model->master()->equalizer()->count(), 22u);
}

// A link makes the partner's list a copy: a partner without room for every
// point stays unlinked with its own points. A linked pair takes a new point
// on both sides or on neither.
TEST_F(WholeCopyTest, AnEqualizerLinkIsWholeOrRefusedWithAWord)
{
    SpeakerModel *left = model->speaker(S::FrontLeftWoofer);
    SpeakerModel *right = model->speaker(S::FrontRightWoofer);
    addLowPoints(left, 22);
    right->setFilter(SpeakerModel::LowPass, SpeakerModel::L_R, 500, -1, 48, -1);
    right->addEqualizerPoint(100, 2, 1, 1, EqualizerPointModel::Peaking);
    const std::vector<double> own = frequencies(right);

    QSignalSpy refused(model, &DspModel::equalizerRefused);
    model->setLink(1, true, left);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_TRUE(refused.at(0).at(0).toString().contains("only 20 of the 22 points"));
    EXPECT_EQ(left->eqLink(), nullptr);
    EXPECT_EQ(right->eqLink(), nullptr);
    EXPECT_EQ(frequencies(right), own);
    EXPECT_EQ(left->equalizer()->count(), 22u);

    left->removeEqualizerPoint(
        std::static_pointer_cast<EqualizerPointModel>(left->equalizer()->at(21).lock()));
    left->removeEqualizerPoint(
        std::static_pointer_cast<EqualizerPointModel>(left->equalizer()->at(20).lock()));
    model->setLink(1, true, left);
    ASSERT_EQ(left->eqLink(), right);
    EXPECT_EQ(frequencies(right), frequencies(left));

    // The right woofer is full: neither side takes a 21st point.
    refused.clear();
    EXPECT_TRUE(left->addEqualizerPoint(90, 1, 1, 1, EqualizerPointModel::Peaking).expired());
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(left->equalizer()->count(), 20u);
    EXPECT_EQ(right->equalizer()->count(), 20u);
}
