/*
 * Draws the equalizer scene in channel mode (1) and master mode (0), saves the pictures and checks
 * that enough was drawn, then checks where the axis labels lie. The picture tests fill the model
 * first, build a scene, wait until its points have faded in and only then grab or render it.
 * ShownScene also tells where the curve runs, so that its colour can be sampled in the grabbed
 * image. The label tests work on scene geometry alone, without a view.
 */
#include "scene_connection_harness.h"
#include "scene_test_support.h"

#include "model/master_model.h"
#include "scenes/curve_plots.h"
#include "scenes/graphics_views.h"

#include <QDir>
#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QPainter>

namespace {

// A picture that is not blank (a twentieth of it differs from the background),
// kept under the build folder for a person to look at.
void expectDrawnAndSave(const QImage &image, const QColor &background, const QString &name)
{
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += image.pixelColor(x, y) != background;
    // A 1000 by 213 picture needs more than 10650 pixels that differ from the background.
    EXPECT_GT(drawn, image.width() * image.height() / 20) << name.toStdString();
    // QImage::save does not create folders, so the path has to exist first.
    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
    EXPECT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + name));
}

// The scene in its view on the page's background, with the fades finished.
struct ShownScene
{
    // The model must be filled beforehand. The constructor does not wait: callers wait for the
    // window to be exposed and for the points to fade in.
    ShownScene(int mode, QSize viewport)
        : scene(mode)
    {
        scene.connectModel();
        view = std::make_unique<EqualizerGraphicsView>(&scene, mode);
        view->setStyleSheet(QStringLiteral("background: rgb(38, 40, 44); border: none;"));
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->QWidget::resize(viewport);
        view->show();
    }

    // Vertices of the curve path at least 20 px from every point and handle.
    QList<QPoint> clearVertices() const
    {
        // One pass collects the visible points and handles and finds the curve, the path item at z
        // 2. Positions are viewport pixels because the image sampled later is a grab of the
        // viewport.
        QList<QPoint> marks;
        QGraphicsPathItem *curve = nullptr;
        for (QGraphicsItem *item : scene.items()) {
            if (dynamic_cast<AbstractCurveScenePoint *>(item) && item->isVisible())
                marks.append(view->mapFromScene(item->pos()));
            else if (auto *path = dynamic_cast<QGraphicsPathItem *>(item); path && item->zValue() == 2)
                curve = path;
        }
        QList<QPoint> out;
        // The empty list makes the caller's minimum of three vertices fail.
        if (!curve)
            return out;
        const QPainterPath path = curve->path();
        for (int i = 0; i < path.elementCount(); ++i) {
            const QPoint at = view->mapFromScene(QPointF(path.elementAt(i).x, path.elementAt(i).y));
            // Keeps the 3 by 3 pixels sampled around a vertex within the picture's width: at 1000,
            // x runs from 3 to 996.
            bool clear = at.x() > 2 && at.x() < view->viewport()->width() - 3;
            for (const QPoint &mark : marks)
                clear = clear && QLineF(at, mark).length() >= 20;
            if (clear)
                out.append(at);
        }
        return out;
    }

    // Declared before the view, which points to it: members are destroyed in reverse order, so the
    // view goes first.
    EqualizerScene scene;
    std::unique_ptr<EqualizerGraphicsView> view;
};

// Three vertices spread over the curve are drawn in the curve's colour. The
// view keeps a 2 px margin when it fits the scene, so the scale is slightly
// below 1 and the vertex's own pixel may be the line's antialiased edge: the
// best pixel around it counts.
void expectCurveColour(const ShownScene &shown, const QImage &image)
{
    const QList<QPoint> vertices = shown.clearVertices();
    ASSERT_GE(vertices.size(), 3);
    // Three vertices give indices 0, 1 and 2; 600 give 100, 300 and 500, away from the ends of the
    // curve.
    for (qsizetype k : {vertices.size() / 6, vertices.size() / 2, vertices.size() * 5 / 6}) {
        int best = 1000;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const QColor c = image.pixelColor(vertices[k] + QPoint(dx, dy));
                // The distance is the largest channel difference from the curve's colour: (245,
                // 110, 60) is 13 away and passes the limit of 16.
                best = std::min(best, std::max({std::abs(c.red() - 255), std::abs(c.green() - 103),
                                                std::abs(c.blue() - 47)}));
            }
        }
        EXPECT_LE(best, 16) << vertices[k].x() << "," << vertices[k].y();
    }
}

} // namespace

using EqualizerRender = SceneTest;

TEST_F(EqualizerRender, ChannelViewWithWatermark)
{
    ConnectHarness harness;
    prepareMidrangeSession(model, harness);
    // Arguments three and four are the low-pass and the high-pass corner, so the tweeter starts at
    // 3500 Hz and the woofer below ends at 250 Hz.
    model->speaker(DspModel::FrontLeftTweeter)
        ->setFilter(SpeakerModel::HighPass, SpeakerModel::L_R, 20000, 3500, 24, 24);
    model->speaker(DspModel::FrontLeftWoofer)
        ->setFilter(SpeakerModel::LowPass, SpeakerModel::L_R, 250, 20, 24, 24);
    ASSERT_TRUE(settle());

    ShownScene shown(1, QSize(1000, 213));
    // The view's first resize rebuilds the items, so the points are fetched only once the window
    // is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.view.get()));
    shown.scene.setShowWatermark(true);
    ASSERT_TRUE(settle());
    ASSERT_EQ(shown.scene.pointCount(), 3);
    for (EqualizerScenePoint *point : eqPoints(shown.scene))
        ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));
    EXPECT_TRUE(shown.scene.watermarkPlot()->pathItem()->isVisible());

    const QImage image = shown.view->viewport()->grab().toImage();
    expectDrawnAndSave(image, QColor(38, 40, 44), QStringLiteral("equalizer_view_channel.png"));
    expectCurveColour(shown, image);
}

TEST_F(EqualizerRender, MasterView)
{
    useSpeaker();
    for (auto [hz, dB] : {std::pair{90.0, 3.0}, {2500.0, -4.0}})
        model->master(-1)->equalizer()->addPoint(hz, dB, 2, 2, EqualizerPointModel::Peaking, true);
    model->master(-1)->setGainDb(-2);
    ASSERT_TRUE(settle());

    ShownScene shown(0, QSize(1000, 213));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.view.get()));
    ASSERT_TRUE(settle());
    EXPECT_DOUBLE_EQ(shown.scene.gainDb(), -2);
    ASSERT_EQ(shown.scene.pointCount(), 2);
    for (EqualizerScenePoint *point : eqPoints(shown.scene))
        ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));

    const QImage image = shown.view->viewport()->grab().toImage();
    expectDrawnAndSave(image, QColor(38, 40, 44), QStringLiteral("equalizer_view_master.png"));
    expectCurveColour(shown, image);
}

TEST_F(EqualizerRender, ChannelEqWithThreePointsAndGain)
{
    SpeakerModel *speaker = useSpeaker();
    for (auto [hz, dB] : {std::pair{200.0, 4.0}, {1000.0, -3.0}, {5000.0, 2.0}})
        ASSERT_FALSE(speaker->addEqualizerPoint(hz, dB, 3, 3, EqualizerPointModel::Peaking).expired());
    ASSERT_TRUE(settle());
    // connectModel is not called here, so the scene is given its gain directly and builds its
    // items in onResize.
    EqualizerScene scene(1);
    scene.setGainDb(3);
    ASSERT_TRUE(settle());
    scene.onResize();
    ASSERT_EQ(scene.pointCount(), 3);
    eqPoints(scene)[1]->setSelected(true);
    for (EqualizerScenePoint *point : eqPoints(scene))
        ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));

    // The items rectangle is 557 by 296 at the design size; 6 px more at the top make 302, so the
    // image is 1114 by 604. Image and source need equal proportions because render keeps the
    // aspect ratio.
    const QRectF source = scene.itemsRect().adjusted(0, -6, 0, 0);
    const QColor background(38, 40, 44);
    QImage image((source.size() * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    {
        // The inner block ends the painter before the image is read and saved.
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        scene.render(&painter, QRectF(QPointF(0, 0), image.size()), source);
    }
    expectDrawnAndSave(image, background, QStringLiteral("equalizer_scene.png"));
}

TEST_F(EqualizerRender, MasterEqInAWideView)
{
    useSpeaker();
    for (auto [hz, dB] : {std::pair{60.0, -5.0}, {800.0, 3.0}, {12000.0, -2.0}})
        model->master(-1)->equalizer()->addPoint(hz, dB, 2, 2, EqualizerPointModel::Peaking, true);
    ASSERT_TRUE(settle());
    EqualizerScene scene(0);
    QGraphicsView view(&scene);
    view.setStyleSheet(QStringLiteral("background: rgb(38, 40, 44); border: none;"));
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(900, 340);
    view.show();
    // As the view does on a resize: the scene takes the viewport's size, its
    // left edge at the items rectangle's.
    const QSize size = view.viewport()->size();
    // A viewport of 900 by 340 gives a top edge of -170 and a plot 900 - 45 = 855 wide.
    scene.resizeScene(QRectF(-scene.leftMargin(), -(size.height() / 2), size.width(), size.height()));
    scene.onResize();
    view.setSceneRect(scene.sceneRect());
    ASSERT_EQ(scene.pointCount(), 3);
    for (EqualizerScenePoint *point : eqPoints(scene))
        ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));
    EXPECT_EQ(scene.plotWidth(), size.width() - 45);

    const QImage image = view.grab().toImage();
    // The corner pixel lies in the margin outside the plot, so it stands for the bare background.
    const QColor background = image.pixelColor(image.width() - 1, image.height() - 1);
    expectDrawnAndSave(image, background, QStringLiteral("equalizer_scene_master_wide.png"));
}

TEST_F(EqualizerRender, LevelLabelsStayInsideTheItemsRectangle)
{
    EqualizerScene scene(1);
    scene.onResize();
    int labels = 0;
    for (QGraphicsItem *item : scene.items()) {
        auto *label = dynamic_cast<QGraphicsSimpleTextItem *>(item);
        if (!label || !label->text().endsWith(QStringLiteral(" dB")))
            continue;
        ++labels;
        const QRectF bounds = label->sceneBoundingRect();
        EXPECT_GE(bounds.left(), scene.itemsRect().left()) << label->text().toStdString();
        // The plot starts at x 0, so labels must end at least 5 px left of it.
        EXPECT_LE(bounds.right(), -5) << label->text().toStdString();
    }
    // From +9 to -27 dB in steps of 3 there are 36 / 3 + 1 = 13 labels; the count also catches a
    // loop that matched none.
    EXPECT_EQ(labels, 13);
}

TEST_F(EqualizerRender, FrequencyLabelsKeepClearOfTheTitle)
{
    EqualizerScene scene(1);
    // 50 Hz sits at x 66 on the 512 px plot and at x 116 on the 900 px one, so the two widths
    // cover a label that would meet the title and one that clears it.
    for (int width : {512, 900}) {
        scene.resizeScene(QRectF(-40, -148, width + 45, 296));
        scene.onResize();
        QRectF title;
        QList<QRectF> labels;
        for (QGraphicsItem *item : scene.items()) {
            auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item);
            if (text && text->text() == QStringLiteral("CHANNEL EQ"))
                title = text->sceneBoundingRect();
            else if (text && text->text().endsWith(QStringLiteral("Hz")))
                labels.append(text->sceneBoundingRect());
        }
        // A null rectangle intersects nothing, so without this check a missing title would let the
        // loop below pass.
        ASSERT_FALSE(title.isNull());
        for (const QRectF &label : labels)
            EXPECT_FALSE(label.intersects(title)) << width;
        // Only the 50 Hz label can meet the title, and only on a narrow plot.
        EXPECT_EQ(labels.size(), width == 512 ? 6 : 7) << width;
    }
}
