#include "channel_map_test_support.h"

#include "resources/application_style.h"
#include "scenes/speaker_selector.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QScopeGuard>

// The configuration page's pair: a mode-2 selector beside the channel map form
// of a connected four-output product, in the application's style.
TEST_F(ChannelMapFormTest, RendersBesideTheSpeakerSelector)
{
    const QString previousSheet = qApp->styleSheet();
    qApp->setStyleSheet(applicationStyleSheet());
    connectDevice({"FL", "FR", "RL", "RR"}, mainNavPhone());
    model->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
    model->speaker(DspModel::FrontRightTweeter)->setMute(true);
    model->setInputMask(0, 0x3, true);
    useMapped(DspModel::FrontLeftTweeter, 0);

    QWidget page;
    // The main window's underlay, which the light texts are made for.
    page.setObjectName(QStringLiteral("centralWidget"));
    page.setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QHBoxLayout(&page);
    auto *selector = new SpeakerSelector(2, &page);
    layout->addWidget(selector, 0, Qt::AlignTop);
    form = std::make_unique<ChannelMapForm>(&page);
    // The page owns the form here.
    const auto handOver = qScopeGuard([this] { (void)form.release(); });
    layout->addWidget(form.get());
    page.resize(760, 420);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTRY_VERIFY_WITH_TIMEOUT(fadedIn(panel("connectedPanel")), 5000);

    EXPECT_EQ(outputs()->currentText(), QStringLiteral("CH1 [FL]"));
    EXPECT_EQ(shownInputs(), (QStringList{"Main", "Nav", "Phone"}));
    EXPECT_EQ(selector->findChild<QLabel *>(QStringLiteral("frontrighttweeter_channel"))->text(),
              QStringLiteral("2"));

    const QImage image = page.grab().toImage();
    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
    EXPECT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/channel_map_form.png")));
    qApp->setStyleSheet(previousSheet);
}
