/*
 * Connects the Qt views to their scenes. The base view fits the scene to the viewport, resizes it
 * on each resize event and then emits resize; the curve view relays scene signals and deletions,
 * and the equalizer view forwards edits and queries. Calls reach the scene through a dynamic_cast,
 * so with a null scene or one of another kind edits do nothing and queries return 0. The views
 * share one private object that holds the scene, the mode and the construction flag.
 */
#include "scenes/graphics_views.h"

#include "scenes/abstract_scene.h"
#include "scenes/equalizer_scene.h"
#include "scenes/graphics_views_p.h"

#include <QResizeEvent>

AbstractGraphicsView::AbstractGraphicsView(AbstractGraphicsViewPrivate *d, QGraphicsScene *scene,
                                           QWidget *parent)
    : QGraphicsView(parent)
    , d_ptr(d)
{
    // Stored before setScene() and fitInView(), because resizeEvent() reads the scene and the flag
    // from here.
    d->scene = scene;
    setScene(scene);
    setCacheMode(QGraphicsView::CacheBackground);
    setViewportUpdateMode(QGraphicsView::BoundingRectViewportUpdate);
    setRenderHint(QPainter::Antialiasing, true);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    if (scene)
        fitInView(scene->sceneRect(), Qt::KeepAspectRatio);
    d->constructing = false;
}

AbstractGraphicsView::~AbstractGraphicsView()
{
    // The scene is left alone: the private object only points to it.
    delete d_ptr;
}

void AbstractGraphicsView::resizeEvent(QResizeEvent *event)
{
    auto *scene = dynamic_cast<AbstractScene *>(d_ptr->scene);
    // Returning here skips the base handler and the resize signal as well.
    if (!scene || d_ptr->constructing)
        return;
    QGraphicsView::resizeEvent(event);
    const double left = scene->itemsRect().left();
    const int h = viewport()->height();
    const int w = viewport()->width();
    // The rectangle starts at the items' left edge and is centred vertically on y = 0. A 600 x 300
    // viewport gives a top of -150 and a height of 300, one scene unit per pixel.
    const QRectF rect(left, -(h / 2), w, h);
    scene->resizeScene(rect);
    fitInView(rect, Qt::KeepAspectRatio);
    emit resize();
}

AbstractCurveGraphicsView::AbstractCurveGraphicsView(AbstractGraphicsViewPrivate *d, QGraphicsScene *scene,
                                                     QWidget *parent)
    : AbstractGraphicsView(d, scene, parent)
{
    if (auto *curveScene = dynamic_cast<AbstractCurveScene *>(scene)) {
        connect(this, &AbstractGraphicsView::resize, curveScene, &AbstractCurveScene::onResize,
                Qt::DirectConnection);
        connect(curveScene, &AbstractCurveScene::pointSelected, this,
                &AbstractCurveGraphicsView::pointSelected);
    }
}

void AbstractCurveGraphicsView::deleteActivePoint()
{
    if (auto *scene = dynamic_cast<AbstractCurveScene *>(d_ptr->scene))
        scene->deleteActivePoint();
}

void AbstractCurveGraphicsView::deleteAllPoints()
{
    if (auto *scene = dynamic_cast<AbstractCurveScene *>(d_ptr->scene))
        scene->deleteAllPoints();
}

namespace {

EqualizerScene *equalizerScene(AbstractGraphicsViewPrivate *d)
{
    return dynamic_cast<EqualizerScene *>(d->scene);
}

} // namespace

EqualizerGraphicsView::EqualizerGraphicsView(QGraphicsScene *scene, int mode, QWidget *parent)
    : AbstractCurveGraphicsView(new AbstractGraphicsViewPrivate(mode), scene, parent)
{
    setMinimumHeight(180);
}

int EqualizerGraphicsView::mode() const
{
    return d_ptr->mode;
}

double EqualizerGraphicsView::gainDb() const
{
    const EqualizerScene *scene = equalizerScene(d_ptr);
    return scene ? scene->gainDb() : 0.0;
}

int EqualizerGraphicsView::pointCount() const
{
    const EqualizerScene *scene = equalizerScene(d_ptr);
    return scene ? scene->pointCount() : 0;
}

void EqualizerGraphicsView::setActivePointFrequency(double value)
{
    if (EqualizerScene *scene = equalizerScene(d_ptr))
        scene->setActivePointFrequency(value);
}

void EqualizerGraphicsView::setActivePointMagnitude(double value)
{
    // The scene takes the level without the gain: a shown level of 3 dB at a gain of 5 dB is
    // passed on as -2 dB.
    if (EqualizerScene *scene = equalizerScene(d_ptr))
        scene->setActivePointMagnitude(value - scene->gainDb());
}

void EqualizerGraphicsView::onGainDbChanged(double newGain)
{
    if (EqualizerScene *scene = equalizerScene(d_ptr))
        scene->setGainDb(newGain);
}

void EqualizerGraphicsView::onShowWatermark(int state)
{
    if (EqualizerScene *scene = equalizerScene(d_ptr))
        scene->setShowWatermark(state != 0);
}
