/*
 * Checks how the time-align scene's pop-up is placed, shown, hidden and styled, with real widgets
 * and timers. Tests build a PopupScene, ask for the pop-up through showPopup() or setVisible(),
 * and then wait, since slides and fades end later than the call that starts them. One shown state
 * covers the whole process, so a pop-up left visible would make the next one's show be ignored;
 * the PopupScene destructor hides it and TearDown() checks the result.
 */
#include "cabin_test_support.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QFrame>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

namespace {

class CabinPopupTest : public CabinTest
{
protected:
    // Locals of the test body are gone by now, so a PopupScene has already hidden its pop-up and
    // the check sees only a state that leaked.
    void TearDown() override
    {
        // Pop-ups share one shown state across the process.
        EXPECT_FALSE(TimeAlignScenePopup::popupShown());
        CabinTest::TearDown();
    }

    // A fade works through a graphics effect that is removed at its end, so no effect means no
    // fade is running. That is also true before one has started, so call this after the show.
    static bool settled(QWidget *popup)
    {
        return QTest::qWaitFor([popup] { return popup->graphicsEffect() == nullptr; }, 5000);
    }
    static bool hidden(QWidget *popup)
    {
        return QTest::qWaitFor([popup] { return !popup->isVisible(); }, 5000);
    }
};

// A host window holding the time-align view, with the scene's pop-up.
struct PopupScene
{
    PopupScene()
        : scene(false, true, &host)
        , view(&scene, &host)
    {
        host.setGeometry(100, 100, 220, 220);
        view.setGeometry(10, 10, 200, 200);
        scene.setPopupEnabled(true);
    }
    ~PopupScene()
    {
        // A test may have deleted the pop-up itself, so null is allowed for. A visible one
        // finishes hiding here, while the scene and host still exist.
        AbstractCabinScenePopup *shown = popup();
        if (shown && shown->isVisible()) {
            shown->setVisible(false);
            EXPECT_TRUE(QTest::qWaitFor([shown] { return !shown->isVisible(); }, 5000));
        }
    }
    AbstractCabinScenePopup *popup() const { return scene.popup(); }
    // The first show lays the form out, which sets the size placements use.
    QSize shownSize()
    {
        // The origin means show without moving, so the size is learned while position and quadrant
        // stay as they were.
        scene.showPopup(true, QPointF(0, 0), 0);
        return popup()->size();
    }

    // Declaration order matters: scene and view take the host's address, and reverse destruction
    // removes both before the host could delete them as its children.
    QWidget host;
    TimeAlignScene scene;
    TimeAlignGraphicsView view;
};

} // namespace

// Quadrants count 0 upper left, 1 upper right, 2 lower left, 3 lower right, and the pop-up lies on
// that side of the point. If w were 200 and h 100, quadrant 0 would put its top left corner at
// (300, 300) and quadrant 1 at (500, 300).
TEST_F(CabinPopupTest, PlacementPutsThePopupOnTheSideAwayFromTheCentre)
{
    PopupScene shown;
    AbstractCabinScenePopup *popup = shown.popup();
    const QSize size = shown.shownSize();
    const int w = size.width();
    const int h = size.height();
    const QPointF point(500, 400);
    const QPoint expected[] = {{500 - w, 400 - h}, {500, 400 - h}, {500 - w, 400}, {500, 400}};
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        SCOPED_TRACE(quadrant);
        shown.scene.showPopup(true, point, quadrant);
        EXPECT_TRUE(popup->isVisible());
        // A change of quadrant slides the pop-up, so its position is final only once the slide has
        // ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->isMoving(); }, 5000));
        EXPECT_EQ(popup->pos(), expected[quadrant]);
        EXPECT_EQ(popup->quadrant(), quadrant);
    }
}

TEST_F(CabinPopupTest, ANewQuadrantSlidesAndDropsPlacementsDuringTheSlide)
{
    PopupScene shown;
    AbstractCabinScenePopup *popup = shown.popup();
    const QSize size = shown.shownSize();
    const int w = size.width();
    const int h = size.height();

    // The first placement in quadrant 0 moves at once.
    shown.scene.showPopup(true, QPointF(300, 300), 0);
    EXPECT_FALSE(popup->isMoving());
    EXPECT_EQ(popup->pos(), QPoint(300 - w, 300 - h));

    shown.scene.showPopup(true, QPointF(500, 400), 2);
    EXPECT_TRUE(popup->isMoving());
    EXPECT_EQ(popup->pos(), QPoint(300 - w, 300 - h));
    // This target is dropped, not queued: the slide still ends at (500 - w, 400), not at (520 - w,
    // 420).
    shown.scene.showPopup(true, QPointF(520, 420), 2);
    EXPECT_TRUE(popup->isMoving());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->isMoving(); }, 5000));
    EXPECT_EQ(popup->pos(), QPoint(500 - w, 400));

    shown.scene.showPopup(true, QPointF(540, 440), 2);
    EXPECT_FALSE(popup->isMoving());
    EXPECT_EQ(popup->pos(), QPoint(540 - w, 440));
}

// Both targets take the path that shows without placing, so the quadrant argument 3 is not stored
// either.
TEST_F(CabinPopupTest, TheOriginAndTheCurrentPositionOnlyShow)
{
    PopupScene shown;
    AbstractCabinScenePopup *popup = shown.popup();
    popup->move(250, 260);
    shown.scene.showPopup(true, QPointF(0, 0), 3);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->pos(), QPoint(250, 260));
    EXPECT_EQ(popup->quadrant(), 0);

    popup->setVisible(false);
    ASSERT_TRUE(hidden(popup));
    shown.scene.showPopup(true, QPointF(250, 260), 3);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->pos(), QPoint(250, 260));
    EXPECT_EQ(popup->quadrant(), 0);
}

TEST_F(CabinPopupTest, SwitchedOffOrUnderTheMouseNothingChanges)
{
    PopupScene shown;
    AbstractCabinScenePopup *popup = shown.popup();
    shown.scene.setPopupEnabled(false);
    shown.scene.showPopup(true, QPointF(500, 400), 1);
    EXPECT_FALSE(popup->isVisible());

    shown.scene.setPopupEnabled(true);
    shown.scene.showPopup(true, QPointF(500, 400), 0);
    ASSERT_TRUE(settled(popup));
    const QPoint placed = popup->pos();
    shown.scene.setPopupEnabled(false);
    // With the switch off neither a hide nor a new placement gets through, though the pop-up is
    // already visible.
    shown.scene.showPopup(false, QPointF(0, 0), 0);
    shown.scene.showPopup(true, QPointF(100, 100), 3);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->graphicsEffect(), nullptr);
    EXPECT_EQ(popup->pos(), placed);

    // A hide is refused while the cursor is over the pop-up; no fade starts.
    shown.scene.setPopupEnabled(true);
    // Setting the attribute by hand makes underMouse() true without moving the real cursor.
    popup->setAttribute(Qt::WA_UnderMouse, true);
    shown.scene.showPopup(false, QPointF(0, 0), 0);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->graphicsEffect(), nullptr);
    popup->setAttribute(Qt::WA_UnderMouse, false);
    shown.scene.showPopup(false, QPointF(0, 0), 0);
    EXPECT_TRUE(hidden(popup));
}

TEST_F(CabinPopupTest, LeavingForElsewhereHidesLaterUnlessTheCursorIsBackOverTheScene)
{
    PopupScene shown;
    shown.host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown.host));
    AbstractCabinScenePopup *popup = shown.popup();
    shown.scene.showPopup(true, QPointF(700, 500), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->isMoving(); }, 5000));
    ASSERT_TRUE(settled(popup));
    const QPoint sceneCentre = shown.scene.globalSceneRect().center().toPoint();
    // Makes sure the cursor position used below really lies over the viewport; otherwise the
    // pop-up would hide for the wrong reason.
    ASSERT_TRUE(shown.view.viewport()->rect().contains(shown.view.viewport()->mapFromGlobal(sceneCentre)));

    // Back over the scene before the delay ends: the pop-up stays.
    QCursor::setPos(20, 600);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(popup, &leave);
    // The timer outlasts the hide delay, so a pop-up still visible without an effect has refused
    // to hide, rather than not yet begun.
    bool delayOver = false;
    QTimer::singleShot(550, [&] { delayOver = true; });
    QCursor::setPos(sceneCentre);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delayOver; }, 5000));
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->graphicsEffect(), nullptr);

    // Elsewhere: hidden after the delay and the fade.
    QCursor::setPos(20, 600);
    QElapsedTimer clock;
    clock.start();
    QApplication::sendEvent(popup, &leave);
    ASSERT_TRUE(hidden(popup));
    EXPECT_GE(clock.elapsed(), 700);
}

TEST_F(CabinPopupTest, TheCloseButtonHidesAndOnePopupIsShownAtATime)
{
    PopupScene first;
    auto *popup = static_cast<TimeAlignScenePopup *>(first.popup());
    popup->setVisible(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    ASSERT_TRUE(settled(popup));
    QPushButton *close = popup->closeButton();
    const auto *frame = popup->findChild<QFrame *>(QStringLiteral("frame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(close->geometry(), QRect(frame->width(), 3, 16, 16));
    EXPECT_TRUE(close->isVisible());

    // While one is shown another's show is ignored.
    {
        PopupScene second;
        second.popup()->setVisible(true);
        EXPECT_FALSE(second.popup()->isVisible());
    }

    QTest::mouseClick(close, Qt::LeftButton);
    ASSERT_TRUE(hidden(popup));
    EXPECT_FALSE(TimeAlignScenePopup::popupShown());
    popup->setVisible(true);
    EXPECT_TRUE(popup->isVisible());
    ASSERT_TRUE(settled(popup));

    // A pop-up destroyed while shown lets the next one show.
    auto doomed = std::make_unique<PopupScene>();
    popup->setVisible(false);
    ASSERT_TRUE(hidden(popup));
    doomed->popup()->setVisible(true);
    ASSERT_TRUE(doomed->popup()->isVisible());
    // Deleted without a hide, the pop-up has to release the shared state itself. The destructor
    // run by reset() then has to find a null popup().
    delete doomed->popup();
    doomed.reset();
    popup->setVisible(true);
    EXPECT_TRUE(popup->isVisible());
}

TEST_F(CabinPopupTest, TheStyleSheetHoldsItsSixRulesInOrder)
{
    PopupScene shown;
    const QString sheet = shown.popup()->styleSheet();
    QStringList selectors;
    // Group 1 takes the text before a brace as the selector, group 2 the declarations up to the
    // closing brace.
    const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
    for (const QRegularExpressionMatch &match : rule.globalMatch(sheet))
        selectors << match.captured(1).trimmed();
    // Order counts: a pressed button is usually hovered too, and of equally specific rules the
    // last wins, so pressed must follow hover.
    EXPECT_EQ(selectors, QStringList({"QWidget#TimeAlignScenePopup", "QFrame#frame", "QPushButton",
                                      "QPushButton:disabled", "QPushButton:hover", "QPushButton:pressed"}));
    EXPECT_TRUE(sheet.contains(QStringLiteral("border-image: url(:/images/button_exit);")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("border-radius: 5px;")));
}
