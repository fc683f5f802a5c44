/*
 * Turns frequency responses into polylines in scene coordinates and shows them through path items
 * owned by the scene. The work has two steps: setBins, updateFilterPlot and setWatermark only
 * rebuild a stored polygon, and setVisible(true) then copies it into the item's path, so new data
 * appears on screen only after that call. Each plot keeps its state in a private object whose type
 * matches its class, which the static casts rely on. The filter plot also places and shows two
 * cutoff handles, following the current speaker's filter type.
 */
#include "scenes/curve_plots.h"

#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"

#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QPainterPath>
#include <QPen>

#include <cmath>

using vndsp::model::CurveVertex;
using vndsp::model::DrawnCurve;
using vndsp::model::DspModel;
using vndsp::model::EqualizerBins;
using vndsp::model::GridSize;
using vndsp::model::SpeakerModel;

// The destructor is virtual because AbstractPlot deletes the derived private objects through this
// type. The item pointers are borrowed from the scene and dangle once it is cleared.
class AbstractPlotPrivate
{
public:
    virtual ~AbstractPlotPrivate() = default;

    QGraphicsScene *scene = nullptr;
    QGraphicsPathItem *pathItem = nullptr;
    QList<QPointF> polygon;
};

namespace {

constexpr double TopDb = 9.0;
constexpr double BottomDb = -27.0;

class EqualizerBinsPlotPrivate : public AbstractPlotPrivate
{
public:
    double x20Hz = 0.0;
};

class EqualizerFilterPlotPrivate : public AbstractPlotPrivate
{
public:
    EqualizerFilterScenePoint *lowPass = nullptr;
    EqualizerFilterScenePoint *highPass = nullptr;
};

// Derives from the bins part because the shared constructor and buildCurve cast to that type to
// reach x20Hz.
class EqualizerWatermarkBinsPlotPrivate : public EqualizerBinsPlotPrivate
{
public:
    QGraphicsPathItem *secondPathItem = nullptr;
    QList<QPointF> secondPolygon;
};

bool isFinite(double v)
{
    return std::isfinite(v);
}

// Within a hundredth of a dB of 0 a level is drawn on the zero line itself.
bool nearZero(double v)
{
    return v > -0.01 && v < 0.01;
}

// On: the item draws the polygon as an open path and is shown; off: hidden.
void showPolygon(QGraphicsPathItem *item, const QList<QPointF> &polygon, bool on)
{
    // Hiding leaves the old path in the item; the next show replaces it with the current polygon.
    if (!item)
        return;
    if (on) {
        QPainterPath path;
        path.addPolygon(QPolygonF(polygon));
        item->setPath(path);
        item->show();
    } else {
        item->hide();
    }
}

// Reads colour, width and opacity through virtual calls, so it must run once the constructor of
// the class that overrides them has been entered.
QGraphicsPathItem *makePathItem(const AbstractPlot &plot, QGraphicsScene *scene)
{
    auto *item = new QGraphicsPathItem;
    item->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    item->setPen(QPen(QBrush(plot.penColor()), plot.penWidth(), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    item->setOpacity(plot.opacity());
    item->setZValue(1);
    scene->addItem(item);
    return item;
}

SpeakerModel::FilterType currentFilterType()
{
    const SpeakerModel *speaker = DspModel::instance()->currentSpeaker();
    // Having no current speaker is treated like having no filter, which hides both handles.
    return speaker ? speaker->filterType() : SpeakerModel::NoFilter;
}

} // namespace

AbstractPlot::AbstractPlot(AbstractPlotPrivate *d, QGraphicsScene *scene)
    : QObject(scene)
    , d_ptr(d)
{
    d->scene = scene;
}

AbstractPlot::~AbstractPlot()
{
    // Frees the bookkeeping only. As a child of the scene the plot can be destroyed after the
    // scene has deleted its items, so the item pointers must not be touched here.
    delete d_ptr;
}

void AbstractPlot::createItems()
{
    d_ptr->pathItem = makePathItem(*this, d_ptr->scene);
}

void AbstractPlot::setVisible(bool on)
{
    showPolygon(d_ptr->pathItem, d_ptr->polygon, on);
}

int AbstractPlot::penWidth() const
{
    return 3;
}

double AbstractPlot::opacity() const
{
    return 1.0;
}

const QList<QPointF> &AbstractPlot::polygon() const
{
    return d_ptr->polygon;
}

QGraphicsPathItem *AbstractPlot::pathItem() const
{
    return d_ptr->pathItem;
}

EqualizerBinsPlot::EqualizerBinsPlot(EqualizerScene *scene)
    : EqualizerBinsPlot(new EqualizerBinsPlotPrivate, scene)
{
    AbstractPlot::createItems();
}

// Creates no items: a subclass's penColor and opacity are not yet in effect while this constructor
// runs, and the item would get this class's yellow pen.
EqualizerBinsPlot::EqualizerBinsPlot(AbstractPlotPrivate *d, EqualizerScene *scene)
    : AbstractPlot(d, scene)
{
    // Mapped once here, while buildCurve maps the frequency of each bin afresh on every call.
    static_cast<EqualizerBinsPlotPrivate *>(d)->x20Hz = scene->frequencyToX(vndsp::model::GridLowHz);
}

QColor EqualizerBinsPlot::penColor() const
{
    return QColor(253, 253, 125);
}

void EqualizerBinsPlot::setBins(const EqualizerBins &bins, const EqualizerBins &second)
{
    // The gain of 0 is only a filler: with explicitGain false, buildCurve takes the scene's gain.
    d_ptr->polygon = buildCurve(bins, second, 0, false);
}

QList<QPointF> EqualizerBinsPlot::buildCurve(const EqualizerBins &bins, const EqualizerBins &second,
                                             double gain, bool explicitGain) const
{
    const auto *scene = static_cast<const EqualizerScene *>(d_ptr->scene);
    const double x20 = static_cast<const EqualizerBinsPlotPrivate *>(d_ptr)->x20Hz;
    double g;
    double zero;
    if (explicitGain) {
        g = gain;
        // With an explicit gain the zero line is cut to a whole number, for instance 100.7 to 100,
        // and levels within the nearZero range all land on it.
        zero = int(scene->dbToY(0, true, gain, true));
    } else {
        g = scene->gainDb();
        zero = scene->zeroLineY();
    }
    auto y = [&](double level) { return scene->dbToY(level, true, gain, explicitGain); };
    const vndsp::model::EqualizerScale scale = DspModel::instance()->binsScale();

    QList<QPointF> curve;
    // One place more than there are bins, for the extra point on the 20 Hz line.
    curve.reserve(GridSize + 1);
    // A negative frequency means that no bin below 20 Hz is waiting to be used for the starting
    // point.
    double rememberedHz = -1;
    double rememberedLevel = 0;
    for (int i = 0; i < GridSize; ++i) {
        const double f = scale[i];
        const double v = bins[i];
        if (f < vndsp::model::GridLowHz && isFinite(v) && v >= BottomDb && v <= TopDb) {
            rememberedHz = f;
            rememberedLevel = v;
        } else if (rememberedHz >= 0) {
            // The curve starts on the 20 Hz line, interpolated between the
            // last bin below it and the first one at or above it.
            const double level =
                (vndsp::model::GridLowHz - rememberedHz) / (f - rememberedHz) * (v - rememberedLevel) +
                rememberedLevel;
            const double ly = y(level);
            // dbToY clamps NaN to the bottom edge; a NaN level is left out.
            if (isFinite(x20) && isFinite(ly) && !std::isnan(level))
                curve.append(QPointF(x20, ly));
            rememberedHz = -1;
        }
        // Not an else branch: the bin that completes the interpolation also adds its own point.
        // The test uses the crossover level, not v: at a gain of -6 dB a crossover level of -21
        // gives -27 and stays, while -22 gives -28 and drops out. A dropped bin leaves no gap,
        // since the path joins its neighbours with a straight line.
        if (f >= vndsp::model::GridLowHz && f <= vndsp::model::GridHighHz && g + second[i] >= BottomDb) {
            const double x = scene->frequencyToX(f);
            const double py = nearZero(v) ? zero : y(v);
            if (isFinite(x) && isFinite(py) && !std::isnan(v))
                curve.append(QPointF(x, py));
        }
    }
    return curve;
}

EqualizerFilterPlot::EqualizerFilterPlot(EqualizerScene *scene)
    : AbstractPlot(new EqualizerFilterPlotPrivate, scene)
{
    auto *d = static_cast<EqualizerFilterPlotPrivate *>(d_ptr);
    d->lowPass = new EqualizerFilterScenePoint(scene, EqualizerFilterScenePoint::LowPassHandle, 80);
    d->highPass = new EqualizerFilterScenePoint(scene, EqualizerFilterScenePoint::HighPassHandle, 5000);
    scene->addItem(d->lowPass);
    scene->addItem(d->highPass);
    // Safe to read penColor from here on, because this class's own override is already in effect.
    AbstractPlot::createItems();
}

QColor EqualizerFilterPlot::penColor() const
{
    return QColor(Qt::darkCyan);
}

EqualizerFilterScenePoint *EqualizerFilterPlot::lowPassHandle() const
{
    return static_cast<EqualizerFilterPlotPrivate *>(d_ptr)->lowPass;
}

EqualizerFilterScenePoint *EqualizerFilterPlot::highPassHandle() const
{
    return static_cast<EqualizerFilterPlotPrivate *>(d_ptr)->highPass;
}

// The filter type is read at the time of the call, so after a change of type the handles stay as
// they were until setVisible runs again. A band pass shows both handles, a low or high pass its
// own one.
void EqualizerFilterPlot::setVisible(bool on)
{
    AbstractPlot::setVisible(on);
    EqualizerFilterScenePoint *low = lowPassHandle();
    EqualizerFilterScenePoint *high = highPassHandle();
    bool showLow = false;
    bool showHigh = false;
    if (on) {
        const SpeakerModel::FilterType type = currentFilterType();
        showLow = type == SpeakerModel::LowPass || type == SpeakerModel::BandPass;
        showHigh = type == SpeakerModel::HighPass || type == SpeakerModel::BandPass;
    }
    // Shown and hidden directly: the handles never fade.
    low->setVisible(showLow);
    high->setVisible(showHigh);
}

void EqualizerFilterPlot::updateFilterPlot(const DrawnCurve &curve)
{
    const auto *scene = static_cast<const EqualizerScene *>(d_ptr->scene);
    QList<QPointF> &polygon = d_ptr->polygon;
    polygon.clear();
    const double g = scene->gainDb();
    const double zero = scene->zeroLineY();
    polygon.reserve(static_cast<qsizetype>(curve.size()));
    // Every corner at its own frequency, as the points' curve is drawn: a
    // narrow band or a steep corner shows as it plays.
    for (const CurveVertex &vertex : curve) {
        const double v = vertex.db;
        const double y = nearZero(v) ? zero : scene->dbToY(v, true);
        // Both limits are exclusive, so a level of 6 dB at a gain of 3 dB reaches 9 and is left
        // out. A NaN level fails the comparisons and is left out too.
        if (v + g > BottomDb && v + g < TopDb)
            polygon.append(QPointF(scene->frequencyToX(vertex.hz), y));
    }

    const SpeakerModel *speaker = DspModel::instance()->currentSpeaker();
    // The polygon has been rebuilt by now; without a speaker only the handles keep their old
    // places.
    if (!speaker)
        return;
    EqualizerFilterScenePoint *low = lowPassHandle();
    EqualizerFilterScenePoint *high = highPassHandle();
    switch (speaker->filterType()) {
    case SpeakerModel::LowPass:
        low->setLevelDb(speaker->loPAttenuation());
        low->updateFromModel();
        break;
    case SpeakerModel::HighPass:
        high->setLevelDb(speaker->hiPAttenuation());
        high->updateFromModel();
        break;
    case SpeakerModel::BandPass:
        // Each handle sits on the level of its own corner.
        low->setLevelDb(speaker->loPAttenuation());
        high->setLevelDb(speaker->hiPAttenuation());
        low->updateFromModel();
        high->updateFromModel();
        break;
    // Nothing to place: setVisible hides both handles for this type.
    case SpeakerModel::NoFilter:
        break;
    }
}

EqualizerWatermarkBinsPlot::EqualizerWatermarkBinsPlot(EqualizerScene *scene)
    : EqualizerBinsPlot(new EqualizerWatermarkBinsPlotPrivate, scene)
{
    // Runs here and not in the base constructor, so that both items get the grey pen and the 0.6
    // opacity.
    EqualizerWatermarkBinsPlot::createItems();
}

void EqualizerWatermarkBinsPlot::createItems()
{
    AbstractPlot::createItems();
    static_cast<EqualizerWatermarkBinsPlotPrivate *>(d_ptr)->secondPathItem =
        makePathItem(*this, d_ptr->scene);
}

QColor EqualizerWatermarkBinsPlot::penColor() const
{
    return QColor(Qt::gray);
}

double EqualizerWatermarkBinsPlot::opacity() const
{
    return 0.6;
}

void EqualizerWatermarkBinsPlot::setVisible(bool on)
{
    AbstractPlot::setVisible(on);
    auto *d = static_cast<EqualizerWatermarkBinsPlotPrivate *>(d_ptr);
    showPolygon(d->secondPathItem, d->secondPolygon, on);
}

void EqualizerWatermarkBinsPlot::setWatermark(const EqualizerBins &bins, const EqualizerBins &crossover,
                                              int index, double gain)
{
    // The gain is passed explicitly because the curve belongs to another speaker, whose gain need
    // not be the one the scene currently uses.
    QList<QPointF> curve = buildCurve(bins, crossover, gain, true);
    if (index == 0)
        d_ptr->polygon.swap(curve);
    else
        static_cast<EqualizerWatermarkBinsPlotPrivate *>(d_ptr)->secondPolygon.swap(curve);
}

void EqualizerWatermarkBinsPlot::clearSecondCurve()
{
    auto *d = static_cast<EqualizerWatermarkBinsPlotPrivate *>(d_ptr);
    d->secondPolygon.clear();
    // The path is emptied as well, since a visible item would otherwise go on drawing the old
    // curve until the next setVisible(true).
    d->secondPathItem->setPath(QPainterPath());
}

const QList<QPointF> &EqualizerWatermarkBinsPlot::secondPolygon() const
{
    return static_cast<const EqualizerWatermarkBinsPlotPrivate *>(d_ptr)->secondPolygon;
}

QGraphicsPathItem *EqualizerWatermarkBinsPlot::secondPathItem() const
{
    return static_cast<EqualizerWatermarkBinsPlotPrivate *>(d_ptr)->secondPathItem;
}
