#include "model/point_list_model.h"

#include "model/equalizer_bins_model.h"
#include "model/dsp_model.h"
#include "model/master_model.h"
#include "model/point_list_model_p.h"
#include "model/speaker_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace vndsp::model {

namespace {

// What is not finite is stored as the total's adder would store it; inline,
// since every list curve value passes it.
inline double finiteDb(double v)
{
    return std::isnan(v) ? -128.0 : std::isinf(v) ? (v > 0 ? 128.0 : -128.0) : v;
}

// Where each frequency of the logarithmic grid lies between the linear
// grid's bins: the lower bin and the weight of the upper one. The grids are
// the program's constants, so the places are found once.
struct BinPlaces
{
    std::array<int, GridSize> lower;
    std::array<double, GridSize> weight;
};

const BinPlaces &binPlaces(const DspModel::Grids &grids)
{
    static const BinPlaces places = [&grids] {
        BinPlaces b{};
        const double binHz = grids.linearHz[1] - grids.linearHz[0];
        for (int i = 0; i < GridSize; ++i) {
            const double x = std::clamp((grids.logHz[i] - grids.linearHz[0]) / binHz, 0.0, GridSize - 1.0);
            b.lower[i] = std::min(static_cast<int>(x), GridSize - 2);
            b.weight[i] = x - b.lower[i];
        }
        return b;
    }();
    return places;
}

} // namespace

class EqualizerPointListModelPrivate : public AbstractPointListModelPrivate
{
public:
    // Read by the curve generator's thread.
    std::atomic<int> listMode = EqualizerPointListModel::SpeakerList;
    EqualizerBins bins{};
    EqualizerBins datapoints{};
    DrawnCurve drawn;
    AbstractModel *owner = nullptr;
};

AbstractPointListModel::AbstractPointListModel(std::unique_ptr<AbstractPointListModelPrivate> d,
                                               QObject *parent)
    : AbstractModel(std::move(d), parent)
{
    static_cast<AbstractPointListModelPrivate *>(privatePart())->list = this;
}

AbstractPointListModel::~AbstractPointListModel()
{
    // Every point is announced as removed.
    AbstractPointListModel::clear(true);
}

void AbstractPointListModel::reset(bool notify)
{
    clear(notify);
}

unsigned AbstractPointListModel::count() const
{
    std::lock_guard guard(*this);
    return static_cast<unsigned>(size());
}

bool AbstractPointListModel::addPoint(const SharedPoint &point, bool notify)
{
    if (!point || count() >= maxPoints())
        return false;
    {
        std::lock_guard guard(*this);
        push_back(point);
    }
    privatePart()->modified = true;
    if (notify)
        emit pointAdded(point.get());
    return true;
}

void AbstractPointListModel::removeShared(const SharedPoint &point, bool notify)
{
    if (notify)
        emit pointRemoved(point.get());
    std::lock_guard guard(*this);
    remove(point);
}

void AbstractPointListModel::removePoint(const PointHandle &point, bool notify)
{
    // The owning handle keeps the point alive until the mutex is released, so
    // a point never ends while the list is locked.
    const SharedPoint alive = point.lock();
    if (!alive)
        return;
    removeShared(alive, notify);
    privatePart()->modified = true;
}

void AbstractPointListModel::clear(bool notify)
{
    for (;;) {
        SharedPoint first;
        {
            std::lock_guard guard(*this);
            if (empty())
                break;
            first = front();
        }
        if (notify)
            emit pointRemoved(first.get());
        std::lock_guard guard(*this);
        // Still the first unless a signal's receiver changed the list: taken
        // from there without walking the whole list, as removal by value would.
        if (!empty() && front() == first)
            pop_front();
        else
            remove(first);
    }
    privatePart()->modified = true;
}

PointHandle AbstractPointListModel::at(unsigned index) const
{
    std::lock_guard guard(*this);
    if (index >= size())
        return {};
    return *std::next(begin(), index);
}

std::vector<SharedPoint> AbstractPointListModel::points() const
{
    std::lock_guard guard(*this);
    return {begin(), end()};
}

bool AbstractPointListModel::isModified() const
{
    for (const SharedPoint &point : points()) {
        if (point->isModified())
            return true;
    }
    return AbstractModel::isModified();
}

void AbstractPointListModel::setModified(bool modified)
{
    for (const SharedPoint &point : points())
        point->setModified(modified);
    AbstractModel::setModified(modified);
}

EqualizerPointListModel::EqualizerPointListModel(QObject *parent)
    : AbstractPointListModel(std::make_unique<EqualizerPointListModelPrivate>(), parent)
{}

EqualizerPointListModel::~EqualizerPointListModel() = default;

EqualizerPointListModelPrivate *EqualizerPointListModel::d() const
{
    return static_cast<EqualizerPointListModelPrivate *>(privatePart());
}

int EqualizerPointListModel::listMode() const
{
    return d()->listMode;
}

void EqualizerPointListModel::setListMode(int mode)
{
    d()->listMode = mode;
}

AbstractModel *EqualizerPointListModel::owner() const
{
    return d()->owner;
}

void EqualizerPointListModel::setOwner(AbstractModel *owner)
{
    d()->owner = owner;
}

bool EqualizerPointListModel::addPoint(const SharedPoint &point, bool notify)
{
    const auto *eq = qobject_cast<EqualizerPointModel *>(point.get());
    if (!eq)
        return false;
    // A device-biquad list counts its sections through maxPoints.
    if (d()->listMode == SpeakerList && eq->isBiquad(SpeakerList) && !hasFreeSection())
        return false;
    return AbstractPointListModel::addPoint(point, notify);
}

EqualizerBins EqualizerPointListModel::playedFromBins(const EqualizerBins &bins)
{
    const BinPlaces &places = binPlaces(DspModel::instance()->grids());
    EqualizerBins held;
    for (int i = 0; i < GridSize; ++i)
        held[i] = EqualizerBinsModel::heldDb(bins[i]);
    EqualizerBins curve;
    for (int i = 0; i < GridSize; ++i) {
        const int j = places.lower[i];
        const double t = places.weight[i];
        curve[i] = held[j] * (1 - t) + held[j + 1] * t;
    }
    return curve;
}

int EqualizerPointListModel::deviceSections(int version)
{
    return version >= 212 ? 24 : version >= 206 ? 17 : 9;
}

int EqualizerPointListModel::sectionBudget() const
{
    const int version = DspModel::instance()->version();
    // These versions play one section, the crossover's: a point's would be
    // played nowhere.
    if (SpeakerModel::hasSingleCrossoverSection(version))
        return 0;
    const auto *speaker = qobject_cast<const SpeakerModel *>(d()->owner);
    return deviceSections(version) - (speaker ? speaker->filterBiquadCount() : 0);
}

int EqualizerPointListModel::sectionPoints() const
{
    const int mode = d()->listMode;
    int sections = 0;
    for (const SharedPoint &shared : points()) {
        const auto *point = static_cast<const EqualizerPointModel *>(shared.get());
        sections += point->isBiquad(mode) ? 1 : 0;
    }
    return sections;
}

bool EqualizerPointListModel::takesWhole(const std::vector<SharedPoint> &points, QString *why) const
{
    // The points are taken in order, as addPoint takes them into an empty list.
    const int mode = d()->listMode;
    const unsigned room = maxPoints();
    const int budget = sectionBudget();
    unsigned taken = 0;
    int sections = 0;
    unsigned offered = 0;
    for (const SharedPoint &shared : points) {
        const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get());
        if (!point)
            continue;
        ++offered;
        const bool section = mode == SpeakerList && point->isBiquad(mode);
        if (taken >= room || (section && sections >= budget))
            continue;
        ++taken;
        sections += section ? 1 : 0;
    }
    if (taken == offered)
        return true;
    if (why) {
        QString owner = QStringLiteral("Master");
        if (const auto *speaker = qobject_cast<const SpeakerModel *>(d()->owner))
            owner = QString::fromStdString(speaker->name(false));
        *why =
            mode == MasterList
                ? QStringLiteral("%1: only %2 of the %3 points would fit").arg(owner).arg(taken).arg(offered)
                : QStringLiteral("%1: only %2 of the %3 points would fit, as the crossover leaves %4 "
                                 "sections for points")
                      .arg(owner)
                      .arg(taken)
                      .arg(offered)
                      .arg(std::max(budget, 0));
    }
    return false;
}

bool EqualizerPointListModel::hasFreeSection() const
{
    // A master's points all go in its curve.
    return d()->listMode != MasterList && sectionPoints() < sectionBudget();
}

EqualizerPointHandle EqualizerPointListModel::addPoint(double frequency, double magnitude, double qLeft,
                                                       double qRight, EqualizerPointModel::PointType type,
                                                       bool notify)
{
    auto point = std::make_shared<EqualizerPointModel>(this, frequency, magnitude, qLeft, qRight, type);
    if (!addPoint(point, notify))
        return {};
    point->requestUpdate(true, true);
    return point;
}

void EqualizerPointListModel::removePoint(const PointHandle &point, bool notify)
{
    AbstractPointListModel::removePoint(point, notify);
    requestUpdate(true, false, true);
}

// While a tune is read, the curves of a cleared list are queued to the curve
// generator, which computes them beside the reading (the load waits for it):
// computed at once, each would wait for the generator's computation lock.
void EqualizerPointListModel::clear(bool notify)
{
    AbstractPointListModel::clear(notify);
    requestUpdate(!DspModel::instance()->isLoading(), false, true);
}

// While a tune is read, a reset list's curves are queued once, as its clear
// queues them: a second request would compute the same curves again.
void EqualizerPointListModel::reset(bool notify)
{
    clear(notify);
    if (!DspModel::instance()->isLoading())
        requestUpdate(true, true, notify);
}

QString EqualizerPointListModel::listTag() const
{
    return QStringLiteral("eq");
}

QString EqualizerPointListModel::itemTag() const
{
    return QStringLiteral("point");
}

unsigned EqualizerPointListModel::maxPoints() const
{
    if (d()->listMode != DeviceBiquadList)
        return 64;
    // The device has a fixed number of biquad sections per channel, shared
    // with the crossover.
    return static_cast<unsigned>(std::max(sectionBudget(), 0));
}

EqualizerBins EqualizerPointListModel::bins() const
{
    std::lock_guard guard(*this);
    return d()->bins;
}

EqualizerBins EqualizerPointListModel::datapoints() const
{
    std::lock_guard guard(*this);
    return d()->datapoints;
}

DrawnCurve EqualizerPointListModel::drawnCurve() const
{
    std::lock_guard guard(*this);
    return d()->drawn;
}

void EqualizerPointListModel::requestUpdate(bool synchronous, bool ownerSynchronous, bool notify)
{
    DspModel *model = DspModel::instance();
    model->requestListResponse(this, synchronous ? 1 : 0, notify);
    const int ownerMode = ownerSynchronous ? 1 : 0;
    switch (d()->listMode) {
    case MasterList:
        model->requestMasterResponse(qobject_cast<MasterModel *>(d()->owner), this, ownerMode, notify);
        break;
    case SpeakerList:
        model->requestSpeakerTotal(qobject_cast<SpeakerModel *>(d()->owner), this, ownerMode, notify);
        break;
    default:
        break;
    }
}

void EqualizerPointListModel::copyFrom(const AbstractPointListModel *other)
{
    // Taken before the reset, so that copying a list onto itself keeps its points.
    const std::vector<SharedPoint> source = other ? other->points() : std::vector<SharedPoint>{};
    reset(true);
    bool copied = false;
    for (const SharedPoint &point : source) {
        const auto *eq = qobject_cast<const EqualizerPointModel *>(point.get());
        if (!eq)
            continue;
        if (!addPoint(eq->frequency(), eq->magnitude(), eq->qLeft(), eq->qRight(), eq->pointType(), false)
                 .expired())
            copied = true;
    }
    emit loaded();
    if (copied)
        DspModel::instance()->requestListResponse(this, 0, true);
    setModified(false);
}

namespace {

// Ascending frequency; a point without a valid frequency sorts last, so the
// order stays strict even then.
bool lowerFrequency(const SharedPoint &a, const SharedPoint &b)
{
    const double fa = static_cast<const EqualizerPointModel *>(a.get())->frequency();
    const double fb = static_cast<const EqualizerPointModel *>(b.get())->frequency();
    return !std::isnan(fa) && (std::isnan(fb) || fa < fb);
}

} // namespace

std::vector<std::shared_ptr<EqualizerPointModel>> EqualizerPointListModel::pointsWithoutCurves() const
{
    std::vector<std::shared_ptr<EqualizerPointModel>> due;
    std::lock_guard guard(*this);
    for (const SharedPoint &shared : *this) {
        auto point = std::static_pointer_cast<EqualizerPointModel>(shared);
        if (!point->hasResponse())
            due.push_back(std::move(point));
    }
    return due;
}

EqualizerBins EqualizerPointListModel::blendedCurve(Grid grid)
{
    const bool logGrid = grid == LogGrid;
    const int mode = d()->listMode;
    std::vector<std::shared_ptr<EqualizerPointModel>> snapshot;
    {
        std::lock_guard guard(*this);
        sort(lowerFrequency);
        snapshot.reserve(size());
        for (const SharedPoint &shared : *this) {
            auto point = std::static_pointer_cast<EqualizerPointModel>(shared);
            const EqualizerPointModel::PointType type = point->pointType();
            const bool contributes =
                logGrid ? type != EqualizerPointModel::AllPass1 && type != EqualizerPointModel::AllPass2
                        : !point->isBiquad(mode);
            if (contributes)
                snapshot.push_back(std::move(point));
        }
    }

    const DspModel::Grids &grids = DspModel::instance()->grids();
    const EqualizerScale &hz = logGrid ? grids.logHz : grids.linearHz;
    const auto index = logGrid ? &DspModel::logGridIndex : &DspModel::linearGridIndex;

    // The points' curves are read in place: they change only under the
    // generator's compute lock, which this runs under. A point whose curves
    // were never computed counts as flat.
    static const EqualizerBins flat{};
    struct Contributor
    {
        const double *curve;
        double hz;
        int index;
    };
    std::vector<Contributor> points;
    points.reserve(snapshot.size());
    for (const auto &point : snapshot) {
        const EqualizerBins *curve = logGrid ? point->responseCurve() : point->binsResponseCurve();
        const double pointHz = point->frequency();
        points.push_back({curve ? curve->data() : flat.data(), pointHz, index(pointHz)});
    }
    // Each point's curve is read only between its neighbours' indexes (later
    // where points crowd, one step per index), and was mostly written on
    // another core: asked for all at once, the reads wait for the memory
    // together instead of one after the other.
    const int last = static_cast<int>(points.size()) - 1;
    for (int k = 0; k <= last; ++k) {
        const int from = std::max(0, std::min(k > 0 ? points[k - 1].index : 0, k - 1) - 1);
        const int to =
            std::min(GridSize - 1, std::max(k < last ? points[k + 1].index : GridSize - 1, k + 2) + 1);
        for (int i = from; i <= to; i += 8)
            __builtin_prefetch(points[k].curve + i);
    }

    EqualizerBins curve;
    const double *previous = nullptr;
    const double *next = nullptr;
    double nextHz = 0;
    int p = 0;
    int n = 0;
    size_t following = 0;
    const auto moveNext = [&] {
        next = nullptr;
        if (following < points.size()) {
            const Contributor &point = points[following++];
            next = point.curve;
            nextHz = point.hz;
            n = point.index;
        }
    };
    moveNext();
    for (int i = 0; i < GridSize; ++i) {
        // At most one step per grid index.
        if (next && hz[i] > nextHz) {
            previous = next;
            p = n;
            moveNext();
        }
        double v = 0;
        if (previous && next) {
            const double before = previous[i];
            const double after = next[i];
            if (p == n) {
                v = (before + after) / 2;
            } else {
                const double w = static_cast<double>(i + 1 - p) / (n - p);
                // From the next point's index on, the weight reaches 1 and
                // more: the finite overshoot past it stays, but a neighbour
                // without a response (a high or low pass point, -inf) would
                // turn into 0 * -inf or +inf there; the point's own value
                // stands instead.
                if (w >= 1 && !(std::isfinite(before) && std::isfinite(after)))
                    v = after;
                else
                    v = before * (1 - w) + after * w;
            }
        } else if (next) {
            v = next[i];
        } else if (previous) {
            v = previous[i];
        }
        // The curve goes to the device: what is not finite is stored as the
        // total's adder would store it.
        curve[i] = finiteDb(v);
    }
    return curve;
}

void EqualizerPointListModel::computeDatapoints(Grid grid, bool notify)
{
    if (grid == LinearGrid) {
        const EqualizerBins curve = blendedCurve(LinearGrid);
        std::lock_guard guard(*this);
        d()->bins = curve;
        return;
    }

    const int mode = d()->listMode;
    EqualizerBinsModel::Share share;
    EqualizerBins part{};
    EqualizerBins beside{};
    const auto *speaker = qobject_cast<const SpeakerModel *>(d()->owner);
    if (mode != DeviceBiquadList) {
        part = blendedCurve(LinearGrid);
        share.curve = &part;
        // A crossover in the curve shares it: the device holds the sum to
        // the curve's range once.
        if (mode == SpeakerList && speaker) {
            beside = speaker->crossoverFilterBins();
            share.beside = &beside;
        }
    }
    if (mode != MasterList) {
        // The sections the points make, at most as many as the channel has
        // free, in the order the write takes them.
        const int budget = sectionBudget();
        for (const SharedPoint &shared : points()) {
            if (static_cast<int>(share.sections.size()) >= budget)
                break;
            const auto *point = static_cast<const EqualizerPointModel *>(shared.get());
            if (point->isBiquad(mode) && point->hasResponse())
                share.sections.push_back(point->biquad());
        }
    }
    EqualizerBinsModel::Played played = EqualizerBinsModel::played(share);
    const EqualizerBins curve = played.datapoints;
    {
        std::lock_guard guard(*this);
        d()->datapoints = curve;
        d()->drawn = std::move(played.drawn);
    }
    if (notify)
        emit datapointsChanged(curve);
}

} // namespace vndsp::model
