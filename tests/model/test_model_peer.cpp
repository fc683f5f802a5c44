/*
 * Checks the vndsp model twice against references held in fresh, a directory the readers take in
 * the same way as the committed test data directory. The first test runs the model against the
 * fresh references. The second compares the fresh references with the committed ones and runs no
 * model check, so the two together tell a changed model from outdated data.
 */
#include "model_fixtures.h"
#include "model_test.h"
#include "scipy_peer.h"

#include <cmath>

namespace {

// Equal within the last digits a different scipy or libm build may change.
::testing::AssertionResult close(const vndsp::model::EqualizerBins &a, const vndsp::model::EqualizerBins &b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        // NaN equals nothing, itself included, so a pair of NaNs needs its own test; a[i] == b[i]
        // admits equal infinities, whose difference is NaN. The tolerance is absolute up to 1 and
        // relative above: 1e-9 at b = 0.5, 2e-7 at b = 200.
        const bool same = (std::isnan(a[i]) && std::isnan(b[i])) || a[i] == b[i] ||
                          std::fabs(a[i] - b[i]) <= 1e-9 * std::max(1.0, std::fabs(b[i]));
        if (!same)
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

class ModelPeerTest : public scipypeer::FreshReferencesTest
{
protected:
    ModelPeerTest()
        : FreshReferencesTest({TONVALE_MODEL_FIXTURE_SCRIPT})
    {}
};

} // namespace

TEST_F(ModelPeerTest, ModelMatchesFreshlyGeneratedReferences)
{
    modeltest::checkGrids(fresh);
    modeltest::checkPointResponses(fresh);
    modeltest::checkListCurves(fresh);
}

TEST_F(ModelPeerTest, CommittedReferencesAreCurrent)
{
    EXPECT_EQ(modeltest::readGrids(fresh), modeltest::readGrids(TONVALE_TEST_DATA_DIR));
    const auto points = modeltest::readPointCases(fresh);
    const auto committedPoints = modeltest::readPointCases(TONVALE_TEST_DATA_DIR);
    // Fatal, because the loop indexes both lists by the size of the first.
    ASSERT_EQ(points.size(), committedPoints.size());
    for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_TRUE(close(points[k].log, committedPoints[k].log)) << "point " << k;
        EXPECT_TRUE(close(points[k].linear, committedPoints[k].linear)) << "point " << k;
        EXPECT_TRUE(close(points[k].freqzLog, committedPoints[k].freqzLog)) << "point " << k;
        EXPECT_TRUE(close(points[k].freqzLinear, committedPoints[k].freqzLinear)) << "point " << k;
    }
    const auto lists = modeltest::readListCases(fresh);
    const auto committedLists = modeltest::readListCases(TONVALE_TEST_DATA_DIR);
    ASSERT_EQ(lists.size(), committedLists.size());
    for (size_t k = 0; k < lists.size(); ++k) {
        EXPECT_TRUE(close(lists[k].log, committedLists[k].log)) << "list " << k;
        EXPECT_TRUE(close(lists[k].linear, committedLists[k].linear)) << "list " << k;
    }
}
