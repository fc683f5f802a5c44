#pragma once

#include "scenes/abstract_scene.h"
#include "widgets/animated_widget.h"

#include <QRectF>

#include <functional>

#include <memory>

class AbstractCabinCrosshairs;
class AbstractCabinScenePopup;
class AbstractCabinScenePopupPrivate;
class AbstractCabinScenePrivate;

// The vehicle cabin seen from above inside a circular listening area: the
// cabin picture and four rings as background, a crosshairs item marking the
// listener point, and optionally a frameless pop-up placed beside that point.
// The subclass makes the crosshairs and decides what happens before a paint.
class AbstractCabinScene : public AbstractScene
{
    Q_OBJECT

public:
    ~AbstractCabinScene() override;

    void setActive(bool active) override;
    int plotWidthHint() const override;
    int plotHeightHint() const override;

    // Runs at the start of every background paint.
    virtual void refresh() = 0;
    // Shows and places (globalPos in screen coordinates, quadrant of the
    // listener point as the crosshairs compute it) or hides the pop-up.
    virtual void showPopup(bool show, const QPointF &globalPos, int quadrant);
    virtual void setFlag(bool flag);
    // The scene rect as the first view shows it, in screen coordinates;
    // empty without a view.
    virtual QRectF globalSceneRect() const;
    // Makes the crosshairs, stores them and adds them to the scene.
    virtual void createCrosshairs() = 0;

    bool flag() const;
    // Null until the first background paint.
    AbstractCabinCrosshairs *crosshairs() const;
    // Built on the first call, so a scene whose pop-up is never used costs
    // no pop-up; null for a scene without one.
    AbstractCabinScenePopup *popup() const;
    bool popupEnabled() const;
    // Nothing in the program turns the pop-up on; while it is off the pop-up
    // stays hidden whatever the crosshairs ask.
    void setPopupEnabled(bool enabled);

signals:
    void crossHairsMoved(qreal x, qreal y);

protected:
    AbstractCabinScene(AbstractCabinScenePrivate *d, bool flag, QObject *parent = nullptr);

    void drawBackground(QPainter *painter, const QRectF &rect) override;

    AbstractCabinScenePrivate *cabinPart() const;
    // For the subclass's createCrosshairs and constructor.
    void setCrosshairs(AbstractCabinCrosshairs *crosshairs);
    // How the pop-up is built when popup() is first asked for it.
    void setPopupFactory(std::function<AbstractCabinScenePopup *()> makePopup);
};

// A frameless top-level window beside the listener point. It fades in and out
// over 250 ms, slides when the point changes quadrant, and hides itself a
// while after the cursor has left both it and the scene.
class AbstractCabinScenePopup : public AnimatedWidget
{
    Q_OBJECT

public:
    AbstractCabinScenePopup(AbstractCabinScene *scene, QWidget *parent);
    ~AbstractCabinScenePopup() override;

    // Moves the top-left corner to pos, sliding over 100 ms when the
    // quadrant changes; a placement in the same quadrant during a slide is
    // dropped.
    void moveAnimated(const QPoint &pos, int quadrant);

    AbstractCabinScene *scene() const;
    QWidget *hostWidget() const;
    int quadrant() const;
    bool isMoving() const;

protected:
    void leaveEvent(QEvent *event) override;

private:
    // The scene area in host-widget coordinates.
    QRect sceneArea() const;
    bool cursorOverScene() const;

    std::unique_ptr<AbstractCabinScenePopupPrivate> d;
};
