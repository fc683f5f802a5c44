#pragma once

#include <QGraphicsItem>

#include <memory>

class AbstractSceneGridPrivate;
class EqualizerScene;

// The framed, bevelled rectangle behind a curve, centred on its own origin,
// with a gap in the frame around an overlay item (the scene's title). A click
// that hits the grid and no point adds a point.
class AbstractSceneGrid : public QGraphicsItem
{
public:
    AbstractSceneGrid(AbstractSceneGridPrivate *d, QGraphicsScene *scene, int width, int height,
                      QGraphicsItem *overlay);
    ~AbstractSceneGrid() override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // Draws the lines between the frame's layers.
    virtual void paintGrid(QPainter *painter) = 0;

protected:
    QGraphicsScene *gridScene() const;
    QRectF gridRect() const;

    const std::unique_ptr<AbstractSceneGridPrivate> d_ptr;
};

// The frequency and level lines of the equalizer axes. They follow the plot
// size only: the curve's gain offset does not move them.
class EqualizerSceneGrid : public AbstractSceneGrid
{
public:
    EqualizerSceneGrid(EqualizerScene *scene, int width, int height, QGraphicsItem *overlay);

    void paintGrid(QPainter *painter) override;
};
