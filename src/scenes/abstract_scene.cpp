#include "scenes/abstract_scene.h"

#include "scenes/abstract_scene_p.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/scene_grid.h"

#include <QGraphicsPathItem>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>

#include <mutex>

AbstractScenePrivate::~AbstractScenePrivate() = default;
AbstractCurveScenePrivate::~AbstractCurveScenePrivate() = default;

namespace {

AbstractCurveScenePrivate *curvePart(AbstractScenePrivate *d)
{
    return static_cast<AbstractCurveScenePrivate *>(d);
}

} // namespace

AbstractScene::AbstractScene(AbstractScenePrivate *d, int plotWidth, int plotHeight, QObject *parent)
    : QGraphicsScene(parent)
    , d_ptr(d)
{
    d->plotWidth = plotWidth;
    d->plotHeight = plotHeight;
    setItemIndexMethod(QGraphicsScene::NoIndex);
    // The margin functions are not yet the subclass's here, so the rect is
    // the plot area alone.
    const int h2 = plotHeight / 2;
    setSceneRect(0, -h2, plotWidth, 2 * h2);
}

AbstractScene::~AbstractScene()
{
    delete d_ptr;
}

void AbstractScene::setActive(bool active)
{
    if (d_ptr->active != active)
        d_ptr->active = active;
}

int AbstractScene::leftMargin() const
{
    return 0;
}

int AbstractScene::rightMargin() const
{
    return 0;
}

int AbstractScene::topMargin() const
{
    return 0;
}

int AbstractScene::bottomMargin() const
{
    return 0;
}

void AbstractScene::buildItems() {}

void AbstractScene::addGrid(QGraphicsItem *) {}

bool AbstractScene::active() const
{
    return d_ptr->active;
}

int AbstractScene::plotWidth() const
{
    return d_ptr->plotWidth;
}

int AbstractScene::plotHeight() const
{
    return d_ptr->plotHeight;
}

QRectF AbstractScene::plotRect() const
{
    const int h2 = d_ptr->plotHeight / 2;
    return QRectF(0, -h2, d_ptr->plotWidth, d_ptr->plotHeight);
}

QRectF AbstractScene::itemsRect() const
{
    const int h2 = d_ptr->plotHeight / 2;
    const int l = leftMargin();
    const int r = rightMargin();
    const int t = topMargin();
    const int b = bottomMargin();
    // The height spans 2 * h2, one less than an odd plot height.
    return QRectF(-l, -t - h2, d_ptr->plotWidth + r + l, b + h2 + t + h2);
}

void AbstractScene::resizeScene(const QRectF &rect)
{
    d_ptr->plotWidth = int(rect.width()) - leftMargin() - rightMargin();
    d_ptr->plotHeight = int(rect.height()) - topMargin() - bottomMargin();
    setSceneRect(rect);
}

AbstractCurveScene::AbstractCurveScene(AbstractScenePrivate *d, int plotWidth, int plotHeight,
                                       QObject *parent)
    : AbstractScene(d, plotWidth, plotHeight, parent)
{
    // Signal spies and queued receivers of pointSelected need the type.
    qRegisterMetaType<AbstractCurveScenePoint *>();
    connect(this, &QGraphicsScene::selectionChanged, this, &AbstractCurveScene::onSelectionChanged);
}

AbstractCurveScene::~AbstractCurveScene()
{
    disconnect(this, &QGraphicsScene::selectionChanged, this, &AbstractCurveScene::onSelectionChanged);
    // Items the list holds but the scene does not (loaded before the first
    // build) would be lost otherwise; items in the scene leave it as they go.
    if (AbstractCurveSceneList *list = curvePart(d_ptr)->pointList.get())
        list->deleteItems();
}

void AbstractCurveScene::setActive(bool active)
{
    AbstractScene::setActive(active);
    if (QGraphicsPathItem *path = curvePart(d_ptr)->curvePath)
        path->setVisible(active);
}

int AbstractCurveScene::pointCount() const
{
    // Read without the list mutex: a deletion under that mutex makes the
    // selection change reach the editor, which asks for this count.
    const AbstractCurveSceneList *list = curvePart(d_ptr)->pointList.get();
    return list ? int(list->size()) : 0;
}

AbstractCurveScenePoint *AbstractCurveScene::activePoint() const
{
    return curvePart(d_ptr)->activePoint;
}

AbstractCurveSceneList *AbstractCurveScene::pointList() const
{
    return curvePart(d_ptr)->pointList.get();
}

void AbstractCurveScene::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    // An inactive scene swallows the press: no selection, no drag, no point.
    if (!active())
        return;
    bool pointHit = false;
    bool gridHit = false;
    const QList<QGraphicsItem *> hit =
        items(event->scenePos(), Qt::IntersectsItemShape, Qt::DescendingOrder, QTransform());
    for (QGraphicsItem *item : hit) {
        if (dynamic_cast<AbstractCurveScenePoint *>(item))
            pointHit = true;
        else if (dynamic_cast<AbstractSceneGrid *>(item))
            gridHit = true;
    }
    AbstractCurveScenePoint *added = gridHit && !pointHit ? addPoint(event->scenePos()) : nullptr;
    // A new point held to the range it may take lies away from the cursor:
    // the press goes to it where it is drawn, so that it is selected and the
    // drag moves it from there.
    const auto *view =
        event->widget() ? qobject_cast<QGraphicsView *>(event->widget()->parentWidget()) : nullptr;
    if (added && view && !added->contains(added->mapFromScene(event->scenePos()))) {
        const QPointF at = added->scenePos();
        const QPoint screen = view->viewport()->mapToGlobal(view->mapFromScene(at));
        event->setScenePos(at);
        event->setScreenPos(screen);
        event->setButtonDownScenePos(event->button(), at);
        event->setButtonDownScreenPos(event->button(), screen);
    }
    // A new point under the press is selected by the default handling, which
    // starts the drag.
    QGraphicsScene::mousePressEvent(event);
}

void AbstractCurveScene::onSelectionChanged()
{
    const QList<QGraphicsItem *> selected = selectedItems();
    AbstractCurveScenePoint *point =
        selected.isEmpty() ? nullptr : dynamic_cast<AbstractCurveScenePoint *>(selected.first());
    curvePart(d_ptr)->activePoint = point;
    emit pointSelected(point);
}

void AbstractCurveScene::deleteActivePoint()
{
    AbstractCurveScenePrivate *d = curvePart(d_ptr);
    AbstractCurveScenePoint *point = d->activePoint;
    if (!point)
        return;
    emit pointSelected(nullptr);
    if (d->pointList)
        d->pointList->deletePoint(point);
    d->activePoint = nullptr;
}

void AbstractCurveScene::deleteAllPoints()
{
    AbstractCurveScenePrivate *d = curvePart(d_ptr);
    emit pointSelected(nullptr);
    if (d->pointList)
        d->pointList->removeAll();
    d->activePoint = nullptr;
}

void AbstractCurveScene::onResize()
{
    AbstractCurveScenePrivate *d = curvePart(d_ptr);
    if (d->pointList)
        d->pointList->deleteItems();
    d->activePoint = nullptr;
    clear();
    // Every stored item pointer dangles now; buildItems makes new ones.
    d->curvePath = nullptr;
    buildItems();
    if (!d->pointList)
        return;
    d->pointList->reload();
    const bool on = active();
    std::lock_guard guard(*this);
    for (AbstractCurveScenePoint *point : d->pointList->snapshot()) {
        addItem(point);
        point->setVisibleAnimated(on);
    }
}
