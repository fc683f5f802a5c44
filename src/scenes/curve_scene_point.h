#pragma once

#include "base/lockable.h"
#include "model/model_types.h"
#include "widgets/animated_graphics_item.h"

#include <QPen>
#include <QRadialGradient>

#include <memory>

class AbstractCurveScene;
class AbstractCurveScenePointPrivate;
class EqualizerScene;

// The drawn and grabbed disc of a curve scene, with its shadow, hover and
// selection look. Its mutex guards the model writes of a drag.
class AbstractCurveScenePoint : public AnimatedGraphicsItem, public Lockable
{
public:
    ~AbstractCurveScenePoint() override;

    virtual int diameter() const;
    virtual int radius() const;
    virtual int shadowExtent() const;
    virtual QRadialGradient selectedGradient() const;
    virtual QRadialGradient normalGradient() const;
    virtual QPen selectionPen() const;
    virtual int penWidth() const;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    AbstractCurveScene *curveScene() const;
    // False while the program positions the item itself, so the move is not
    // written back to the model.
    bool isPlaced() const;

protected:
    AbstractCurveScenePoint(AbstractCurveScenePointPrivate *d, AbstractCurveScene *scene);

    void setPlaced(bool placed);
    // Moves the item with placed cleared for the move, then sets it.
    void placeAt(const QPointF &pos);

    void hoverEnterEvent(QGraphicsSceneHoverEvent *event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;

    const std::unique_ptr<AbstractCurveScenePointPrivate> d_ptr;
};

// One parametric EQ point bound to its point model; a drag writes the
// model's frequency and magnitude. The point holds the model only weakly: once
// the model is gone the accessors answer 0 and the setters write nothing.
class EqualizerScenePoint : public AbstractCurveScenePoint
{
public:
    // Placed at the model's frequency and magnitude.
    EqualizerScenePoint(const vndsp::model::EqualizerPointHandle &model, AbstractCurveScene *scene);
    // Placed at a clicked position, whose frequency and magnitude (and Q 3.0
    // on both sides) are written to the model.
    EqualizerScenePoint(const vndsp::model::EqualizerPointHandle &model, AbstractCurveScene *scene,
                        const QPointF &position);

    double frequency() const;
    double magnitude() const;
    double qLeft() const;
    double qRight() const;
    void setFrequency(double hz);
    void setMagnitude(double dB);
    // Moves the item to its model's magnitude under the scene's gain,
    // writing nothing.
    void moveToModel();
    void setQLeft(double q);
    void setQRight(double q);
    vndsp::model::EqualizerPointHandle pointModel() const;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    EqualizerScene *equalizerScene() const;
};

// A crossover cutoff handle: slides horizontally at the level of its cutoff
// and writes the current speaker's low-pass (type 1) or high-pass (type 2)
// corner.
class EqualizerFilterScenePoint : public AbstractCurveScenePoint
{
public:
    enum HandleType : int { LowPassHandle = 1, HighPassHandle = 2 };

    EqualizerFilterScenePoint(EqualizerScene *scene, int handleType, double frequency);

    int diameter() const override;
    QRadialGradient selectedGradient() const override;
    QRadialGradient normalGradient() const override;
    QPen selectionPen() const override;

    int handleType() const;
    double frequency() const;
    double levelDb() const;
    void setLevelDb(double dB);
    // Moves the handle to the speaker's corner without writing it back.
    void updateFromModel();

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    EqualizerScene *equalizerScene() const;
};
