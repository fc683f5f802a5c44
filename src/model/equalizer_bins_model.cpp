#include "model/equalizer_bins_model.h"

#include "model/abstract_model_p.h"
#include "model/decibels.h"
#include "model/dsp_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vndsp::model {

namespace {

// A curve of the linear grid read between its bins, linear in dB, as the
// device reads it.
double betweenBins(const EqualizerBins &bins, double hz)
{
    constexpr double BinHz = GridHighHz / GridSize;
    const double x = std::clamp(hz / BinHz, 0.0, GridSize - 1.0);
    const int j = std::min(static_cast<int>(x), GridSize - 2);
    const double t = x - j;
    return bins[j] * (1 - t) + bins[j + 1] * t;
}

decibels::PowerTerms powerTerms(const Biquad &b)
{
    return {double(b.b0) * b.b0 + double(b.b1) * b.b1 + double(b.b2) * b.b2,
            2 * (double(b.b0) * b.b1 + double(b.b1) * b.b2),
            2 * double(b.b0) * b.b2,
            1 + double(b.a1) * b.a1 + double(b.a2) * b.a2,
            2 * (double(b.a1) + double(b.a1) * b.a2),
            2 * double(b.a2)};
}

// dB of the cascaded sections at the frequencies whose cosines are given.
void sectionsDb(const std::vector<Biquad> &sections, const double *c1, const double *c2, double *out,
                size_t n)
{
    std::fill(out, out + n, 1.0);
    std::vector<double> one(n);
    for (const Biquad &b : sections) {
        decibels::powerRatios(powerTerms(b), c1, c2, one.data(), n);
        for (size_t i = 0; i < n; ++i)
            out[i] *= one[i];
    }
    decibels::fromPowerRatios(out, n);
}

// Places around a complex pair of roots of c0·z² + c1·z + c2 (a section's
// poles or zeros), where its response turns fastest: densely within the
// pair's width of its angle, then ever wider apart.
void resonancePlaces(double c0, double c1, double c2, std::vector<double> &out)
{
    if (c0 == 0)
        return;
    const double p = c1 / c0;
    const double q = c2 / c0;
    if (!(q > 0) || p * p >= 4 * q)
        return;
    const double r = std::sqrt(q);
    const double angle = std::acos(std::clamp(-p / (2 * r), -1.0, 1.0));
    const double width = std::max(std::fabs(1 - r), 1e-7);
    const auto add = [&](double offset) {
        for (const double w : {angle - offset, angle + offset}) {
            const double f = w * SampleRate / (2 * std::numbers::pi);
            if (f >= GridLowHz && f <= GridHighHz)
                out.push_back(f);
        }
    };
    constexpr int Near = 12;
    for (int k = 0; k <= Near; ++k)
        add(width * k / 6);
    for (double offset = 2.4 * width; offset < 0.5; offset *= 1.2)
        add(offset);
}

// The corners a straight line on the logarithmic axis can stand for, to
// within ThinDb of each corner left out: a flat stretch becomes one line.
// Each line grows while the slopes that keep every corner it passes within
// reach still overlap.
std::vector<CurveVertex> thinned(const std::vector<CurveVertex> &dense)
{
    constexpr double ThinDb = 0.02;
    if (dense.size() < 3)
        return dense;
    std::vector<CurveVertex> out;
    out.push_back(dense.front());
    size_t anchor = 0;
    double low = -HUGE_VAL;
    double high = HUGE_VAL;
    for (size_t j = anchor + 1; j < dense.size(); ++j) {
        const double ax = std::log(dense[anchor].hz);
        const double dx = std::log(dense[j].hz) - ax;
        const double slope = (dense[j].db - dense[anchor].db) / dx;
        if (slope < low || slope > high) {
            // The line to the corner before this one is the longest that
            // holds: it ends there, and the next starts.
            anchor = j - 1;
            out.push_back(dense[anchor]);
            low = -HUGE_VAL;
            high = HUGE_VAL;
            --j;
            continue;
        }
        low = std::max(low, (dense[j].db - ThinDb - dense[anchor].db) / dx);
        high = std::min(high, (dense[j].db + ThinDb - dense[anchor].db) / dx);
    }
    out.push_back(dense.back());
    return out;
}

} // namespace

EqualizerBinsModel::EqualizerBinsModel(QObject *parent)
    : AbstractModel(std::make_unique<AbstractModelPrivate>(), parent)
{}

EqualizerBinsModel::~EqualizerBinsModel() = default;

EqualizerBins EqualizerBinsModel::heldSum(const EqualizerBins &a, const EqualizerBins &b)
{
    EqualizerBins sum;
    for (int i = 0; i < GridSize; ++i)
        sum[i] = heldDb(a[i] + b[i]);
    return sum;
}

DrawnCurve::DrawnCurve(Make make)
    : m(std::make_shared<Lazy>())
{
    m->make = std::move(make);
}

DrawnCurve::DrawnCurve(std::vector<CurveVertex> vertices)
    : m(std::make_shared<Lazy>())
{
    m->vertices = std::move(vertices);
    std::call_once(m->once, [] {});
    m->made = true;
}

const std::vector<CurveVertex> &DrawnCurve::vertices() const
{
    static const std::vector<CurveVertex> none;
    if (!m)
        return none;
    std::call_once(m->once, [this] {
        if (m->make)
            m->vertices = m->make();
        m->make = nullptr;
        m->made = true;
    });
    return m->vertices;
}

bool DrawnCurve::made() const
{
    return !m || m->made;
}

namespace {

// What a share adds on the device curve, per linear bin, or null where it
// has no part there: (curve + beside) held once, less beside held alone.
// Read between bins as the device reads it, it is the share's part of what
// is drawn.
std::shared_ptr<const EqualizerBins> curvePartOf(const EqualizerBinsModel::Share &share)
{
    if (!share.curve && !share.beside)
        return nullptr;
    auto part = std::make_shared<EqualizerBins>();
    for (int i = 0; i < GridSize; ++i) {
        const double curve = share.curve ? (*share.curve)[i] : 0.0;
        const double beside = share.beside ? (*share.beside)[i] : 0.0;
        (*part)[i] = EqualizerBinsModel::heldDb(curve + beside) -
                     (share.beside ? EqualizerBinsModel::heldDb(beside) : 0.0);
    }
    return part;
}

DrawnCurve drawnFrom(std::shared_ptr<const EqualizerBins> curvePart, std::vector<Biquad> sections)
{
    return DrawnCurve([curvePart = std::move(curvePart), sections = std::move(sections)] {
        const DspModel::Grids &grids = DspModel::instance()->grids();
        std::vector<double> places(grids.logHz.begin(), grids.logHz.end());
        if (curvePart) {
            for (int j = 1; j < GridSize; ++j) {
                if (grids.linearHz[j] >= GridLowHz)
                    places.push_back(grids.linearHz[j]);
            }
        }
        for (const Biquad &b : sections) {
            resonancePlaces(1.0, b.a1, b.a2, places);
            resonancePlaces(b.b0, b.b1, b.b2, places);
        }
        std::sort(places.begin(), places.end());
        places.erase(std::unique(places.begin(), places.end()), places.end());

        std::vector<double> levels(places.size(), 0.0);
        if (!sections.empty()) {
            std::vector<double> c1(places.size());
            std::vector<double> c2(places.size());
            for (size_t i = 0; i < places.size(); ++i) {
                const double w = 2 * std::numbers::pi * places[i] / SampleRate;
                c1[i] = std::cos(w);
                c2[i] = std::cos(2 * w);
            }
            sectionsDb(sections, c1.data(), c2.data(), levels.data(), places.size());
        }
        std::vector<CurveVertex> dense;
        dense.reserve(places.size());
        for (size_t i = 0; i < places.size(); ++i) {
            const double db = EqualizerBinsModel::finiteDb(
                levels[i] + (curvePart ? betweenBins(*curvePart, places[i]) : 0.0));
            dense.push_back({places[i], db});
        }
        return thinned(dense);
    });
}

} // namespace

DrawnCurve EqualizerBinsModel::drawn(const Share &share)
{
    return drawnFrom(curvePartOf(share), share.sections);
}

EqualizerBinsModel::Played EqualizerBinsModel::played(const Share &share)
{
    const DspModel::Grids &grids = DspModel::instance()->grids();
    std::shared_ptr<const EqualizerBins> part = curvePartOf(share);

    Played out;
    // The logarithmic grid's values from its own tables, the same sums.
    std::array<double, GridSize> power;
    if (share.sections.empty())
        power.fill(0.0);
    else
        sectionsDb(share.sections, grids.logCos.data(), grids.logCos2.data(), power.data(), GridSize);
    for (int i = 0; i < GridSize; ++i)
        out.datapoints[i] = finiteDb(power[i] + (part ? betweenBins(*part, grids.logHz[i]) : 0.0));
    out.drawn = drawnFrom(std::move(part), share.sections);
    return out;
}

} // namespace vndsp::model
