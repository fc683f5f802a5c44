#pragma once

#include "model/abstract_model.h"
#include "model/model_types.h"

#include <vector>

namespace vndsp::model {

// One corner of a drawn curve: a frequency in Hz and its level in dB.
struct CurveVertex
{
    double hz;
    double db;
};
using DrawnCurve = std::vector<CurveVertex>;

// Adds two curves as the device holds their sum, as the curve generator does
// to form a total response, and works out what a channel plays from what its settings block carries.
class EqualizerBinsModel : public AbstractModel
{
    Q_OBJECT

public:
    explicit EqualizerBinsModel(QObject *parent = nullptr);
    ~EqualizerBinsModel() override;

    // The range of the device's curve: what it carries is held there once.
    static constexpr double DeviceCurveMinDb = -96.0;
    static constexpr double DeviceCurveMaxDb = 9.0;

    // A value of the device's curve as the device holds it: within its
    // range, NaN at its floor.
    static double heldDb(double v);
    // Bin i is a[i] + b[i] held to the device curve's range (NaN at its
    // floor): the curve a channel plays.
    static EqualizerBins heldSum(const EqualizerBins &a, const EqualizerBins &b);
    // One value as add stores it: NaN and -inf become -128, +inf 128.
    static double finiteDb(double v);

    // A share of a channel's response and where to draw it finely.
    struct Share
    {
        // The share's part of the device curve on the linear grid, or null.
        const EqualizerBins *curve = nullptr;
        // What else the device curve carries there (a crossover in the
        // curve), or null. The curve plays (curve + beside) held once; the
        // share is that less what beside alone plays.
        const EqualizerBins *beside = nullptr;
        // The share's sections, played in order.
        std::vector<Biquad> sections;
    };
    struct Played
    {
        // The share on the logarithmic grid.
        EqualizerBins datapoints{};
        // The share as drawn, from 20 Hz to 24 kHz in ascending frequency:
        // the logarithmic grid, every linear bin of the curve and dense
        // places around each section's poles and zeros, so that a narrow
        // section's depth and the curve between its bins show as they play.
        DrawnCurve drawn;
    };
    static Played played(const Share &share);
};

} // namespace vndsp::model
