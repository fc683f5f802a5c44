/*
 * Holds the state behind the crosshairs items; the base destructor is virtual because the
 * time-alignment part is owned and deleted through a pointer to the base part.
 */
#pragma once

#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>

class AbstractCabinScene;

class AbstractCabinCrosshairsPrivate
{
public:
    virtual ~AbstractCabinCrosshairsPrivate();

    AbstractCabinScene *scene = nullptr;
    QRectF rect;
    // The ellipse inscribed in rect: the listening area.
    QPainterPath path;
    QPointF point;
    QPen pen;
    bool hovered = false;
};

class TimeAlignCrosshairsPrivate : public AbstractCabinCrosshairsPrivate
{
public:
    qreal distance = 0;
    qreal maxDistance = 0;
    qreal radius = 0;
    int speakerLocation = 0;
};
