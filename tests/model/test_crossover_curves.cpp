// Crossover curves, corner gains and device biquads of the crossover designer.

#include "crossover_fixtures.h"
#include "model_test.h"

#include "model/crossover_response.h"
#include "model/decibels.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <cfloat>

using namespace vndsp::model;

using CrossoverCurveTest = ModelTest;

namespace {

using F = SpeakerModel;

// Sets the crossover and computes it at once with the corner gains.
void design(DspModel *model, SpeakerModel *s, F::FilterType type, F::FilterDesign design, int loP, int hiP,
            int loPSlope, int hiPSlope)
{
    s->setFilter(type, design, loP, hiP, loPSlope, hiPSlope);
    model->requestCrossover(s, true, 1, false);
}

bool isZero(const Biquad &b)
{
    return b.b0 == 0 && b.b1 == 0 && b.b2 == 0 && b.a1 == 0 && b.a2 == 0;
}

bool same(const Biquad &a, const Biquad &b)
{
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

} // namespace

// Every design at orders 1 to 8 and corners from 20 Hz to 23999 Hz, as low,
// high and band pass, against scipy.signal.
TEST_F(CrossoverCurveTest, CurvesAndCornerGainsEqualScipy)
{
    curvetest::checkCrossoverCurves(TONVALE_TEST_DATA_DIR);
}

// The curves take their logarithms several at a time where the build and the
// CPU allow it: every path, the scalar fallback included, gives scipy's
// curves, and a zero response (a high pass at DC) reads as the lowest finite
// value, not minus infinity.
TEST_F(CrossoverCurveTest, EveryLogarithmPathGivesScipysCurves)
{
    struct RestorePath
    {
        decibels::Path widest = decibels::path();
        ~RestorePath() { decibels::setPath(widest); }
    } restore;
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    int corner = 1000;
    for (decibels::Path path : {decibels::Path::Scalar, decibels::Path::Vector2, decibels::Path::Vector4}) {
        if (!decibels::available(path))
            continue;
        SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path));
        ASSERT_EQ(decibels::setPath(path), path);
        curvetest::checkCrossoverCurves(TONVALE_TEST_DATA_DIR);
        // A corner not used before: the computer keeps recent curves.
        ++corner;
        design(model, s, F::HighPass, F::Butterworth, 0, corner, 48, 48);
        EXPECT_EQ(s->crossoverFilterBins().front(), -DBL_MAX) << "DC of a high pass: zero, floored";
        EXPECT_GT(s->crossoverFilterDatapoints().back(), -1e-3) << "a high pass passes 22 kHz";
    }
}

TEST_F(CrossoverCurveTest, DeviceBiquadIsTheCookbookAtTheRawCorners)
{
    curvetest::checkRbjBiquads(TONVALE_TEST_DATA_DIR);
}

TEST(CrossoverRules, OrderAndSectionsFromSlopes)
{
    const struct
    {
        int slope;
        int order;
        int sections;
    } cases[] = {{6, 1, 1},  {12, 2, 1}, {18, 3, 2}, {24, 4, 2}, {27, 2, 1}, {30, 5, 3}, {42, 7, 4},
                 {48, 8, 4}, {54, 2, 1}, {60, 2, 1}, {0, 1, 1},  {-6, 1, 1}, {7, 2, 1},  {-24, 1, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(EqualizerFilterModel::orderForSlope(c.slope), c.order) << c.slope;
        EXPECT_EQ(EqualizerFilterModel::sectionsForSlope(c.slope), c.sections) << c.slope;
    }
}

// A slope off the 6 dB steps is held to the nearest step (half up) by the
// speaker, whichever setter takes it, so the design has the order shown.
TEST_F(CrossoverCurveTest, SlopesOffTheSixStepsAreHeldToTheNearestStep)
{
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    const struct
    {
        int asked;
        int held;
    } cases[] = {{27, 30}, {47, 48}, {20, 18}, {8, 6}, {9, 12}, {3, 6}, {60, 48}, {-6, 6}};
    for (const auto &c : cases) {
        design(model, s, F::HighPass, F::Butterworth, 0, 80, 24, c.held);
        const EqualizerBins onStep = s->crossoverFilterDatapoints();
        design(model, s, F::HighPass, F::Butterworth, 0, 80, 24, 24);
        design(model, s, F::HighPass, F::Butterworth, 0, 80, 24, c.asked);
        EXPECT_EQ(s->hiPSlope(), c.held) << c.asked;
        EXPECT_EQ(s->crossoverFilterDatapoints(), onStep) << c.asked;
        s->setLoPSlope(c.asked);
        EXPECT_EQ(s->loPSlope(), c.held) << c.asked;
    }

    // Linkwitz-Riley is two Butterworths whose orders add up to the slope's:
    // -6 dB at the corner from the second order on; its first order is the
    // Butterworth's.
    design(model, s, F::HighPass, F::L_R, 0, 80, 24, 12);
    EXPECT_NEAR(s->hiPAttenuation(), -6.0206, 1e-3) << "a squared Butterworth is -6 dB at its corner";
    design(model, s, F::HighPass, F::L_R, 0, 80, 24, 18);
    EXPECT_NEAR(s->hiPAttenuation(), -6.0206, 1e-3) << "second and first order, each -3 dB";
    design(model, s, F::HighPass, F::L_R, 0, 80, 24, 6);
    const EqualizerBins firstOrder = s->crossoverFilterDatapoints();
    design(model, s, F::HighPass, F::Butterworth, 0, 80, 24, 6);
    EXPECT_EQ(s->crossoverFilterDatapoints(), firstOrder);
}

// In curve mode a corner below 500 Hz is realised as device biquads: the
// linear curve is flat and the biquad holds the cookbook section; from 500 Hz
// the curve goes to the device and the biquad is empty.
TEST_F(CrossoverCurveTest, CurveModeChoosesBetweenCurveAndBiquad)
{
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    ASSERT_EQ(s->equalizer()->listMode(), EqualizerPointListModel::SpeakerList);
    design(model, s, F::HighPass, F::Chebyshev, 0, 600, 24, 24);
    EXPECT_NE(s->crossoverFilterBins(), EqualizerBins{});
    EXPECT_TRUE(isZero(s->iirBiquad()));
    EXPECT_EQ(s->crossoverFilterBins()[0], -DBL_MAX) << "DC of a high pass: zero, floored";

    design(model, s, F::HighPass, F::Chebyshev, 0, 300, 24, 24);
    EXPECT_EQ(s->crossoverFilterBins(), EqualizerBins{});
    EXPECT_TRUE(same(s->iirBiquad(), EqualizerFilterModel::rbjBiquad(F::HighPass, 0, 300)));
    EXPECT_FALSE(isZero(s->iirBiquad()));
    // The total follows: the equalizer is flat, so it is the crossover bins.
    EXPECT_EQ(s->bins(), EqualizerBins{});

    // No filter: everything flat and empty.
    design(model, s, F::NoFilter, F::Chebyshev, 0, 300, 24, 24);
    EXPECT_EQ(s->crossoverFilterDatapoints(), EqualizerBins{});
    EXPECT_EQ(s->crossoverFilterBins(), EqualizerBins{});
    EXPECT_TRUE(isZero(s->iirBiquad()));
}

// In device-biquad mode the crossover plays as sections: the curve carries
// none of it, whatever a curve-mode crossover left there, and the total is
// left to the curve's own mode.
TEST_F(CrossoverCurveTest, BiquadModeClearsTheCrossoverFromTheCurve)
{
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    design(model, s, F::LowPass, F::Bessel, 9000, 0, 36, 24);
    s->equalizer()->setListMode(EqualizerPointListModel::DeviceBiquadList);
    EqualizerBins marker{};
    marker[7] = 42;
    s->setCrossoverFilterBins(marker, false, false);
    s->setBins(marker, false);

    design(model, s, F::HighPass, F::Bessel, 9000, 2000, 36, 24);
    EXPECT_EQ(s->crossoverFilterBins(), EqualizerBins{});
    EXPECT_EQ(s->bins(), marker) << "no speaker total in biquad mode";
    EXPECT_TRUE(same(s->iirBiquad(), EqualizerFilterModel::rbjBiquad(F::HighPass, 9000, 2000)));
    EXPECT_LT(s->crossoverFilterDatapoints()[0], -100.0);

    s->setCrossoverFilterBins(marker, false, false);
    design(model, s, F::NoFilter, F::Bessel, 9000, 2000, 36, 24);
    EXPECT_EQ(s->crossoverFilterBins(), EqualizerBins{});
    EXPECT_TRUE(isZero(s->iirBiquad()));
}

// The current speaker's corner gains are computed once after they were
// marked due, whatever the request asks; other speakers' only on request.
TEST_F(CrossoverCurveTest, CornerGainsOfTheCurrentSpeakerWhenDue)
{
    SpeakerModel *current = model->currentSpeaker();
    SpeakerModel *other = model->speaker(DspModel::RearLeftTweeter, 0);
    ASSERT_NE(current, other);
    for (SpeakerModel *s : {current, other}) {
        s->setFilter(F::HighPass, F::Butterworth, 0, 1000, 24, 24);
        s->setHiPAttenuation(99);
    }
    // What the current speaker's filter type and design changes do.
    model->updateFilterMag();
    model->requestCrossover(other, false, 1, false);
    EXPECT_EQ(other->hiPAttenuation(), 99.0);
    model->requestCrossover(current, false, 1, false);
    EXPECT_NEAR(current->hiPAttenuation(), -3.0103, 1e-4);

    current->setHiPAttenuation(99);
    model->requestCrossover(current, false, 1, false);
    EXPECT_EQ(current->hiPAttenuation(), 99.0) << "no longer due";
    model->updateFilterMag();
    model->requestCrossover(current, false, 1, false);
    EXPECT_NEAR(current->hiPAttenuation(), -3.0103, 1e-4);
}

// A corner gain is taken where the corner is, also where nothing is passed.
TEST_F(CrossoverCurveTest, CornerGainMayBeMinusInfinity)
{
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    design(model, s, F::HighPass, F::Butterworth, 0, 0, 24, 24);
    EXPECT_TRUE(std::isinf(s->hiPAttenuation()) && s->hiPAttenuation() < 0);
    EXPECT_GT(s->crossoverFilterDatapoints()[0], -100.0) << "designed at 20 Hz";
}

// Without the crossover option nothing reaches the designer.
TEST_F(CrossoverCurveTest, CrossoverOptionGatesTheRequests)
{
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    model->setModelOption(DspModel::OptionCrossover, false);
    const EqualizerBins before = s->crossoverFilterDatapoints();
    s->setFilter(F::LowPass, F::Chebyshev, 200, -1, 48, -1);
    model->requestCrossover(s, true, 1, false);
    EXPECT_EQ(s->crossoverFilterDatapoints(), before);
}
