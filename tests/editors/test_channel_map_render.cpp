#include "channel_map_test_support.h"
#include "gtest_wait.h"

#include "resources/application_style.h"
#include "scenes/speaker_selector.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>

namespace {

// A page on the main window's underlay, which the light texts are made for,
// in the application's style sheet for as long as it lives.
struct StyledPage
{
    StyledPage()
        : previousSheet(qApp->styleSheet())
    {
        qApp->setStyleSheet(applicationStyleSheet());
        page.setObjectName(QStringLiteral("centralWidget"));
        page.setAttribute(Qt::WA_StyledBackground);
        layout = new QHBoxLayout(&page);
    }
    ~StyledPage() { qApp->setStyleSheet(previousSheet); }

    bool save(const char *name)
    {
        QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
        return page.grab().save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + QLatin1String(name));
    }

    QString previousSheet;
    QWidget page;
    QHBoxLayout *layout = nullptr;
};

} // namespace

class ChannelMapRenderTest : public ChannelMapFormTest
{
protected:
    // The form on the page; the page owns it.
    void placeForm(StyledPage &styled)
    {
        form = std::make_unique<ChannelMapForm>(&styled.page);
        styled.layout->addWidget(form.get());
        QObject::connect(form.get(), &QObject::destroyed, [this] { (void)form.release(); });
    }
};

// The configuration page's pair: a mode-2 selector beside the channel map form
// of a connected four-output product.
TEST_F(ChannelMapRenderTest, BesideTheSpeakerSelector)
{
    connectDevice({"FL", "FR", "RL", "RR"}, mainNavPhone());
    model->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
    model->speaker(DspModel::FrontRightTweeter)->setMute(true);
    model->setInputMask(0, 0x3, true);
    useMapped(DspModel::FrontLeftTweeter, 0);

    StyledPage styled;
    auto *selector = new SpeakerSelector(2, &styled.page);
    styled.layout->addWidget(selector, 0, Qt::AlignTop);
    placeForm(styled);
    styled.page.resize(760, 420);
    styled.page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&styled.page));
    WAIT_TRUE(fadedIn(panel("connectedPanel")));

    EXPECT_EQ(outputs()->currentText(), QStringLiteral("CH1 [FL]"));
    EXPECT_EQ(shownInputs(), (QStringList{"Main", "Nav", "Phone"}));
    EXPECT_EQ(selector->findChild<QLabel *>(QStringLiteral("frontrighttweeter_channel"))->text(),
              QStringLiteral("2"));
    EXPECT_TRUE(styled.save("channel_map_form.png"));
}

// A device too new for this program: the incompatible panel with its link.
TEST_F(ChannelMapRenderTest, IncompatiblePanel)
{
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    StyledPage styled;
    placeForm(styled);
    styled.page.resize(400, 300);
    styled.page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&styled.page));
    WAIT_TRUE(fadedIn(panel("disconnectedPanel")));
    harness->setHarnessState(AbstractVnpConnect::AppVersTooHigh);
    WAIT_TRUE(fadedIn(panel("incompatiblePanel")));
    EXPECT_TRUE(styled.save("channel_map_incompatible.png"));
}
