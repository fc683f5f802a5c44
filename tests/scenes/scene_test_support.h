#pragma once

#include "gui_model_fixture.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"

#include <QGraphicsOpacityEffect>
#include <QGraphicsView>

#include <memory>
#include <vector>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;

class SceneTest : public GuiModelTest
{
protected:
    // Enables the speaker and makes it current.
    SpeakerModel *useSpeaker(DspModel::SpeakerType type = DspModel::FrontLeftMidrange)
    {
        model->enableSpeaker(type);
        model->setCurrentSpeakerType(type);
        return model->currentSpeaker();
    }

    static std::vector<EqualizerScenePoint *> eqPoints(EqualizerScene &scene)
    {
        std::vector<EqualizerScenePoint *> out;
        for (AbstractCurveScenePoint *point : scene.pointList()->snapshot())
            out.push_back(dynamic_cast<EqualizerScenePoint *>(point));
        return out;
    }

    // A fade ends with the opacity effect left installed at full opacity.
    static bool fadedIn(QGraphicsItem *item)
    {
        auto *effect = dynamic_cast<QGraphicsOpacityEffect *>(item->graphicsEffect());
        return item->isVisible() && (!effect || effect->opacity() >= 1.0);
    }
};

// A view showing the scene's items rectangle, for clicks through QTest.
class SceneView
{
public:
    explicit SceneView(EqualizerScene *scene)
    {
        view.setScene(scene);
        view.resize(640, 360);
        view.show();
        view.setSceneRect(scene->itemsRect());
        view.fitInView(scene->itemsRect());
    }
    QWidget *viewport() { return view.viewport(); }
    // The viewport pixel nearest a scene position, and the scene position a
    // press on it reports.
    QPoint toViewport(const QPointF &scenePos) { return view.mapFromScene(scenePos); }
    QPointF pressedAt(const QPointF &scenePos) { return view.mapToScene(toViewport(scenePos)); }

    QGraphicsView view;
};
