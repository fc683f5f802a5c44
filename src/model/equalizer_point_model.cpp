#include "model/equalizer_point_model.h"

#include "model/abstract_model_p.h"
#include "model/decibels.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "platform/memory_pages.h"
#include "platform/sanitizers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <unordered_map>
#include <vector>

namespace vndsp::model {

// A point's curves on both grids and the biquad they were computed with.
struct PointCurves
{
    EqualizerBins response;
    EqualizerBins binsResponse;
    Biquad biquad;
};

namespace {

// One coefficient set, normalised so that a0 = 1, in double precision.
struct Coefficients
{
    double b0 = 0;
    double b1 = 0;
    double b2 = 0;
    double a1 = 0;
    double a2 = 0;
};

// Both sets of a point: L with the qLeft alpha, R with the qRight alpha.
struct CoefficientSets
{
    Coefficients left;
    Coefficients right;
};

Coefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2)
{
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

Coefficients peaking(double A, double cosW0, double alpha)
{
    return normalised(1 + alpha * A, -2 * cosW0, 1 - alpha * A, 1 + alpha / A, -2 * cosW0, 1 - alpha / A);
}

// The shelves take the quality directly (the form with 2·sqrt(A)·alpha), not
// as a shelf slope.
Coefficients lowShelf(double A, double cosW0, double alpha)
{
    const double k = 2 * std::sqrt(A) * alpha;
    return normalised(A * ((A + 1) - (A - 1) * cosW0 + k), 2 * A * ((A - 1) - (A + 1) * cosW0),
                      A * ((A + 1) - (A - 1) * cosW0 - k), (A + 1) + (A - 1) * cosW0 + k,
                      -2 * ((A - 1) + (A + 1) * cosW0), (A + 1) + (A - 1) * cosW0 - k);
}

Coefficients highShelf(double A, double cosW0, double alpha)
{
    const double k = 2 * std::sqrt(A) * alpha;
    return normalised(A * ((A + 1) + (A - 1) * cosW0 + k), -2 * A * ((A - 1) + (A + 1) * cosW0),
                      A * ((A + 1) + (A - 1) * cosW0 - k), (A + 1) - (A - 1) * cosW0 + k,
                      2 * ((A - 1) - (A + 1) * cosW0), (A + 1) - (A - 1) * cosW0 - k);
}

Coefficients allPass2(double cosW0, double alpha)
{
    return normalised(1 - alpha, -2 * cosW0, 1 + alpha, 1 + alpha, -2 * cosW0, 1 - alpha);
}

// First-order all-pass section: (c - z^-1) / (1 - c·z^-1).
Coefficients allPass1(double w0)
{
    const double t = std::tan(w0 / 2);
    const double c = (1 - t) / (1 + t);
    return {c, -1, 0, -c, 0};
}

CoefficientSets designPoint(EqualizerPointModel::PointType type, double frequency, double magnitude,
                            double qLeft, double qRight)
{
    const double A = std::pow(10.0, magnitude / 40.0);
    const double w0 = 2 * std::numbers::pi * frequency / SampleRate;
    const double cosW0 = std::cos(w0);
    const double alphaL = std::sin(w0) / (2 * qLeft);
    const double alphaR = std::sin(w0) / (2 * qRight);
    switch (type) {
    case EqualizerPointModel::Peaking:
        return {peaking(A, cosW0, alphaL), peaking(A, cosW0, alphaR)};
    case EqualizerPointModel::LowShelf:
        return {lowShelf(A, cosW0, alphaL), lowShelf(A, cosW0, alphaR)};
    case EqualizerPointModel::HighShelf:
        return {highShelf(A, cosW0, alphaL), highShelf(A, cosW0, alphaR)};
    case EqualizerPointModel::AllPass2:
        return {allPass2(cosW0, alphaL), allPass2(cosW0, alphaL)};
    case EqualizerPointModel::AllPass1: {
        const Coefficients c = allPass1(w0);
        return {c, c};
    }
    case EqualizerPointModel::HighPass:
    case EqualizerPointModel::LowPass:
        break;
    }
    // No response at all: -inf dB everywhere.
    return {};
}

// The terms of |H|² that do not depend on w, taken once per set in the same
// order of operations as the whole expression, so the values are the same.
// The curves take 10·log10 of |H|² (the same as 20·log10 of |H|) over whole
// arrays at a time.
decibels::PowerTerms powerTerms(const Coefficients &c)
{
    return {c.b0 * c.b0 + c.b1 * c.b1 + c.b2 * c.b2, 2 * (c.b0 * c.b1 + c.b1 * c.b2), 2 * c.b0 * c.b2,
            1 + c.a1 * c.a1 + c.a2 * c.a2,           2 * (c.a1 + c.a1 * c.a2),        2 * c.a2};
}

// out[i] = |H|² at the grid's points from .. to - 1.
void fillPower(const decibels::PowerTerms &terms, const EqualizerScale &c1, const EqualizerScale &c2,
               double *out, int from, int to)
{
    if (to > from)
        decibels::powerRatios(terms, c1.data() + from, c2.data() + from, out + from,
                              static_cast<size_t>(to - from));
}

// Grid points below the point's frequency take the left set, the rest the
// right one; the grids ascend, so that is a split. A NaN frequency puts every
// point on the right, as the comparison does point by point.
int splitAt(const EqualizerScale &hz, double frequency)
{
    int split = 0;
    while (split < GridSize && hz[split] < frequency)
        ++split;
    return split;
}

// Below this frequency a linear-grid bin takes the peak of seven evaluations
// around it, so that narrow low-frequency points still show in the coarse bins.
constexpr double PeakSearchBelowHz = 500.0;
constexpr double PeakSearchStepHz = 11.71875;
constexpr int PeakSearchTaps = 7;
// In a curve-EQ speaker list the low points go to the device as biquads,
// since the 46.875 Hz bins of the device curve are too coarse for them.
constexpr double BiquadBelowHz = 500.0;

// The linear-grid bins that take the peak search: those at the grid's start
// below PeakSearchBelowHz (the grid ascends), counted as the grid computes
// its frequencies.
constexpr int countPeakSearchBins()
{
    int bins = 0;
    while (bins < GridSize && static_cast<double>(bins) / GridSize * GridHighHz < PeakSearchBelowHz)
        ++bins;
    return bins;
}
constexpr int PeakSearchBins = countPeakSearchBins();
constexpr int PeakSearchEvaluations = PeakSearchBins * PeakSearchTaps;

// The frequencies and cosines of every peak-search evaluation; they depend on
// the grid alone, so they are computed once.
struct PeakSearchTable
{
    std::array<double, PeakSearchEvaluations> hz;
    std::array<double, PeakSearchEvaluations> cos1;
    std::array<double, PeakSearchEvaluations> cos2;
};

void computeCurves(const EqualizerPointModel::CurveInputs &in, PointCurves &curves);

const PeakSearchTable &peakSearchTable(const DspModel::Grids &grids)
{
    static const PeakSearchTable table = [&grids] {
        PeakSearchTable t{};
        for (int bin = 0; bin < PeakSearchBins; ++bin) {
            for (int tap = 0; tap < PeakSearchTaps; ++tap) {
                const int k = tap - PeakSearchTaps / 2;
                const auto j = static_cast<size_t>(bin * PeakSearchTaps + tap);
                t.hz[j] = std::max(0.0, grids.linearHz[bin] + k * PeakSearchStepHz);
                t.cos1[j] = std::cos(2 * std::numbers::pi * t.hz[j] / SampleRate);
                t.cos2[j] = 2 * t.cos1[j] * t.cos1[j] - 1;
            }
        }
        return t;
    }();
    return table;
}

// The point stores' memory, kept for the life of the process, comes in
// huge-page regions made present at once: faulted in page by page as a
// largest tune is first opened, it would cost the open many times the work
// done in it.
constexpr size_t RegionBytes = vn::platform::HugePageBytes;

// Point curves are 8 KiB each and a tune holds thousands of them, many of
// them alike (presets copied from one another, linked channels, points left
// where they were put): points with the same values, bit for bit, share one
// set of curves, which is made once and never changed while it is shared. An
// edit takes the curves of its new values and lets go of the old ones.
//
// Opening a tune over another releases the old points' curves and makes the
// new ones moments later. Returned to the heap, they would go back to the
// system at once and be faulted in again page by page; kept here, they are
// reused as they are, their values to be overwritten. They are made in
// blocks, apart from the points and the other small objects of the heap,
// which would otherwise be scattered between them. At most a largest tune's
// worth (four profiles of 31 speaker lists and a master list, 64 points
// each) comes from blocks; curves beyond are made and freed one by one.
// Points are released on any thread, hence the lock; the store lives as long
// as the process, so a point released at its end still finds it.
class SharedCurveStore
{
public:
    using Inputs = EqualizerPointModel::CurveInputs;

    static SharedCurveStore &instance()
    {
        static SharedCurveStore *const store = new SharedCurveStore;
        return *store;
    }

    // The curves of points with these values: those already shared, or
    // new ones computed here, outside the lock.
    std::shared_ptr<const PointCurves> curves(const Inputs &inputs)
    {
        Slot *slot = nullptr;
        {
            std::lock_guard guard(mutex);
            if (std::shared_ptr<const PointCurves> shared = findLocked(inputs))
                return shared;
            slot = takeLocked();
        }
        slot->inputs = inputs;
        computeCurves(inputs, slot->curves);
        std::lock_guard guard(mutex);
        // Another thread may have made the same curves meanwhile: its are
        // taken and this slot goes back.
        if (std::shared_ptr<const PointCurves> shared = findLocked(inputs)) {
            giveLocked(slot);
            return shared;
        }
        // Made under the lock: a control block is allocated, but no shared
        // curves are let go of here, so no release waits for this lock.
        std::shared_ptr<const PointCurves> shared(&slot->curves, [this, slot](const PointCurves *) {
            std::lock_guard guard(mutex);
            // Only this slot's own entry: once its last holder let go,
            // another thread may have made the same curves anew.
            if (const auto found = byInputs.find(slot->inputs);
                found != byInputs.end() && found->second.slot == slot)
                byInputs.erase(found);
            giveLocked(slot);
        });
        byInputs[inputs] = {slot, shared};
        return shared;
    }

    EqualizerPointModel::SharedCurveFigures figures()
    {
        std::lock_guard guard(mutex);
        return {blocks.size(), blocks.size() * SlotsPerBlock - kept.size(), kept.size(), beyondBlocks};
    }

private:
    struct Slot
    {
        PointCurves curves;
        Inputs inputs{};
        bool inBlock = false;
    };
    struct Entry
    {
        Slot *slot;
        std::weak_ptr<const PointCurves> curves;
    };
    struct InputsHash
    {
        size_t operator()(const Inputs &in) const
        {
            uint64_t h = static_cast<uint64_t>(in.type);
            for (const double value : {in.frequency, in.magnitude, in.qLeft, in.qRight})
                h = (h ^ std::bit_cast<uint64_t>(value)) * 0x100000001b3ULL + (h >> 29);
            return static_cast<size_t>(h);
        }
    };

    static constexpr size_t SlotsPerBlock = RegionBytes / sizeof(Slot);
    static constexpr size_t LargestTuneCurves =
        size_t{DspModel::ProfileCount} * (DspModel::SpeakerCount + 1) * 64;
    static constexpr size_t MaxBlocks = (LargestTuneCurves + SlotsPerBlock - 1) / SlotsPerBlock;

    std::shared_ptr<const PointCurves> findLocked(const Inputs &inputs)
    {
        const auto found = byInputs.find(inputs);
        return found == byInputs.end() ? nullptr : found->second.curves.lock();
    }

    // A block fills a region. The slots are not zeroed: every computation
    // writes every value.
    static Slot *newBlock()
    {
        auto *block = static_cast<Slot *>(vn::platform::newHugePageRegion(RegionBytes));
        for (size_t k = 0; k < SlotsPerBlock; ++k)
            new (&block[k]) Slot;
        return block;
    }

    Slot *takeLocked()
    {
        if (kept.empty() && blocks.size() < MaxBlocks) {
            blocks.push_back(newBlock());
            for (size_t k = 0; k < SlotsPerBlock; ++k) {
                blocks.back()[k].inBlock = true;
                kept.push_back(&blocks.back()[k]);
            }
        }
        if (!kept.empty()) {
            Slot *slot = kept.back();
            kept.pop_back();
            return slot;
        }
        ++beyondBlocks;
        return new Slot;
    }

    void giveLocked(Slot *slot)
    {
        if (slot->inBlock) {
            kept.push_back(slot);
            return;
        }
        delete slot;
        --beyondBlocks;
    }

    std::mutex mutex;
    // Never freed: the store lives as long as the process.
    std::vector<Slot *> blocks;
    std::vector<Slot *> kept;
    size_t beyondBlocks = 0;
    std::unordered_map<Inputs, Entry, InputsHash> byInputs;
};

// The private parts of points, one for every point of a tune, are made in
// regions too, apart from the heap, and kept for reuse once their points are
// gone, as the curves' slots are. Points end on any thread, hence the lock;
// the pool lives as long as the process. Under the address sanitizer they
// come from the heap, so that it sees every use of a part after its end.
constexpr bool PooledPointParts = !vn::platform::AddressSanitizer;

class PointPartPool
{
public:
    explicit PointPartPool(size_t size)
        : m_step((size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1))
    {}

    void *take()
    {
        std::lock_guard guard(m_mutex);
        if (m_free) {
            void *part = m_free;
            m_free = *static_cast<void **>(part);
            return part;
        }
        if (m_left < m_step) {
            m_next = static_cast<char *>(vn::platform::newHugePageRegion(RegionBytes));
            m_left = RegionBytes;
        }
        void *part = m_next;
        m_next += m_step;
        m_left -= m_step;
        return part;
    }

    void give(void *part)
    {
        std::lock_guard guard(m_mutex);
        *static_cast<void **>(part) = m_free;
        m_free = part;
    }

private:
    const size_t m_step;
    std::mutex m_mutex;
    void *m_free = nullptr;
    char *m_next = nullptr;
    size_t m_left = 0;
};

PointPartPool &pointPartPool();

} // namespace

class EqualizerPointModelPrivate : public AbstractModelPrivate
{
public:
    static void *operator new(size_t size)
    {
        return PooledPointParts && size == sizeof(EqualizerPointModelPrivate) ? pointPartPool().take()
                                                                              : ::operator new(size);
    }
    static void operator delete(void *part, size_t size)
    {
        if (PooledPointParts && size == sizeof(EqualizerPointModelPrivate))
            pointPartPool().give(part);
        else
            ::operator delete(part);
    }

    // The editors write these on the GUI thread while the curve generator
    // reads them; every edit queues a new curve, so a curve taken between two
    // writes is replaced.
    std::atomic<double> magnitude = 0;
    std::atomic<double> frequency = 0;
    std::atomic<double> qLeft = 0;
    std::atomic<double> qRight = 0;
    bool qLeftRightMirror = false;
    std::atomic<EqualizerPointModel::PointType> pointType = EqualizerPointModel::Peaking;
    // Written by the curve generator, read by the connection's thread as it
    // fills the settings block: a set is copied whole under its lock, so no
    // mix of an old and a new set reaches the device.
    mutable std::mutex biquadMutex;
    Biquad biquad;
    EqualizerPointHandle pairedPoint;
    // Taken by the first computation: a point that was never computed (one
    // just read from a file) costs no curve memory. Shared with every point
    // of the same values and never changed; the generator's compute lock
    // orders each exchange before every read of the curves.
    std::shared_ptr<const PointCurves> curves;
    // Set once the curves are stored; read without the compute lock by a
    // thread that posts the list's curves, to pick the points still without.
    std::atomic<bool> hasCurves = false;
    // Tracks the list's lifetime, so a point that outlives its list (held by
    // a temporary handle) never calls into a destroyed list.
    QPointer<EqualizerPointListModel> list;
};

namespace {

PointPartPool &pointPartPool()
{
    static PointPartPool *const pool = new PointPartPool(sizeof(EqualizerPointModelPrivate));
    return *pool;
}

} // namespace

EqualizerPointModel::EqualizerPointModel(EqualizerPointListModel *list, double frequency, double magnitude,
                                         double qLeft, double qRight, PointType type, QObject *parent)
    : AbstractPointModel(std::make_unique<EqualizerPointModelPrivate>(), parent)
{
    EqualizerPointModelPrivate *p = d();
    p->magnitude = std::isfinite(magnitude) ? boundedMagnitude(magnitude) : magnitude;
    p->frequency = std::isfinite(frequency) ? boundedFrequency(frequency) : frequency;
    p->qLeft = std::isfinite(qLeft) ? boundedQ(qLeft) : MinQ;
    p->qRight = std::isfinite(qRight) ? boundedQ(qRight) : MinQ;
    p->pointType = type;
    p->list = list;
}

EqualizerPointModel::~EqualizerPointModel() = default;

double EqualizerPointModel::boundedFrequency(double frequency)
{
    return std::clamp(frequency, MinFrequencyHz, MaxFrequencyHz);
}

double EqualizerPointModel::boundedMagnitude(double magnitude)
{
    return std::clamp(magnitude, MinMagnitudeDb, MaxMagnitudeDb);
}

double EqualizerPointModel::boundedQ(double q)
{
    return std::clamp(q, MinQ, MaxQ);
}

EqualizerPointModelPrivate *EqualizerPointModel::d() const
{
    return static_cast<EqualizerPointModelPrivate *>(privatePart());
}

double EqualizerPointModel::frequency() const
{
    return d()->frequency;
}
double EqualizerPointModel::magnitude() const
{
    return d()->magnitude;
}
double EqualizerPointModel::qLeft() const
{
    return d()->qLeft;
}
double EqualizerPointModel::qRight() const
{
    return d()->qRight;
}
bool EqualizerPointModel::qLeftRightMirror() const
{
    return d()->qLeftRightMirror;
}
EqualizerPointModel::PointType EqualizerPointModel::pointType() const
{
    return d()->pointType;
}
Biquad EqualizerPointModel::biquad() const
{
    const EqualizerPointModelPrivate *p = d();
    std::lock_guard guard(p->biquadMutex);
    return p->biquad;
}

// Steps after a point value was stored: the twin follows (it returns at once
// when it already holds the value), then the point's curve and the list's
// curves are queued.
void EqualizerPointModel::afterChange(void (EqualizerPointModel::*setter)(double), double value)
{
    if (const std::shared_ptr<EqualizerPointModel> twin = d()->pairedPoint.lock())
        (twin.get()->*setter)(value);
    DspModel::instance()->requestPointCurve(weak_from_this(), 0);
    if (EqualizerPointListModel *list = d()->list)
        list->requestUpdate(false, false, true);
}

void EqualizerPointModel::setFrequency(double frequency)
{
    EqualizerPointModelPrivate *p = d();
    if (!std::isfinite(frequency))
        return;
    frequency = boundedFrequency(frequency);
    // A point moved down to where it would go as a section stays where the
    // device curve takes it when its channel has no section free; its twin
    // on a linked channel is held with it, so the pair stays one list.
    const auto heldAbove = [frequency](const EqualizerPointModelPrivate &point) {
        const bool curvePointType =
            point.pointType == Peaking || point.pointType == LowShelf || point.pointType == HighShelf;
        return point.list && point.list->listMode() == EqualizerPointListModel::SpeakerList &&
               curvePointType && frequency < BiquadBelowHz && point.frequency >= BiquadBelowHz &&
               !point.list->hasFreeSection();
    };
    const std::shared_ptr<EqualizerPointModel> twin = p->pairedPoint.lock();
    if (heldAbove(*p) || (twin && heldAbove(*twin->d())))
        frequency = BiquadBelowHz;
    if (sameFuzzy(p->frequency, frequency))
        return;
    p->frequency = frequency;
    p->modified = true;
    afterChange(&EqualizerPointModel::setFrequency, frequency);
    emit frequencyChanged(frequency);
}

void EqualizerPointModel::setMagnitude(double magnitude)
{
    EqualizerPointModelPrivate *p = d();
    if (!std::isfinite(magnitude))
        return;
    magnitude = boundedMagnitude(magnitude);
    if (sameFuzzyWithOffset(p->magnitude, magnitude))
        return;
    p->magnitude = magnitude;
    p->modified = true;
    afterChange(&EqualizerPointModel::setMagnitude, magnitude);
    emit magnitudeChanged(magnitude);
}

void EqualizerPointModel::setQLeft(double q)
{
    EqualizerPointModelPrivate *p = d();
    if (!std::isfinite(q))
        return;
    q = boundedQ(q);
    if (sameFuzzy(p->qLeft, q))
        return;
    p->qLeft = q;
    p->modified = true;
    afterChange(&EqualizerPointModel::setQLeft, q);
    emit qLeftChanged(q);
}

void EqualizerPointModel::setQRight(double q)
{
    EqualizerPointModelPrivate *p = d();
    if (!std::isfinite(q))
        return;
    q = boundedQ(q);
    if (sameFuzzy(p->qRight, q))
        return;
    p->qRight = q;
    p->modified = true;
    afterChange(&EqualizerPointModel::setQRight, q);
    emit qRightChanged(q);
}

void EqualizerPointModel::setQLeftRightMirror(bool mirror)
{
    EqualizerPointModelPrivate *p = d();
    if (p->qLeftRightMirror == mirror)
        return;
    p->qLeftRightMirror = mirror;
    if (const std::shared_ptr<EqualizerPointModel> twin = p->pairedPoint.lock())
        twin->setQLeftRightMirror(mirror);
    emit qLeftRightMirrorChanged(mirror);
}

namespace {

// Bitwise, so that curves are taken over only from exactly the values they
// were computed from (NaN included, and 0 apart from -0).
bool sameBits(double a, double b)
{
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// A point's biquad and both curves from its values.
void computeCurves(const EqualizerPointModel::CurveInputs &in, PointCurves &curves)
{
    const CoefficientSets sets = designPoint(in.type, in.frequency, in.magnitude, in.qLeft, in.qRight);
    curves.biquad = {static_cast<float>(sets.left.b0), static_cast<float>(sets.left.b1),
                     static_cast<float>(sets.left.b2), static_cast<float>(sets.left.a1),
                     static_cast<float>(sets.left.a2)};

    // Every |H|² of both grids and of the peak search first, then their
    // decibels in one pass: the logarithm is the costly step, and it runs
    // fastest over a whole array. The log grid is computed in place; the
    // linear grid is followed by the peak-search taps, so it is computed
    // beside them and copied.
    const DspModel::Grids &grids = DspModel::instance()->grids();
    const PeakSearchTable &peaks = peakSearchTable(grids);
    const double frequency = in.frequency;
    std::array<double, GridSize + PeakSearchEvaluations> values;
    double *const logGrid = curves.response.data();
    double *const linearGrid = values.data();
    double *const peakTaps = linearGrid + GridSize;
    const decibels::PowerTerms left = powerTerms(sets.left);
    const decibels::PowerTerms right = powerTerms(sets.right);
    const int logSplit = splitAt(grids.logHz, frequency);
    fillPower(left, grids.logCos, grids.logCos2, logGrid, 0, logSplit);
    fillPower(right, grids.logCos, grids.logCos2, logGrid, logSplit, GridSize);
    const int linearSplit = std::max(PeakSearchBins, splitAt(grids.linearHz, frequency));
    fillPower(left, grids.linearCos, grids.linearCos2, linearGrid, PeakSearchBins, linearSplit);
    fillPower(right, grids.linearCos, grids.linearCos2, linearGrid, linearSplit, GridSize);
    for (size_t j = 0; j < PeakSearchEvaluations; ++j) {
        const decibels::PowerTerms &terms = peaks.hz[j] < frequency ? left : right;
        peakTaps[j] = terms.at(peaks.cos1[j], peaks.cos2[j]);
    }
    // The peak-search bins' own slots hold nothing yet; they are skipped.
    decibels::fromPowerRatios(logGrid, GridSize);
    decibels::fromPowerRatios(linearGrid + PeakSearchBins, GridSize - PeakSearchBins + PeakSearchEvaluations);

    for (int bin = 0; bin < PeakSearchBins; ++bin) {
        // Starting from 0 dB, an evaluation wins only when its magnitude is
        // strictly larger, in order; a NaN compares false and never wins.
        double kept = 0;
        for (int tap = 0; tap < PeakSearchTaps; ++tap) {
            const double value = peakTaps[bin * PeakSearchTaps + tap];
            if (std::fabs(value) > std::fabs(kept))
                kept = value;
        }
        linearGrid[bin] = kept;
    }
    std::copy(linearGrid, linearGrid + GridSize, curves.binsResponse.begin());
}

} // namespace

bool EqualizerPointModel::CurveInputs::operator==(const CurveInputs &other) const
{
    return type == other.type && sameBits(frequency, other.frequency) &&
           sameBits(magnitude, other.magnitude) && sameBits(qLeft, other.qLeft) &&
           sameBits(qRight, other.qRight);
}

EqualizerPointModel::CurveInputs EqualizerPointModel::curveInputs() const
{
    const EqualizerPointModelPrivate *p = d();
    return {p->pointType, p->frequency, p->magnitude, p->qLeft, p->qRight};
}

EqualizerPointModel::PreparedCurves EqualizerPointModel::prepareCurves(const CurveInputs &inputs)
{
    return {inputs, SharedCurveStore::instance().curves(inputs)};
}

Biquad EqualizerPointModel::preparedBiquad(const PreparedCurves &prepared)
{
    return prepared.curves ? prepared.curves->biquad : Biquad{};
}

bool EqualizerPointModel::adoptCurves(PreparedCurves &prepared)
{
    EqualizerPointModelPrivate *p = d();
    if (!prepared.curves || !(prepared.inputs == curveInputs()))
        return false;
    {
        std::lock_guard guard(p->biquadMutex);
        p->biquad = prepared.curves->biquad;
    }
    p->curves = std::move(prepared.curves);
    p->hasCurves.store(true, std::memory_order_release);
    return true;
}

// Stored even when the values changed meanwhile: the edit queued another
// computation.
void EqualizerPointModel::computeResponse()
{
    EqualizerPointModelPrivate *p = d();
    std::shared_ptr<const PointCurves> curves = SharedCurveStore::instance().curves(curveInputs());
    {
        std::lock_guard guard(p->biquadMutex);
        p->biquad = curves->biquad;
    }
    p->curves = std::move(curves);
    p->hasCurves.store(true, std::memory_order_release);
}

bool EqualizerPointModel::hasResponse() const
{
    return d()->hasCurves.load(std::memory_order_acquire);
}

EqualizerPointModel::SharedCurveFigures EqualizerPointModel::sharedCurveFigures()
{
    return SharedCurveStore::instance().figures();
}

double EqualizerPointModel::responseAt(int index) const
{
    const auto &curves = d()->curves;
    return curves ? curves->response[static_cast<size_t>(index)] : 0.0;
}

double EqualizerPointModel::binsResponseAt(int index) const
{
    const auto &curves = d()->curves;
    return curves ? curves->binsResponse[static_cast<size_t>(index)] : 0.0;
}

const EqualizerBins *EqualizerPointModel::responseCurve() const
{
    const auto &curves = d()->curves;
    return curves ? &curves->response : nullptr;
}

const EqualizerBins *EqualizerPointModel::binsResponseCurve() const
{
    const auto &curves = d()->curves;
    return curves ? &curves->binsResponse : nullptr;
}

EqualizerBins EqualizerPointModel::response() const
{
    const auto &curves = d()->curves;
    return curves ? curves->response : EqualizerBins{};
}

EqualizerBins EqualizerPointModel::binsResponse() const
{
    const auto &curves = d()->curves;
    return curves ? curves->binsResponse : EqualizerBins{};
}

EqualizerPointHandle EqualizerPointModel::pairedPoint() const
{
    return d()->pairedPoint;
}

void EqualizerPointModel::setPairedPoint(const EqualizerPointHandle &point)
{
    d()->pairedPoint = point;
}

bool EqualizerPointModel::isBiquad(int listMode) const
{
    if (listMode == EqualizerPointListModel::DeviceBiquadList)
        return true;
    switch (d()->pointType) {
    case Peaking:
    case LowShelf:
    case HighShelf:
        return listMode == EqualizerPointListModel::SpeakerList && d()->frequency < BiquadBelowHz;
    case AllPass1:
    case AllPass2:
        return true;
    case HighPass:
    case LowPass:
        break;
    }
    return false;
}

void EqualizerPointModel::requestUpdate(bool synchronous, bool notify)
{
    DspModel::instance()->requestPointCurve(weak_from_this(), synchronous ? 1 : 0);
    if (EqualizerPointListModel *list = d()->list)
        list->requestUpdate(synchronous, synchronous, notify);
}

} // namespace vndsp::model
