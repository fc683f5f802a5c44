/*
 * Checks the time-align scene and its crosshairs: where speaker locations are anchored, how a
 * point turns into a distance, when hovering asks for the pop-up, and how the background is
 * painted. Most tests drive an UnresizedScene, whose fixed rect gives crosshairs centred on (128,
 * 0) with a radius of 125, so expected values can be worked out by hand. They render the scene
 * before fetching the crosshairs. RecordingScene stores pop-up requests instead of acting on them,
 * while the pop-up's ownership is tested on the plain scene.
 */
#include "cabin_test_support.h"

#include "platform/debug_output.h"
#include "resources/resource_trees.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>

#include <string>
#include <vector>

namespace {

using Location = DspModel::SpeakerLocation;

// A time-align scene that records what its crosshairs ask of the pop-up.
class RecordingScene : public TimeAlignScene
{
public:
    using TimeAlignScene::TimeAlignScene;

    struct Request
    {
        bool show;
        QPointF globalPos;
        int quadrant;
    };
    // The base is not called, so no pop-up appears and only the requests themselves are seen.
    void showPopup(bool show, const QPointF &globalPos, int quadrant) override
    {
        requests.push_back({show, globalPos, quadrant});
    }
    std::vector<Request> requests;
};

// An unshown view keeps the scene at its first rect, (0, -128, 256, 256).
struct UnresizedScene
{
    explicit UnresizedScene(bool flag = false)
        : scene(flag, true)
        , view(&scene)
    {}
    TimeAlignCrosshairs *crosshairs() { return scene.timeAlignCrosshairs(); }

    RecordingScene scene;
    TimeAlignGraphicsView view;
};

} // namespace

TEST_F(CabinTest, CrosshairsTakeTheSceneRectLessThreeAndAnchorEachLocation)
{
    UnresizedScene shown;
    ASSERT_EQ(shown.scene.sceneRect(), QRectF(0, -128, 256, 256));
    render(shown.scene);
    TimeAlignCrosshairs *crosshairs = shown.crosshairs();
    ASSERT_NE(crosshairs, nullptr);
    EXPECT_EQ(crosshairs->rect(), QRectF(3, -125, 250, 250));
    EXPECT_FALSE(crosshairs->isVisible());

    // The corner speakers sit on the circle at 45 degrees: 125 / sqrt(2) = 88.3883, so front left
    // has x = 128 - 88.3883 = 39.6117 and y = -88.3883. A location without an anchor, or two
    // locations combined, gives (0, 0).
    const struct
    {
        int location;
        QPointF anchor;
    } cases[] = {
        {DspModel::FrontLeft, {39.6117, -88.3883}},
        {DspModel::FrontRight, {216.3883, -88.3883}},
        {DspModel::RearLeft, {39.6117, 88.3883}},
        {DspModel::RearRight, {216.3883, 88.3883}},
        {DspModel::RearSub, {203, 115}},
        {DspModel::FrontCenter, {128, -125}},
        {DspModel::NoLocation, {0, 0}},
        {DspModel::Headrest, {0, 0}},
        {DspModel::FrontLeft | DspModel::FrontRight, {0, 0}},
    };
    for (const auto &c : cases) {
        const QPointF anchor = crosshairs->anchorPoint(c.location);
        EXPECT_NEAR(anchor.x(), c.anchor.x(), 5e-5) << "location " << c.location;
        EXPECT_NEAR(anchor.y(), c.anchor.y(), 5e-5) << "location " << c.location;
    }
}

TEST_F(CabinTest, CrosshairsReportThePointAndHalfTheMaximumDistanceFromTheCentre)
{
    // A fresh tune measures in inches; the crosshairs read the maximum when
    // they are made.
    useUnits(TimeAlignModel::Metric);
    UnresizedScene shown;
    // Set before the first render, so the crosshairs have to take the location over when they are
    // made.
    shown.scene.setSpeakerLocation(DspModel::FrontLeft);
    render(shown.scene);
    TimeAlignCrosshairs *crosshairs = shown.crosshairs();
    ASSERT_NE(crosshairs, nullptr);
    EXPECT_EQ(crosshairs->speakerLocation(), DspModel::FrontLeft);

    // Both signals are called crossHairsMoved, so the parameter list picks one: two values are the
    // point, one is the distance.
    QSignalSpy points(&shown.scene, qOverload<qreal, qreal>(&AbstractCabinScene::crossHairsMoved));
    QSignalSpy distances(&shown.scene, qOverload<qreal>(&TimeAlignScene::crossHairsMoved));
    crosshairs->setPosition(QPointF(128, 0));
    ASSERT_EQ(points.count(), 1);
    EXPECT_EQ(points.at(0).at(0).toDouble(), 128);
    EXPECT_EQ(points.at(0).at(1).toDouble(), 0);
    ASSERT_EQ(distances.count(), 1);
    // The centre is one radius away from an anchor on the rim, and the maximum stands for the full
    // diameter, so the result is 125 / 250 of it.
    EXPECT_NEAR(distances.at(0).at(0).toDouble(), TimeAlignModel::MaxDistanceCm / 2, 1e-9);

    crosshairs->setPosition(QPointF(128, 0));
    // The same position again repeats the point but not the distance, which had not changed.
    EXPECT_EQ(points.count(), 2);
    EXPECT_EQ(distances.count(), 1);

    // Unit and location changes wait for the next move.
    useUnits(TimeAlignModel::Imperial);
    EXPECT_EQ(crosshairs->maxDistance(), TimeAlignModel::MaxDistanceIn);
    // Going to another location and back leaves the old anchor in force, so the new distance
    // reported below comes from the unit alone.
    shown.scene.setSpeakerLocation(DspModel::RearRight);
    shown.scene.setSpeakerLocation(DspModel::FrontLeft);
    EXPECT_EQ(points.count(), 2);
    EXPECT_EQ(distances.count(), 1);

    crosshairs->setPosition(QPointF(128, 0));
    ASSERT_EQ(distances.count(), 2);
    EXPECT_NEAR(distances.at(1).at(0).toDouble(), TimeAlignModel::MaxDistanceIn / 2, 1e-9);

    // Outside the circle the point falls back to (0, 0).
    crosshairs->setPosition(QPointF(5, -123));
    // (5, -123) is 123 * sqrt(2) = 174 from the centre, beyond the radius of 125. Four moves have
    // been made by now, and each reported a point.
    ASSERT_EQ(points.count(), 4);
    EXPECT_EQ(points.at(3).at(0).toDouble(), 0);
    EXPECT_EQ(points.at(3).at(1).toDouble(), 0);
    EXPECT_EQ(crosshairs->point(), QPointF(0, 0));
}

TEST_F(CabinTest, CrosshairsOfAnEmptyRectReportNoDistance)
{
    // A scene made in a viewport too small for the inset.
    UnresizedScene shown;
    // The inset takes 6 off each dimension, so 4 becomes -2 and the rect has no diameter to scale
    // a distance by. Both moves below must leave the distance at 0 without a signal.
    shown.scene.resizeScene(QRectF(0, -2, 4, 4));
    render(shown.scene);
    TimeAlignCrosshairs *crosshairs = shown.crosshairs();
    ASSERT_NE(crosshairs, nullptr);
    EXPECT_LE(crosshairs->rect().width(), 0);
    QSignalSpy distances(&shown.scene, qOverload<qreal>(&TimeAlignScene::crossHairsMoved));
    crosshairs->setPosition(QPointF(1, 0));
    crosshairs->setPosition(QPointF(0, 0));
    EXPECT_EQ(distances.count(), 0);
    EXPECT_EQ(crosshairs->distance(), 0);
}

TEST_F(CabinTest, HoverAsksForThePopupInThePointsQuadrantAndHighlightsInsideTheCircle)
{
    UnresizedScene shown;
    shown.scene.setActive(true);
    render(shown.scene);
    TimeAlignCrosshairs *crosshairs = shown.crosshairs();
    ASSERT_NE(crosshairs, nullptr);
    crosshairs->setVisible(true);
    const QColor normal(150, 220, 106);
    const QColor highlighted(150, 255, 106);
    EXPECT_EQ(crosshairs->pen().color(), normal);

    // The cursor stays in the lower right quarter; the point decides.
    const QPointF cursor(200, 60);
    const struct
    {
        QPointF point;
        int quadrant;
    } cases[] = {{{60, -60}, 0}, {{200, -60}, 1}, {{60, 60}, 2}, {{200, 60}, 3}};
    for (const auto &c : cases) {
        // The quadrant adds 1 for a point right of the centre at x = 128 and 2 for one below y =
        // 0, so (60, 60) gives 0 + 2 = 2. Taking the cursor at (200, 60) instead would give 3 each
        // time.
        crosshairs->setPoint(c.point.x(), c.point.y());
        shown.scene.requests.clear();
        hover(shown.scene, crosshairs, QEvent::GraphicsSceneHoverMove, cursor);
        ASSERT_EQ(shown.scene.requests.size(), 1u);
        EXPECT_TRUE(shown.scene.requests[0].show);
        EXPECT_EQ(shown.scene.requests[0].quadrant, c.quadrant) << c.point.x() << ", " << c.point.y();
    }
    EXPECT_EQ(crosshairs->pen().color(), highlighted);
    EXPECT_EQ(crosshairs->pen().widthF(), 2);
    EXPECT_EQ(crosshairs->cursor().shape(), Qt::PointingHandCursor);

    // Leaving the circle by a move: pen and cursor at once, the hide later.
    shown.scene.requests.clear();
    QElapsedTimer clock;
    clock.start();
    // This position is 174 from the centre, so the cursor is outside the circle though still over
    // the item's square.
    hover(shown.scene, crosshairs, QEvent::GraphicsSceneHoverMove, QPointF(5, -123));
    EXPECT_EQ(crosshairs->pen().color(), normal);
    EXPECT_EQ(crosshairs->cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(shown.scene.requests.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.scene.requests.empty(); }, 5000));
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_FALSE(shown.scene.requests[0].show);
    EXPECT_EQ(shown.scene.requests[0].globalPos, QPointF(0, 0));

    // Leaving the item outside the circle restores the pen only.
    hover(shown.scene, crosshairs, QEvent::GraphicsSceneHoverMove, cursor);
    EXPECT_EQ(crosshairs->pen().color(), highlighted);
    shown.scene.requests.clear();
    hover(shown.scene, crosshairs, QEvent::GraphicsSceneHoverLeave, QPointF(250, 120));
    EXPECT_EQ(crosshairs->pen().color(), normal);
    // A leave does not touch the cursor shape, unlike a move out of the circle.
    EXPECT_EQ(crosshairs->cursor().shape(), Qt::PointingHandCursor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.scene.requests.empty(); }, 5000));
    EXPECT_FALSE(shown.scene.requests[0].show);
}

TEST_F(CabinTest, DisabledCrosshairsDrawNothing)
{
    UnresizedScene shown;
    render(shown.scene);
    TimeAlignCrosshairs *crosshairs = shown.crosshairs();
    ASSERT_NE(crosshairs, nullptr);
    shown.scene.setSpeakerLocation(DspModel::FrontLeft);
    crosshairs->setPosition(QPointF(128, 0));

    // Calls paint() directly, so neither the background nor the item's visibility affects the
    // count. Moving the origin down by 128 brings scene y = -128 to pixel row 0, and on a
    // transparent image a pixel with any alpha is one the crosshairs drew.
    const auto paintedPixels = [&] {
        QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.translate(0, 128);
        QStyleOptionGraphicsItem option;
        crosshairs->paint(&painter, &option, nullptr);
        painter.end();
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                painted += qAlpha(image.pixel(x, y)) != 0;
        return painted;
    };
    // Shows that the count can detect drawing, without which the 0 below would prove nothing.
    EXPECT_GT(paintedPixels(), 500);
    crosshairs->setEnabled(false);
    EXPECT_EQ(paintedPixels(), 0);
}

TEST_F(CabinTest, ASecondCrosshairsIsRefusedWithOneWarning)
{
    std::vector<std::string> lines;
    // The text is copied out of the view, which need not outlive the call. The sink captures a
    // local, so the previous one is put back before the function returns.
    const auto previous =
        vn::platform::setDebugOutputSink([&](std::string_view line) { lines.emplace_back(line); });
    UnresizedScene shown;
    render(shown.scene);
    AbstractCabinCrosshairs *first = shown.scene.crosshairs();
    shown.scene.createCrosshairs();
    render(shown.scene);
    vn::platform::setDebugOutputSink(previous);

    EXPECT_EQ(shown.scene.crosshairs(), first);
    int crosshairItems = 0;
    for (QGraphicsItem *item : shown.scene.items())
        crosshairItems += dynamic_cast<TimeAlignCrosshairs *>(item) != nullptr;
    EXPECT_EQ(crosshairItems, 1);
    int warnings = 0;
    for (const std::string &line : lines)
        warnings += line.find("[Time align crosshairs have already been allocated!]") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(CabinTest, PopupOnlyForAWidgetParent)
{
    // The parent is declared ahead of the scene here and below; destroyed first, it would delete a
    // child that lives on the stack.
    QWidget host;
    {
        TimeAlignScene scene(true, true, &host);
        // Built when first asked for, not with the scene.
        EXPECT_TRUE(host.findChildren<TimeAlignScenePopup *>().isEmpty());
        ASSERT_NE(scene.popup(), nullptr);
        EXPECT_EQ(scene.popup()->parent(), &host);
        EXPECT_EQ(host.findChildren<TimeAlignScenePopup *>().size(), 1);
    }
    // The scene takes its pop-up with it.
    EXPECT_TRUE(host.findChildren<TimeAlignScenePopup *>().isEmpty());

    QObject owner;
    TimeAlignScene scene(true, true, &owner);
    EXPECT_EQ(scene.popup(), nullptr);
    scene.setPopupEnabled(true);
    scene.showPopup(true, QPointF(500, 400), 0);
    scene.showPopup(false, QPointF(0, 0), 0);
    EXPECT_TRUE(owner.findChildren<QWidget *>().isEmpty());
}

TEST_F(CabinTest, BackgroundClipsThePictureToTheCircleInsideGreyRings)
{
    // A colour that is not grey, so pixels left unpainted can be told from the rings.
    const QColor key(255, 0, 255);
    UnresizedScene shown;
    const QImage image = render(shown.scene, key);
    // Image pixel (x, y) is scene point (x, y - 128).
    EXPECT_EQ(image.pixelColor(5, 5), key);
    // Pixel (1, 128) is scene point (1, 0), at the left end of the circle's horizontal diameter;
    // equal red, green and blue mean grey.
    const QColor ring = image.pixelColor(1, 128);
    EXPECT_EQ(ring.red(), ring.green());
    EXPECT_EQ(ring.green(), ring.blue());

    registerDspResources();
    const QPixmap picture(QStringLiteral(":/images/car_cabin_only_shadowed_small.png"));
    ASSERT_FALSE(picture.isNull());
    // The reference is built on the same key colour, so see-through parts of the picture would
    // blend alike.
    QImage expected(256, 256, QImage::Format_ARGB32_Premultiplied);
    expected.fill(key);
    QPainter painter(&expected);
    painter.drawPixmap(0, 0, picture.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    painter.end();
    const QColor centre = image.pixelColor(128, 128);
    const QColor wanted = expected.pixelColor(128, 128);
    EXPECT_NEAR(centre.red(), wanted.red(), 8);
    EXPECT_NEAR(centre.green(), wanted.green(), 8);
    EXPECT_NEAR(centre.blue(), wanted.blue(), 8);
}
