#pragma once

#include "scenes/abstract_scene.h"

class EqualizerScenePrivate;

// The scene of the EQ editor: one equalizer curve on a logarithmic frequency
// axis from 20 Hz to 24 kHz and a level axis from -27 dB to +9 dB, shifted by
// the curve's gain offset. Mode 0 edits the master EQ of the current profile,
// any other mode the current speaker's EQ. Its items exist once the scene has
// been built (onResize).
class EqualizerScene : public AbstractCurveScene
{
    Q_OBJECT

public:
    explicit EqualizerScene(int mode, QObject *parent = nullptr);
    ~EqualizerScene() override;

    int mode() const;

    void setActive(bool active) override;
    int plotWidthHint() const override;
    int plotHeightHint() const override;
    int leftMargin() const override;
    int rightMargin() const override;
    int topMargin() const override;
    int bottomMargin() const override;
    void buildItems() override;
    void addGrid(QGraphicsItem *overlay) override;
    AbstractCurveScenePoint *addPoint(const QPointF &scenePos) override;
    void addDbLabel(double dB) override;
    void addFrequencyLabel(double hz) override;

    // The axes. A frequency outside 20 Hz .. 24 kHz, or an x outside the
    // plot, maps to 0. Levels are clamped to the axis; with applyGain the
    // scene's gain (or the explicit one) is added first. yToDb takes the
    // scene's gain off again.
    double frequencyToX(double hz) const;
    double xToFrequency(double x) const;
    double dbToY(double dB, bool applyGain, double explicitGain = 0.0, bool useExplicitGain = false) const;
    double yToDb(double y) const;

    // The curve's gain offset in dB and the y of 0 dB under it.
    void setGainDb(double dB);
    double gainDb() const;
    int zeroLineY() const;

public slots:
    void onUpdatePolygonPlot();
    void deleteActivePoint() override;
    void deleteAllPoints() override;
    void onResize() override;

private:
    EqualizerScenePrivate *d() const;
    void storeGain(double gain);
};
