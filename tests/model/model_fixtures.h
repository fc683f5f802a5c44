#pragma once

// Reads the reference files that make_model_fixtures.py writes and checks the
// model against them. The unit tests use the committed files; the peer test
// regenerates them with scipy first.

#include "model/model_types.h"

#include <array>
#include <string>
#include <vector>

namespace modeltest {

struct PointParams
{
    int type = 0;
    double frequency = 0;
    double magnitude = 0;
    double qLeft = 0;
    double qRight = 0;
};

struct PointCase
{
    PointParams point;
    vndsp::model::EqualizerBins log{};
    vndsp::model::EqualizerBins linear{};
    vndsp::model::EqualizerBins freqzLog{};
    vndsp::model::EqualizerBins freqzLinear{};
    std::array<double, 5> biquad{};
};

struct ListCase
{
    int mode = 0;
    std::vector<PointParams> points;
    vndsp::model::EqualizerBins log{};
    vndsp::model::EqualizerBins linear{};
};

// Rows of logHz, linearHz, logCos, logCos2, linearCos, linearCos2.
using GridRows = std::vector<std::array<double, 6>>;

GridRows readGrids(const std::string &dir);
std::vector<PointCase> readPointCases(const std::string &dir);
std::vector<ListCase> readListCases(const std::string &dir);

// The checks against one folder of reference files. They need the DSP model.
void checkGrids(const std::string &dir);
void checkPointResponses(const std::string &dir);
void checkListCurves(const std::string &dir);

} // namespace modeltest
