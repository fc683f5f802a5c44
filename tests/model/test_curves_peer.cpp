// Regenerates the crossover references with scipy at every grid point and
// holds the model and the committed (thinned) references to them.

#include "crossover_fixtures.h"
#include "model_test.h"
#include "scipy_peer.h"

#include <cmath>

namespace {

// Equal within half of what the model is held to (1e-6 dB). Deep in a stop
// band, and near Nyquist for steep filters, scipy's own results vary from
// run to run (the corner of a 48 dB Bessel low-pass at 23999 Hz by about
// 1e-7 dB: the linear algebra under its filter design is not bit-for-bit
// repeatable); below -200 dB nothing is compared. Stale references differ by
// far more.
bool close(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b || (a <= -200 && b <= -200) || std::fabs(a - b) <= 5e-7;
}

class CurvesPeerTest : public scipypeer::FreshReferencesTest
{
protected:
    CurvesPeerTest()
        : FreshReferencesTest({TONVALE_CROSSOVER_FIXTURE_SCRIPT, "--full"})
    {}
};

} // namespace

TEST_F(CurvesPeerTest, ModelMatchesScipyAtEveryGridPoint)
{
    ASSERT_EQ(curvetest::readCrossoverCases(fresh).indexes.size(), 512u);
    curvetest::checkCrossoverCurves(fresh);
    curvetest::checkRbjBiquads(fresh);
}

TEST_F(CurvesPeerTest, CommittedReferencesAreCurrent)
{
    const curvetest::CrossoverFile all = curvetest::readCrossoverCases(fresh);
    const curvetest::CrossoverFile kept = curvetest::readCrossoverCases(TONVALE_TEST_DATA_DIR);
    ASSERT_EQ(all.cases.size(), kept.cases.size());
    for (size_t k = 0; k < kept.cases.size(); ++k) {
        const auto &a = all.cases[k];
        const auto &b = kept.cases[k];
        ASSERT_EQ(std::tie(a.type, a.design, a.loP, a.hiP, a.loPSlope, a.hiPSlope),
                  std::tie(b.type, b.design, b.loP, b.hiP, b.loPSlope, b.hiPSlope));
        EXPECT_TRUE(close(a.loGain, b.loGain) && close(a.hiGain, b.hiGain))
            << "case " << k << ": scipy " << a.loGain << ", " << a.hiGain << "; committed " << b.loGain
            << ", " << b.hiGain;
        for (size_t i = 0; i < kept.indexes.size(); ++i) {
            const auto at = static_cast<size_t>(kept.indexes[i]);
            EXPECT_TRUE(close(a.log[at], b.log[i])) << "case " << k << " log point " << at;
            EXPECT_TRUE(close(a.linear[at], b.linear[i])) << "case " << k << " linear point " << at;
        }
    }
    const auto biquads = curvetest::readBiquadCases(fresh);
    const auto committed = curvetest::readBiquadCases(TONVALE_TEST_DATA_DIR);
    ASSERT_EQ(biquads.size(), committed.size());
    for (size_t k = 0; k < biquads.size(); ++k)
        EXPECT_EQ(biquads[k].coefficients, committed[k].coefficients) << "biquad " << k;
}
