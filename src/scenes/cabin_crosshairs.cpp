/*
 * Draws crosshairs inside a circular area of a cabin picture and lets the user move them with the
 * mouse. A press or drag sets the point, tells the scene about it and asks the scene for a pop-up
 * next to the point; hovering highlights the lines, and leaving the circle hides the pop-up after
 * a delay. The derived item also measures from a speaker anchor to the point and turns that radius
 * into a distance, scaled so that the rectangle's width stands for the model's maximum distance.
 * Point, rectangle and pen live in one private object that both classes share, so the derived
 * steps run after the base ones.
 */
#include "scenes/cabin_crosshairs.h"

#include "model/dsp_model.h"
#include "model/time_align_model.h"
#include "scenes/cabin_crosshairs_p.h"
#include "scenes/cabin_scene.h"
#include "scenes/time_align_scene.h"

#include <QCursor>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QPainter>
#include <QRegion>
#include <QTimer>

#include <cmath>
#include <numbers>

using vndsp::model::DspModel;

namespace {

constexpr int CrosshairsFade = 250;
// Milliseconds between leaving the circle and hiding the pop-up.
constexpr int HideDelay = 500;
const QPen NormalPen(QColor(150, 220, 106), 2, Qt::SolidLine);
const QPen HighlightPen(QColor(150, 255, 106), 2, Qt::SolidLine);

// The inset that puts a corner of the square around a circle of radius r on
// the circle's 45-degree point.
qreal cornerInset(qreal r)
{
    // Simplifies to about 0.293 * r: the corner lies r * sqrt(2) from the centre, and the excess
    // over r is projected onto one axis. A radius of 100 gives 29.3.
    return (std::sqrt(2 * r * r) - r) * std::cos(std::numbers::pi / 4);
}

qreal maxDistanceOfCurrentProfile()
{
    return DspModel::instance()->timeAlign(-1)->maxDistance();
}

} // namespace

AbstractCabinCrosshairsPrivate::~AbstractCabinCrosshairsPrivate() = default;

AbstractCabinCrosshairs::AbstractCabinCrosshairs(AbstractCabinCrosshairsPrivate *d, AbstractCabinScene *scene,
                                                 const QRectF &rect, qreal x, qreal y)
    : AnimatedGraphicsItem(CrosshairsFade)
    , d_ptr(d)
{
    d->scene = scene;
    d->rect = rect;
    d->path.addEllipse(rect);
    d->pen = NormalPen;
    d->hovered = false;
    setFlags(QGraphicsItem::ItemIsSelectable | QGraphicsItem::ItemIsFocusable |
             QGraphicsItem::ItemSendsScenePositionChanges);
    // Qt sends no hover events to an item by default, so the highlight and the hover pop-up depend
    // on this.
    setAcceptHoverEvents(true);
    setPoint(x, y);
}

AbstractCabinCrosshairs::~AbstractCabinCrosshairs() = default;

// Moves the point without telling the scene, unlike setPosition, and does not check that it lies
// in the circle. Adding 1 to both sides lets qFuzzyCompare, which compares relatively, cope with
// coordinates at or near 0.
void AbstractCabinCrosshairs::setPoint(qreal x, qreal y)
{
    bool changed = false;
    if (!qFuzzyCompare(1 + d_ptr->point.x(), 1 + x)) {
        d_ptr->point.setX(x);
        changed = true;
    }
    if (!qFuzzyCompare(1 + d_ptr->point.y(), 1 + y)) {
        d_ptr->point.setY(y);
        changed = true;
    }
    if (changed)
        update();
}

void AbstractCabinCrosshairs::setRect(const QRectF &rect)
{
    if (rect.topLeft() == d_ptr->rect.topLeft() && rect.size() == d_ptr->rect.size())
        return;
    // Must come before the rectangle changes, because boundingRect returns it and the scene has to
    // learn of the old area first.
    prepareGeometryChange();
    d_ptr->rect = rect;
    // A fresh path, since addEllipse on the old one would keep the previous circle as well.
    d_ptr->path = QPainterPath();
    d_ptr->path.addEllipse(rect);
    setPoint(0, 0);
}

void AbstractCabinCrosshairs::setPosition(const QPointF &pos)
{
    // A position outside the ellipse puts the point back at the item's origin instead of holding
    // it at the rim.
    d_ptr->point = d_ptr->path.contains(pos) ? pos : QPointF(0, 0);
    emit d_ptr->scene->crossHairsMoved(d_ptr->point.x(), d_ptr->point.y());
    update();
}

QRectF AbstractCabinCrosshairs::boundingRect() const
{
    return d_ptr->rect;
}

QPointF AbstractCabinCrosshairs::point() const
{
    return d_ptr->point;
}

QRectF AbstractCabinCrosshairs::rect() const
{
    return d_ptr->rect;
}

QPen AbstractCabinCrosshairs::pen() const
{
    return d_ptr->pen;
}

bool AbstractCabinCrosshairs::hovered() const
{
    return d_ptr->hovered;
}

AbstractCabinScene *AbstractCabinCrosshairs::cabinScene() const
{
    return d_ptr->scene;
}

void AbstractCabinCrosshairs::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    // The lines below run to the edges of the rectangle; this clip cuts them off at the circle.
    painter->setClipPath(d_ptr->path, Qt::ReplaceClip);
    if (!isEnabled())
        return;
    const QPointF &p = d_ptr->point;
    const QRectF &r = d_ptr->rect;
    painter->setPen(d_ptr->pen);
    painter->setBrush(Qt::NoBrush);
    QPainterPath horizontal(p);
    horizontal.lineTo(r.right(), p.y());
    horizontal.moveTo(p);
    horizontal.lineTo(r.left(), p.y());
    QPainterPath vertical(p);
    vertical.lineTo(p.x(), r.bottom());
    vertical.moveTo(p);
    vertical.lineTo(p.x(), r.top());
    painter->drawPath(horizontal);
    painter->drawPath(vertical);
}

bool AbstractCabinCrosshairs::insideCircle(const QPointF &pos) const
{
    // Whole pixels, halves away from zero, against the pixel ellipse.
    return QRegion(d_ptr->rect.toRect(), QRegion::Ellipse).contains(pos.toPoint());
}

void AbstractCabinCrosshairs::requestPopup()
{
    AbstractCabinScene *scene = d_ptr->scene;
    const QPointF &p = d_ptr->point;
    const QPointF centre = d_ptr->rect.center();
    // 0 is upper left, 1 upper right, 2 lower left and 3 lower right. A point exactly on a centre
    // line counts as right or lower, so the centre itself gives 3.
    int quadrant = 3;
    if (p.x() < centre.x())
        quadrant = p.y() < centre.y() ? 0 : 2;
    else if (p.y() < centre.y())
        quadrant = 1;
    // Without a view there is nowhere to place the pop-up.
    const QList<QGraphicsView *> views = scene->views();
    if (views.isEmpty())
        return;
    QGraphicsView *view = views.first();
    // The point goes from item to scene to viewport to screen coordinates. The cast drops
    // fractions towards zero: (-3.7, 5.2) becomes (-3, 5).
    const QPointF inScene = mapToScene(QPointF(int(p.x()), int(p.y())));
    const QPoint global = view->viewport()->mapToGlobal(view->mapFromScene(inScene));
    scene->showPopup(true, QPointF(global), quadrant);
}

void AbstractCabinCrosshairs::leaveCircle(bool resetCursor)
{
    if (d_ptr->hovered) {
        d_ptr->hovered = false;
        d_ptr->pen = NormalPen;
        if (resetCursor)
            setCursor(Qt::ArrowCursor);
        update();
    }
    AbstractCabinScene *scene = d_ptr->scene;
    // The scene is the timer's context and the only thing captured, so the call does not need this
    // item to exist and is dropped if the scene is destroyed first.
    QTimer::singleShot(HideDelay, scene, [scene] { scene->showPopup(false, QPointF(0, 0), 0); });
}

void AbstractCabinCrosshairs::hoverMoveEvent(QGraphicsSceneHoverEvent *event)
{
    if (insideCircle(event->pos())) {
        // Pen and cursor change only on entry, while the pop-up is requested on every move inside
        // the circle.
        if (!d_ptr->hovered) {
            d_ptr->hovered = true;
            d_ptr->pen = HighlightPen;
            setCursor(Qt::PointingHandCursor);
            update();
        }
        requestPopup();
    } else if (d_ptr->hovered) {
        leaveCircle(true);
    }
}

void AbstractCabinCrosshairs::hoverLeaveEvent(QGraphicsSceneHoverEvent *event)
{
    // A leave reported at a position still inside the circle keeps the highlight and the pop-up.
    if (insideCircle(event->pos()))
        return;
    leaveCircle(false);
}

void AbstractCabinCrosshairs::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    setPosition(event->pos());
    requestPopup();
}

void AbstractCabinCrosshairs::mouseMoveEvent(QGraphicsSceneMouseEvent *event)
{
    setPosition(event->pos());
    // After setPosition the point is either inside the ellipse or at the origin, so this fails
    // only when the origin itself lies outside the ellipse.
    if (d_ptr->path.contains(d_ptr->point))
        requestPopup();
}

TimeAlignCrosshairs::TimeAlignCrosshairs(AbstractCabinScene *scene, const QRectF &rect, qreal initialDistance)
    : AbstractCabinCrosshairs(new TimeAlignCrosshairsPrivate, scene, rect, cornerInset(initialDistance),
                              cornerInset(initialDistance))
{
    TimeAlignCrosshairsPrivate *d = timeAlignPart();
    d->maxDistance = maxDistanceOfCurrentProfile();
    // The inverse of the formula in setPosition: with a width of 400 and a maximum of 200, a
    // distance of 100 gives a radius of 200. A maximum of zero would divide by zero, hence the
    // fallback.
    d->radius = d->maxDistance > 0 ? rect.width() * initialDistance / d->maxDistance : 0;
    d->distance = initialDistance;
}

TimeAlignCrosshairs::~TimeAlignCrosshairs() = default;

TimeAlignCrosshairsPrivate *TimeAlignCrosshairs::timeAlignPart() const
{
    // The cast holds because the constructor hands the base a TimeAlignCrosshairsPrivate.
    return static_cast<TimeAlignCrosshairsPrivate *>(d_ptr.get());
}

int TimeAlignCrosshairs::speakerLocation() const
{
    return timeAlignPart()->speakerLocation;
}

qreal TimeAlignCrosshairs::distance() const
{
    return timeAlignPart()->distance;
}

qreal TimeAlignCrosshairs::maxDistance() const
{
    return timeAlignPart()->maxDistance;
}

void TimeAlignCrosshairs::setSpeakerLocation(int location)
{
    // Only stored here: the radius follows at the next paint or setPosition, the distance at the
    // next setPosition.
    timeAlignPart()->speakerLocation = location;
}

void TimeAlignCrosshairs::updateMaxDistance()
{
    timeAlignPart()->maxDistance = maxDistanceOfCurrentProfile();
}

QPointF TimeAlignCrosshairs::anchorPoint(int location) const
{
    const QRectF &r = d_ptr->rect;
    // Puts the four corner speakers on the circle's diagonals, provided the rectangle is square.
    // For a rectangle from (-100, -100) to (100, 100), front left becomes about (-70.7, -70.7),
    // which is 100 from the centre.
    const qreal k = cornerInset(r.width() / 2);
    switch (location) {
    case DspModel::FrontLeft:
        return {r.left() + k, r.top() + k};
    case DspModel::FrontRight:
        return {r.right() - k, r.top() + k};
    case DspModel::RearLeft:
        return {r.left() + k, r.bottom() - k};
    case DspModel::RearRight:
        return {r.right() - k, r.bottom() - k};
    case DspModel::RearSub:
        // Fixed insets, which do not scale with the rectangle.
        return {r.right() - 50, r.bottom() - 10};
    case DspModel::FrontCenter:
        return {r.center().x(), r.top()};
    default:
        return {0, 0};
    }
}

void TimeAlignCrosshairs::setPosition(const QPointF &pos)
{
    // Runs first because it may replace the position with the origin; the radius must be measured
    // from the point actually kept.
    AbstractCabinCrosshairs::setPosition(pos);
    TimeAlignCrosshairsPrivate *d = timeAlignPart();
    const QPointF offset = d->point - anchorPoint(d->speakerLocation);
    d->radius = std::hypot(offset.x(), offset.y());
    // A rectangle with no width (a scene made in a tiny viewport) measures
    // nothing: the distance would be infinite or not a number.
    if (d->rect.width() <= 0)
        return;
    // With a width of 200 and a maximum of 400, a radius of 100 means a distance of 200.
    const qreal distance = d->radius * d->maxDistance / d->rect.width();
    if (!qFuzzyCompare(1 + distance, 1 + d->distance)) {
        d->distance = distance;
        // This overload carries the distance and is emitted only when it changes; the base step
        // announces the coordinates on each call. In another kind of scene the distance is just
        // stored.
        if (auto *scene = dynamic_cast<TimeAlignScene *>(d->scene))
            emit scene->crossHairsMoved(distance);
    }
}

void TimeAlignCrosshairs::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    AbstractCabinCrosshairs::paint(painter, option, widget);
    TimeAlignCrosshairsPrivate *d = timeAlignPart();
    painter->setClipPath(d->path, Qt::ReplaceClip);
    if (!isEnabled())
        return;
    const QPointF anchor = anchorPoint(d->speakerLocation);
    const QPointF offset = d->point - anchor;
    // Measured again because setPoint, setRect and setSpeakerLocation can change the point or the
    // anchor without updating the radius. The stored distance is left alone.
    d->radius = std::hypot(offset.x(), offset.y());
    painter->setPen(QPen(Qt::gray, 2, Qt::DotLine));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(anchor, d->radius, d->radius);

    // The part of the listening area nearer the speaker than the listener.
    QPainterPath reach;
    reach.addEllipse(anchor, d->radius, d->radius);
    painter->setBrush(QColor(0, 0, 0, 96));
    painter->setPen(QPen(Qt::darkGray, 1, Qt::DotLine));
    // Intersecting the paths, rather than relying on the clip, makes the dotted outline follow the
    // rim of the listening area too.
    painter->drawPath(d->path.intersected(reach));
}
