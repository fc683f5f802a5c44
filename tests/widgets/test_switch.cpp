/*
 * Drives QSwitch and Animator through their public calls and checks the results: signals, running
 * animations, size hints, painted pixels and warning texts. Movement is observed through the
 * switch's own child animators, which animators() finds and anyRunning() asks for their state.
 * Tests that need movement use the SwitchTest fixture with a shown switch; those that compare
 * pixels grab a hidden one, which is already at rest. For Animator alone, Target counts the update
 * events it receives and WarningLog collects Qt's warnings for the length of a scope.
 */
#include "widgets/animator.h"
#include "widgets/qswitch.h"

#include "widget_pictures.h"

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Longest wait in milliseconds. qWaitFor() returns as soon as its condition holds, so a high value
// costs time only on failure.
constexpr int bound = 5000;

// Collects Qt's warnings while it lives.
class WarningLog
{
public:
    WarningLog()
    {
        // Set before the handler goes in, and cleared after it is taken out again, so record() has
        // a live list to write to. The pointer is static because the handler is a plain function,
        // so one log at a time can collect.
        sink = &messages;
        previous = qInstallMessageHandler(&WarningLog::record);
    }
    ~WarningLog()
    {
        qInstallMessageHandler(previous);
        sink = nullptr;
    }
    QStringList messages;

private:
    static void record(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Other message types are dropped, and nothing is passed on to the previous handler while
        // the log lives.
        if (sink && type == QtWarningMsg)
            sink->append(message);
    }
    static inline QStringList *sink = nullptr;
    QtMessageHandler previous = nullptr;
};

// An object that takes every style animation update, like a visible widget.
class Target : public QObject
{
public:
    int updates = 0;
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::StyleAnimationUpdate)
            return QObject::event(e);
        ++updates;
        e->accept();
        return true;
    }
};

QList<Animator *> animators(QSwitch &s)
{
    return s.findChildren<Animator *>();
}

bool anyRunning(QSwitch &s)
{
    for (Animator *a : animators(s))
        if (a->state() == QAbstractAnimation::Running)
            return true;
    return false;
}

class SwitchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Animators stop on a hidden switch, so the switch is shown.
        sw.resize(120, 28);
        sw.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sw));
    }
    QSwitch sw;
};

TEST_F(SwitchTest, EverySetCheckedReportsButOnlyAChangeAnimates)
{
    EXPECT_EQ(sw.objectName(), QStringLiteral("qswitch"));
    EXPECT_EQ(animators(sw).size(), 3);
    QSignalSpy changed(&sw, &SelectionControl::checkStateChanged);

    sw.setChecked(true);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<Qt::CheckState>(), Qt::Checked);
    EXPECT_TRUE(anyRunning(sw));
    // Waits until the switch is at rest. Otherwise the check after the second setChecked(true)
    // couldn't tell the old animation from a new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !anyRunning(sw); }, bound));

    sw.setChecked(true);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).value<Qt::CheckState>(), Qt::Checked);
    EXPECT_FALSE(anyRunning(sw));

    sw.setChecked(false);
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.at(2).at(0).value<Qt::CheckState>(), Qt::Unchecked);
    EXPECT_TRUE(anyRunning(sw));
}

TEST_F(SwitchTest, AClickTogglesAndReportsOnce)
{
    QSignalSpy changed(&sw, &SelectionControl::checkStateChanged);
    QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(20, 14));
    EXPECT_TRUE(sw.isChecked());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<Qt::CheckState>(), Qt::Checked);

    // Same spot as before: where the click lands doesn't choose a state, it just toggles.
    QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(20, 14));
    EXPECT_FALSE(sw.isChecked());
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).value<Qt::CheckState>(), Qt::Unchecked);
}

TEST(Switch, SizeHintIsTheIndicatorPlusTheText)
{
    QSwitch sw;
    EXPECT_EQ(sw.sizeHint(), QSize(44, 28));
    EXPECT_EQ(sw.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    sw.setText(QStringLiteral("Mute"));
    // The text adds its bare width to the 44 px, with no gap, and leaves the height alone.
    EXPECT_EQ(sw.sizeHint(), QSize(44 + sw.fontMetrics().boundingRect(QStringLiteral("Mute")).width(), 28));
}

TEST(Switch, AHiddenSwitchStopsItsOwnAnimations)
{
    QSwitch sw;
    sw.setChecked(true);
    EXPECT_FALSE(anyRunning(sw));
}

struct ThumbCase
{
    const char *name;
    bool checked;
    bool enabled;
    Qt::LayoutDirection direction;
    // A point on the thumb at rest: x = 13 when off and 31 when on. Right to left, the 44 px
    // indicator moves to the far end of the 200 px switch, giving 156 + 13 = 169 and 156 + 31 =
    // 187, so "on" is still the right-hand side.
    QPoint thumb;
    QColor color;
};

TEST(Switch, ThumbSitsAndIsColouredByState)
{
    const ThumbCase cases[] = {
        {"off", false, true, Qt::LeftToRight, {13, 14}, QColor(0xa6, 0xa4, 0xa4)},
        {"on", true, true, Qt::LeftToRight, {31, 14}, QColor(192, 18, 0)},
        {"disabled on", true, false, Qt::LeftToRight, {31, 14}, QColor(0xed, 0xed, 0xed)},
        {"disabled off", false, false, Qt::LeftToRight, {13, 14}, QColor(0xed, 0xed, 0xed)},
        {"right to left off", false, true, Qt::RightToLeft, {200 - 44 + 13, 14}, QColor(0xa6, 0xa4, 0xa4)},
        {"right to left on", true, true, Qt::RightToLeft, {200 - 44 + 31, 14}, QColor(192, 18, 0)},
    };
    for (const ThumbCase &c : cases) {
        QSwitch sw;
        sw.setLayoutDirection(c.direction);
        sw.resize(200, 28);
        sw.setChecked(c.checked);
        sw.setEnabled(c.enabled);
        // grab() paints the switch without showing it. Its animations have stopped because it is
        // hidden, so the picture holds the end state and no frame in between.
        const QImage image = sw.grab().toImage();
        EXPECT_EQ(image.pixelColor(c.thumb).rgb(), c.color.rgb()) << c.name;
        // The other end of the track holds no thumb.
        const QPoint other(c.thumb.x() + (c.checked ? -18 : 18), 14);
        EXPECT_NE(image.pixelColor(other).rgb(), c.color.rgb()) << c.name;
    }
}

// The track is translucent: enabled by its colour's alpha, disabled by the
// painter's opacity over the full colour.
TEST(Switch, TrackOpacityFollowsStateAndEnabled)
{
    struct
    {
        bool checked;
        bool enabled;
        double opacity;
    } const cases[] = {{false, true, 96 / 255.0}, {true, true, 127 / 255.0}, {true, false, 0.25}};
    for (const auto &c : cases) {
        QSwitch sw;
        sw.resize(44, 28);
        sw.setChecked(c.checked);
        sw.setEnabled(c.enabled);
        const QImage image = sw.grab().toImage();
        // Left part of the track when on, right part when off: clear of the
        // thumb and its shadow.
        const QPoint onTrack(c.checked ? 14 : 33, 14);
        const int background = image.pixelColor(1, 1).red();
        // Lays the track's red, 0xd8 = 216, over the background. With a background of 240 and an
        // opacity of 0.25 that is 240 - 24 * 0.25 = 234; the tolerance of 2 absorbs rounding in
        // the painting.
        const int expected = qRound(background - (background - 0xd8) * c.opacity);
        EXPECT_NEAR(image.pixelColor(onTrack).red(), expected, 2) << c.checked << c.enabled;
    }
}

TEST(Switch, ShadowIsASoftDiscUnderTheThumb)
{
    const QImage shadow = QSwitch::createShadowPixmap(10, 2, QColor(0, 0, 0, 70)).toImage();
    ASSERT_EQ(shadow.size(), QSize(20, 20));
    // Blurring spreads the colour out, so the centre can't exceed the requested alpha of 70, and a
    // point 9 px to its left must be fainter but not gone.
    const int centre = shadow.pixelColor(10, 10).alpha();
    EXPECT_GT(centre, 20);
    EXPECT_LE(centre, 70);
    EXPECT_LT(shadow.pixelColor(1, 10).alpha(), centre);
    EXPECT_GT(shadow.pixelColor(1, 10).alpha(), 0) << "not blurred past the disc";
}

TEST(Animator, KeepsItsTargetWhileRunningAndRepaintsItEveryFrame)
{
    Target first, second;
    Animator animator(&first);
    animator.setStartValue(0);
    animator.setEndValue(10);
    // Ten seconds outlast the five that qWaitFor() may take, so the animator is still running when
    // the target is changed.
    animator.setDuration(10000);
    animator.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.updates >= 2; }, bound));

    // Opened after the wait, so that the list can be compared as a whole: the refused call must
    // add exactly one warning.
    WarningLog log;
    animator.setTargetObject(&second);
    EXPECT_EQ(animator.targetObject(), &first);
    EXPECT_EQ(animator.property("targetObject").value<QObject *>(), &first);
    EXPECT_EQ(log.messages,
              QStringList{QStringLiteral(
                  "Animation setTargetObject: you can't change the target of a running animation")});

    animator.stop();
    animator.setTargetObject(&second);
    EXPECT_EQ(animator.targetObject(), &second);
}

TEST(Animator, WarnsWhenStartedWithoutTargetOrEndValue)
{
    WarningLog log;
    {
        // The two blocks lack one thing each: here the target, below the end value.
        Animator animator(nullptr);
        animator.setEndValue(1);
        animator.start();
    }
    {
        Target target;
        Animator animator(&target);
        animator.setDuration(10000);
        animator.start();
    }
    EXPECT_TRUE(log.messages.contains(
        QStringLiteral("Animation updateState: Changing state of a animation without target")));
    EXPECT_TRUE(log.messages.contains(
        QStringLiteral("Animation updateState (QObject): starting a animation without end value")));

    // A deleted target reads as null.
    auto *target = new Target;
    Animator animator(target);
    delete target;
    EXPECT_EQ(animator.targetObject(), nullptr);
}

TEST(Switch, Picture)
{
    QWidget panel;
    panel.setStyleSheet(QStringLiteral("background: white"));
    auto *layout = new QVBoxLayout(&panel);
    const struct
    {
        const char *text;
        bool checked;
        bool enabled;
        Qt::LayoutDirection direction;
    } rows[] = {
        {"", false, true, Qt::LeftToRight},
        {"", true, true, Qt::LeftToRight},
        {"Mute", false, true, Qt::LeftToRight},
        {"Mute", true, true, Qt::LeftToRight},
        {"Disabled", true, false, Qt::LeftToRight},
        {"Disabled", false, false, Qt::LeftToRight},
        {"Right to left", true, true, Qt::RightToLeft},
    };
    for (const auto &row : rows) {
        auto *sw = new QSwitch(&panel);
        sw->setText(QString::fromLatin1(row.text));
        sw->setChecked(row.checked);
        sw->setEnabled(row.enabled);
        sw->setLayoutDirection(row.direction);
        layout->addWidget(sw);
    }
    // The height is taken once the rows are in the layout. A width of 220 px leaves space beside
    // the indicators, which makes the shift of the right-to-left row visible.
    panel.resize(220, panel.sizeHint().height());
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_TRUE(saveWidgetPicture(panel, QStringLiteral("switch")));
}

} // namespace
