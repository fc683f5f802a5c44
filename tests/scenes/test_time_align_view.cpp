/*
 * Tests the cabin view together with its scene: geometry, mouse presses, the active state, the
 * rendered picture and the delay written to a speaker. A small struct builds the pair, and the
 * fixture makes a speaker enabled and current. The view binds to the model's current speaker and
 * turns a distance reported by the scene into that speaker's delay.
 */
#include "cabin_test_support.h"

#include "resources/application_style.h"
#include "scenes/time_align_delay_form.h"
#include "scenes/time_align_widget.h"

#include <QApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QSignalSpy>

namespace {

// The view as the speaker selector sizes it: no frame, no scroll bars, the
// viewport exactly the widget.
struct ViewOnScene
{
    ViewOnScene(bool flag, QWidget *host = nullptr)
        : scene(flag, true, host)
        , view(&scene)
    {
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    // The qualified call reaches QWidget's resize directly, past any resize the view may declare.
    // The crosshairs may not exist as soon as the window is exposed, so a true result means they
    // can be used.
    bool showAt(QSize size)
    {
        view.QWidget::resize(size);
        view.show();
        return QTest::qWaitForWindowExposed(&view) &&
               QTest::qWaitFor([this] { return scene.crosshairs() != nullptr; }, 5000);
    }

    // Declared before the view, which is built on its address; the view is also destroyed first.
    TimeAlignScene scene;
    TimeAlignGraphicsView view;
};

class TimeAlignViewTest : public CabinTest
{
protected:
    SpeakerModel *makeCurrent(DspModel::SpeakerType type)
    {
        model->enableSpeaker(type);
        model->setCurrentSpeakerType(type);
        return model->currentSpeaker();
    }
};

} // namespace

TEST_F(TimeAlignViewTest, TheSceneFollowsTheViewportAndTheCrosshairsKeepTheirFirstRect)
{
    ViewOnScene shown(false);
    ASSERT_TRUE(shown.showAt(QSize(169, 159)));
    EXPECT_EQ(shown.view.viewport()->size(), QSize(169, 159));
    // The scene starts at x 0 and is centred on y by integer division: 159 / 2 gives 79, hence
    // -79. The crosshairs sit 3 inside each edge, so 169 by 159 leaves 163 by 153.
    EXPECT_EQ(shown.scene.sceneRect(), QRectF(0, -79, 169, 159));
    EXPECT_EQ(shown.scene.crosshairs()->rect(), QRectF(3, -76, 163, 153));

    shown.view.QWidget::resize(300, 220);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.scene.sceneRect() == QRectF(0, -110, 300, 220); }, 5000));
    EXPECT_EQ(shown.scene.crosshairs()->rect(), QRectF(3, -76, 163, 153));
}

TEST_F(TimeAlignViewTest, WithTheFlagEveryPaintAndPressLeavesTheSceneInactive)
{
    SpeakerModel *speaker = makeCurrent(DspModel::FrontLeftTweeter);
    speaker->setTimeAlignDelay(1.5);
    ViewOnScene shown(true);
    // Made active by hand so that the first paint has something to undo; the same is done again
    // before the click.
    shown.scene.setActive(true);
    ASSERT_TRUE(shown.showAt(QSize(200, 200)));
    EXPECT_FALSE(shown.scene.active());

    TimeAlignCrosshairs *crosshairs = shown.scene.timeAlignCrosshairs();
    shown.scene.setActive(true);
    QTest::mouseClick(shown.view.viewport(), Qt::LeftButton, {}, shown.view.mapFromScene(QPointF(60, -40)));
    EXPECT_FALSE(shown.scene.active());
    EXPECT_EQ(crosshairs->point(), QPointF(0, 0));
    EXPECT_EQ(speaker->timeAlignDelay(), 1.5);
    EXPECT_EQ(speaker->timeAlignDistance(), 0);
}

TEST_F(TimeAlignViewTest, WithoutTheFlagPressesStillMissTheCrosshairs)
{
    makeCurrent(DspModel::FrontLeftTweeter);
    ViewOnScene shown(false);
    // The speaker became current before the view existed, so the view saw no signal for it.
    // Calling the slot directly makes the scene active.
    shown.view.onCurrentSpeakerChanged();
    ASSERT_TRUE(shown.showAt(QSize(200, 200)));
    EXPECT_TRUE(shown.scene.active());
    TimeAlignCrosshairs *crosshairs = shown.scene.timeAlignCrosshairs();
    crosshairs->setVisible(true);
    // The signal has two overloads; this picks the one that carries a point, not the one that
    // carries a distance.
    QSignalSpy points(&shown.scene, qOverload<qreal, qreal>(&AbstractCabinScene::crossHairsMoved));
    QTest::mouseClick(shown.view.viewport(), Qt::LeftButton, {}, shown.view.mapFromScene(QPointF(60, -40)));
    EXPECT_TRUE(shown.scene.active());
    EXPECT_EQ(crosshairs->point(), QPointF(0, 0));
    EXPECT_EQ(points.count(), 0);
}

TEST_F(TimeAlignViewTest, AReportedDistanceBecomesTheBoundSpeakersDelay)
{
    useUnits(TimeAlignModel::Metric);
    timeAlign()->setDistanceFurthest(686);
    SpeakerModel *speaker = makeCurrent(DspModel::FrontLeftTweeter);
    ViewOnScene shown(false);
    ASSERT_EQ(shown.view.speaker(), speaker);

    QSignalSpy delays(speaker, &SpeakerModel::timeAlignDelayChanged);
    // The delay comes from the gap to the furthest distance: (686 - 343) / 34.3 = 10.0.
    emit shown.scene.crossHairsMoved(qreal(343));
    EXPECT_NEAR(speaker->timeAlignDelay(), 10.0, 1e-9);
    EXPECT_EQ(delays.count(), 1);

    useUnits(TimeAlignModel::Imperial);
    timeAlign()->setDistanceFurthest(270);
    // Imperial distances use another divisor, about 13.504: (270 - 135) / 13.504 is roughly 9.997.
    shown.view.onCrossHairsMoved(135);
    EXPECT_NEAR(speaker->timeAlignDelay(), 9.99707915, 1e-8);

    // Without a current speaker nothing is written.
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    EXPECT_EQ(shown.view.speaker(), nullptr);
    // The spy still watches the speaker that was bound before, so a write to it would be counted.
    delays.clear();
    shown.view.onCrossHairsMoved(10);
    EXPECT_EQ(delays.count(), 0);
}

TEST_F(TimeAlignViewTest, AProductWithoutTimeAlignmentKeepsTheBindingAndDeactivates)
{
    // The two connected rows differ only in bit 0x4 of the flags, so that bit decides whether the
    // view follows the new speaker. Without a connection it follows whatever the flags say.
    const struct
    {
        const char *name;
        bool connect;
        uint32_t flags;
        bool rebinds;
    } cases[] = {
        {"connected without time alignment", true, 0x1, false},
        {"connected with time alignment", true, 0x5, true},
        {"not connected", false, 0x1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness->disconnectDevice();
        SpeakerModel *left = makeCurrent(DspModel::FrontLeftTweeter);
        ViewOnScene shown(false);
        shown.view.onCurrentSpeakerChanged();
        ASSERT_TRUE(shown.scene.active());
        ASSERT_EQ(shown.scene.speakerLocation(), DspModel::FrontLeft);
        if (c.connect)
            connectWithFlags(*harness, 0x2019, c.flags);

        SpeakerModel *right = makeCurrent(DspModel::FrontRightTweeter);
        EXPECT_EQ(shown.scene.active(), c.rebinds);
        EXPECT_EQ(shown.view.speaker(), c.rebinds ? right : left);
        EXPECT_EQ(shown.scene.speakerLocation(), c.rebinds ? DspModel::FrontRight : DspModel::FrontLeft);
        // The model carries over to the next row, so the right tweeter is disabled and the left
        // one made current again.
        model->disableSpeaker(DspModel::FrontRightTweeter);
        model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    }
}

TEST_F(TimeAlignViewTest, EnabledSpeakersDecideTheActiveState)
{
    makeCurrent(DspModel::FrontLeftTweeter);
    ViewOnScene shown(false);
    shown.view.onCurrentSpeakerChanged();
    ASSERT_TRUE(shown.scene.active());

    // A current speaker that is not enabled.
    model->setCurrentSpeakerType(DspModel::RearLeftTweeter);
    EXPECT_FALSE(shown.scene.active());
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    EXPECT_TRUE(shown.scene.active());

    // Any speaker's enabling or disabling counts, with the bound location.
    model->enableSpeaker(DspModel::RearRightWoofer);
    // Disabling another speaker deactivates the scene although the bound tweeter stays enabled.
    model->disableSpeaker(DspModel::RearRightWoofer);
    EXPECT_FALSE(shown.scene.active());
    // A different location is planted so that the next enabling can be seen to write the bound
    // speaker's location back.
    shown.scene.setSpeakerLocation(DspModel::RearSub);
    model->enableSpeaker(DspModel::RearRightWoofer);
    EXPECT_TRUE(shown.scene.active());
    EXPECT_EQ(shown.scene.speakerLocation(), DspModel::FrontLeft);
}

TEST_F(TimeAlignViewTest, RendersTheCabinWithTheListenerAtTheCentreAndThePopup)
{
    const QString previousSheet = qApp->styleSheet();
    qApp->setStyleSheet(applicationStyleSheet());
    useUnits(TimeAlignModel::Metric);
    timeAlign()->setDistanceFurthest(600);
    SpeakerModel *speaker = makeCurrent(DspModel::FrontLeftTweeter);
    // Declared before the view that becomes its child. The view is a member of a local object, so
    // it must be destroyed first and leave the host before the host deletes its children.
    QWidget host;
    host.setStyleSheet(QStringLiteral("background: rgb(38, 40, 44);"));
    ViewOnScene shown(false, &host);
    shown.view.setParent(&host);
    host.resize(169, 159);
    shown.view.onCurrentSpeakerChanged();
    host.show();
    ASSERT_TRUE(shown.showAt(QSize(169, 159)));

    TimeAlignCrosshairs *crosshairs = shown.scene.timeAlignCrosshairs();
    crosshairs->setVisible(true);
    crosshairs->setPosition(crosshairs->rect().center());
    EXPECT_GT(crosshairs->distance(), 300);
    // Moving the crosshairs has already written the delay. A distance of 325.6, for example, gives
    // (600 - 325.6) / 34.3 = 8.0.
    EXPECT_NEAR(speaker->timeAlignDelay(), (600 - crosshairs->distance()) / 34.3, 1e-9);
    const QImage cabin = host.grab().toImage();

    shown.scene.setPopupEnabled(true);
    AbstractCabinScenePopup *popup = shown.scene.popup();
    shown.scene.showPopup(true, QPointF(400, 300), 3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    // The picture is taken only once the pop-up's graphics effect is gone, so the effect does not
    // alter it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->graphicsEffect() == nullptr; }, 5000));
    const QImage form = popup->grab().toImage();
    popup->setVisible(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->isVisible(); }, 5000));
    qApp->setStyleSheet(previousSheet);

    EXPECT_EQ(cabin.size(), QSize(169, 159));
    // Saving an image does not create missing directories.
    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
    EXPECT_TRUE(cabin.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/time_align_view.png")));
    EXPECT_TRUE(form.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/time_align_popup.png")));
    auto *delayForm = static_cast<TimeAlignScenePopup *>(popup)->delayForm();
    ASSERT_NE(delayForm, nullptr);
    EXPECT_NEAR(delayForm->widget()->delaySpinBox()->value(), speaker->timeAlignDelay(), 0.005);
}
