/*
 * Paints the cabin picture inside a ringed circle and runs a pop-up window that sits beside the
 * crosshairs' point. The crosshairs are created during a background paint and the pop-up on the
 * first request to show it, so both pointers can be null before then. A show request goes through
 * showPopup, which works out the window's corner, to moveAnimated, which slides or jumps there.
 * The pop-up in turn asks the scene for its screen rectangle when it decides whether to hide after
 * the cursor has left.
 */
#include "scenes/cabin_scene.h"

#include "resources/resource_trees.h"
#include "scenes/cabin_crosshairs.h"
#include "scenes/cabin_scene_p.h"

#include <QCursor>
#include <QGraphicsView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>

#include <utility>

namespace {

constexpr int PlotSize = 256;
constexpr int PopupFade = 250;
constexpr int PopupSlide = 100;
constexpr int LeaveHideDelay = 500;
const char *const CabinPicture = ":/images/car_cabin_only_shadowed_small.png";

// The margin is added on all four sides of the crosshairs' rectangle, so a margin of 2 gives an
// ellipse 4 units wider and taller.
struct Ring
{
    QColor colour;
    int width;
    int margin;
};

} // namespace

AbstractCabinScenePrivate::~AbstractCabinScenePrivate() = default;

AbstractCabinScene::AbstractCabinScene(AbstractCabinScenePrivate *d, bool flag, QObject *parent)
    : AbstractScene(d, PlotSize, PlotSize, parent)
{
    d->active = false;
    d->flag = flag;
    d->popupEnabled = false;
}

AbstractCabinScene::~AbstractCabinScene()
{
    // The guarded pointer is null if the parent widget has already destroyed the pop-up, and
    // deleting null does nothing, so it is freed once whichever goes first.
    delete cabinPart()->popup.data();
}

AbstractCabinScenePrivate *AbstractCabinScene::cabinPart() const
{
    // The cast holds because the constructor accepts nothing but an AbstractCabinScenePrivate.
    return static_cast<AbstractCabinScenePrivate *>(d_ptr);
}

int AbstractCabinScene::plotWidthHint() const
{
    return PlotSize;
}

int AbstractCabinScene::plotHeightHint() const
{
    return PlotSize;
}

void AbstractCabinScene::setActive(bool active)
{
    AbstractScene::setActive(active);
    // Becoming active leaves the crosshairs as they are.
    if (!active && cabinPart()->crosshairs)
        cabinPart()->crosshairs->setVisibleAnimated(false);
}

bool AbstractCabinScene::flag() const
{
    return cabinPart()->flag;
}

void AbstractCabinScene::setFlag(bool flag)
{
    cabinPart()->flag = flag;
}

AbstractCabinCrosshairs *AbstractCabinScene::crosshairs() const
{
    return cabinPart()->crosshairs;
}

void AbstractCabinScene::setCrosshairs(AbstractCabinCrosshairs *crosshairs)
{
    // Keeps the pointer only: the item is not added to the scene here and an earlier one is not
    // deleted.
    cabinPart()->crosshairs = crosshairs;
}

AbstractCabinScenePopup *AbstractCabinScene::popup() const
{
    AbstractCabinScenePrivate *d = cabinPart();
    // The factory is cleared before it runs, so a nested popup() call cannot start it again. A
    // pop-up destroyed by its parent widget is not rebuilt; the result is null from then on.
    if (d->makePopup)
        d->popup = std::exchange(d->makePopup, nullptr)();
    return d->popup.data();
}

void AbstractCabinScene::setPopupFactory(std::function<AbstractCabinScenePopup *()> makePopup)
{
    cabinPart()->makePopup = std::move(makePopup);
}

bool AbstractCabinScene::popupEnabled() const
{
    return cabinPart()->popupEnabled;
}

void AbstractCabinScene::setPopupEnabled(bool enabled)
{
    cabinPart()->popupEnabled = enabled;
}

void AbstractCabinScene::drawBackground(QPainter *painter, const QRectF &rect)
{
    AbstractCabinScenePrivate *d = cabinPart();
    // Comes before refresh(), so that a subclass's refresh finds the crosshairs in place from the
    // first paint on.
    if (!d->crosshairs)
        createCrosshairs();
    refresh();
    if (d->picture.isNull()) {
        // A ":/" path resolves only among registered resources, so registration has to come first.
        // After a failed load the picture is still null and the next paint tries again.
        registerDspResources();
        d->picture = QPixmap(QString::fromLatin1(CabinPicture));
    }

    // Without a view the picture is drawn at ratio 1.
    const QList<QGraphicsView *> shown = views();
    const qreal ratio = shown.isEmpty() ? 1.0 : shown.first()->devicePixelRatioF();
    QPixmap copy = d->picture;
    copy.setDevicePixelRatio(ratio);
    // The size is in device pixels: a 256 by 256 rect at ratio 1.5 gives a 384 by 384 box, which
    // the picture fills as far as its aspect ratio allows.
    const QPixmap scaled = copy.scaled(int(int(rect.width()) * ratio), int(int(rect.height()) * ratio),
                                       Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!d->crosshairs)
        return;

    // The item's own rectangle is used as scene coordinates without mapping, so the rings and the
    // clip match the item only while it sits at the scene origin.
    const QRectF area = d->crosshairs->boundingRect();
    QPainterPath circle;
    circle.addEllipse(area);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    static const Ring rings[] = {
        {QColor(Qt::darkGray), 2, 2},
        {QColor(0, 0, 0, 192), 1, 3},
        {QColor(Qt::lightGray), 1, 1},
        {QColor(0, 0, 0, 64), 3, 2},
    };
    for (const Ring &ring : rings) {
        painter->setPen(QPen(ring.colour, ring.width));
        painter->drawEllipse(area.adjusted(-ring.margin, -ring.margin, ring.margin, ring.margin));
    }
    // Only the picture is cut to the listening area, not the rings.
    painter->setClipPath(circle, Qt::ReplaceClip);
    // The source rectangle counts the pixmap's pixels and the target scene units, so the device
    // pixel ratio does not change the size drawn.
    painter->drawPixmap(sceneRect(), scaled, QRectF(QPointF(0, 0), QSizeF(scaled.size())));
    painter->restore();
}

void AbstractCabinScene::showPopup(bool show, const QPointF &globalPos, int quadrant)
{
    // While the pop-up is disabled, requests to hide it are dropped as well as requests to show
    // it.
    if (!popupEnabled())
        return;
    if (!show) {
        // A pop-up never built has nothing to hide; the cursor over the
        // pop-up keeps it.
        AbstractCabinScenePopup *built = cabinPart()->popup.data();
        if (built && !built->underMouse())
            built->setVisible(false);
        return;
    }
    AbstractCabinScenePopup *popup = this->popup();
    if (!popup)
        return;
    if (!popup->isVisible())
        popup->setVisible(true);
    if (globalPos == QPointF(popup->pos()))
        return;
    // A position of exactly (0, 0) counts as none given: the pop-up is visible by now but stays
    // where it was.
    if (globalPos.x() == 0 && globalPos.y() == 0)
        return;
    // The pop-up goes on the side of the point away from the cabin centre.
    QPoint target(int(globalPos.x()), int(globalPos.y()));
    // For a point at (500, 400) and a pop-up of 120 by 80, quadrant 0 gives the corner (380, 320),
    // 1 gives (500, 320), 2 gives (380, 400) and 3 leaves (500, 400).
    if (quadrant == 0 || quadrant == 2)
        target.rx() -= popup->width();
    if (quadrant == 0 || quadrant == 1)
        target.ry() -= popup->height();
    popup->moveAnimated(target, quadrant);
}

QRectF AbstractCabinScene::globalSceneRect() const
{
    const QList<QGraphicsView *> shown = views();
    if (shown.isEmpty())
        return {};
    QGraphicsView *view = shown.first();
    const QRect inView = view->mapFromScene(sceneRect()).boundingRect();
    const QPoint topLeft = view->viewport()->mapToGlobal(inView.topLeft());
    const QPoint bottomRight = view->viewport()->mapToGlobal(inView.bottomRight());
    return QRectF(QPointF(topLeft), QPointF(bottomRight));
}

class AbstractCabinScenePopupPrivate
{
public:
    QPointer<QWidget> hostWidget;
    QPointer<AbstractCabinScene> scene;
    int quadrant = 0;
    bool moving = false;
};

AbstractCabinScenePopup::AbstractCabinScenePopup(AbstractCabinScene *scene, QWidget *parent)
    : AnimatedWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , d(std::make_unique<AbstractCabinScenePopupPrivate>())
{
    d->hostWidget = parent;
    d->scene = scene;
    setDuration(PopupFade);
    setAttribute(Qt::WA_MouseTracking);
    setAttribute(Qt::WA_TranslucentBackground);
}

AbstractCabinScenePopup::~AbstractCabinScenePopup() = default;

AbstractCabinScene *AbstractCabinScenePopup::scene() const
{
    return d->scene.data();
}

QWidget *AbstractCabinScenePopup::hostWidget() const
{
    return d->hostWidget.data();
}

int AbstractCabinScenePopup::quadrant() const
{
    return d->quadrant;
}

bool AbstractCabinScenePopup::isMoving() const
{
    return d->moving;
}

void AbstractCabinScenePopup::moveAnimated(const QPoint &pos, int quadrant)
{
    // The stored quadrant starts at 0, so a first placement in quadrant 0 jumps and one in another
    // quadrant slides from the current position.
    if (quadrant != d->quadrant) {
        d->quadrant = quadrant;
        auto *slide = new QPropertyAnimation(this, "pos", this);
        slide->setDuration(PopupSlide);
        slide->setStartValue(this->pos());
        slide->setEndValue(pos);
        connect(slide, &QAbstractAnimation::finished, this, [this] { d->moving = false; });
        slide->start(QAbstractAnimation::DeleteWhenStopped);
        d->moving = true;
    } else if (!d->moving) {
        move(pos);
    }
}

// Dereferences both guarded pointers, so callers must check the host widget and the scene first,
// as leaveEvent does.
QRect AbstractCabinScenePopup::sceneArea() const
{
    const QRect global = d->scene->globalSceneRect().toAlignedRect();
    return QRect(d->hostWidget->mapFromGlobal(global.topLeft()),
                 d->hostWidget->mapFromGlobal(global.bottomRight()));
}

bool AbstractCabinScenePopup::cursorOverScene() const
{
    return sceneArea().contains(d->hostWidget->mapFromGlobal(QCursor::pos()));
}

void AbstractCabinScenePopup::leaveEvent(QEvent *event)
{
    AnimatedWidget::leaveEvent(event);
    if (!d->hostWidget || !d->scene || cursorOverScene())
        return;
    // The cursor may return during the delay, or the host or scene may be destroyed, so every
    // condition is tested again. With the pop-up as the timer's context, the call is dropped if
    // the pop-up itself is gone.
    QTimer::singleShot(LeaveHideDelay, this, [this] {
        if (!d->hostWidget || !d->scene || cursorOverScene())
            return;
        if (!rect().contains(mapFromGlobal(QCursor::pos())))
            setVisible(false);
    });
}
