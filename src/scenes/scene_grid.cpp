/*
 * Paints the framed background of a curve and, for the equalizer, its axis lines. The base class
 * fixes the rectangle and rounded shape at construction and paints in layers: dark outlines and
 * the light frame, then the subclass's paintGrid(), then two more dark outlines on top. The
 * equalizer grid asks its scene where each frequency and level lies, so lines and curve share one
 * mapping.
 */
#include "scenes/scene_grid.h"

#include "scenes/equalizer_scene.h"

#include <QPainter>

class AbstractSceneGridPrivate
{
public:
    virtual ~AbstractSceneGridPrivate() = default;

    QGraphicsScene *scene = nullptr;
    QRectF rect;
    QPainterPath shape;
    // Not owned, yet read on every paint, so it must live as long as the grid is painted.
    QGraphicsItem *overlay = nullptr;
};

namespace {

constexpr double CornerRadius = 10;
constexpr int OverlayGap = 5;

QPen outlinePen(const QColor &color, int width, Qt::PenStyle style = Qt::SolidLine)
{
    return QPen(QBrush(color), width, style, Qt::SquareCap, Qt::BevelJoin);
}

QRectF inset(const QRectF &rect, int n)
{
    return rect.adjusted(n, n, -n, -n);
}

} // namespace

AbstractSceneGrid::AbstractSceneGrid(AbstractSceneGridPrivate *d, QGraphicsScene *scene, int width,
                                     int height, QGraphicsItem *overlay)
    : QGraphicsItem(nullptr)
    , d_ptr(d)
{
    d->scene = scene;
    // The halves are integer divisions: a width of 601 gives a left edge of -300 and a right edge
    // of 301.
    d->rect = QRectF(-(width / 2), -(height / 2), width, height);
    d->shape.addRoundedRect(d->rect, CornerRadius, CornerRadius, Qt::AbsoluteSize);
    d->overlay = overlay;
    setCacheMode(DeviceCoordinateCache);
}

// Defined here because the unique_ptr needs the complete private class to delete it.
AbstractSceneGrid::~AbstractSceneGrid() = default;

QRectF AbstractSceneGrid::boundingRect() const
{
    return d_ptr->rect;
}

QPainterPath AbstractSceneGrid::shape() const
{
    return d_ptr->shape;
}

QGraphicsScene *AbstractSceneGrid::gridScene() const
{
    return d_ptr->scene;
}

QRectF AbstractSceneGrid::gridRect() const
{
    return d_ptr->rect;
}

void AbstractSceneGrid::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QRectF &rect = d_ptr->rect;
    painter->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    if (d_ptr->overlay) {
        // The overlay's box is mapped to grid coordinates and widened by 5 on each side, so a 100
        // x 20 title leaves a 110 x 30 gap. The clip stays set for all later drawing, grid lines
        // included.
        const QRect cut = mapRectFromItem(d_ptr->overlay, d_ptr->overlay->boundingRect())
                              .toRect()
                              .adjusted(-OverlayGap, -OverlayGap, OverlayGap, OverlayGap);
        painter->setClipRegion(QRegion(boundingRect().toRect()).subtracted(QRegion(cut)));
    }
    painter->setBrush(Qt::NoBrush);
    auto outline = [painter](const QColor &color, int width, const QRectF &r, double radius) {
        painter->setPen(outlinePen(color, width));
        painter->drawRoundedRect(r, radius, radius, Qt::AbsoluteSize);
    };
    outline(QColor(0, 0, 0, 128), 6, rect, CornerRadius);
    outline(QColor(0, 0, 0, 64), 6, inset(rect, 7), CornerRadius);
    outline(QColor(0, 0, 0, 32), 6, inset(rect, 12), CornerRadius);
    outline(QColor(0, 0, 0, 16), 6, inset(rect, 17), CornerRadius);
    outline(QColor(Qt::lightGray), 5, rect.adjusted(1, 2, -1, -2), 9);
    paintGrid(painter);
    // Set again because paintGrid() may have left a brush that would fill the frame.
    painter->setBrush(Qt::NoBrush);
    // Grid lines run to the edge of the rectangle; these strokes, covering about 2 to 8 units
    // inside it, darken their ends.
    outline(QColor(0, 0, 0, 64), 4, inset(rect, 6), CornerRadius);
    outline(QColor(0, 0, 0, 128), 4, inset(rect, 4), CornerRadius);
}

EqualizerSceneGrid::EqualizerSceneGrid(EqualizerScene *scene, int width, int height, QGraphicsItem *overlay)
    : AbstractSceneGrid(new AbstractSceneGridPrivate, scene, width, height, overlay)
{}

void EqualizerSceneGrid::paintGrid(QPainter *painter)
{
    // The cast holds because the constructor accepts only an EqualizerScene.
    auto *scene = static_cast<EqualizerScene *>(gridScene());
    const QRectF rect = gridRect();
    const int left = int(rect.left());
    const int right = int(rect.right());
    const int top = int(rect.top());
    const int bottom = int(rect.bottom());

    // For each decade step s the multiples 2s .. 10s inside the axis; 5s and
    // 10s are solid, the others dotted.
    for (int step = 10; step <= 10000; step *= 10) {
        for (int k = 2; k <= 10; ++k) {
            const int hz = k * step;
            // Drops 20 Hz, the first multiple, and everything past 24 kHz: in the last decade only
            // 20000 is drawn. Starting k at 2 avoids drawing 100, 1000 and 10000 twice.
            if (hz <= 20 || hz > 24000)
                continue;
            const bool solid = k == 5 || k == 10;
            painter->setPen(outlinePen(QColor(Qt::gray), 1, solid ? Qt::SolidLine : Qt::DotLine));
            // frequencyToX() counts from the plot's left edge, so that edge is added; the y below
            // is used as returned.
            const int x = int(rect.left() + scene->frequencyToX(hz));
            painter->drawLine(x, bottom, x, top);
        }
    }
    // Level lines without the gain: they stay put when the curve moves.
    for (int dB = 6; dB >= -24; dB -= 3) {
        painter->setPen(outlinePen(QColor(Qt::white), 1, dB == 0 ? Qt::SolidLine : Qt::DotLine));
        const int y = int(scene->dbToY(dB, false));
        painter->drawLine(left, y, right, y);
    }
}
