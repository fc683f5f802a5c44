// The point curves' power responses and decibels come from vector loops
// where the build and the CPU have them, else from scalar loops. Every path
// must give the curves the formula gives, and the vector paths the scalar
// path's values: the power responses bit for bit, the decibels within 1e-12.

#include "model_fixtures.h"
#include "model_test.h"

#include "model/decibels.h"
#include "model/equalizer_point_model.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace vndsp::model;

namespace {

using Path = decibels::Path;

struct PointInput
{
    EqualizerPointModel::PointType type;
    double frequency, magnitude, qLeft, qRight;
};

struct Curves
{
    EqualizerBins log, linear;
};

// Random points of all seven types, plus the grid's edges and a NaN frequency.
std::vector<PointInput> pointInputs()
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> type(EqualizerPointModel::Peaking, EqualizerPointModel::AllPass1);
    std::uniform_real_distribution<double> logHz(std::log10(20.0), std::log10(23999.0));
    std::uniform_real_distribution<double> gain(-30.0, 30.0);
    std::uniform_real_distribution<double> logQ(std::log10(0.05), std::log10(20.0));
    std::vector<PointInput> inputs;
    for (int n = 0; n < 3000; ++n) {
        inputs.push_back({static_cast<EqualizerPointModel::PointType>(type(rng)), std::pow(10.0, logHz(rng)),
                          gain(rng), std::pow(10.0, logQ(rng)), std::pow(10.0, logQ(rng))});
    }
    for (int t = EqualizerPointModel::Peaking; t <= EqualizerPointModel::AllPass1; ++t) {
        const auto pointType = static_cast<EqualizerPointModel::PointType>(t);
        for (double hz : {20.0, 23999.0, std::numeric_limits<double>::quiet_NaN()})
            inputs.push_back({pointType, hz, 6.0, 0.7, 2.0});
    }
    return inputs;
}

std::vector<Curves> curvesOf(const std::vector<PointInput> &inputs)
{
    std::vector<Curves> curves;
    curves.reserve(inputs.size());
    for (const PointInput &in : inputs) {
        EqualizerPointModel point(nullptr, in.frequency, in.magnitude, in.qLeft, in.qRight, in.type);
        point.computeResponse();
        curves.push_back({point.response(), point.binsResponse()});
    }
    return curves;
}

// Equal within the bound, or both the same infinity, or both NaN.
bool agree(double a, double b, double bound)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b))
        return a == b;
    return std::fabs(a - b) <= bound;
}

class PointPaths : public ModelTest
{
protected:
    void TearDown() override
    {
        decibels::setPath(widest);
        ModelTest::TearDown();
    }

    const Path widest = decibels::path();
};

} // namespace

// The fixture's formula values (scipy-side script, 1e-9) hold on every path,
// the forced scalar fallback included.
TEST_F(PointPaths, EveryPathGivesTheFormulasCurves)
{
    for (Path path : {Path::Scalar, Path::Vector2, Path::Vector4}) {
        if (!decibels::available(path))
            continue;
        SCOPED_TRACE(static_cast<int>(path));
        ASSERT_EQ(decibels::setPath(path), path);
        modeltest::checkPointResponses(TONVALE_TEST_DATA_DIR);
    }
}

TEST_F(PointPaths, VectorPathsAgreeWithTheScalarPathWithin1e12Db)
{
    const std::vector<PointInput> inputs = pointInputs();
    ASSERT_EQ(decibels::setPath(Path::Scalar), Path::Scalar);
    const std::vector<Curves> scalar = curvesOf(inputs);
    int compared = 0;
    for (Path path : {Path::Vector2, Path::Vector4}) {
        if (!decibels::available(path))
            continue;
        SCOPED_TRACE(static_cast<int>(path));
        ASSERT_EQ(decibels::setPath(path), path);
        const std::vector<Curves> vector = curvesOf(inputs);
        for (size_t n = 0; n < inputs.size(); ++n) {
            for (int i = 0; i < GridSize; ++i) {
                ASSERT_TRUE(agree(vector[n].log[i], scalar[n].log[i], 1e-12))
                    << "point " << n << " log index " << i << ": " << vector[n].log[i] << " vs "
                    << scalar[n].log[i];
                ASSERT_TRUE(agree(vector[n].linear[i], scalar[n].linear[i], 1e-12))
                    << "point " << n << " linear index " << i << ": " << vector[n].linear[i] << " vs "
                    << scalar[n].linear[i];
            }
        }
        ++compared;
    }
    if (compared == 0)
        GTEST_SKIP() << "no vector logarithm in this build or on this CPU";
}

// The vector loops compute in the scalar expression's order, without fused
// multiply-adds, over any length and start (their scalar tails included).
TEST_F(PointPaths, PowerRatiosAreTheScalarExpressionsBitForBit)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> term(-4.0, 4.0);
    std::uniform_real_distribution<double> angle(0.0, 3.14159);
    std::vector<double> c1(40), c2(40);
    for (size_t i = 0; i < c1.size(); ++i) {
        c1[i] = std::cos(angle(rng));
        c2[i] = 2 * c1[i] * c1[i] - 1;
    }
    for (Path path : {Path::Scalar, Path::Vector2, Path::Vector4}) {
        if (!decibels::available(path))
            continue;
        SCOPED_TRACE(static_cast<int>(path));
        ASSERT_EQ(decibels::setPath(path), path);
        for (int round = 0; round < 200; ++round) {
            const decibels::PowerTerms terms{term(rng), term(rng), term(rng),
                                             term(rng), term(rng), term(rng)};
            const size_t start = static_cast<size_t>(round % 3);
            const size_t count = static_cast<size_t>(round % 37);
            std::vector<double> out(c1.size(), -1.0);
            decibels::powerRatios(terms, c1.data() + start, c2.data() + start, out.data() + start, count);
            for (size_t i = 0; i < out.size(); ++i) {
                const bool inside = i >= start && i < start + count;
                const double expected = inside ? terms.at(c1[i], c2[i]) : -1.0;
                ASSERT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(expected))
                    << "round " << round << " index " << i;
            }
        }
    }
}

// A path the build or the CPU lacks is never taken: asking for it gives the
// scalar loop, whose values are the scalar logarithm's (0 → -inf, < 0 → NaN).
TEST_F(PointPaths, AnUnavailablePathFallsBackToTheScalarLoop)
{
    for (Path path : {Path::Scalar, Path::Vector2, Path::Vector4}) {
        const Path used = decibels::setPath(path);
        EXPECT_EQ(used, decibels::available(path) ? path : Path::Scalar);
        double values[] = {1.0, 100.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 0.5, 1e-30};
        decibels::fromPowerRatios(values, std::size(values));
        EXPECT_EQ(values[0], 0.0);
        EXPECT_NEAR(values[1], 20.0, 1e-13);
        EXPECT_TRUE(std::isinf(values[2]) && values[2] < 0);
        EXPECT_TRUE(std::isnan(values[3]));
        EXPECT_TRUE(std::isnan(values[4]));
        EXPECT_NEAR(values[5], -3.010299956639812, 1e-13);
        EXPECT_NEAR(values[6], -300.0, 1e-12);
    }
}
