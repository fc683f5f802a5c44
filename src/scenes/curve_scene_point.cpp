/*
 * Draws the grabbable discs of the curve scenes and turns their drags into model changes. A drag
 * reaches an item as a position change before the item has moved: the override of itemChange holds
 * the proposed place to what is allowed, writes the result to the point model or the current
 * speaker, and returns the place to take. Moves by the program take the same path, so a flag
 * shared through the private part tells the two apart; it is cleared while code positions an item.
 * The private part is created by the concrete class and reached through unchecked casts.
 */
#include "scenes/curve_scene_point.h"

#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/speaker_model.h"
#include "scenes/equalizer_scene.h"

#include <QCursor>
#include <QPainter>

#include <algorithm>
#include <mutex>
#include <optional>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointHandle;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;

// State shared by every kind of point. The scene pointer is not owned, and placed starts false so
// that moves made during construction pass itemChange without being held to limits or written to a
// model.
class AbstractCurveScenePointPrivate
{
public:
    // Must be virtual: the item deletes its private part through a pointer to this base, while the
    // object is one of the derived types below.
    virtual ~AbstractCurveScenePointPrivate() = default;

    AbstractCurveScene *scene = nullptr;
    bool placed = false;
    QPainterPath shape;
};

namespace {

class EqualizerScenePointPrivate : public AbstractCurveScenePointPrivate
{
public:
    EqualizerScene *equalizerScene = nullptr;
    EqualizerPointHandle model;
};

// State of a cutoff handle. Here placed and writeModel differ: with placed false itemChange does
// nothing of its own, while with writeModel false it still checks the move and records the
// frequency but leaves the speaker untouched.
class EqualizerFilterScenePointPrivate : public AbstractCurveScenePointPrivate
{
public:
    EqualizerScene *equalizerScene = nullptr;
    // The last accepted corner in Hz; a refused drag sends the handle back to its x.
    double frequency = 0.0;
    // The level in dB that fixes the handle's height; a drag changes only x.
    double level = -3.0;
    bool writeModel = false;
    int handleType = 0;
};

// The cast is unchecked. It holds because both EqualizerScenePoint constructors allocate this
// type, so only that class may call it.
EqualizerScenePointPrivate *pointPart(const std::unique_ptr<AbstractCurveScenePointPrivate> &d)
{
    return static_cast<EqualizerScenePointPrivate *>(d.get());
}

EqualizerFilterScenePointPrivate *handlePart(const std::unique_ptr<AbstractCurveScenePointPrivate> &d)
{
    return static_cast<EqualizerFilterScenePointPrivate *>(d.get());
}

// The disc of size s: the ellipse in (-s/2, -s/2, s, s) with s/2 truncated.
QRectF disc(int size)
{
    // An odd size lands half a unit off centre: 15 gives (-7, -7, 15, 15), which reaches from -7
    // to 8.
    return QRectF(-(size / 2), -(size / 2), size, size);
}

// The unselected body: light grey at the centre, dark from the given stop on.
QRadialGradient greyGradient(int radius, double darkStop)
{
    QRadialGradient gradient(QPointF(0, 0), radius);
    gradient.setColorAt(0, QColor(224, 224, 224));
    gradient.setColorAt(darkStop, QColor(32, 32, 32));
    return gradient;
}

constexpr int PointFadeMs = 250;
constexpr double DefaultQ = 3.0;
// Band-pass corners keep at least this distance, the low-pass above.
constexpr int MinCornerGapHz = 20;

} // namespace

// Takes ownership of d, which must be of the type the concrete class later casts to. The item
// starts unplaced; each concrete constructor positions it first and marks it placed afterwards.
AbstractCurveScenePoint::AbstractCurveScenePoint(AbstractCurveScenePointPrivate *d, AbstractCurveScene *scene)
    : AnimatedGraphicsItem(PointFadeMs)
    , d_ptr(d)
{
    // The position flag is what makes setPos() and drags call itemChange; without it no drag would
    // be held inside the plot or reach a model.
    setFlags(ItemIsMovable | ItemIsSelectable | ItemIsFocusable | ItemSendsScenePositionChanges);
    setAcceptHoverEvents(true);
    setCacheMode(DeviceCoordinateCache);
    setZValue(2);
    d->scene = scene;
    // Every kind of point is grabbed within the base diameter.
    d->shape.addEllipse(QRectF(-15, -15, 30, 30));
}

// Defined here because destroying d_ptr needs the complete private type, which the header only
// declares.
AbstractCurveScenePoint::~AbstractCurveScenePoint() = default;

int AbstractCurveScenePoint::diameter() const
{
    return 30;
}

int AbstractCurveScenePoint::radius() const
{
    return 15;
}

int AbstractCurveScenePoint::shadowExtent() const
{
    return 15;
}

QRadialGradient AbstractCurveScenePoint::selectedGradient() const
{
    QRadialGradient gradient(QPointF(0, 0), radius());
    gradient.setColorAt(0, QColor(249, 90, 32));
    gradient.setColorAt(0.6, QColor(172, 48, 0));
    gradient.setColorAt(0.9, QColor(100, 30, 0));
    return gradient;
}

QRadialGradient AbstractCurveScenePoint::normalGradient() const
{
    return greyGradient(radius(), 0.9);
}

QPen AbstractCurveScenePoint::selectionPen() const
{
    return QPen(QBrush(QColor(229, 71, 14)), penWidth(), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

int AbstractCurveScenePoint::penWidth() const
{
    return 3;
}

// Follows diameter(), with the half truncated as in disc(): 30 gives (-16, -16, 32, 32). The scene
// relies on this rectangle, so a diameter that changes while the item is shown needs
// prepareGeometryChange() first.
QRectF AbstractCurveScenePoint::boundingRect() const
{
    const int d = diameter();
    return QRectF(-(d / 2), -(d / 2), d, d).adjusted(-1, -1, 1, 1);
}

QPainterPath AbstractCurveScenePoint::shape() const
{
    return d_ptr->shape;
}

// Paints from the back to the front: shadow, body, then the ring of a selected item. disc() takes
// a full width, so with radius() 15 and shadowExtent() 15 the shadow is 30 across and the body 15.
// The gradients span radius(), so the body's edge shows their colour from about halfway out.
void AbstractCurveScenePoint::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    QRadialGradient shadow(QPointF(0, 0), radius());
    shadow.setColorAt(0, QColor(0, 0, 0, 128));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    painter->setPen(Qt::transparent);
    painter->setBrush(shadow);
    painter->drawEllipse(disc(radius() + shadowExtent()));

    const bool highlighted = isSelected() || isUnderMouse();
    painter->setBrush(highlighted ? selectedGradient() : normalGradient());
    painter->drawEllipse(disc(radius()));

    if (isSelected()) {
        painter->setPen(selectionPen());
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(disc(diameter()));
    }
}

AbstractCurveScene *AbstractCurveScenePoint::curveScene() const
{
    return d_ptr->scene;
}

bool AbstractCurveScenePoint::isPlaced() const
{
    return d_ptr->placed;
}

void AbstractCurveScenePoint::setPlaced(bool placed)
{
    d_ptr->placed = placed;
}

// With placed cleared, the itemChange overrides neither hold the position to the plot nor write it
// back. The flag is set at the end whatever it was before, so this also completes the set-up of an
// item not yet placed.
void AbstractCurveScenePoint::placeAt(const QPointF &pos)
{
    d_ptr->placed = false;
    setPos(pos);
    d_ptr->placed = true;
}

void AbstractCurveScenePoint::hoverEnterEvent(QGraphicsSceneHoverEvent *event)
{
    setCursor(Qt::OpenHandCursor);
    // The item is cached in device coordinates, so the highlight that paint() takes from the mouse
    // state appears only after an explicit update.
    update();
    AnimatedGraphicsItem::hoverEnterEvent(event);
}

void AbstractCurveScenePoint::hoverLeaveEvent(QGraphicsSceneHoverEvent *event)
{
    update();
    AnimatedGraphicsItem::hoverLeaveEvent(event);
}

void AbstractCurveScenePoint::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    setCursor(Qt::ClosedHandCursor);
    update();
    AnimatedGraphicsItem::mousePressEvent(event);
}

void AbstractCurveScenePoint::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    setCursor(Qt::OpenHandCursor);
    update();
    AnimatedGraphicsItem::mouseReleaseEvent(event);
}

// With a model that is already gone the item stays at its default position and unplaced, so later
// moves skip the plot limits in itemChange.
EqualizerScenePoint::EqualizerScenePoint(const EqualizerPointHandle &model, AbstractCurveScene *scene)
    : AbstractCurveScenePoint(new EqualizerScenePointPrivate, scene)
{
    EqualizerScenePointPrivate *d = pointPart(d_ptr);
    // An unchecked downcast: the caller must pass an EqualizerScene, although the parameter type
    // allows any curve scene.
    d->equalizerScene = static_cast<EqualizerScene *>(scene);
    d->model = model;
    const std::shared_ptr<EqualizerPointModel> point = model.lock();
    if (!point)
        return;
    placeAt(QPointF(d->equalizerScene->frequencyToX(point->frequency()),
                    d->equalizerScene->dbToY(point->magnitude(), true)));
}

// Positions the item while it is still unplaced, so the model is written only by the explicit
// calls here and not a second time through itemChange. The magnitude is left as the model has it
// when the scene finds no level that can be played there.
EqualizerScenePoint::EqualizerScenePoint(const EqualizerPointHandle &model, AbstractCurveScene *scene,
                                         const QPointF &position)
    : AbstractCurveScenePoint(new EqualizerScenePointPrivate, scene)
{
    EqualizerScenePointPrivate *d = pointPart(d_ptr);
    d->equalizerScene = static_cast<EqualizerScene *>(scene);
    d->model = model;
    setPos(position);
    if (const std::shared_ptr<EqualizerPointModel> point = model.lock()) {
        point->setQLeft(DefaultQ);
        point->setQRight(DefaultQ);
        if (const std::optional<double> magnitude =
                d->equalizerScene->plottedMagnitude(d->equalizerScene->yToDb(position.y())))
            point->setMagnitude(*magnitude);
        point->setFrequency(d->equalizerScene->xToFrequency(position.x()));
        // Read back from the model, which may hold another frequency than the one clicked.
        setPos(d->equalizerScene->frequencyToX(point->frequency()), position.y());
    }
    setPlaced(true);
}

EqualizerScene *EqualizerScenePoint::equalizerScene() const
{
    return pointPart(d_ptr)->equalizerScene;
}

double EqualizerScenePoint::frequency() const
{
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    return point ? point->frequency() : 0.0;
}

// 0.0 is also an ordinary level, so a caller that must know whether the model still exists has to
// check pointModel() instead.
double EqualizerScenePoint::magnitude() const
{
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    return point ? point->magnitude() : 0.0;
}

double EqualizerScenePoint::qLeft() const
{
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    return point ? point->qLeft() : 0.0;
}

double EqualizerScenePoint::qRight() const
{
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    return point ? point->qRight() : 0.0;
}

void EqualizerScenePoint::setFrequency(double hz)
{
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    if (!point)
        return;
    point->setFrequency(hz);
    // Drawn where the model holds it, which may differ from what was asked.
    placeAt(QPointF(equalizerScene()->frequencyToX(point->frequency()), pos().y()));
}

// The item is drawn at the magnitude read back after the write, so a value the model adjusts shows
// as held. Its x stays as it is.
void EqualizerScenePoint::setMagnitude(double dB)
{
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    if (!point)
        return;
    point->setMagnitude(dB);
    placeAt(QPointF(pos().x(), equalizerScene()->dbToY(point->magnitude(), true)));
}

// For use after a change of the scene's gain, which shifts the drawn height but not the stored
// magnitude. If the model is gone, magnitude() answers 0 and the item goes to the height of 0 dB.
void EqualizerScenePoint::moveToModel()
{
    placeAt(QPointF(pos().x(), equalizerScene()->dbToY(magnitude(), true)));
}

void EqualizerScenePoint::setQLeft(double q)
{
    if (const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock())
        point->setQLeft(q);
}

void EqualizerScenePoint::setQRight(double q)
{
    if (const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock())
        point->setQRight(q);
}

EqualizerPointHandle EqualizerScenePoint::pointModel() const
{
    return pointPart(d_ptr)->model;
}

// Handles a drag in three steps: hold the position to the plot, decide whether the level may
// change, then write the model and draw the point where the model holds it. The item has not moved
// yet, so pos() is still the old place throughout, also for code that reacts to the model writes.
QVariant EqualizerScenePoint::itemChange(GraphicsItemChange change, const QVariant &value)
{
    if (change == ItemSelectedChange) {
        prepareGeometryChange();
        return AbstractCurveScenePoint::itemChange(change, value);
    }
    // Moves made through placeAt() leave here; otherwise a model value drawn on screen would be
    // converted back from its position and written again.
    if (change != ItemPositionChange || !isPlaced())
        return AbstractCurveScenePoint::itemChange(change, value);

    EqualizerScene *scene = equalizerScene();
    const QPointF proposed = value.toPointF();
    const QRectF r = scene->plotRect();
    // Locked once for the whole move, so the level is judged and written on the same model. If it
    // is gone, the item still moves within the plot but nothing is written.
    const std::shared_ptr<EqualizerPointModel> point = pointPart(d_ptr)->model.lock();
    // Written out rather than qBound: a plot narrower than 1 has its upper x
    // bound left of the lower one. The right edge is outside the plot, the
    // bottom edge inside.
    QPointF p(std::max(r.left(), std::min(r.right() - 1, proposed.x())),
              std::max(r.top(), std::min(r.bottom(), proposed.y())));
    // The drag moves the point by the pointer's movement: the level changes
    // only when the pointer moves the point up or down, and a point drawn on
    // an edge for a level beyond it keeps that level until the pointer moves
    // it from that edge into the plot.
    std::optional<double> magnitude;
    if (point) {
        // The level as plotted, gain included: a magnitude of 5 dB under a gain of -3 dB counts as
        // 2 dB against the plot's limits.
        const double level = point->magnitude() + scene->gainDb();
        const double now = pos().y();
        const double y = proposed.y();
        // y grows downwards, so y < now is an upward drag. Pulling further up from above the top
        // level, or further down from below the bottom level, does not count as vertical, and
        // neither does a purely sideways move; the magnitude then stays empty and is not written.
        const bool vertical = y != now && !(level > EqualizerScene::TopLevelDb && y < now) &&
                              !(level < EqualizerScene::BottomLevelDb && y > now);
        // Taken from the held position rather than the proposed one, so a pointer outside the plot
        // asks for the level at the edge.
        const double underPointer = scene->yToDb(p.y());
        if (vertical)
            magnitude = scene->plottedMagnitude(underPointer);
        // Where no level on the plot can be played, the point only moves
        // sideways; a level held to what can be played is drawn where it
        // plays.
        if (!magnitude)
            p.setY(now);
        else if (*magnitude != underPointer)
            p.setY(scene->dbToY(*magnitude, true));
    }
    {
        // Covers both writes and the frequency read back, so another thread that takes this item's
        // mutex does not see one written without the other.
        std::lock_guard guard(*this);
        if (point) {
            point->setFrequency(scene->xToFrequency(p.x()));
            if (magnitude)
                point->setMagnitude(*magnitude);
            // The handle sits at the frequency held: a point kept at the
            // lowest curve frequency, or at the highest a point takes, is
            // drawn there rather than under the pointer.
            p.setX(scene->frequencyToX(point->frequency()));
        }
    }
    // Qt moves the item to whatever is returned here, so an adjusted position replaces the one
    // under the pointer.
    if (p != proposed)
        return p;
    return AbstractCurveScenePoint::itemChange(change, value);
}

// The start frequency is taken as given, without the checks a drag goes through. placed and
// writeModel are set only after setPos(), so creating a handle never writes the speaker's corner.
EqualizerFilterScenePoint::EqualizerFilterScenePoint(EqualizerScene *scene, int handleType, double frequency)
    : AbstractCurveScenePoint(new EqualizerFilterScenePointPrivate, scene)
{
    EqualizerFilterScenePointPrivate *d = handlePart(d_ptr);
    d->equalizerScene = scene;
    d->handleType = handleType;
    d->frequency = frequency;
    setPos(scene->frequencyToX(frequency), scene->dbToY(d->level, true));
    setPlaced(true);
    d->writeModel = true;
}

EqualizerScene *EqualizerFilterScenePoint::equalizerScene() const
{
    return handlePart(d_ptr)->equalizerScene;
}

// Sets the width of the selection ring. The body is drawn from radius(), which this class leaves
// at 15, so it is as large as a point's.
int EqualizerFilterScenePoint::diameter() const
{
    return 19;
}

QRadialGradient EqualizerFilterScenePoint::selectedGradient() const
{
    QRadialGradient gradient(QPointF(0, 0), 15);
    gradient.setColorAt(0, Qt::cyan);
    gradient.setColorAt(1, Qt::darkCyan);
    return gradient;
}

QRadialGradient EqualizerFilterScenePoint::normalGradient() const
{
    return greyGradient(radius(), 0.8);
}

QPen EqualizerFilterScenePoint::selectionPen() const
{
    return QPen(QBrush(Qt::darkCyan), 3, Qt::DotLine, Qt::SquareCap, Qt::BevelJoin);
}

int EqualizerFilterScenePoint::handleType() const
{
    return handlePart(d_ptr)->handleType;
}

double EqualizerFilterScenePoint::frequency() const
{
    return handlePart(d_ptr)->frequency;
}

double EqualizerFilterScenePoint::levelDb() const
{
    return handlePart(d_ptr)->level;
}

// Only stores the level; the handle keeps its height until the next updateFromModel() or drag
// computes y from it.
void EqualizerFilterScenePoint::setLevelDb(double dB)
{
    EqualizerFilterScenePointPrivate *d = handlePart(d_ptr);
    if (!vndsp::model::AbstractModel::sameFuzzyWithOffset(d->level, dB))
        d->level = dB;
}

// Unlike placeAt(), this leaves placed set, so itemChange runs and records the frequency of an
// accepted position. Clearing writeModel keeps it from writing the speaker, and also from sending
// the handle back when the corner lies too close to the other one: what the speaker holds is
// shown.
void EqualizerFilterScenePoint::updateFromModel()
{
    EqualizerFilterScenePointPrivate *d = handlePart(d_ptr);
    // itemChange clears placed while it writes the speaker. A call that comes back here from that
    // write is dropped, so it cannot move the handle in the middle of a drag.
    if (!isPlaced())
        return;
    const SpeakerModel *speaker = DspModel::instance()->currentSpeaker();
    // Stays 0 without a current speaker; the handle then goes to the x the scene gives for 0 Hz.
    int corner = 0;
    if (speaker && d->handleType == LowPassHandle)
        corner = speaker->loP();
    else if (speaker && d->handleType == HighPassHandle)
        corner = speaker->hiP();
    d->writeModel = false;
    setPos(d->equalizerScene->frequencyToX(corner), d->equalizerScene->dbToY(d->level, true));
    d->writeModel = true;
}

// Moves the handle along its level line and writes the corner, or sends it back to the last
// accepted frequency. The pointer's height is ignored, since y is replaced by that of the level.
QVariant EqualizerFilterScenePoint::itemChange(GraphicsItemChange change, const QVariant &value)
{
    if (change == ItemSelectedChange) {
        prepareGeometryChange();
        return AbstractCurveScenePoint::itemChange(change, value);
    }
    if (change != ItemPositionChange || !isPlaced())
        return AbstractCurveScenePoint::itemChange(change, value);

    EqualizerFilterScenePointPrivate *d = handlePart(d_ptr);
    EqualizerScene *scene = d->equalizerScene;
    const double levelY = scene->dbToY(d->level, true);
    const QPointF p(value.toPointF().x(), levelY);
    const double cx = scene->frequencyToX(d->frequency);
    if (!scene->itemsRect().contains(p))
        return QPointF(cx, levelY);

    const double f = scene->xToFrequency(p.x());
    // In the margins the handle follows the cursor but writes nothing.
    if (f < vndsp::model::GridLowHz)
        return p;

    bool blocked = false;
    // Cleared around the speaker calls so that updates they trigger do not move the handle again.
    // There must be no return before it is set again below, or later drags would bypass these
    // checks.
    setPlaced(false);
    if (SpeakerModel *speaker = DspModel::instance()->currentSpeaker()) {
        // Only a band-pass has two corners to keep apart. With the high-pass corner at 80 Hz, the
        // low-pass handle is refused at 99 (19 below the gap of 20) and taken at 100. The signed
        // difference also refuses a handle dragged past the other corner.
        if (speaker->filterType() == SpeakerModel::BandPass) {
            if (d->handleType == LowPassHandle && f - speaker->hiP() < MinCornerGapHz)
                blocked = true;
            if (d->handleType == HighPassHandle && speaker->loP() - f < MinCornerGapHz)
                blocked = true;
        }
        // A corner the speaker refuses, as it would leave points off the
        // device, holds the handle as a too-close corner does.
        if (!blocked && d->writeModel && d->handleType == LowPassHandle) {
            // The fraction is cut off: 1234.7 is passed as 1234. Success is judged by reading the
            // corner back and comparing it with heldCorner() of the same integer, not with f
            // itself.
            speaker->setLoP(int(f));
            blocked = speaker->loP() != SpeakerModel::heldCorner(int(f));
        }
        if (!blocked && d->writeModel && d->handleType == HighPassHandle) {
            speaker->setHiP(int(f));
            blocked = speaker->hiP() != SpeakerModel::heldCorner(int(f));
        }
    }
    // Keeps the unrounded frequency, so the handle returns to the exact x it was last accepted at.
    // Without a current speaker nothing blocks the move, and it is recorded all the same.
    if (!blocked)
        d->frequency = f;
    setPlaced(true);
    // Only a refused drag goes back. During updateFromModel() writeModel is false and the handle
    // takes the speaker's position even when the gap check fails, though the recorded frequency
    // then stays the old one.
    if (blocked && d->writeModel)
        return QPointF(cx, levelY);
    return p;
}
