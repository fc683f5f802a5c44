#pragma once

#include "model/abstract_model.h"
#include "model/model_types.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vndsp::model {

// One corner of a drawn curve: a frequency in Hz and its level in dB.
struct CurveVertex
{
    double hz;
    double db;
};

// A curve as drawn, from 20 Hz to 24 kHz in ascending frequency. Its corners
// are made the first time they are read, on whichever thread reads them, and
// kept: a model stores one for every change, and only the curves a page
// shows are ever made. Copies share the corners, so handing one over costs
// nothing.
class DrawnCurve
{
public:
    using Make = std::function<std::vector<CurveVertex>()>;
    DrawnCurve() = default;
    explicit DrawnCurve(Make make);
    explicit DrawnCurve(std::vector<CurveVertex> vertices);

    const std::vector<CurveVertex> &vertices() const;
    // Whether the corners have been made; for tests and benchmarks.
    bool made() const;

    auto begin() const { return vertices().begin(); }
    auto end() const { return vertices().end(); }
    size_t size() const { return vertices().size(); }
    bool empty() const { return vertices().empty(); }
    const CurveVertex &operator[](size_t i) const { return vertices()[i]; }
    const CurveVertex &front() const { return vertices().front(); }
    const CurveVertex &back() const { return vertices().back(); }

private:
    struct Lazy
    {
        std::once_flag once;
        std::atomic<bool> made = false;
        Make make;
        std::vector<CurveVertex> vertices;
    };
    std::shared_ptr<Lazy> m;
};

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
    static double heldDb(double v)
    {
        return std::isnan(v) ? DeviceCurveMinDb : std::clamp(v, DeviceCurveMinDb, DeviceCurveMaxDb);
    }
    // Bin i is a[i] + b[i] held to the device curve's range (NaN at its
    // floor): the curve a channel plays.
    static EqualizerBins heldSum(const EqualizerBins &a, const EqualizerBins &b);
    // One value as add stores it: NaN and -inf become -128, +inf 128.
    static double finiteDb(double v)
    {
        return std::isnan(v) ? -128.0 : std::isinf(v) ? (v > 0 ? 128.0 : -128.0) : v;
    }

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
        // The share as drawn: see drawn.
        DrawnCurve drawn;
    };
    static Played played(const Share &share);
    // The share as drawn, made when first read: the logarithmic grid, every
    // linear bin of the curve and dense places around each section's poles
    // and zeros, so that a narrow section's depth and the curve between its
    // bins show as they play; then thinned where a straight line on the
    // logarithmic axis stays within two hundredths of a dB of the corners it
    // leaves out.
    static DrawnCurve drawn(const Share &share);
};

} // namespace vndsp::model
