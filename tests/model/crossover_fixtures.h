#pragma once

// Reads the crossover reference files that make_crossover_fixtures.py writes
// (scipy's designs) and holds the model's crossover curves, corner gains and
// device biquads to them. The unit tests use the committed files, which keep
// every 16th grid point; the peer test regenerates all 512 first.

#include "model/model_types.h"

#include <array>
#include <string>
#include <vector>

namespace curvetest {

struct CrossoverCase
{
    int type = 0;
    int design = 0;
    int loP = 0;
    int hiP = 0;
    int loPSlope = 0;
    int hiPSlope = 0;
    // Gains at the corners as set (NaN where the type has no such corner).
    double loGain = 0;
    double hiGain = 0;
    // 20 log10 of the magnitude at the kept grid points.
    std::vector<double> log;
    std::vector<double> linear;
};

struct CrossoverFile
{
    // The grid indexes that the curves keep, in order.
    std::vector<int> indexes;
    std::vector<CrossoverCase> cases;
};

struct BiquadCase
{
    int type = 0;
    int loP = 0;
    int hiP = 0;
    // b0, b1, b2, a1, a2 as single-precision numbers.
    std::array<float, 5> coefficients{};
};

CrossoverFile readCrossoverCases(const std::string &dir);
std::vector<BiquadCase> readBiquadCases(const std::string &dir);

// Sets each case on one speaker, computes its crossover at once and checks
// the stored curves (within 1e-6 dB wherever the reference is above -200 dB)
// and corner gains; the linear curve only where the crossover is not realised
// as biquads, otherwise it must be flat. Needs the DSP model.
void checkCrossoverCurves(const std::string &dir);
void checkRbjBiquads(const std::string &dir);

} // namespace curvetest
