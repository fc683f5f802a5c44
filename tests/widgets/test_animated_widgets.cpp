/*
 * Drives the widget fades through a running event loop and checks visibility, opacity and the
 * installed effect at each stage. AnimatedWidget fades on its own show() and hide() and drops its
 * opacity effect at the end, while animateVisibility() and AnimatedFrame leave theirs installed. A
 * widget holds one graphics effect at a time, so starting a new fade deletes the effect of the old
 * one, which the tests follow through QPointer. CrossfadeWidget works differently: it is an
 * overlay on a page that goes from 255 to 0 and then deletes itself, waiting while the page is
 * hidden.
 */
#include "platform/debug_output.h"
#include "widgets/animated_widget.h"
#include "widgets/crossfade_widget.h"

#include "widget_pictures.h"

#include <QElapsedTimer>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int bound = 5000;

// Null when the widget has no effect or one of another kind, such as the drop shadow an
// AnimatedFrame starts with.
QGraphicsOpacityEffect *opacityEffect(QWidget *widget)
{
    return qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
}

// Each opacity the effect takes, with the widget's visibility at that moment.
struct OpacityTrace
{
    struct Step
    {
        double opacity;
        bool visible;
    };
    std::vector<Step> steps;

    OpacityTrace(QGraphicsOpacityEffect *effect, QWidget *widget)
    {
        // The effect is the context object, so the connection ends with it. The lambda keeps a
        // pointer to this trace, which therefore has to stay in place until the effect is gone.
        QObject::connect(effect, &QGraphicsOpacityEffect::opacityChanged, effect, [this, widget](qreal o) {
            steps.push_back({o, widget->isVisible()});
        });
    }
};

class AnimatedWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(240, 120);
        widget = new AnimatedWidget(&window);
        widget->setDuration(80);
        widget->resize(100, 60);
        window.show();
        // isVisible() is true only while the parents are visible too, so the window has to be up
        // before a test can judge the widget.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QWidget window;
    AnimatedWidget *widget = nullptr;
};

TEST_F(AnimatedWidgetTest, StartsHiddenWithoutAFade)
{
    EXPECT_FALSE(widget->isVisible());
    EXPECT_EQ(widget->graphicsEffect(), nullptr);
    EXPECT_EQ(AnimatedWidget().duration(), 500);

    // Any other widget gets the default duration rather than a read of
    // something it does not have.
    QWidget plain;
    // The caller owns the returned animation. It is declared after plain and so destroyed before
    // the widget and the effect it targets.
    std::unique_ptr<QPropertyAnimation> fade(createFadeAnimation(&plain, true));
    EXPECT_EQ(fade->duration(), 500);
    EXPECT_EQ(fade->targetObject(), plain.graphicsEffect());
}

TEST_F(AnimatedWidgetTest, HideStaysVisibleUntilTheFadeEndsThenDropsTheEffect)
{
    // The qualified call bypasses AnimatedWidget's own setVisible(), so the widget is visible at
    // once and without a fade.
    widget->QWidget::setVisible(true);
    widget->hide();
    QPointer<QGraphicsOpacityEffect> effect = opacityEffect(widget);
    ASSERT_TRUE(effect);
    EXPECT_TRUE(widget->isVisible());
    OpacityTrace trace(effect, widget);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !widget->isVisible(); }, bound));
    EXPECT_EQ(widget->graphicsEffect(), nullptr);
    EXPECT_TRUE(effect.isNull());
    ASSERT_FALSE(trace.steps.empty());
    for (const auto &step : trace.steps)
        EXPECT_TRUE(step.visible) << "hidden at opacity " << step.opacity;
    // The last value is the low end of the fade, 0.01 and not 0, and the loop above shows that the
    // widget was still visible when it was set.
    EXPECT_NEAR(trace.steps.back().opacity, 0.01, 1e-9);
}

TEST_F(AnimatedWidgetTest, TakesInputWhileItFadesOut)
{
    auto *button = new QPushButton(QStringLiteral("Apply"), widget);
    button->resize(80, 30);
    // Two seconds keep the fade running well past the click, so the click surely lands on a widget
    // that is fading out.
    widget->setDuration(2000);
    widget->QWidget::setVisible(true);
    widget->hide();
    QSignalSpy clicked(button, &QPushButton::clicked);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(widget->isVisible());
}

TEST_F(AnimatedWidgetTest, ShowOnAVisibleWidgetFadesInAgainFromTheBottom)
{
    widget->QWidget::setVisible(true);
    widget->show();
    QGraphicsOpacityEffect *effect = opacityEffect(widget);
    ASSERT_TRUE(effect);
    EXPECT_TRUE(widget->isVisible());
    // The wide tolerance accepts a first small step of the animation; a fade that carried on from
    // full opacity would fail.
    EXPECT_NEAR(effect->opacity(), 0.01, 0.05);
    OpacityTrace trace(effect, widget);

    // The widget is visible from the start, so the end of a fade-in shows in the removal of the
    // effect and not in visibility.
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget->graphicsEffect() == nullptr; }, bound));
    EXPECT_TRUE(widget->isVisible());
    ASSERT_FALSE(trace.steps.empty());
    EXPECT_DOUBLE_EQ(trace.steps.back().opacity, 1.0);
}

// The replaced fade loses its effect, stops without finishing and so never
// runs its end handler: the newer fade alone decides what stays.
TEST_F(AnimatedWidgetTest, ANewFadeDuringARunningOneDecidesTheEnd)
{
    widget->setDuration(300);
    widget->QWidget::setVisible(true);
    widget->hide();
    QPointer<QGraphicsOpacityEffect> fadingOut = opacityEffect(widget);
    // Waits until the fade-out is clearly under way. The pointer is tested first because the
    // effect may be deleted while waiting.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fadingOut && fadingOut->opacity() < 0.8; }, bound));

    widget->show();
    EXPECT_TRUE(fadingOut.isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget->graphicsEffect() == nullptr; }, bound));
    EXPECT_TRUE(widget->isVisible());

    // The same the other way round: a fade-in is cut short by hide(), and the widget must end
    // hidden.
    widget->show();
    QPointer<QGraphicsOpacityEffect> fadingIn = opacityEffect(widget);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fadingIn && fadingIn->opacity() > 0.2; }, bound));
    widget->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !widget->isVisible(); }, bound));
    EXPECT_EQ(widget->graphicsEffect(), nullptr);

    // Deleting a widget in the middle of a fade takes the fade with it.
    widget->show();
    // Deleting the child takes it out of the window, so the fixture does not delete it again.
    delete widget;
    QTest::qWait(0);
}

TEST_F(AnimatedWidgetTest, AnimateVisibilityHidesThenCallsAndKeepsTheEffect)
{
    widget->QWidget::setVisible(true);
    bool called = false;
    // Starts as true, so the check below passes only if the callback really ran and found the
    // widget hidden.
    bool visibleWhenCalled = true;
    animateVisibility(widget, false, [&] {
        called = true;
        visibleWhenCalled = widget->isVisible();
    });
    EXPECT_TRUE(widget->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, bound));
    EXPECT_FALSE(visibleWhenCalled);
    // The effect remains at 0.01, so simply making the widget visible now would show it almost
    // transparent; the next fade replaces the effect.
    ASSERT_NE(opacityEffect(widget), nullptr);
    EXPECT_NEAR(opacityEffect(widget)->opacity(), 0.01, 1e-9);

    called = false;
    animateVisibility(widget, true, [&] { called = true; });
    EXPECT_TRUE(widget->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, bound));
    EXPECT_TRUE(widget->isVisible());
    ASSERT_NE(opacityEffect(widget), nullptr);
    EXPECT_DOUBLE_EQ(opacityEffect(widget)->opacity(), 1.0);

    // Without a completion function the fade still hides at its end.
    animateVisibility(widget, false, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !widget->isVisible(); }, bound));
}

TEST(AnimatedFrame, FirstShowOrHideReplacesTheGlowAndOnlyTheShowFades)
{
    QWidget window;
    window.resize(200, 100);
    auto *frame = new AnimatedFrame(&window);
    QPointer<QGraphicsDropShadowEffect> glow =
        qobject_cast<QGraphicsDropShadowEffect *>(frame->graphicsEffect());
    ASSERT_TRUE(glow);
    EXPECT_DOUBLE_EQ(glow->blurRadius(), 40);
    EXPECT_EQ(glow->color(), QColor(0, 0, 0x0b));
    EXPECT_EQ(glow->offset(), QPointF(0, 0));
    // Showing the parent shows the frame through its own setVisible.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(frame->isVisible());
    // The glow is gone because the fade installed its opacity effect in the same place, and a
    // widget deletes its old effect when given a new one.
    EXPECT_TRUE(glow.isNull());
    QPointer<QGraphicsOpacityEffect> effect = opacityEffect(frame);
    ASSERT_TRUE(effect);

    // Visible already: nothing happens.
    frame->setVisible(true);
    // An unchanged effect pointer shows that no second fade was started.
    EXPECT_EQ(frame->graphicsEffect(), effect);

    frame->setVisible(false);
    // Checked without any wait: a frame is hidden at once, though it still gets a new effect.
    EXPECT_FALSE(frame->isVisible());
    EXPECT_TRUE(effect.isNull());
    effect = opacityEffect(frame);
    ASSERT_TRUE(effect);

    // Hiding a hidden frame installs a new effect and stays hidden.
    frame->setVisible(false);
    EXPECT_FALSE(frame->isVisible());
    EXPECT_TRUE(effect.isNull());

    frame->setVisible(true);
    EXPECT_TRUE(frame->isVisible());
    effect = opacityEffect(frame);
    ASSERT_TRUE(effect);
    // A value below one half shows that the fade started again near the bottom instead of taking
    // over the state of the effect before it.
    EXPECT_LT(effect->opacity(), 0.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return effect && effect->opacity() == 1.0; }, bound));
    EXPECT_EQ(frame->graphicsEffect(), effect);
}

TEST(AnimatedFrame, PaintsThreeSidesOfAFaintRectangleAndNothingElse)
{
    AnimatedFrame frame;
    frame.setFrameShape(QFrame::Box);
    frame.resize(100, 50);
    frame.setVisible(true);
    auto *effect = opacityEffect(&frame);
    // The pixels are compared with exact alpha values, so the fade has to be over before the frame
    // is rendered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return effect->opacity() == 1.0; }, bound));

    QImage image(frame.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so a pixel the frame does not paint
    // keeps the alpha of 0 from the fill.
    frame.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0)
                continue;
            ++drawn;
            // The top and the left side both draw their shared corner.
            const bool corner = x == 2 && y == 2;
            // Two layers of alpha 96 on the corner give 96 + 96 * (255 - 96) / 255 = 155.9, so 156
            // with one step allowed for rounding. All other painted pixels are covered once.
            EXPECT_NEAR(c.alpha(), corner ? 156 : 96, corner ? 1 : 0) << x << "," << y;
            // The mask drops the alpha byte, so this compares the colour alone with black.
            EXPECT_EQ(c.rgb() & 0xffffff, 0u) << x << "," << y;
            const bool onLine = (x == 2 && y >= 2 && y <= 48) || ((y == 2 || y == 48) && x >= 2);
            EXPECT_TRUE(onLine) << x << "," << y;
        }
    }
    // Left side, top and bottom; the right side lies outside the frame.
    EXPECT_EQ(drawn, 45 + 2 * 98);
    // The white background is set after the count, since it serves the saved picture alone and
    // would fill the pixels counted above.
    frame.setStyleSheet(QStringLiteral("background: white"));
    EXPECT_TRUE(saveWidgetPicture(frame, QStringLiteral("animated_frame")));
}

// Two pages side by side in a shown window, one visible and one hidden, so an overlay can be tried
// on both.
class CrossfadeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(300, 200);
        auto *layout = new QHBoxLayout(&window);
        for (QWidget **page : {&shown, &hidden}) {
            *page = new QLabel(QStringLiteral("page"), &window);
            layout->addWidget(*page);
        }
        // Hidden explicitly before the window is shown; otherwise showing the window would show
        // this page as well.
        hidden->hide();
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // An overlay has a repeating timer for its repaints and a single-shot one for the length of
    // the fade. They have no other mark here, so the single-shot flag tells them apart; null if
    // there is no match.
    static QTimer *timer(QObject *overlay, bool singleShot)
    {
        for (QTimer *t : overlay->findChildren<QTimer *>())
            if (t->isSingleShot() == singleShot)
                return t;
        return nullptr;
    }

    QWidget window;
    QWidget *shown = nullptr;
    QWidget *hidden = nullptr;
};

TEST_F(CrossfadeTest, FadesFromFullToNothingOverItsTimeThenDeletesItself)
{
    // The offscreen platform grabs nothing; the overlay paints the null
    // snapshot all the same. (On X11 it grabs the page.)
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        EXPECT_TRUE(window.screen()->grabWindow(shown->winId()).isNull());
    }

    QElapsedTimer clock;
    // Started before the overlay is made, so a measured time is never shorter than the overlay's
    // age.
    clock.start();
    QPointer<CrossfadeWidget> overlay = new CrossfadeWidget(shown);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->size(), shown->size());
    EXPECT_DOUBLE_EQ(overlay->opacity(), 255.0);
    QTimer *repaint = timer(overlay, false);
    ASSERT_TRUE(repaint);
    EXPECT_EQ(repaint->interval(), 25);
    // With a repaint every 25 ms, a fade of 150 ms takes about six steps.
    EXPECT_EQ(timer(overlay, true)->interval(), 150);

    struct Sample
    {
        qint64 at;
        double opacity;
    };
    std::vector<Sample> samples;
    // The timer is a child of the overlay and also the context of the connection, so the overlay
    // is still alive whenever this runs.
    QObject::connect(repaint, &QTimer::timeout, repaint, [&] {
        samples.push_back({clock.elapsed(), overlay->opacity()});
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay.isNull(); }, bound));

    ASSERT_FALSE(samples.empty());
    // The overlay reaches 0 on a repaint tick before it deletes itself, so the page is not
    // uncovered with a jump.
    EXPECT_DOUBLE_EQ(samples.back().opacity, 0.0);
    for (std::size_t i = 1; i < samples.size(); ++i)
        EXPECT_LE(samples[i].opacity, samples[i - 1].opacity);
    for (const Sample &s : samples) {
        EXPECT_LE(s.opacity, 255.0);
        if (s.opacity == 0.0) {
            // 140 instead of 150 leaves 10 ms for timers that fire a little early.
            EXPECT_GE(s.at, 140) << "faded out before its time";
        }
    }
}

TEST_F(CrossfadeTest, OnAHiddenPageWaitsUntilThePageShows)
{
    // The trace tells an outside driver when the page takes input again:
    // one line as the overlay begins and one, for the same overlay, only
    // once it has gone from a shown page.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // Returns the matching trace lines for a QLabel page, cut so that they begin at the address. A
    // matching line has to contain "[0x", since substr() throws when the search finds nothing.
    const auto traced = [&](const char *what) {
        std::lock_guard lock(linesMutex);
        std::vector<std::string> found;
        for (const std::string &line : lines)
            if (line.find(std::string("[Page crossfade ") + what + ": QLabel]") != std::string::npos)
                found.push_back(line.substr(line.find("[0x")));
        return found;
    };
    const auto previousSink = vn::platform::setDebugOutputSink([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    // Puts the earlier sink back even when an ASSERT leaves the test early. It is declared after
    // the lines and the mutex, so it is destroyed before them and the sink never outlives what it
    // captures.
    struct RestoreSink
    {
        vn::platform::DebugOutputSink sink;
        ~RestoreSink() { vn::platform::setDebugOutputSink(std::move(sink)); }
    } restore{previousSink};

    QPointer<CrossfadeWidget> overlay = new CrossfadeWidget(hidden);
    const std::vector<std::string> started = traced("started");
    ASSERT_EQ(started.size(), 1u);
    QSignalSpy faded(timer(overlay, true), &QTimer::timeout);
    // The fade time has now run out with the page still hidden.
    ASSERT_TRUE(faded.wait(bound));
    QSignalSpy ticks(timer(overlay, false), &QTimer::timeout);
    // Three more repaint ticks, about 75 ms, give the overlay the chance to end wrongly before it
    // is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 3; }, bound));
    ASSERT_FALSE(overlay.isNull());
    // Never painted, so nothing has been shown of it.
    EXPECT_DOUBLE_EQ(overlay->opacity(), 255.0);
    EXPECT_TRUE(traced("ended").empty()) << "ended while its page was hidden";

    hidden->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay.isNull(); }, bound));
    const std::vector<std::string> ended = traced("ended");
    ASSERT_EQ(ended.size(), 1u);
    // The same overlay's address: "[0x...] [Page crossfade ...]".
    EXPECT_EQ(ended.front().substr(0, 21), started.front().substr(0, 21));
}

// A page shown again before its fade ended (a tune opened from it, which
// turns to the first page) gets a new overlay: the earlier one ends, so
// returns to the page leave one overlay there, not one more each time.
TEST_F(CrossfadeTest, ANewOverlayOnAPageEndsTheOneWaitingThere)
{
    QPointer<CrossfadeWidget> waiting = new CrossfadeWidget(hidden);
    QPointer<CrossfadeWidget> next = new CrossfadeWidget(hidden);
    // The page is still hidden, so the first overlay cannot have ended by fading; the arrival of
    // the second one ended it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting.isNull(); }, bound));
    EXPECT_FALSE(next.isNull());
    EXPECT_EQ(hidden->findChildren<CrossfadeWidget *>().size(), 1);
    // The new one still fades once the page shows.
    hidden->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return next.isNull(); }, bound));
}

} // namespace
