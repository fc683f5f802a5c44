#pragma once

#include "scenes/curve_scene_point.h"

#include <QGraphicsView>

class AbstractGraphicsViewPrivate;

// The view of a tuning scene: keeps the scene fitted to its viewport, tells
// the scene its new size on every resize and then emits resize.
class AbstractGraphicsView : public QGraphicsView
{
    Q_OBJECT

public:
    ~AbstractGraphicsView() override;

signals:
    void resize();

protected:
    AbstractGraphicsView(AbstractGraphicsViewPrivate *d, QGraphicsScene *scene, QWidget *parent);

    void resizeEvent(QResizeEvent *event) override;

    AbstractGraphicsViewPrivate *const d_ptr;
};

// The view of a curve scene: relays its point selection and forwards the
// deletions. The scene rebuilds its items inside the resize emission,
// before any receiver connected later.
class AbstractCurveGraphicsView : public AbstractGraphicsView
{
    Q_OBJECT

signals:
    void pointSelected(AbstractCurveScenePoint *point);

public slots:
    void deleteActivePoint();
    void deleteAllPoints();

protected:
    AbstractCurveGraphicsView(AbstractGraphicsViewPrivate *d, QGraphicsScene *scene, QWidget *parent);
};

// The view of the equalizer scene in the EQ editor; forwards the editor's
// gain, watermark and point edits.
class EqualizerGraphicsView : public AbstractCurveGraphicsView
{
    Q_OBJECT

public:
    EqualizerGraphicsView(QGraphicsScene *scene, int mode, QWidget *parent = nullptr);

    double gainDb() const;
    int pointCount() const;
    int mode() const;

public slots:
    void setActivePointFrequency(double value);
    // The value is the level shown to the user: magnitude plus gain.
    void setActivePointMagnitude(double value);
    void onGainDbChanged(double newGain);
    // A check box state: partly checked counts as shown.
    void onShowWatermark(int state);
};
