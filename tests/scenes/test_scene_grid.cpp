/*
 * Paints the equalizer grid into an image and probes single pixels, where an alpha of 0 means that
 * nothing was drawn. renderGrid() calls paint() directly, without a view, and alphaAt() converts
 * scene rows back to image rows.
 */
#include "scene_test_support.h"

#include "scenes/scene_grid.h"

#include <QGraphicsRectItem>
#include <QImage>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

namespace {

// The grid painted alone at scale 1: image pixel (c, r) is scene (c, r - 128).
QImage renderGrid(EqualizerSceneGrid &grid)
{
    QImage image(512, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // paint() works in the grid's own coordinates, which start at -256 and -128. The grid's
    // position moves x to start at 0, and the added 128 does the same for y.
    painter.translate(grid.pos() + QPointF(0, 128));
    QStyleOptionGraphicsItem option;
    grid.paint(&painter, &option, nullptr);
    return image;
}

int alphaAt(const QImage &image, int x, int sceneY)
{
    return qAlpha(image.pixel(x, sceneY + 128));
}

} // namespace

using SceneGrid = SceneTest;

TEST_F(SceneGrid, LinesSitOnTheAxesAndIgnoreTheGain)
{
    EqualizerScene scene(1);
    auto *grid = new EqualizerSceneGrid(&scene, 512, 256, nullptr);
    grid->setPos(256, 0);
    scene.addItem(grid);
    EXPECT_EQ(grid->boundingRect(), QRectF(-256, -128, 512, 256));
    const QImage image = renderGrid(*grid);

    // The solid 1 kHz line at x 282 lights columns 281 and 282 only.
    const int row = 10;
    // An antialiased line centred on the boundary between two pixels spills into both, hence two
    // lit columns or rows for one line.
    EXPECT_GT(alphaAt(image, 281, row), 0);
    EXPECT_GT(alphaAt(image, 282, row), 0);
    EXPECT_EQ(alphaAt(image, 279, row), 0);
    EXPECT_EQ(alphaAt(image, 284, row), 0);
    // The solid 0 dB line at y -64.
    EXPECT_GT(alphaAt(image, 150, -65), 0);
    EXPECT_GT(alphaAt(image, 150, -64), 0);
    EXPECT_EQ(alphaAt(image, 150, -67), 0);
    EXPECT_EQ(alphaAt(image, 150, -62), 0);

    // One clear pixel along the column is enough to tell a dotted line from a solid one.
    bool solidGap = false;
    bool dottedGap = false;
    const int dotted = int(scene.frequencyToX(2000));
    for (int y = -100; y <= 100; ++y) {
        solidGap |= alphaAt(image, 282, y) == 0;
        dottedGap |= alphaAt(image, dotted, y) == 0;
    }
    EXPECT_FALSE(solidGap);
    EXPECT_TRUE(dottedGap);

    scene.setGainDb(5);
    EXPECT_EQ(renderGrid(*grid), image);
}

TEST_F(SceneGrid, TheFrameIsCutAroundTheOverlay)
{
    EqualizerScene scene(1);
    auto *overlay = new QGraphicsRectItem(100, -140, 60, 20);
    // A pen would widen the item's bounding rectangle by half its width and so shift the expected
    // gap.
    overlay->setPen(Qt::NoPen);
    scene.addItem(overlay);
    auto *cut = new EqualizerSceneGrid(&scene, 512, 256, overlay);
    auto *whole = new EqualizerSceneGrid(&scene, 512, 256, nullptr);
    for (EqualizerSceneGrid *grid : {cut, whole}) {
        grid->setPos(256, 0);
        scene.addItem(grid);
    }
    const QImage withGap = renderGrid(*cut);
    const QImage withoutGap = renderGrid(*whole);

    // The overlay grown by 5 on every side: x 95 .. 164, y -145 .. -116.
    const QRect gap(95, -145, 70, 30);
    for (int x = gap.left(); x <= gap.right(); ++x) {
        // Rows above -128 lie outside the image, so the check starts there and not at the gap's
        // own top, -145.
        for (int y = -128; y <= gap.bottom(); ++y) {
            ASSERT_EQ(alphaAt(withGap, x, y), 0) << x << "," << y;
        }
    }
    for (int x : {gap.left() - 1, gap.right() + 1})
        EXPECT_GT(alphaAt(withGap, x, -127), 0) << x;
    EXPECT_GT(alphaAt(withGap, 130, gap.bottom() + 1), 0);
    // The grid without an overlay is lit along the same columns, which shows that the overlay
    // causes the gap.
    for (int x = gap.left(); x <= gap.right(); ++x)
        EXPECT_GT(alphaAt(withoutGap, x, -127), 0) << x;
}
