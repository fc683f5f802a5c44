#pragma once

#include <array>
#include <cmath>
#include <memory>

namespace vndsp::model {

// Every response curve of the model has one value per point of a 512-point
// frequency grid: the logarithmic grid ("datapoints", 20 Hz to 24 kHz, for
// drawing) or the linear grid ("bins", steps of 46.875 Hz from 0 Hz, the form
// in which curves reach the device).
inline constexpr int GridSize = 512;
inline constexpr double SampleRate = 48000.0;
inline constexpr double GridLowHz = 20.0;
inline constexpr double GridHighHz = 24000.0;

// Grid frequencies in Hz.
using EqualizerScale = std::array<double, GridSize>;
// A response curve in dB on one of the grids.
using EqualizerBins = std::array<double, GridSize>;

// Axis constants shared by the grids and the screens' frequency axes.
inline const double LogMin = std::log10(GridLowHz);
inline const double LogMax = std::log10(GridHighHz);
inline const double LogRange = LogMax - LogMin;

// One normalised second-order section (a0 = 1) as the device stores it.
struct Biquad
{
    float b0 = 0;
    float b1 = 0;
    float b2 = 0;
    float a1 = 0;
    float a2 = 0;
};

class AbstractPointModel;
class EqualizerPointModel;

// Point lists own their points; everybody else holds non-owning handles and
// locks one into a temporary owning handle to use the point.
using PointHandle = std::weak_ptr<AbstractPointModel>;
using SharedPoint = std::shared_ptr<AbstractPointModel>;
using EqualizerPointHandle = std::weak_ptr<EqualizerPointModel>;

} // namespace vndsp::model
