/*
 * Draws the limiter, device and channel EQ pages under the application style sheet, saves each as
 * a PNG and checks that the picture has more than a handful of colours. The tests bring harness
 * and model into a state, build a page and pass it to save(), which hosts it in a window for the
 * time of the picture and then gives it back. The channel EQ test also follows a note on the page
 * as speakers gain and lose outputs. The style sheet is set on the whole application, so the
 * fixture takes it off again after each test.
 */
#include "screen_test_support.h"

#include "screens/channel_eq_screen.h"
#include "screens/device_screen.h"
#include "screens/limiter_screen.h"
#include "screens/limiter_widget.h"

#include "model/speaker_model.h"
#include "resources/application_style.h"
#include "widgets/animated_widget.h"
#include "widgets/signal_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>

using vndsp::model::DspModel;

namespace {

// Pages as the window shows them: with the application style sheet, saved
// where a person can look at them.
class ScreenRenderTest : public ScreenTest
{
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        qApp->setStyleSheet(applicationStyleSheet());
    }
    void TearDown() override
    {
        qApp->setStyleSheet(QString());
        ScreenTest::TearDown();
    }

    // Renders the page on the window's background, saves it and checks that
    // it is not one flat colour.
    static void save(QWidget &page, const QString &name)
    {
        QWidget window;
        window.setObjectName("mainWidget");
        window.setAttribute(Qt::WA_StyledBackground);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Taken before the page joins the layout, which from then on decides the page's size.
        const QSize size = page.size();
        layout->addWidget(&page);
        // The page belongs to the caller whatever happens here.
        const auto giveBack = qScopeGuard([&] {
            // The guard is declared after the window and so runs before the window is destroyed,
            // also when an ASSERT returns early. Without it the window would delete its child
            // page, which is a local object of the test.
            layout->removeWidget(&page);
            page.setParent(nullptr);
        });
        window.resize(size);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The separator line fades in.
        auto *line = page.findChild<AnimatedFrame *>("leftLine");
        // A page passed to save() needs an AnimatedFrame named "leftLine".
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                auto *fade = qobject_cast<QGraphicsOpacityEffect *>(line->graphicsEffect());
                // A line without an opacity effect counts as faded in.
                return !fade || fade->opacity() > 0.99;
            },
            5000));
        const QImage image = window.grab().toImage();
        QDir().mkpath(TONVALE_TEST_OUTPUT_DIR);
        const QString path = QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/%1.png").arg(name);
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        // Every fourth pixel in both directions is enough to tell a drawn page from a flat one.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 20) << path.toStdString();
    }
};

TEST_F(ScreenRenderTest, LimiterPageWithATickedRow)
{
    harness->setProduct(0x2019, 0x180DF);
    harness->setConnectedState(true);
    // The page is expected to have a row for each mapped speaker, so earlier mappings are cleared
    // to get exactly the three below.
    for (DspModel::SpeakerType type : model->mappedSpeakers())
        model->unmapSpeaker(type, true);
    const std::pair<DspModel::SpeakerType, double> speakers[] = {
        {DspModel::FrontLeftTweeter, -3}, {DspModel::FrontRightTweeter, -6.5}, {DspModel::LeftSubWoofer, -1}};
    for (int channel = 0; channel < 3; ++channel) {
        model->mapSpeaker(speakers[channel].first, channel, true);
        model->speaker(speakers[channel].first)->setLimitDbfs(speakers[channel].second);
    }
    LimiterScreen page;
    page.resize(1100, 560);
    settleEvents();
    const QList<LimiterWidget *> rows = page.findChildren<LimiterWidget *>();
    ASSERT_EQ(rows.size(), 3);
    LimiterWidget *ticked = nullptr;
    for (LimiterWidget *row : rows)
        if (row->speaker()->speakerType() == DspModel::FrontRightTweeter)
            ticked = row;
    // Rows are told apart by speaker type, so the test does not depend on the order in which
    // findChildren() lists them.
    ASSERT_NE(ticked, nullptr);
    ticked->findChild<QCheckBox *>("checkBox")->setChecked(true);
    const char level[] = {char(0xc1), char(0x44), char(0xcc), char(0xcd)}; // -12.3 dBFS
    // The level of output 1, the ticked row's: its channel mask.
    emit harness->dspTestComplete(DspTestOutputMonitor, 1 << 1, QByteArray(level, 4));
    auto *bar = ticked->findChild<SignalBar *>("signalDbfsBar");
    // The bar counts in tenths, so -12.3 dBFS ends at -123. The picture waits for the end of the
    // animation to show the final level.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->isAnimating() && bar->value() == -123; }, 5000));
    save(page, "limiter_page");
}

TEST_F(ScreenRenderTest, DevicePageWithAnAnnouncedUpdate)
{
    // The page is built before the device appears, so it has to pick up firmware, serial number
    // and product from what follows.
    DeviceScreen page;
    page.resize(1236, 733);
    harness->setFirmwareVersion({0, 0, 1, 2, 3});
    harness->setSerialNumber({0x12, 0x34});
    model->setProduct(0x2019);
    ASSERT_TRUE(harness->connectProduct(0x2019));
    settleEvents();
    // The update checker's signals are emitted by hand, so the page gets its announcements without
    // a lookup.
    emit UpdateChecker::instance()->productSupportInfoAvailable("https://example.invalid/manual",
                                                                "https://example.invalid/guide");
    emit UpdateChecker::instance()->firmwareUpdateAvailable("01.03.00", UpdateChecker::AvailableOnline);
    save(page, "device_page");
}

} // namespace

// A speaker a tune left enabled without an output can be the current one on
// the channel EQ page: the page says that what it sets plays nowhere, and
// stops saying so once the speaker has an output.
TEST_F(ScreenRenderTest, ChannelEqPageMarksASpeakerWithoutAnOutput)
{
    harness->setProduct(0x2019, 0x180DF);
    harness->setConnectedState(true);
    for (DspModel::SpeakerType type : model->mappedSpeakers())
        model->unmapSpeaker(type, true);
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
    // Enabled but not mapped: the state the note is about.
    model->enableSpeaker(DspModel::FrontRightTweeter);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    ChannelEqScreen page;
    page.resize(1200, 760);
    auto *note = page.findChild<QLabel *>("noOutputLabel");
    ASSERT_NE(note, nullptr);
    // The page has not been shown yet, so isVisible() would be false in any case; isHidden() tells
    // whether the label itself is hidden.
    EXPECT_TRUE(note->isHidden());

    // No events are handled before the check, so the note has to change within this call.
    model->setCurrentSpeakerType(DspModel::FrontRightTweeter);
    EXPECT_FALSE(note->isHidden());
    settleEvents();
    save(page, "channel_eq_page_speaker_without_output");

    model->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
    EXPECT_TRUE(note->isHidden());
    // Taking the output away and enabling the speaker again brings the first state back, this time
    // after the note has already been cleared once.
    model->unmapSpeaker(DspModel::FrontRightTweeter, true);
    model->enableSpeaker(DspModel::FrontRightTweeter);
    model->setCurrentSpeakerType(DspModel::FrontRightTweeter);
    EXPECT_FALSE(note->isHidden());
}
