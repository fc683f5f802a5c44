#include "model/crossover_response.h"

#include "model/abstract_model_p.h"
#include "model/decibels.h"
#include "model/dsp_model.h"
#include "model/equalizer_bins_model.h"
#include "model/point_list_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <vector>

namespace vndsp::model {

namespace {

using Complex = std::complex<double>;

constexpr int MaxOrder = 8;
// The corner boxes' range. Closer to Nyquist the steep designs put poles on
// or beyond the unit circle once narrowed to single precision.
constexpr double MinCornerHz = 20.0;
constexpr double MaxCornerHz = 22000.0;
// A band pass keeps its low-pass corner at least this far above the high-pass one.
constexpr double MinBandHz = 20.0;
constexpr double ChebyshevRippleDb = 0.7;
// The RBJ curves are drawn with this quality; the device biquad uses 1/sqrt 2.
constexpr double RbjCurveQ = 0.7;
constexpr int SteepestSlope = 48;
// The device's cookbook sections are Butterworth-flat.
constexpr double RbjDeviceQ = std::numbers::sqrt2 / 2;
// A pole this close to the real axis (relative to its size) is real.
constexpr double RealPoleTolerance = 1e-9;
// A crossover has at most this many factors: a band pass of two eighth-order
// cookbook designs.
constexpr int MaxFactors = MaxOrder;

// cos and sin of w and 2w at one frequency, w = 2 pi f / fs.
struct Trig
{
    double c = 1;
    double s = 0;
    double c2 = 1;
    double s2 = 0;
};

Trig trigAt(double hz)
{
    const double w = 2 * std::numbers::pi * (hz / SampleRate);
    return {std::cos(w), std::sin(w), std::cos(2 * w), std::sin(2 * w)};
}

// An analog low-pass prototype with its corner at 1 rad/s:
// H(s) = gain / prod(s - pole).
struct Prototype
{
    int order = 0;
    std::array<Complex, MaxOrder> poles{};
    double gain = 1;
};

Prototype butterworthPrototype(int order)
{
    Prototype p;
    p.order = order;
    for (int k = 0; k < order; ++k) {
        const double m = -order + 1 + 2 * k;
        p.poles[k] = -std::exp(Complex(0, std::numbers::pi * m / (2 * order)));
    }
    return p;
}

// Equiripple pass band of rippleDb up to 1 rad/s; even orders start the
// ripple at its bottom, so their DC gain is -rippleDb.
Prototype chebyshevPrototype(int order, double rippleDb)
{
    const double eps = std::sqrt(std::pow(10.0, 0.1 * rippleDb) - 1.0);
    const double mu = std::asinh(1.0 / eps) / order;
    Prototype p;
    p.order = order;
    Complex product = 1;
    for (int k = 0; k < order; ++k) {
        const double m = -order + 1 + 2 * k;
        p.poles[k] = -std::sinh(Complex(mu, std::numbers::pi * m / (2 * order)));
        product *= -p.poles[k];
    }
    p.gain = product.real();
    if (order % 2 == 0)
        p.gain /= std::sqrt(1.0 + eps * eps);
    return p;
}

// The reverse Bessel polynomial of an order, coefficients of s^0 .. s^order:
// (2n - k)! / (2^(n - k) k! (n - k)!), all exact in a double up to order 8.
std::array<double, MaxOrder + 1> besselCoefficients(int order)
{
    const auto factorial = [](int n) {
        double f = 1;
        for (int i = 2; i <= n; ++i)
            f *= i;
        return f;
    };
    std::array<double, MaxOrder + 1> a{};
    for (int k = 0; k <= order; ++k)
        a[k] = factorial(2 * order - k) / (std::ldexp(1.0, order - k) * factorial(k) * factorial(order - k));
    return a;
}

// H(s) = theta(0) / theta(s): unit group delay at DC. The poles are the roots
// of theta, found by the Aberth-Ehrlich iteration (all simultaneously, cubic
// convergence for the simple roots a Bessel polynomial has) and polished by
// Newton steps.
Prototype besselPrototype(int order)
{
    const std::array<double, MaxOrder + 1> a = besselCoefficients(order);
    const auto evaluate = [&](Complex s, Complex &derivative) {
        Complex value = a[order];
        derivative = 0;
        for (int k = order - 1; k >= 0; --k) {
            derivative = derivative * s + value;
            value = value * s + a[k];
        }
        return value;
    };

    Prototype p;
    p.order = order;
    p.gain = a[0];
    // Start on a circle of the roots' geometric mean radius in the left half plane.
    const double radius = std::pow(a[0], 1.0 / order);
    for (int k = 0; k < order; ++k)
        p.poles[k] = std::polar(radius, std::numbers::pi / 2 + std::numbers::pi * (k + 0.5) / order);

    for (int iteration = 0; iteration < 500; ++iteration) {
        double largestStep = 0;
        for (int k = 0; k < order; ++k) {
            Complex derivative;
            const Complex value = evaluate(p.poles[k], derivative);
            const Complex ratio = value / derivative;
            Complex repulsion = 0;
            for (int j = 0; j < order; ++j) {
                if (j != k)
                    repulsion += 1.0 / (p.poles[k] - p.poles[j]);
            }
            const Complex step = ratio / (1.0 - ratio * repulsion);
            p.poles[k] -= step;
            largestStep = std::max(largestStep, std::abs(step) / std::max(1.0, std::abs(p.poles[k])));
        }
        if (largestStep < 1e-16)
            break;
    }
    for (int k = 0; k < order; ++k) {
        for (int polish = 0; polish < 2; ++polish) {
            Complex derivative;
            const Complex value = evaluate(p.poles[k], derivative);
            if (derivative != 0.0)
                p.poles[k] -= value / derivative;
        }
    }
    return p;
}

const Prototype &bessel(int order)
{
    static const std::array<Prototype, MaxOrder + 1> table = [] {
        std::array<Prototype, MaxOrder + 1> t{};
        for (int n = 1; n <= MaxOrder; ++n)
            t[n] = besselPrototype(n);
        return t;
    }();
    return table[static_cast<size_t>(order)];
}

// One designed filter, kept in the form its design gives: poles with all
// zeros at z = -1 (low pass) or z = +1 (high pass), or one biquad.
class DigitalFilter
{
public:
    // A prototype taken to the corner (pre-warped) and through the bilinear
    // transform s = (z - 1) / (z + 1).
    static DigitalFilter fromPrototype(const Prototype &prototype, bool highPass, double cornerHz)
    {
        DigitalFilter f;
        f.m_order = prototype.order;
        f.m_zero = highPass ? 1.0 : -1.0;
        const double warped = std::tan(std::numbers::pi * cornerHz / SampleRate);
        Complex gain = prototype.gain;
        Complex denominator = 1;
        for (int k = 0; k < prototype.order; ++k) {
            const Complex pole = prototype.poles[k];
            Complex analog;
            if (highPass) {
                analog = warped / pole;
                gain /= -pole;
            } else {
                analog = warped * pole;
                gain *= warped;
            }
            f.m_poles[k] = (1.0 + analog) / (1.0 - analog);
            denominator *= 1.0 - analog;
        }
        f.m_gain = std::abs(gain / denominator);
        return f;
    }

    // One section as the device holds it.
    static DigitalFilter fromSection(const Biquad &section)
    {
        DigitalFilter f;
        f.m_biquad = true;
        f.m_b = {section.b0, section.b1, section.b2};
        f.m_a = {1, section.a1, section.a2};
        return f;
    }

    // The cookbook low or high pass at the corner with quality q.
    static DigitalFilter rbj(bool highPass, double cornerHz, double q)
    {
        DigitalFilter f;
        f.m_biquad = true;
        const double w0 = 2 * std::numbers::pi * cornerHz / SampleRate;
        const double cs = std::cos(w0);
        const double alpha = std::sin(w0) / (2 * q);
        if (highPass) {
            f.m_b = {(1 + cs) / 2, -(1 + cs), (1 + cs) / 2};
        } else {
            f.m_b = {(1 - cs) / 2, 1 - cs, (1 - cs) / 2};
        }
        f.m_a = {1 + alpha, -2 * cs, 1 - alpha};
        return f;
    }

    // Two filters of one kind played one after the other, as one filter:
    // their poles and zeros together.
    static DigitalFilter cascade(const DigitalFilter &first, const DigitalFilter &second)
    {
        DigitalFilter f = first;
        for (int k = 0; k < second.m_order && f.m_order < MaxOrder; ++k)
            f.m_poles[f.m_order++] = second.m_poles[k];
        f.m_gain *= second.m_gain;
        return f;
    }

    // The filter as cascaded device sections: each pair of complex poles,
    // then the real poles two by two, in a section of its own with its
    // zeros; an odd real pole left over makes a first-order section. Each
    // section passes unity where the filter passes (DC for a low pass,
    // Nyquist for a high pass); the first carries the filter's own gain
    // there, so the cascade is the filter.
    void appendSections(std::vector<Biquad> &out) const
    {
        const bool highPass = m_zero > 0;
        const Trig passband = highPass ? trigAt(SampleRate / 2) : trigAt(0);
        const size_t first = out.size();
        if (m_biquad) {
            out.push_back(narrowed({m_b[0] / m_a[0], m_b[1] / m_a[0], m_b[2] / m_a[0]},
                                   {m_a[1] / m_a[0], m_a[2] / m_a[0]}));
            return;
        }
        // A section's numerator, (1 - zero/z)^2 or (1 - zero/z), held to
        // unity gain in the pass band, where z is +1 or -1.
        const double ref = highPass ? -1.0 : 1.0;
        const auto section = [&](double a1, double a2, bool firstOrder) {
            const std::array<double, 3> b =
                firstOrder ? std::array<double, 3>{1, -m_zero, 0} : std::array<double, 3>{1, -2 * m_zero, 1};
            const double bAtRef = b[0] + b[1] / ref + b[2] / (ref * ref);
            const double aAtRef = 1 + a1 / ref + a2 / (ref * ref);
            const double k = aAtRef / bAtRef;
            out.push_back(narrowed({k * b[0], k * b[1], k * b[2]}, {a1, a2}));
        };
        std::vector<double> reals;
        for (int k = 0; k < m_order; ++k) {
            const Complex pole = m_poles[k];
            if (std::abs(pole.imag()) <= RealPoleTolerance * std::max(1.0, std::abs(pole)))
                reals.push_back(pole.real());
            else if (pole.imag() > 0)
                section(-2 * pole.real(), std::norm(pole), false);
        }
        for (size_t k = 0; k + 1 < reals.size(); k += 2)
            section(-(reals[k] + reals[k + 1]), reals[k] * reals[k + 1], false);
        if (reals.size() % 2 == 1)
            section(-reals.back(), 0, true);
        if (out.size() > first) {
            // The filter's own pass-band gain (below 0 dB for an even
            // Chebyshev) goes with the first section.
            const auto gain = static_cast<float>(magnitude(passband));
            Biquad &head = out[first];
            head.b0 *= gain;
            head.b1 *= gain;
            head.b2 *= gain;
        }
    }

    // |H| on the unit circle at the frequency t was taken at.
    double magnitude(const Trig &t) const
    {
        if (m_biquad)
            return std::sqrt(biquadPower(t));
        return m_gain * std::sqrt(polePower(t));
    }

    // |H|², without the square root the curves in dB do not need.
    double power(const Trig &t) const
    {
        if (m_biquad)
            return biquadPower(t);
        return m_gain * m_gain * polePower(t);
    }

private:
    static Biquad narrowed(const std::array<double, 3> &b, const std::array<double, 2> &a)
    {
        return {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]),
                static_cast<float>(a[0]), static_cast<float>(a[1])};
    }

    double biquadPower(const Trig &t) const
    {
        const double br = m_b[0] + m_b[1] * t.c + m_b[2] * t.c2;
        const double bi = m_b[1] * t.s + m_b[2] * t.s2;
        const double ar = m_a[0] + m_a[1] * t.c + m_a[2] * t.c2;
        const double ai = m_a[1] * t.s + m_a[2] * t.s2;
        return (br * br + bi * bi) / (ar * ar + ai * ai);
    }

    // The squared distances to the zeros over those to the poles, without the gain.
    double polePower(const Trig &t) const
    {
        const double zr = t.c - m_zero;
        const double zeroDistance = zr * zr + t.s * t.s;
        double numerator = 1;
        double denominator = 1;
        for (int k = 0; k < m_order; ++k) {
            const double dr = t.c - m_poles[k].real();
            const double di = t.s - m_poles[k].imag();
            numerator *= zeroDistance;
            denominator *= dr * dr + di * di;
        }
        return numerator / denominator;
    }

    bool m_biquad = false;
    int m_order = 0;
    std::array<Complex, MaxOrder> m_poles{};
    double m_zero = -1;
    double m_gain = 1;
    std::array<double, 3> m_b{};
    std::array<double, 3> m_a{};
};

// The filter objects of one crossover, played one after the other: one
// side (low or high pass) or both (band pass), each side the named design at
// the order of its slope.
struct Crossover
{
    std::array<DigitalFilter, MaxFactors> filters;
    int count = 0;

    static Crossover of(const DigitalFilter &filter)
    {
        Crossover crossover;
        crossover.add(filter);
        return crossover;
    }

    void add(const DigitalFilter &filter)
    {
        if (count < MaxFactors)
            filters[static_cast<size_t>(count++)] = filter;
    }

    // One side at its order. Linkwitz-Riley is two Butterworths whose orders
    // add up to the order (the squared Butterworth of half the order when
    // that is even); the cookbook design is its biquad once for every two
    // orders and a first-order section for an odd one.
    void addSide(SpeakerModel::FilterDesign filterDesign, bool highPass, int order, double cornerHz,
                 double rbjQ)
    {
        switch (filterDesign) {
        case SpeakerModel::Chebyshev:
            add(DigitalFilter::fromPrototype(chebyshevPrototype(order, ChebyshevRippleDb), highPass,
                                             cornerHz));
            return;
        case SpeakerModel::Bessel:
            add(DigitalFilter::fromPrototype(bessel(order), highPass, cornerHz));
            return;
        case SpeakerModel::RBJ:
            for (int k = 0; k < order / 2; ++k)
                add(DigitalFilter::rbj(highPass, cornerHz, rbjQ));
            if (order % 2 == 1)
                add(DigitalFilter::fromPrototype(butterworthPrototype(1), highPass, cornerHz));
            return;
        case SpeakerModel::L_R: {
            const DigitalFilter larger =
                DigitalFilter::fromPrototype(butterworthPrototype((order + 1) / 2), highPass, cornerHz);
            if (order / 2 == 0) {
                add(larger);
                return;
            }
            add(DigitalFilter::cascade(
                larger, DigitalFilter::fromPrototype(butterworthPrototype(order / 2), highPass, cornerHz)));
            return;
        }
        case SpeakerModel::Butterworth:
            break;
        }
        add(DigitalFilter::fromPrototype(butterworthPrototype(order), highPass, cornerHz));
    }

    double magnitude(const Trig &t) const
    {
        double m = 1;
        for (int k = 0; k < count; ++k)
            m *= filters[static_cast<size_t>(k)].magnitude(t);
        return m;
    }

    // |H|² of the whole crossover.
    double power(const Trig &t) const
    {
        double m = 1;
        for (int k = 0; k < count; ++k)
            m *= filters[static_cast<size_t>(k)].power(t);
        return m;
    }
};

// The corners a crossover is designed at: held to 20 .. 23999 Hz, a band
// pass's low-pass corner at least 20 Hz above its high-pass corner.
struct Corners
{
    double lo = MinCornerHz;
    double hi = MinCornerHz;
};

Corners designCorners(const SpeakerModel::CrossoverSettings &settings)
{
    Corners c;
    c.hi = std::clamp(static_cast<double>(settings.hiP), MinCornerHz, MaxCornerHz);
    c.lo = std::clamp(static_cast<double>(settings.loP), MinCornerHz, MaxCornerHz);
    // Kept below Nyquist even then: a corner above it has no design.
    if (settings.filterType == SpeakerModel::BandPass && c.lo - c.hi < MinBandHz)
        c.lo = std::min(c.hi + MinBandHz, MaxCornerHz);
    return c;
}

SpeakerModel::FilterDesign knownDesign(SpeakerModel::FilterDesign filterDesign)
{
    return filterDesign < SpeakerModel::Butterworth || filterDesign > SpeakerModel::RBJ
               ? SpeakerModel::Butterworth
               : filterDesign;
}

// The crossover of the settings; the cookbook biquads at quality rbjQ.
Crossover makeCrossover(const SpeakerModel::CrossoverSettings &settings, double rbjQ)
{
    Crossover crossover;
    const SpeakerModel::FilterDesign filterDesign = knownDesign(settings.filterDesign);
    const Corners corners = designCorners(settings);
    const SpeakerModel::FilterType type = settings.filterType;
    if (type == SpeakerModel::HighPass || type == SpeakerModel::BandPass)
        crossover.addSide(filterDesign, true, EqualizerFilterModel::orderForSlope(settings.hiPSlope),
                          corners.hi, rbjQ);
    if (type == SpeakerModel::LowPass || type == SpeakerModel::BandPass)
        crossover.addSide(filterDesign, false, EqualizerFilterModel::orderForSlope(settings.loPSlope),
                          corners.lo, rbjQ);
    return crossover;
}

using GridTrig = std::array<Trig, GridSize>;

// A curve in dB; a zero magnitude reads as the most negative finite double,
// so that sums of curves stay finite.
EqualizerBins responseToDb(const GridTrig &grid, const Crossover &crossover)
{
    EqualizerBins curve;
    for (int i = 0; i < GridSize; ++i)
        curve[i] = crossover.power(grid[i]);
    // The logarithms of the whole curve at once, several per step.
    decibels::fromPowerRatios(curve.data(), curve.size());
    for (double &db : curve)
        db = std::max(db, -DBL_MAX);
    return curve;
}

// The gain at a corner as it is; minus infinity stays.
double gainDbAt(const Crossover &crossover, int hz)
{
    return 20 * std::log10(crossover.magnitude(trigAt(hz)));
}

// What a crossover's curves depend on, besides the grids.
struct CurvesKey
{
    SpeakerModel::FilterType type;
    SpeakerModel::FilterDesign design;
    int loOrder;
    int hiOrder;
    double loCorner;
    double hiCorner;
    bool operator==(const CurvesKey &) const = default;
};

// A crossover's curves on both grids, each computed when first needed.
struct CrossoverCurves
{
    CurvesKey key;
    std::optional<EqualizerBins> log;
    std::optional<EqualizerBins> linear;
};

// The curves of the crossovers computed last. Resetting a tune gives every
// speaker of a class the same crossover in every profile, and the curves are
// the same function of their inputs each time: kept, they are computed once.
constexpr size_t KeptCrossovers = 16;

} // namespace

class EqualizerFilterModelPrivate : public AbstractModelPrivate
{
public:
    // The entry for the key: the one kept, or a new one in place of the
    // oldest.
    CrossoverCurves &curvesFor(const CurvesKey &key)
    {
        for (CrossoverCurves &curves : kept) {
            if (curves.key == key)
                return curves;
        }
        if (kept.size() < KeptCrossovers) {
            kept.push_back({key, {}, {}});
            return kept.back();
        }
        CrossoverCurves &oldest = kept[nextReplaced];
        nextReplaced = (nextReplaced + 1) % KeptCrossovers;
        oldest = {key, {}, {}};
        return oldest;
    }

    EqualizerScale logHz{};
    EqualizerScale linearHz{};
    // Both grids' frequencies as the evaluation needs them, taken once.
    GridTrig logTrig{};
    GridTrig linearTrig{};
    std::atomic<bool> cornersDue = true;
    EqualizerFilterModel *owner = nullptr;
    // Used under the generator's compute lock only.
    std::vector<CrossoverCurves> kept;
    size_t nextReplaced = 0;
};

EqualizerFilterModel::EqualizerFilterModel(QObject *parent)
    : AbstractModel(std::make_unique<EqualizerFilterModelPrivate>(), parent)
{
    EqualizerFilterModelPrivate *p = d();
    p->owner = this;
    const DspModel::Grids &grids = DspModel::instance()->grids();
    p->logHz = grids.logHz;
    p->linearHz = grids.linearHz;
    for (int i = 0; i < GridSize; ++i) {
        p->logTrig[i] = trigAt(p->logHz[i]);
        p->linearTrig[i] = trigAt(p->linearHz[i]);
    }
}

EqualizerFilterModel::~EqualizerFilterModel() = default;

EqualizerFilterModelPrivate *EqualizerFilterModel::d() const
{
    return static_cast<EqualizerFilterModelPrivate *>(privatePart());
}

void EqualizerFilterModel::markCornersDue()
{
    d()->cornersDue = true;
}

int EqualizerFilterModel::orderForSlope(int slope)
{
    const int order = slope % 6 == 0 && slope <= SteepestSlope ? slope / 6 : 2;
    return std::clamp(order, 1, MaxOrder);
}

int EqualizerFilterModel::sectionsForSlope(int slope)
{
    return (orderForSlope(slope) + 1) / 2;
}

std::vector<Biquad> EqualizerFilterModel::crossoverSections(const SpeakerModel::CrossoverSettings &settings)
{
    std::vector<Biquad> sections;
    if (!settings.usesBiquads())
        return sections;
    const Crossover crossover = makeCrossover(settings, RbjDeviceQ);
    for (int k = 0; k < crossover.count; ++k)
        crossover.filters[static_cast<size_t>(k)].appendSections(sections);
    return sections;
}

Biquad EqualizerFilterModel::rbjBiquad(SpeakerModel::FilterType type, int rawLoP, int rawHiP)
{
    // The corners as the curves hold them: a band pass with a corner of 0 (or
    // one past Nyquist) has no design and would give NaN coefficients, and
    // one whose corners cross would be silent or unstable.
    SpeakerModel::CrossoverSettings settings;
    settings.filterType = type;
    settings.loP = rawLoP;
    settings.hiP = rawHiP;
    const Corners corners = designCorners(settings);
    const double hiP = corners.hi;
    const double loP = corners.lo;
    double w0 = 0;
    double alpha = 0;
    double b0 = 0;
    double b1 = 0;
    double b2 = 0;
    switch (type) {
    case SpeakerModel::LowPass: {
        w0 = 2 * std::numbers::pi * loP / SampleRate;
        const double cs = std::cos(w0);
        alpha = std::sin(w0) / std::numbers::sqrt2;
        b0 = (1 - cs) / 2;
        b1 = 1 - cs;
        b2 = (1 - cs) / 2;
        break;
    }
    case SpeakerModel::HighPass: {
        w0 = 2 * std::numbers::pi * hiP / SampleRate;
        const double cs = std::cos(w0);
        alpha = std::sin(w0) / std::numbers::sqrt2;
        b0 = (1 + cs) / 2;
        b1 = -(1 + cs);
        b2 = (1 + cs) / 2;
        break;
    }
    case SpeakerModel::BandPass: {
        // Constant 0 dB peak, centred on the geometric mean of the corners.
        const double centre = std::floor(std::sqrt(hiP * loP));
        w0 = 2 * std::numbers::pi * centre / SampleRate;
        const double octaves = std::log2(loP / hiP);
        alpha = std::sin(w0) * std::sinh(std::numbers::ln2 / 2 * octaves * w0 / std::sin(w0));
        b0 = alpha;
        b1 = 0;
        b2 = -alpha;
        break;
    }
    case SpeakerModel::NoFilter:
        return {};
    }
    const double a0 = 1 + alpha;
    const double a1 = -2 * std::cos(w0);
    const double a2 = 1 - alpha;
    return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
            static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

void EqualizerFilterModel::computeCrossover(SpeakerModel *speaker, bool corners, bool notify)
{
    if (!speaker)
        return;
    EqualizerFilterModelPrivate *p = d();
    // One consistent copy: the GUI thread may edit the speaker meanwhile; the
    // edit queues a computation of its own.
    const SpeakerModel::CrossoverSettings settings = speaker->crossoverSettings();
    const int listMode = settings.listMode;
    const SpeakerModel::FilterType type = settings.filterType;
    // The partner the settings were shared with gets the curves only while
    // both sides still hold the link: a speaker unlinked meanwhile, or one
    // that never linked back, keeps its own.
    SpeakerModel *partner = settings.xOverLink;
    const auto toPartner = [&](auto store) {
        if (partner && speaker->sharedXOverPartner() == partner)
            store(partner);
    };
    const auto storeDatapoints = [&](const EqualizerBins &curve) {
        speaker->setCrossoverFilterDatapoints(curve, false, notify);
        toPartner([&](SpeakerModel *s) { s->setCrossoverFilterDatapoints(curve, false, notify); });
    };
    const auto storeBins = [&](const EqualizerBins &curve) {
        speaker->setCrossoverFilterBins(curve, false, notify);
        toPartner([&](SpeakerModel *s) { s->setCrossoverFilterBins(curve, false, notify); });
    };
    const auto storeBiquad = [&](const Biquad &biquad) {
        speaker->setIirBiquad(biquad, false, notify);
        toPartner([&](SpeakerModel *s) { s->setIirBiquad(biquad, false, notify); });
    };

    // Stored before the datapoints, whose signal redraws the line.
    const auto storeDrawn = [&](const DrawnCurve &curve) {
        speaker->setCrossoverDrawnCurve(curve);
        toPartner([&](SpeakerModel *s) { s->setCrossoverDrawnCurve(curve); });
    };

    if (type == SpeakerModel::NoFilter) {
        const EqualizerBins flat{};
        storeDrawn(EqualizerBinsModel::drawn({}));
        storeDatapoints(flat);
        storeBiquad({});
        // Whatever the list mode, the curve carries no crossover: a curve
        // kept from another mode would still be played.
        storeBins(flat);
        return;
    }

    const int loOrder = orderForSlope(settings.loPSlope);
    const int hiOrder = orderForSlope(settings.hiPSlope);
    const SpeakerModel::FilterDesign filterDesign = knownDesign(settings.filterDesign);
    const int loP = settings.loP;
    const int hiP = settings.hiP;
    const Corners designed = designCorners(settings);
    const Crossover crossover = makeCrossover(settings, RbjCurveQ);

    bool cornersNow = corners;
    if (p->cornersDue.load() && speaker == DspModel::instance()->currentSpeaker()) {
        p->cornersDue = false;
        cornersNow = true;
    }
    if (cornersNow) {
        if (type != SpeakerModel::HighPass)
            speaker->setLoPAttenuation(gainDbAt(crossover, loP));
        if (type != SpeakerModel::LowPass)
            speaker->setHiPAttenuation(gainDbAt(crossover, hiP));
    }

    if (SpeakerModel::hasSingleCrossoverSection(DspModel::instance()->version())) {
        // The device plays one cookbook section whatever the design and
        // slope: that section is what is drawn, and nothing goes in the curve.
        const Biquad section = rbjBiquad(type, loP, hiP);
        EqualizerBins curve = responseToDb(p->logTrig, Crossover::of(DigitalFilter::fromSection(section)));
        EqualizerBinsModel::Share share;
        share.sections.push_back(section);
        storeDrawn(EqualizerBinsModel::drawn(share));
        storeDatapoints(curve);
        storeBins(EqualizerBins{});
        storeBiquad(section);
        return;
    }

    CrossoverCurves &curves = p->curvesFor({type, filterDesign, loOrder, hiOrder, designed.lo, designed.hi});
    const bool inCurve = listMode == EqualizerPointListModel::SpeakerList && !settings.usesBiquads();
    if (inCurve) {
        // The device plays the curve's bins: they are what is drawn.
        if (!curves.linear)
            curves.linear = responseToDb(p->linearTrig, crossover);
        EqualizerBinsModel::Share share;
        share.curve = &*curves.linear;
        storeDrawn(EqualizerBinsModel::drawn(share));
        storeDatapoints(EqualizerPointListModel::playedFromBins(*curves.linear));
    } else {
        if (!curves.log)
            curves.log = responseToDb(p->logTrig, crossover);
        // The sections the device plays, designed only when the line is
        // drawn.
        storeDrawn(DrawnCurve([settings] {
            EqualizerBinsModel::Share share;
            share.sections = crossoverSections(settings);
            return EqualizerBinsModel::drawn(share).vertices();
        }));
        storeDatapoints(*curves.log);
    }

    // The curve carries the crossover only where the device plays it there;
    // in every other case a curve of another mode or setting is cleared.
    if (inCurve) {
        storeBins(*curves.linear);
        storeBiquad({});
    } else {
        storeBins(EqualizerBins{});
        storeBiquad(rbjBiquad(type, loP, hiP));
    }
}

} // namespace vndsp::model
