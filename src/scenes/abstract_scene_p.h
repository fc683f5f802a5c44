#pragma once

#include <memory>

class AbstractCurveSceneList;
class AbstractCurveScenePoint;
class QGraphicsPathItem;

class AbstractScenePrivate
{
public:
    virtual ~AbstractScenePrivate();

    int plotWidth = 0;
    int plotHeight = 0;
    bool active = false;
};

class AbstractCurveScenePrivate : public AbstractScenePrivate
{
public:
    ~AbstractCurveScenePrivate() override;

    // Owned by the scene while it is in it; null until the subclass builds it
    // and again after every clear of the scene.
    QGraphicsPathItem *curvePath = nullptr;
    // The list does not own its items; the scene deletes them.
    std::unique_ptr<AbstractCurveSceneList> pointList;
    AbstractCurveScenePoint *activePoint = nullptr;
};
