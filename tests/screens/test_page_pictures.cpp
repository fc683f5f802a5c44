#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/time_align_screen.h"

#include "model/equalizer_point_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "widgets/animated_widget.h"

#include "gui_model_fixture.h"
#include "record_harness.h"

#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QSet>
#include <QVBoxLayout>

#include <memory>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;

namespace {

// The pages of a connected product with vehicles on a MOST150 bus, and a
// tune with three mapped speakers; the midrange, current, has equalizer
// points and a band-pass crossover.
class PagePicturesTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        registerDspResources();
        qApp->setStyleSheet(applicationStyleSheet());
        harness = std::make_unique<RecordHarness>();
        harness->setStoredConfigValue(0, std::string("coupe"));
        harness->connectRecord(product);

        model->setModelOption(DspModel::OptionCrossover, true);
        ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true));
        ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftMidrange, 2, true));
        ASSERT_TRUE(model->mapSpeaker(DspModel::LeftSubWoofer, 5, true));
        model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
        SpeakerModel *speaker = model->currentSpeaker();
        for (auto [hz, dB] : {std::pair{200.0, 4.0}, {1000.0, -3.0}, {5000.0, 2.0}})
            speaker->addEqualizerPoint(hz, dB, 2, 2, EqualizerPointModel::Peaking);
        speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 3000, 300, 24, 24);
        ASSERT_TRUE(settle());
    }
    void TearDown() override
    {
        window.reset();
        harness.reset();
        qApp->setStyleSheet(QString());
        GuiModelTest::TearDown();
    }

    // Puts the page where the window puts it, over the window's underlay, and
    // cuts its fades short.
    template <typename Page> Page *host()
    {
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("centralWidget"));
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *page = new Page(window.get());
        layout->addWidget(page);
        for (AnimatedWidget *form : page->template findChildren<AnimatedWidget *>())
            form->setDuration(1);
        return page;
    }
    // Shows the window at its usual size once the fades have ended, saves it
    // and checks that it shows more than a plain background.
    void render(const QString &name)
    {
        window->resize(1300, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(settle());
        // Every shown widget has faded in fully (the lines fade over their own
        // fixed time; panels faded out keep their transparent effect).
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                for (QWidget *widget : window->findChildren<QWidget *>()) {
                    auto *fade = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
                    if (fade && widget->isVisible() && fade->opacity() < 1.0)
                        return false;
                }
                return true;
            },
            5000));
        const QImage image = window->grab().toImage();
        QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
        ASSERT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + name));
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << name.toStdString() << " looks blank";
    }

    TestProductRecord product{0x7401,
                              0x1020B,
                              "MOST150",
                              {{"sedan", "Sedan", {{"Stereo"}, {"Phone/Nav"}}},
                               {"coupe", "Coupe", {{"Stereo"}, {"Phone/Nav"}, {"Voice"}, {"Chime", false}}}}};
    std::unique_ptr<RecordHarness> harness;
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(PagePicturesTest, ConfigurationPage)
{
    host<ConfigurationScreen>();
    emit harness->connected(true);
    render(QStringLiteral("configuration_screen.png"));
}

TEST_F(PagePicturesTest, TimeAlignmentPage)
{
    model->timeAlign()->setDistanceMeasurementSystem(vndsp::model::TimeAlignModel::Metric);
    model->speaker(DspModel::FrontLeftTweeter)->setTimeAlignDistance(95);
    model->speaker(DspModel::FrontLeftMidrange)->setTimeAlignDistance(120);
    model->speaker(DspModel::LeftSubWoofer)->setTimeAlignDistance(210);
    model->timeAlign()->updateDelays();
    host<TimeAlignScreen>();
    render(QStringLiteral("time_align_screen.png"));
}

TEST_F(PagePicturesTest, ChannelEqPage)
{
    host<ChannelEqScreen>();
    render(QStringLiteral("channel_eq_screen.png"));
}
