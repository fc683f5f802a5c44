#pragma once

#include "widgets/animated_graphics_item.h"

#include <QPen>
#include <QRectF>

#include <memory>

class AbstractCabinScene;
class AbstractCabinCrosshairsPrivate;
class TimeAlignCrosshairsPrivate;

// The listener point inside the cabin's circular listening area: cross lines
// through the point, a highlight while the cursor is inside the circle, the
// point reported through the scene's crossHairsMoved (x, y), and the scene's
// pop-up asked for beside the point. Starts hidden; the scene decides.
class AbstractCabinCrosshairs : public AnimatedGraphicsItem
{
public:
    ~AbstractCabinCrosshairs() override;

    // Takes the new rectangle (and the circle inscribed in it) and puts the
    // point back to (0, 0); an equal rectangle changes nothing.
    virtual void setRect(const QRectF &rect);
    // Stores the position when it lies inside the circle, else (0, 0), and
    // reports it.
    virtual void setPosition(const QPointF &pos);

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    void setPoint(qreal x, qreal y);
    QPointF point() const;
    QRectF rect() const;
    QPen pen() const;
    bool hovered() const;
    AbstractCabinScene *cabinScene() const;

protected:
    AbstractCabinCrosshairs(AbstractCabinCrosshairsPrivate *d, AbstractCabinScene *scene, const QRectF &rect,
                            qreal x, qreal y);

    void hoverMoveEvent(QGraphicsSceneHoverEvent *event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;

    // Asks the scene to place its pop-up beside the point.
    void requestPopup();

    std::unique_ptr<AbstractCabinCrosshairsPrivate> d_ptr;

private:
    bool insideCircle(const QPointF &pos) const;
    void leaveCircle(bool resetCursor);
};

// The time-alignment reading: the distance from the listener point to the
// anchor of the speaker's location, the circle's width standing for the
// time-alignment model's maximum distance, reported through the time-align
// scene's crossHairsMoved (distance) and drawn as a dotted circle.
class TimeAlignCrosshairs : public AbstractCabinCrosshairs
{
public:
    TimeAlignCrosshairs(AbstractCabinScene *scene, const QRectF &rect, qreal initialDistance);
    ~TimeAlignCrosshairs() override;

    void setPosition(const QPointF &pos) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // A location change or a unit change reports nothing until the point
    // moves again.
    void setSpeakerLocation(int location);
    void updateMaxDistance();
    // The anchor of a DspModel::SpeakerLocation; (0, 0) for a location
    // without one and for combined values.
    QPointF anchorPoint(int location) const;

    int speakerLocation() const;
    qreal distance() const;
    qreal maxDistance() const;

private:
    TimeAlignCrosshairsPrivate *timeAlignPart() const;
};
