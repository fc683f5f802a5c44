#pragma once

#include "connect_harness.h"
#include "scene_connection_harness.h"
#include "scene_test_support.h"

#include "model/time_align_model.h"
#include "scenes/cabin_crosshairs.h"
#include "scenes/time_align_scene.h"

#include <QGraphicsSceneHoverEvent>
#include <QImage>
#include <QPainter>

#include <memory>

using vndsp::model::TimeAlignModel;

// A fresh tune with a connection that finds no device; widgets and scenes of
// a test are its locals, so they go before the model does.
class CabinTest : public SceneTest
{
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
    }
    void TearDown() override
    {
        harness.reset();
        SceneTest::TearDown();
    }

    TimeAlignModel *timeAlign() const { return model->timeAlign(-1); }
    void useUnits(TimeAlignModel::DistanceMeasurementSystem system) const
    {
        timeAlign()->setDistanceMeasurementSystem(system);
    }

    // Draws the scene's own rect into an image of its size filled with the
    // key colour; the first such paint makes the crosshairs.
    static QImage render(QGraphicsScene &scene, QColor key = Qt::magenta)
    {
        const QRectF source = scene.sceneRect();
        QImage image(source.size().toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(key);
        QPainter painter(&image);
        scene.render(&painter, QRectF(QPointF(0, 0), source.size()), source);
        return image;
    }

    static void hover(QGraphicsScene &scene, QGraphicsItem *item, QEvent::Type type, QPointF pos)
    {
        QGraphicsSceneHoverEvent event(type);
        event.setPos(pos);
        event.setScenePos(item->mapToScene(pos));
        scene.sendEvent(item, &event);
    }

    std::unique_ptr<ConnectHarness> harness;
};
