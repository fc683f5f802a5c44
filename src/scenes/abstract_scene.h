#pragma once

#include "base/lockable.h"

#include <QGraphicsScene>

class AbstractScenePrivate;
class AbstractCurveScenePoint;
class AbstractCurveSceneList;

// Geometry shared by the scenes of the tuning pages: a plot area whose y axis
// is centred on 0, four margins chosen by the subclass and an active flag.
// The most-derived class creates the private part; the scene owns it.
class AbstractScene : public QGraphicsScene
{
public:
    AbstractScene(AbstractScenePrivate *d, int plotWidth, int plotHeight, QObject *parent = nullptr);
    ~AbstractScene() override;

    virtual void setActive(bool active);
    virtual int plotWidthHint() const = 0;
    virtual int plotHeightHint() const = 0;
    virtual int leftMargin() const;
    virtual int rightMargin() const;
    virtual int topMargin() const;
    virtual int bottomMargin() const;
    // Creates the scene's fixed items.
    virtual void buildItems();
    // Creates the grid item, whose frame is cut around the overlay item.
    virtual void addGrid(QGraphicsItem *overlay);

    // The scene accepts editing (QGraphicsScene::isActive means something else).
    bool active() const;
    int plotWidth() const;
    int plotHeight() const;
    // (0, -h/2, w, h) with h/2 truncated.
    QRectF plotRect() const;
    // The plot area grown by the margins.
    QRectF itemsRect() const;
    // Takes the plot size from the rect less the margins, and the rect as the
    // scene rect.
    void resizeScene(const QRectF &rect);

protected:
    AbstractScenePrivate *const d_ptr;
};

// A scene with an editable curve: draggable points kept in a point list, the
// path item that draws the curve, the selected point, adding a point by a
// click on the grid, deleting points and rebuilding after a resize.
class AbstractCurveScene : public AbstractScene, public Lockable
{
    Q_OBJECT

public:
    ~AbstractCurveScene() override;

    void setActive(bool active) override;
    int pointCount() const;
    AbstractCurveScenePoint *activePoint() const;
    AbstractCurveSceneList *pointList() const;

    // Creates and shows a point at the scene position; null when none is made.
    virtual AbstractCurveScenePoint *addPoint(const QPointF &scenePos) = 0;
    virtual void addDbLabel(double dB) = 0;
    virtual void addFrequencyLabel(double hz) = 0;

signals:
    void pointSelected(AbstractCurveScenePoint *point);

public slots:
    virtual void deleteActivePoint();
    virtual void deleteAllPoints();
    virtual void onResize();
    void onSelectionChanged();

protected:
    AbstractCurveScene(AbstractScenePrivate *d, int plotWidth, int plotHeight, QObject *parent = nullptr);

    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
};
