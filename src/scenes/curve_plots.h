#pragma once

#include "model/equalizer_bins_model.h"
#include "model/model_types.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointF>

class AbstractPlotPrivate;
class EqualizerFilterScenePoint;
class EqualizerScene;
class QGraphicsPathItem;
class QGraphicsScene;

// A read-only curve of a scene, drawn by a path item that belongs to the
// scene: the scene's clear deletes it, the plot never does.
class AbstractPlot : public QObject
{
    Q_OBJECT

public:
    ~AbstractPlot() override;

    virtual void createItems();
    // On: the path becomes the polygon and the item is shown; off: hidden.
    virtual void setVisible(bool on);
    virtual QColor penColor() const = 0;
    virtual int penWidth() const;
    virtual double opacity() const;

    const QList<QPointF> &polygon() const;
    QGraphicsPathItem *pathItem() const;

protected:
    AbstractPlot(AbstractPlotPrivate *d, QGraphicsScene *scene);

    AbstractPlotPrivate *const d_ptr;
};

// A total response (speaker or master) on the linear bins grid.
class EqualizerBinsPlot : public AbstractPlot
{
    Q_OBJECT

public:
    explicit EqualizerBinsPlot(EqualizerScene *scene);

    QColor penColor() const override;
    // The second array is the crossover response: bins where it plus the
    // gain falls below the axis are left out. Zeros for a master.
    virtual void setBins(const vndsp::model::EqualizerBins &bins, const vndsp::model::EqualizerBins &second);
    // The curve in scene coordinates; with explicitGain the given gain
    // replaces the scene's.
    QList<QPointF> buildCurve(const vndsp::model::EqualizerBins &bins,
                              const vndsp::model::EqualizerBins &second, double gain,
                              bool explicitGain) const;

protected:
    // For subclasses that create their own items.
    EqualizerBinsPlot(AbstractPlotPrivate *d, EqualizerScene *scene);
};

// The followed speaker's crossover response as the model draws it, with its
// two cutoff handles.
class EqualizerFilterPlot : public AbstractPlot
{
    Q_OBJECT

public:
    explicit EqualizerFilterPlot(EqualizerScene *scene);

    QColor penColor() const override;
    void setVisible(bool on) override;
    void updateFilterPlot(const vndsp::model::DrawnCurve &curve);

    EqualizerFilterScenePoint *lowPassHandle() const;
    EqualizerFilterScenePoint *highPassHandle() const;
};

// The total responses of two other speakers of the followed speaker's
// location group, in grey.
class EqualizerWatermarkBinsPlot : public EqualizerBinsPlot
{
    Q_OBJECT

public:
    explicit EqualizerWatermarkBinsPlot(EqualizerScene *scene);

    void createItems() override;
    QColor penColor() const override;
    double opacity() const override;
    void setVisible(bool on) override;
    // Index 0 is the first curve, any other index the second.
    void setWatermark(const vndsp::model::EqualizerBins &bins, const vndsp::model::EqualizerBins &crossover,
                      int index, double gain);
    // Empties the second curve; shown, its item draws nothing.
    void clearSecondCurve();
    const QList<QPointF> &secondPolygon() const;
    QGraphicsPathItem *secondPathItem() const;
};
