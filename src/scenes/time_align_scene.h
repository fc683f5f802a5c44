#pragma once

#include "model/dsp_model.h"
#include "scenes/cabin_scene.h"
#include "scenes/graphics_views.h"

#include <memory>

class QPushButton;
class TimeAlignCrosshairs;
class TimeAlignDelayForm;
class TimeAlignScenePopupPrivate;

// The cabin scene for time alignment: its crosshairs measure the distance
// from the listener point to the anchor of a speaker location. With the flag
// set (the speaker selector's scene) it turns inactive before every paint and
// on every press, so its crosshairs never stay visible. Presses never reach
// the crosshairs, whatever the flag.
class TimeAlignScene : public AbstractCabinScene
{
    Q_OBJECT

public:
    // The second argument changes nothing. A widget parent gets a pop-up
    // holding the current speaker's delay.
    explicit TimeAlignScene(bool flag = true, bool = true, QObject *parent = nullptr);
    ~TimeAlignScene() override;

    void refresh() override;
    void createCrosshairs() override;

    int speakerLocation() const;
    void setSpeakerLocation(int location);
    TimeAlignCrosshairs *timeAlignCrosshairs() const;

    // Both crossHairsMoved signals: connect with qOverload.
    using AbstractCabinScene::crossHairsMoved;

signals:
    // The distance from the listener point to the speaker's anchor, in the
    // time-alignment unit.
    void crossHairsMoved(qreal distance);

public slots:
    void onUnitsChanged();

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
};

// The view of the time-align scene: follows the model's current speaker,
// keeps the scene's active state and location in step with it, and turns a
// reported listener distance into that speaker's delay.
class TimeAlignGraphicsView : public AbstractGraphicsView
{
    Q_OBJECT

public:
    // The scene must be a TimeAlignScene.
    TimeAlignGraphicsView(QGraphicsScene *scene, QWidget *parent = nullptr);

    vndsp::model::SpeakerModel *speaker() const;

public slots:
    virtual void onCurrentSpeakerChanged();
    virtual void onTimeAlignChanged();
    virtual void onSpeakerDisabled();
    virtual void onSpeakerEnabled();
    virtual void onCrossHairsMoved(qreal distance);

private:
    TimeAlignScene *timeAlignScene() const;
};

// The pop-up beside the listener point with the current speaker's delay box
// and a close button. One pop-up of the process is shown at a time.
class TimeAlignScenePopup : public AbstractCabinScenePopup
{
    Q_OBJECT

public:
    TimeAlignScenePopup(TimeAlignScene *scene, QWidget *parent);
    ~TimeAlignScenePopup() override;

    QPushButton *closeButton() const;
    TimeAlignDelayForm *delayForm() const;
    // The last visibility any pop-up was given through setVisible.
    static bool popupShown();

public slots:
    // A show while any pop-up is shown is ignored.
    void setVisible(bool visible) override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::unique_ptr<TimeAlignScenePopupPrivate> d;
};
