/*
 * Draws and edits one equalizer curve: maps frequency and level to scene coordinates, builds the
 * title, labels, grid and plots, and mirrors the points of a speaker's or the master's list. Model
 * signals arrive in the slots, which rebuild the point handles or redraw the curve, crossover,
 * bins and watermark. Shared state lives in the private object: the gain, the zero line, the lock
 * and the followed speaker and master. The constructor merely picks up pointers; connectModel
 * builds the items first and subscribes afterwards. Drawing slots return early while their item
 * does not exist, so a signal or setter before the build does no harm.
 */
#include "scenes/equalizer_scene.h"

#include "connect/abstract_connect.h"
#include "model/dsp_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/curve_plots.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene_p.h"
#include "scenes/scene_connection.h"
#include "scenes/scene_grid.h"

#include <QFont>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <mutex>

using vndsp::model::AbstractModel;
using vndsp::model::DspModel;
using vndsp::model::EqualizerBins;
using vndsp::model::EqualizerPointListModel;
using vndsp::model::LogMin;
using vndsp::model::LogRange;
using vndsp::model::MasterModel;
using vndsp::model::SpeakerModel;

namespace {

constexpr int PlotWidthHint = 512;
constexpr int PlotHeightHint = 256;
constexpr int LeftMargin = 40;
constexpr int RightMargin = 5;
constexpr int TopMargin = 20;
constexpr int BottomMargin = 20;
// Levels run over 36 dB from top to bottom. The header holds the same two ends as TopLevelDb and
// BottomLevelDb, which updateReachNote reads while the conversions read these, so both pairs have
// to change together or the note names levels the plot does not take.
constexpr double TopDb = 9.0;
constexpr double BottomDb = -27.0;
constexpr double RangeDb = TopDb - BottomDb;
constexpr double LowHz = vndsp::model::GridLowHz;
constexpr double HighHz = vndsp::model::GridHighHz;

// Labels and title are drawn in this family; the application maps it onto
// the bundled font.
const QString LabelFamily = QStringLiteral("Droid Sans");

// Called in the initializer list, so the base class gets an object that is already the derived
// private type with its mode set; d() relies on that for its cast.
EqualizerScenePrivate *makePrivate(int mode)
{
    auto *d = new EqualizerScenePrivate;
    d->active = true;
    d->mode = mode;
    return d;
}

// Returns an item that belongs to no scene yet: the caller hands it to addItem or deletes it. The
// item owns the shadow effect from setGraphicsEffect on, so the effect needs no separate cleanup.
QGraphicsSimpleTextItem *makeText(const QString &text, const QColor &color, int pointSize, int weight,
                                  double shadowOffset)
{
    // The font before the text: each of them lays the text out again.
    auto *item = new QGraphicsSimpleTextItem;
    item->setBrush(QBrush(color));
    QFont font(LabelFamily);
    font.setWeight(QFont::Weight(weight));
    font.setPointSize(pointSize);
    item->setFont(font);
    item->setText(text);
    auto *shadow = new QGraphicsDropShadowEffect;
    shadow->setColor(QColor(0, 0, 11));
    shadow->setBlurRadius(5);
    shadow->setOffset(shadowOffset);
    item->setGraphicsEffect(shadow);
    return item;
}

// The product has the crossover capability but not the channel EQ one.
constexpr uint32_t LockMask = 0x10001;
// Compared after masking, so other flag bits play no part: 0x10000 locks the curve, while 0x10001,
// 0x00001 and 0 leave it editable.
constexpr uint32_t LockedFlags = 0x10000;

QGraphicsSimpleTextItem *makeLabel(const QString &text)
{
    return makeText(text, QColor(Qt::gray), 8, QFont::Normal, 1);
}

} // namespace

// Nothing is drawn or connected here. The speaker and master taken now are what the first
// onSpeakerChanged or onMasterChanged treats as the previous ones.
EqualizerScene::EqualizerScene(int mode, QObject *parent)
    : AbstractCurveScene(makePrivate(mode), PlotWidthHint, PlotHeightHint, parent)
{
    EqualizerScenePrivate *p = d();
    p->owner = this;
    p->dspModel = DspModel::instance();
    p->speaker = p->dspModel->currentSpeaker();
    p->master = p->dspModel->master(-1);
    p->pointList = std::make_unique<EqualizerSceneList>(mode, this);
}

EqualizerScene::~EqualizerScene() = default;

// The static cast is valid because the constructor hands the base an object from makePrivate.
EqualizerScenePrivate *EqualizerScene::d() const
{
    return static_cast<EqualizerScenePrivate *>(d_ptr);
}

int EqualizerScene::mode() const
{
    return d()->mode;
}

int EqualizerScene::plotWidthHint() const
{
    return PlotWidthHint;
}

int EqualizerScene::plotHeightHint() const
{
    return PlotHeightHint;
}

int EqualizerScene::leftMargin() const
{
    return LeftMargin;
}

int EqualizerScene::rightMargin() const
{
    return RightMargin;
}

int EqualizerScene::topMargin() const
{
    return TopMargin;
}

int EqualizerScene::bottomMargin() const
{
    return BottomMargin;
}

// The range test is written as a negation so that NaN, which fails both comparisons, also ends up
// at 0 instead of reaching the logarithm.
double EqualizerScene::frequencyToX(double hz) const
{
    const int w = plotWidth();
    if (w < 1 || !(hz >= LowHz && hz <= HighHz))
        return 0.0;
    return (std::log10(hz) - LogMin) / LogRange * w;
}

double EqualizerScene::xToFrequency(double x) const
{
    const int w = plotWidth();
    if (w < 1 || !(x >= 0 && x <= w))
        return 0.0;
    // Rounding in pow can land just above HighHz at the right edge, and frequencyToX would send
    // such a value to 0, the opposite edge. The min keeps the round trip on the plot.
    return std::min(HighHz, std::pow(10.0, x / w * LogRange + LogMin));
}

// y is 0 at the middle of the plot and grows downwards. With a plot height of 256, h2 is 128: +9
// dB gives -128, -27 dB gives 128, and 0 dB gives 128 - 256 * 27 / 36 = -64. With a gain of 3 dB
// applied, 0 dB is drawn as 3 dB, at about -85.3.
double EqualizerScene::dbToY(double dB, bool applyGain, double explicitGain, bool useExplicitGain) const
{
    const int h2 = plotHeight() / 2;
    if (h2 < 1)
        return 0.0;
    if (applyGain)
        dB += useExplicitGain ? explicitGain : gainDb();
    if (dB > TopDb)
        return -h2;
    // NaN passes the test above, since it compares false, and is caught here so that it draws at
    // the bottom instead of putting NaN into a path.
    if (dB < BottomDb || std::isnan(dB))
        return h2;
    return h2 - (h2 + h2) * (dB - BottomDb) / RangeDb;
}

// The inverse of dbToY with the gain applied. At a plot height of 256, y = -64 gives (1 - 64 /
// 256) * 36 - 27 = 0 dB on the axis; at a gain of -6 dB the returned magnitude is therefore 6. The
// clamp to the axis comes before the gain is taken off, so the result itself may lie outside -27
// to 9.
double EqualizerScene::yToDb(double y) const
{
    const int h2 = plotHeight() / 2;
    if (h2 < 1)
        return 0.0;
    double dB;
    if (y > h2)
        dB = BottomDb;
    else if (y < -h2)
        dB = TopDb;
    else
        dB = (1.0 - (y + h2) / (h2 + h2)) * RangeDb + BottomDb;
    return dB - gainDb();
}

// Both limits are included, and NaN is refused because it fails both comparisons.
bool EqualizerScene::isEditableMagnitude(double magnitude)
{
    return magnitude >= MinEditedMagnitudeDb && magnitude <= MaxEditedMagnitudeDb;
}

std::optional<double> EqualizerScene::plottedMagnitude(double magnitude) const
{
    const double gain = gainDb();
    // Two ranges are intersected: what an edit may store, and what lies on the plot once the gain
    // is added. A gain of 0 gives -27 to 9, a gain of -30 gives 3 to 39, and a gain of -60 leaves
    // 33 to 39. At -66 the single value 39 remains, and below that the range is empty.
    const double low = std::max(MinEditedMagnitudeDb, BottomDb - gain);
    const double high = std::min(MaxEditedMagnitudeDb, TopDb - gain);
    // This has to come before the clamp, because std::clamp is undefined when its low bound
    // exceeds the high one.
    if (!(low <= high) || std::isnan(magnitude))
        return std::nullopt;
    return std::clamp(magnitude, low, high);
}

bool EqualizerScene::hasPlayableLevels() const
{
    // The 0.0 stands for no particular level: every number is clamped into the range, so the
    // result is empty exactly when the range is.
    return plottedMagnitude(0.0).has_value();
}

// At a gain of -60 dB a click on the 0 dB line asks for a magnitude of 60. The nearest storable
// one is 39, which is 21 dB away, while one pixel of a 256 high plot is worth about 0.14 dB, so
// the click is refused.
std::optional<double> EqualizerScene::clickedMagnitude(double magnitude)
{
    const std::optional<double> plotted = plottedMagnitude(magnitude);
    // Within a pixel of the pointer is where the hand put it.
    const double pixelDb = plotHeight() > 0 ? RangeDb / plotHeight() : 0.0;
    if (plotted && std::abs(*plotted - magnitude) <= pixelDb) {
        // An accepted click takes back the note left by an earlier refusal; without one the note
        // needs no update.
        if (d()->refusedLevel) {
            d()->refusedLevel.reset();
            updateReachNote();
        }
        return plotted;
    }
    // Kept as the level on the axis, gain included, because the note quotes it to the user: in the
    // case above 60 - 60 = 0 dB.
    d()->refusedLevel = magnitude + gainDb();
    updateReachNote();
    return std::nullopt;
}

double EqualizerScene::gainDb() const
{
    // The scene is its own lock. Reads of the gain and the zero line take it because storeGain
    // writes the two under one lock.
    std::lock_guard guard(*this);
    return d()->gain;
}

int EqualizerScene::zeroLineY() const
{
    std::lock_guard guard(*this);
    return d()->zeroLineY;
}

// The one place that writes the gain, so the zero line stays in step with it. The y is truncated
// to a whole unit: at a plot height of 256 a gain of -6 dB gives -21.33, stored as -21. Points and
// curves are not touched; callers redraw them.
void EqualizerScene::storeGain(double gain)
{
    // Computed before the mutex is taken: the conversions read the gain.
    const int zeroLine = int(dbToY(0.0, true, gain, true));
    {
        std::lock_guard guard(*this);
        d()->gain = gain;
        d()->zeroLineY = zeroLine;
    }
    // Another gain reaches other levels.
    d()->refusedLevel.reset();
    updateReachNote();
}

// Has to run after each change of the gain, the lock, the active state or the refused level, since
// the note depends on all four. Having no playable level takes precedence over a refused click, as
// no click could succeed then.
void EqualizerScene::updateReachNote()
{
    QGraphicsSimpleTextItem *note = d()->reachNote;
    if (!note)
        return;
    const bool editable = active() && !d()->locked;
    const bool playable = hasPlayableLevels();
    const bool show = editable && (!playable || d()->refusedLevel);
    if (show && !playable) {
        note->setText(tr("At a gain of %1 dB no level on this plot can be played.\n"
                         "Raise the gain first, then add or raise EQ points.")
                          .arg(QString::number(gainDb(), 'f', 1)));
    } else if (show) {
        // The drawn levels a click can take at this gain.
        const double gain = gainDb();
        // The same intersection as in plottedMagnitude, with the gain added back to give axis
        // levels. At -60 dB the magnitudes 33 to 39 become -27 to -21 dB.
        const double low = std::max(MinEditedMagnitudeDb, BottomLevelDb - gain) + gain;
        const double high = std::min(MaxEditedMagnitudeDb, TopLevelDb - gain) + gain;
        note->setText(tr("At a gain of %1 dB a point at %2 dB cannot be played, so none was added.\n"
                         "Points can be added from %3 dB to %4 dB; change the gain to reach further.")
                          .arg(QString::number(gain, 'f', 1), QString::number(*d()->refusedLevel, 'f', 1),
                               QString::number(low, 'f', 1), QString::number(high, 'f', 1)));
    }
    if (show) {
        // Measured after setText, because the two messages differ in size and the note is centred
        // on the plot by its bounds.
        const QRectF bounds = note->boundingRect();
        note->setPos(plotWidth() / 2.0 - bounds.width() / 2, -bounds.height() / 2);
    }
    note->setVisible(show);
}

void EqualizerScene::setGainDb(double dB)
{
    if (AbstractModel::sameFuzzyWithOffset(dB, gainDb()))
        return;
    storeGain(dB);

    // Null when no point is active, as dynamic_cast passes null through; the values below are then
    // neither saved nor put back.
    auto *active = dynamic_cast<EqualizerScenePoint *>(activePoint());
    double frequency = 0, magnitude = 0, qLeft = 0, qRight = 0;
    if (active) {
        frequency = active->frequency();
        magnitude = active->magnitude();
        qLeft = active->qLeft();
        qRight = active->qRight();
    }
    auto *list = static_cast<EqualizerSceneList *>(pointList());
    // Puts the handles where the new gain draws them. The active point's values are saved before
    // and written back after, so that moving its handle does not leave it with other values than
    // it had.
    list->replacePoints();
    if (active) {
        active->setFrequency(frequency);
        active->setMagnitude(magnitude);
        active->setQLeft(qLeft);
        active->setQRight(qRight);
    }

    // A gain moves what is drawn, never the curves themselves: they are
    // drawn again at once from what the model holds, so that a step of a
    // sweep paints once and asks the curve generator for nothing.
    EqualizerScenePrivate *p = d();
    onUpdatePolygonPlot();
    // Only speakers have a crossover, so the master branch redraws its bins alone.
    if (p->mode != 0) {
        if (SpeakerModel *speaker = p->speaker) {
            showFilterPlot();
            onUpdateBinsPlot(speaker->bins());
        }
    } else if (vndsp::model::MasterModel *master = p->master) {
        onUpdateBinsPlot(master->bins());
    }
}

// The base class switches first; the lines after it correct or extend the result for the items it
// is not asked to handle here. The filter plot is switched only for a speaker with a crossover, so
// activating the scene does not bring up a plot that showFilterPlot has hidden.
void EqualizerScene::setActive(bool active)
{
    EqualizerScenePrivate *p = d();
    AbstractCurveScene::setActive(active);
    // A locked curve stays hidden: the base would show its stale path.
    if (p->locked && p->curvePath)
        p->curvePath->setVisible(false);
    const bool crossover = p->speaker && p->speaker->filterType() != SpeakerModel::NoFilter;
    if (crossover && p->filterPlot)
        p->filterPlot->setVisible(active);
    if (p->mode == 1 && p->binsPlot)
        p->binsPlot->setVisible(active);
    pointList()->setItemsActive(active);
    updateReachNote();
}

bool EqualizerScene::isLocked() const
{
    return d()->locked;
}

EqualizerFilterPlot *EqualizerScene::filterPlot() const
{
    return d()->filterPlot;
}

EqualizerBinsPlot *EqualizerScene::binsPlot() const
{
    return d()->binsPlot;
}

EqualizerWatermarkBinsPlot *EqualizerScene::watermarkPlot() const
{
    return d()->watermarkPlot;
}

SpeakerModel *EqualizerScene::followedSpeaker() const
{
    return d()->speaker;
}

MasterModel *EqualizerScene::followedMaster() const
{
    return d()->master;
}

// May run again after the scene was cleared. The pointers to the curve path and the note are
// overwritten without a delete, since the clear already destroyed those items; deleting them here
// would free them twice.
void EqualizerScene::buildItems()
{
    EqualizerScenePrivate *p = d();
    const int h2 = plotHeight() / 2;

    QGraphicsSimpleTextItem *title =
        makeText(p->mode != 0 ? QStringLiteral("CHANNEL EQ") : QStringLiteral("MASTER EQ"),
                 QColor(Qt::lightGray), 10, QFont::Bold, 3);
    title->setPos(2, -h2 - topMargin() - 4);
    addItem(title);

    addGrid(title);

    // Set just for this loop, so that addFrequencyLabel can test each label against the title, and
    // reset afterwards.
    p->buildingTitle = title;
    for (double hz : {50.0, 100.0, 500.0, 1000.0, 5000.0, 10000.0, 20000.0})
        addFrequencyLabel(hz);
    p->buildingTitle = nullptr;
    for (double dB : {3.0, 6.0, 9.0})
        addDbLabel(dB);
    // Counts 0, -3 and so on down to -27. The steps are exactly representable, so the comparison
    // with the bottom level includes the last label.
    for (double dB = 0.0; dB >= BottomDb; dB -= 3.0)
        addDbLabel(dB);

    auto *path = new QGraphicsPathItem;
    path->setPen(QPen(QColor(255, 103, 47, 255), 3));
    path->setOpacity(1.0);
    path->setZValue(2);
    path->setVisible(false);
    addItem(path);
    p->curvePath = path;
    // Comes after curvePath is set, because the slot returns without drawing when it is null. It
    // also makes the path visible if the scene is active and not locked.
    onUpdatePolygonPlot();

    QGraphicsSimpleTextItem *note = makeText(QString(), QColor(Qt::lightGray), 10, QFont::Bold, 1);
    note->setZValue(3);
    // Lets clicks through to the plot beneath, where they would otherwise land on the text.
    note->setAcceptedMouseButtons(Qt::NoButton);
    note->setVisible(false);
    addItem(note);
    p->reachNote = note;
    updateReachNote();

    // The plots' path items went with the scene's clear; the plot objects
    // are replaced here.
    if (p->mode != 0) {
        delete p->filterPlot;
        p->filterPlot = new EqualizerFilterPlot(this);
        if (p->speaker)
            onUpdateFilterPlot(p->speaker->crossoverFilterDatapoints());
        delete p->watermarkPlot;
        p->watermarkPlot = new EqualizerWatermarkBinsPlot(this);
        p->watermarkPlot->setVisible(false);
        // A rebuild after a resize keeps a wanted watermark on screen, as it
        // does the other curves.
        if (p->showWatermark)
            updateWatermark();
    }
    delete p->binsPlot;
    p->binsPlot = new EqualizerBinsPlot(this);
    p->binsPlot->setVisible(false);
    if (p->mode != 0) {
        if (SpeakerModel *speaker = p->dspModel->currentSpeaker())
            onUpdateBinsPlot(speaker->bins());
    } else if (MasterModel *master = p->dspModel->master(-1)) {
        onUpdateBinsPlot(master->bins());
    }
}

void EqualizerScene::addGrid(QGraphicsItem *overlay)
{
    auto *grid = new EqualizerSceneGrid(this, plotWidth(), plotHeight(), overlay);
    grid->setPos(plotWidth() / 2, 0);
    addItem(grid);
}

// Shown without decimals, in kHz from 1000 Hz on: 500 gives "500 Hz" and 5000 gives "5 kHz". The
// width is measured before positioning, to centre the label on its frequency.
void EqualizerScene::addFrequencyLabel(double hz)
{
    const QString text = hz >= 1000 ? QString::number(hz / 1000, 'f', 0) + QStringLiteral(" kHz")
                                    : QString::number(hz, 'f', 0) + QStringLiteral(" Hz");
    QGraphicsSimpleTextItem *label = makeLabel(text);
    const double width = label->sceneBoundingRect().width();
    label->setPos(frequencyToX(hz) - width / 2, -(plotHeight() / 2) - topMargin() - 2);
    // On a narrow plot the lowest labels would be written over the title.
    const QGraphicsItem *title = d()->buildingTitle;
    if (title && label->sceneBoundingRect().intersects(title->sceneBoundingRect())) {
        // The label is in no scene yet, so nothing else owns it and it has to be deleted here.
        delete label;
        return;
    }
    addItem(label);
}

void EqualizerScene::addDbLabel(double dB)
{
    QGraphicsSimpleTextItem *label = makeLabel(QString::number(dB, 'f', 0) + QStringLiteral(" dB"));
    const QRectF bounds = label->sceneBoundingRect();
    // Right-aligned 12 units left of the plot; a label wider than the margin
    // allows starts at the scene's left edge instead, so that the view does
    // not cut off its minus sign.
    const double left = std::max(-bounds.width() - 12, -double(leftMargin()));
    // The gain is left out, so the scale stands still while the curves move over it.
    label->setPos(left, dbToY(dB, false) - bounds.height() / 2);
    addItem(label);
}

// Returns null, with the scene unchanged, when the curve is locked or the list makes no point for
// this position. Otherwise the new point becomes an item of the scene, which then owns it.
AbstractCurveScenePoint *EqualizerScene::addPoint(const QPointF &scenePos)
{
    if (d()->locked)
        return nullptr;
    AbstractCurveScenePoint *point = pointList()->addPointAt(scenePos);
    if (!point)
        return nullptr;
    addItem(point);
    point->setVisibleAnimated(true);
    return point;
}

void EqualizerScene::onUpdatePolygonPlot()
{
    QGraphicsPathItem *path = d()->curvePath;
    if (!path)
        return;
    if (d()->locked) {
        path->setVisible(false);
        return;
    }
    AbstractCurveSceneList *list = pointList();
    // Has to precede the read of polygon() below, which would otherwise return the points of the
    // previous build.
    list->buildPolygon();
    QPainterPath curve;
    curve.addPolygon(QPolygonF(list->polygon()));
    path->setPath(curve);
    if (active())
        path->setVisible(true);
}

// The bins passed in are not used: the signal serves as a trigger, and both curves are read from
// the model again.
void EqualizerScene::onUpdateFilterPlot(EqualizerBins)
{
    EqualizerScenePrivate *p = d();
    if (!p->filterPlot || !p->speaker)
        return;
    // The points' curve is what they add beside this crossover: the
    // generator stored it with the crossover's.
    onUpdatePolygonPlot();
    showFilterPlot();
}

void EqualizerScene::showFilterPlot()
{
    EqualizerScenePrivate *p = d();
    if (!p->filterPlot || !p->speaker)
        return;
    if (p->speaker->filterType() == SpeakerModel::NoFilter) {
        p->filterPlot->setVisible(false);
        return;
    }
    // Drawn as finely as the points' curve, from what the device plays.
    p->filterPlot->updateFilterPlot(p->speaker->crossoverDrawnCurve());
    if (active())
        p->filterPlot->setVisible(true);
}

// In mode 2 the plot stays hidden. An inactive scene drops the bins altogether, so the plot keeps
// its earlier data until the next update while active.
void EqualizerScene::onUpdateBinsPlot(EqualizerBins bins)
{
    EqualizerScenePrivate *p = d();
    if (!p->binsPlot)
        return;
    if (p->mode == 2) {
        p->binsPlot->setVisible(false);
        return;
    }
    if (!active())
        return;
    // Starts zeroed and stays so for the master; in mode 1 it holds the speaker's crossover bins,
    // which are drawn together with the EQ's.
    EqualizerBins second{};
    if (p->mode == 1 && p->speaker)
        second = p->speaker->crossoverFilterBins();
    p->binsPlot->setBins(bins, second);
    p->binsPlot->setVisible(true);
}

void EqualizerScene::onDirectPassThroughChanged(bool directPassThrough)
{
    setActive(!directPassThrough);
}

void EqualizerScene::showLoader(EqualizerScene::LoaderType, bool) {}

// The signal covers any speaker type; the pointer comparison lets through just the one followed
// here.
void EqualizerScene::onSpeakerEnabled(DspModel::SpeakerType type)
{
    EqualizerScenePrivate *p = d();
    if (p->speaker && p->dspModel->speaker(type, -1) == p->speaker)
        onSpeakerChanged();
}

// Moves the scene to the current speaker: the view is reloaded, the old speaker is disconnected,
// the new one stored and connected, and the plots are drawn. It also serves as a plain refresh
// when the speaker is unchanged, since it then disconnects and reconnects the same one.
void EqualizerScene::onSpeakerChanged()
{
    EqualizerScenePrivate *p = d();
    if (p->mode == 0)
        return;
    SpeakerModel *s = p->dspModel->currentSpeaker();
    if (!s)
        return;
    const DspModel::SpeakerType type = s->speakerType();
    // A speaker counts as in use when it has a channel or when its enable bit is set. Type 1 is
    // bit 0, so type 3 tests 1 << 2 = 4.
    const bool inUse = p->dspModel->speakerChannel(type) >= 0 ||
                       (uint32_t(p->dspModel->enabledSpeakerBits()) & (1u << (int(type) - 1))) != 0;
    const bool passThrough = s->directPassThrough();

    // These steps look at the previously followed speaker's filter type and
    // reload the list from the new current speaker.
    if (inUse) {
        if (!AbstractModel::sameFuzzyWithOffset(s->gainDb(), gainDb()))
            storeGain(s->gainDb());
        // Precedes the redraw because onUpdatePolygonPlot shows the curve only in an active scene.
        setActive(!passThrough);
        if (!passThrough) {
            rebuildPoints();
            onUpdatePolygonPlot();
        }
        if (p->showWatermark)
            updateWatermark();
        else if (p->watermarkPlot)
            p->watermarkPlot->setVisible(false);
    }

    if (SpeakerModel *previous = p->speaker) {
        disconnect(previous, &SpeakerModel::directPassThroughChanged, this,
                   &EqualizerScene::onDirectPassThroughChanged);
        disconnect(previous, &SpeakerModel::binsChanged, this, &EqualizerScene::onUpdateBinsPlot);
        disconnect(previous, &SpeakerModel::crossoverFilterDatapointsChanged, this,
                   &EqualizerScene::onUpdateFilterPlot);
        followList(previous->equalizer(), false);
    }

    // From here on the drawing slots read the new speaker, which is why the filter and bins
    // updates wait until the end. A speaker not in use is still stored, but gets no connections
    // and no drawing.
    p->speaker = s;
    EqualizerPointListModel *list = s->equalizer();
    if (list)
        p->mode = list->listMode() == 2 ? 2 : 1;
    if (!inUse)
        return;

    connect(s, &SpeakerModel::directPassThroughChanged, this, &EqualizerScene::onDirectPassThroughChanged,
            Qt::UniqueConnection);
    connect(s, &SpeakerModel::binsChanged, this, &EqualizerScene::onUpdateBinsPlot, Qt::UniqueConnection);
    followList(list, true);
    connect(s, &SpeakerModel::crossoverFilterDatapointsChanged, this, &EqualizerScene::onUpdateFilterPlot,
            Qt::UniqueConnection);

    if (!passThrough) {
        onUpdateFilterPlot(s->crossoverFilterDatapoints());
        onUpdateBinsPlot(s->bins());
    }
}

// A null list is accepted, so callers can pass equalizer() unchecked. Connections are unique, so
// following a list twice does not run a slot twice per signal. A signal added to one branch needs
// its counterpart in the other, or a list left behind would go on redrawing this scene.
void EqualizerScene::followList(EqualizerPointListModel *list, bool follow)
{
    if (!list)
        return;
    if (!follow) {
        disconnect(list, &EqualizerPointListModel::datapointsChanged, this,
                   &EqualizerScene::onUpdatePolygonPlot);
        // pointAdded leaves every slot of the scene.
        disconnect(list, &EqualizerPointListModel::pointAdded, this, nullptr);
        disconnect(list, &EqualizerPointListModel::loaded, this, &EqualizerScene::onPointsLoaded);
        return;
    }
    connect(list, &EqualizerPointListModel::datapointsChanged, this, &EqualizerScene::onUpdatePolygonPlot,
            Qt::UniqueConnection);
    connect(list, &EqualizerPointListModel::pointAdded, this, &EqualizerScene::onPointAdded,
            Qt::UniqueConnection);
    connect(list, &EqualizerPointListModel::loaded, this, &EqualizerScene::onPointsLoaded,
            Qt::UniqueConnection);
}

// The counterpart of onSpeakerChanged for mode 0, run when a profile changes or the model is
// loaded. The new master is stored and followed after the old one is released, so passing the same
// master again leaves one set of connections.
void EqualizerScene::onMasterChanged()
{
    EqualizerScenePrivate *p = d();
    if (p->mode != 0)
        return;
    MasterModel *m = p->dspModel->master(-1);
    if (!m)
        return;
    if (!AbstractModel::sameFuzzyWithOffset(m->gainDb(), gainDb()))
        storeGain(m->gainDb());
    rebuildPoints();
    onUpdatePolygonPlot();

    if (MasterModel *previous = p->master) {
        disconnect(previous, &MasterModel::binsChanged, this, &EqualizerScene::onUpdateBinsPlot);
        followList(previous->equalizer(), false);
    }

    p->master = m;
    followList(m->equalizer(), true);
    connect(m, &MasterModel::binsChanged, this, &EqualizerScene::onUpdateBinsPlot, Qt::UniqueConnection);
    onUpdateBinsPlot(m->bins());
}

// The argument is ignored; the lock is read from the product flags at each signal. Only the note
// is refreshed here, while the points and the curve take up the lock at their next rebuild or
// redraw.
void EqualizerScene::onConnected(bool)
{
    const uint32_t flags = sceneConnection()->productFlags();
    d()->locked = (flags & LockMask) == LockedFlags;
    updateReachNote();
}

void EqualizerScene::onStateChanged(vndsp::connect::FtdiConnect::State) {}

// Reloads the whole list, so the added point itself is not needed. The curve is redrawn
// separately, through datapointsChanged.
void EqualizerScene::onPointAdded(vndsp::model::AbstractPointModel *)
{
    rebuildPoints();
}

void EqualizerScene::onPointsLoaded()
{
    rebuildPoints();
    onUpdatePolygonPlot();
}

void EqualizerScene::rebuildPoints()
{
    EqualizerScenePrivate *p = d();
    AbstractCurveSceneList *list = pointList();
    // The active point is one of the deleted items, so its pointer is cleared right after. With a
    // locked curve the function stops there and the scene keeps no points.
    list->deleteItems();
    p->activePoint = nullptr;
    if (p->locked)
        return;
    list->reload();
    const QList<AbstractCurveScenePoint *> points = list->snapshot();
    for (AbstractCurveScenePoint *point : points) {
        addItem(point);
        point->setVisibleAnimated(true);
    }
    // Selecting the last point makes it the active one and announces it.
    if (!points.isEmpty())
        points.last()->setSelected(true);
}

// The wish is remembered even before the plots exist: updateWatermark then returns early, and
// buildItems draws the watermark later.
void EqualizerScene::setShowWatermark(bool on)
{
    d()->showWatermark = on;
    if (on)
        updateWatermark();
    else if (d()->watermarkPlot)
        d()->watermarkPlot->setVisible(false);
}

void EqualizerScene::updateWatermark()
{
    EqualizerScenePrivate *p = d();
    if (!p->watermarkPlot)
        return;
    if (!p->showWatermark || p->mode == 0) {
        p->watermarkPlot->setVisible(false);
        return;
    }
    const QList<SpeakerModel *> group = p->dspModel->groupSpeakers(p->dspModel->currentSpeakerType());
    // The position in the group selects the curve slot, and each speaker is drawn with its own
    // gain, not with the scene's.
    for (int k = 0; k < group.size(); ++k)
        p->watermarkPlot->setWatermark(group[k]->bins(), group[k]->crossoverFilterBins(), k,
                                       group[k]->gainDb());
    // With one speaker left in the group, a second curve would be a speaker
    // no longer there.
    if (group.size() < 2)
        p->watermarkPlot->clearSecondCurve();
    if (group.isEmpty())
        p->watermarkPlot->setVisible(false);
    else if (active())
        p->watermarkPlot->setVisible(true);
}

void EqualizerScene::connectModel()
{
    EqualizerScenePrivate *p = d();
    if (p->modelConnected)
        return;
    // The items have to exist before the first onSpeakerChanged or onMasterChanged, whose drawing
    // slots return without effect when their plots are missing.
    buildItems();
    DspModel *model = p->dspModel;
    // Decided once: onSpeakerChanged may later switch between modes 1 and 2 but not to or from 0,
    // so the chosen set of connections stays the right one.
    if (p->mode != 0) {
        onSpeakerChanged();
        connect(model, &DspModel::speakerEnabled, this, &EqualizerScene::onSpeakerEnabled);
        connect(model, &DspModel::loaded, this, &EqualizerScene::onSpeakerChanged);
        connect(model, &DspModel::profileChanged, this, &EqualizerScene::onSpeakerChanged);
        connect(model, &DspModel::currentSpeakerChanged, this, &EqualizerScene::onSpeakerChanged);
    } else {
        onMasterChanged();
        connect(model, &DspModel::loaded, this, &EqualizerScene::onMasterChanged);
        connect(model, &DspModel::profileChanged, this, &EqualizerScene::onMasterChanged);
    }
    vndsp::connect::AbstractConnect *connection = sceneConnection();
    connect(connection, &vndsp::connect::AbstractConnect::connected, this, &EqualizerScene::onConnected);
    if (auto *vnp = qobject_cast<vndsp::connect::AbstractVnpConnect *>(connection))
        connect(vnp, &vndsp::connect::AbstractVnpConnect::stateChanged, this,
                &EqualizerScene::onStateChanged);
    p->modelConnected = true;
    // The curve counts as unlocked until the connected signal brings the product flags to
    // onConnected.
    p->locked = false;
}

// Without an active point the cast gives null and nothing happens. The frequency is passed on
// unchecked, unlike the magnitude below.
void EqualizerScene::setActivePointFrequency(double value)
{
    if (auto *point = dynamic_cast<EqualizerScenePoint *>(activePoint()))
        point->setFrequency(value);
}

void EqualizerScene::setActivePointMagnitude(double value)
{
    // A level out of reach is refused: the point keeps what it plays.
    auto *point = dynamic_cast<EqualizerScenePoint *>(activePoint());
    // Refused, not clamped: 39 is stored, while 39.5 leaves the point as it was.
    if (point && isEditableMagnitude(value))
        point->setMagnitude(value);
}

void EqualizerScene::deleteActivePoint()
{
    if (activePoint())
        AbstractCurveScene::deleteActivePoint();
}

void EqualizerScene::deleteAllPoints()
{
    AbstractCurveScene::deleteAllPoints();
}

void EqualizerScene::onResize()
{
    // Storing the same gain again recomputes the zero line for the current plot height, before the
    // base class handles the resize. It also drops a refused level and its note.
    storeGain(gainDb());
    AbstractCurveScene::onResize();
}
