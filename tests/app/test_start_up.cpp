#include "app/application.h"
#include "app/fast_tooltip_proxy_style.h"
#include "app/main_window.h"
#include "busdiag/masternode.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "model/time_align_model.h"
#include "resources/application_style.h"
#include "screens/time_align_screen.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "widgets/qswitch.h"

#include "qt_printers.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QMetaEnum>
#include <QPushButton>
#include <QSettings>
#include <QSplashScreen>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

TEST(FastToolTipProxyStyle, OnlyTheToolTipDelayDiffers)
{
    FastToolTipProxyStyle proxy(QStyleFactory::create("Fusion"));
    const std::unique_ptr<QStyle> plain(QStyleFactory::create("Fusion"));
    EXPECT_EQ(proxy.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 300);
    EXPECT_NE(plain->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 300);

    const QMetaEnum hints = QMetaEnum::fromType<QStyle::StyleHint>();
    ASSERT_GT(hints.keyCount(), 100);
    for (int i = 0; i < hints.keyCount(); ++i) {
        const auto hint = static_cast<QStyle::StyleHint>(hints.value(i));
        if (hint == QStyle::SH_ToolTip_WakeUpDelay)
            continue;
        EXPECT_EQ(proxy.styleHint(hint), plain->styleHint(hint)) << hints.key(i);
    }
}

// With an application style sheet in place, the tool-tip style still decides
// the delay and widgets still draw with the sheet.
TEST(FastToolTipProxyStyle, WorksUnderTheApplicationStyleSheet)
{
    qApp->setStyleSheet("QPushButton { background: rgb(200, 0, 0); border: none; }");
    vn::app::installFastToolTipStyle();
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 300);

    QPushButton button("Sheet");
    button.resize(80, 30);
    const QImage image = button.grab().toImage();
    EXPECT_EQ(QColor(image.pixel(3, 3)), QColor(200, 0, 0));
    qApp->setStyleSheet(QString());
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 300);
}

// Start-up up to the main window, against a store of the test's own.
TEST(StartUp, ServicesExistAndTheSettingsDecideTheModelOption)
{
    QTemporaryDir store;
    ASSERT_TRUE(store.isValid());
    vn::app::setupApplication();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());

    for (const bool autoCrossover : {false, true}) {
        SCOPED_TRACE(autoCrossover);
        QSettings().setValue("AddFilterCrossoverAuto", autoCrossover);
        vn::app::startServices();

        EXPECT_EQ(MainWindow::instance(), nullptr);
        ASSERT_NE(vndsp::model::DspModel::instance(), nullptr);
        EXPECT_EQ(
            vndsp::model::DspModel::instance()->modelOption(vndsp::model::DspModel::OptionAutoCrossover),
            autoCrossover);
        EXPECT_EQ(AppSettings::instance()->addFilterCrossoverAuto(), autoCrossover);
        EXPECT_EQ(QSettings().allKeys().size(), 18);
        EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 300);
        EXPECT_GT(applicationStyleSheet().size(), 1000);
        EXPECT_TRUE(qApp->styleSheet() == applicationStyleSheet());
        EXPECT_EQ(QFont::substitute("Neo Sans").toLower(), QStringLiteral("roboto"));
        EXPECT_EQ(QMetaType::fromName("Masternode::Communication"),
                  QMetaType::fromType<vndsp::masternode::Masternode::Communication>());

        QList<QObject *> deleted;
        const QList<QObject *> singletons = {AppSettings::instance(), AppOptions::instance(),
                                             vndsp::model::DspModel::instance(),
                                             vndsp::masternode::Masternode::instance()};
        for (QObject *object : singletons)
            QObject::connect(object, &QObject::destroyed, [&deleted](QObject *o) { deleted << o; });
        vn::app::shutDownServices();
        EXPECT_EQ(deleted.size(), singletons.size());
    }
}

// The distance unit the user chose last is the one the program starts in:
// every preset of the tune and the time alignment page; and the one a new
// tune takes.
TEST(StartUp, TheTuneStartsInTheUnitChosenLast)
{
    using vndsp::model::TimeAlignModel;
    QTemporaryDir store;
    ASSERT_TRUE(store.isValid());
    vn::app::setupApplication();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
    for (const bool metric : {true, false, true}) {
        SCOPED_TRACE(metric);
        QSettings().setValue("TimeAlignUnits", metric);
        vn::app::startServices();
        const auto unit = metric ? TimeAlignModel::Metric : TimeAlignModel::Imperial;
        vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
        for (int p = 0; p < vndsp::model::DspModel::ProfileCount; ++p)
            EXPECT_EQ(model->timeAlign(p)->distanceMeasurementSystem(), unit) << p;
        {
            TimeAlignScreen page;
            EXPECT_EQ(page.findChild<QSwitch *>("metricSwitch")->isChecked(), metric);
            // Chosen on the page, it is the unit of the next start.
            page.findChild<QSwitch *>("metricSwitch")->setChecked(!metric);
            EXPECT_EQ(AppSettings::instance()->timeAlignUnits(), !metric);
            EXPECT_EQ(TimeAlignModel::defaultSystem(),
                      metric ? TimeAlignModel::Imperial : TimeAlignModel::Metric);
        }
        vn::app::shutDownServices();
    }
}

// Debug mode in "cfg.ini" lets the connection serve products the catalogue
// lacks, and it does so before the main window exists.
TEST(StartUp, DebugModeAllowsUnknownDevices)
{
    QTemporaryDir store;
    ASSERT_TRUE(store.isValid());
    vn::app::setupApplication();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
    // The test-mode data folder: the file is the test's and goes with it.
    const QString folder = QStandardPaths::standardLocations(QStandardPaths::AppDataLocation).value(0);
    ASSERT_TRUE(QStandardPaths::isTestModeEnabled());
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/cfg.ini";
    // Contents of different lengths, so that no cached copy of the file is served.
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        QFile cfg(path);
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cfg.write(debug ? "[Options]\ntonvaledebug=1\n" : "[Options]\ntonvaledebug=false\n");
        cfg.close();

        vn::app::startServices();
        EXPECT_EQ(MainWindow::instance(), nullptr);
        EXPECT_EQ(vndsp::connect::FtdiConnect::instance()->option(
                      vndsp::connect::AbstractConnect::AllowUnknownDevices),
                  debug);
        vn::app::shutDownServices();
    }
    QFile::remove(path);
}

// The splash closes once the window is up: finishing on a window that is not
// shown yet would wait for an exposure that cannot come. The work given to do
// meanwhile runs under the splash, before the window shows, and the splash
// stays up its whole pause all the same.
TEST(StartUp, TheSplashClosesAfterTheWindowIsShown)
{
    QWidget window;
    window.resize(200, 100);
    const std::unique_ptr<QSplashScreen> splash = vn::app::showSplash(&window);
    ASSERT_TRUE(splash->isVisible());

    QStringList events;
    struct Recorder : QObject
    {
        QStringList *events = nullptr;
        QObject *window = nullptr;
        bool eventFilter(QObject *object, QEvent *event) override
        {
            if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
                *events << QStringLiteral("%1 %2").arg(object == window ? "window" : "splash",
                                                       event->type() == QEvent::Show ? "shown" : "hidden");
            return false;
        }
    } recorder;
    recorder.events = &events;
    recorder.window = &window;
    window.installEventFilter(&recorder);
    splash->installEventFilter(&recorder);

    QElapsedTimer pause;
    pause.start();
    vn::app::showAfterSplash(&window, *splash, [&] {
        events << QStringLiteral("meanwhile, splash %1, window %2")
                      .arg(splash->isVisible() ? "up" : "down", window.isVisible() ? "shown" : "hidden");
    });
    EXPECT_GE(pause.elapsed(), 250);
    EXPECT_EQ(events, QStringList({"meanwhile, splash up, window hidden", "window shown", "splash hidden"}));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(splash->isVisible());
}
