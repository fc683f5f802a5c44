#include "app/application.h"

#include "app/app_info.h"
#include "app/fast_tooltip_proxy_style.h"
#include "app/main_window.h"
#include "busdiag/masternode.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "model/time_align_model.h"
#include "platform/debug_output.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "settings/app_option_keys.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSplashScreen>
#include <QStandardPaths>

#include <chrono>
#include <memory>
#include <thread>

namespace vn::app {

namespace {

// The application-wide objects start-up created; shut-down deletes those that
// still exist.
struct Services
{
    QPointer<AppSettings> settings;
    QPointer<AppOptions> options;
    QPointer<vndsp::model::DspModel> model;
    QPointer<vndsp::connect::FtdiConnect> connection;
    QPointer<vndsp::masternode::Masternode> masternode;
};

Services &services()
{
    static Services created;
    return created;
}

} // namespace

void setupApplication()
{
    setMemoryPolicy();
    QApplication::setApplicationName(QString::fromLatin1(applicationName));
    QApplication::setApplicationVersion(QString::fromLatin1(applicationVersion));

    // Disabled text stays readable on the dark style; disabled bevels vanish.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(80, 80, 80));
    palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    QApplication::setPalette(palette);

    QApplication::setOrganizationName(QString::fromLatin1(organizationName));
    QApplication::setOrganizationDomain(QString::fromLatin1(organizationDomain));
    QApplication::setApplicationName(QString::fromLatin1(applicationName));

    // Before any window exists, so every window and dialog is under it.
    installWheelGuard();
}

void installFastToolTipStyle()
{
    QApplication::setStyle(new FastToolTipProxyStyle(QApplication::style()));
}

void startServices()
{
    services().settings = AppSettings::instance();

    AppOptions *options = AppOptions::instance();
    services().options = options;
    options->setBoolOptionIds(AppOptionKeys::StartUpBoolOptionIds);
    options->setStringOptionIds(AppOptionKeys::StartUpStringOptionIds);
    options->load(QStandardPaths::standardLocations(QStandardPaths::AppDataLocation).value(0));

    applyAppearance();

    // Read before the tune is made: its time alignments take the unit.
    const auto unitOf = [](bool metric) {
        return metric ? vndsp::model::TimeAlignModel::Metric : vndsp::model::TimeAlignModel::Imperial;
    };
    vndsp::model::TimeAlignModel::setDefaultSystem(unitOf(services().settings->timeAlignUnits()));
    QObject::connect(
        services().settings.data(), &AppSettings::timeAlignUnitsChanged, services().settings.data(),
        [unitOf](bool metric) { vndsp::model::TimeAlignModel::setDefaultSystem(unitOf(metric)); });
    services().model = vndsp::model::DspModel::instance();
    services().connection = vndsp::connect::FtdiConnect::instance();
    services().masternode = vndsp::masternode::Masternode::instance();
    UpdateChecker::setDefaultDeviceLink(UpdateDeviceLink::over(services().connection));

    // Debug mode lets the connection serve products the catalogue lacks, and
    // shows the diagnostic trace on standard error.
    if (options->option(0)) {
        services().connection->setOption(vndsp::connect::AbstractConnect::AllowUnknownDevices, true);
        vn::platform::setDebugOutputEnabled(true);
    }

    vndsp::model::DspModel::instance()->setModelOption(vndsp::model::DspModel::OptionAutoCrossover,
                                                       AppSettings::instance()->addFilterCrossoverAuto());
}

void applyAppearance()
{
    // A font that does not load is left out without a message. The families
    // the sheets ask for map onto the fonts the resources hold.
    for (const QString &font : startupFontPaths())
        QFontDatabase::addApplicationFont(font);
    insertFontSubstitutions();
    QCoreApplication::processEvents();
    registerCommonResources();
    qApp->setStyleSheet(applicationStyleSheet());
    installFastToolTipStyle();
}

void shutDownServices()
{
    delete MainWindow::instance();
    delete services().options.data();
    delete services().connection.data();
    delete services().model.data();
    delete services().masternode.data();
    delete services().settings.data();
}

std::unique_ptr<QSplashScreen> showSplash(QWidget *window)
{
    QPixmap picture(QStringLiteral(":/images/tonvale_icon_splash.png"));
    picture.setDevicePixelRatio(window->screen()->devicePixelRatio());
    auto splash = std::make_unique<QSplashScreen>(picture);
    splash->setWindowIcon(window->windowIcon());
    splash->show();
    return splash;
}

void showAfterSplash(QWidget *window, QSplashScreen &splash, const std::function<void()> &meanwhile)
{
    // The splash stays up a moment even on a fast machine; no event is
    // processed meanwhile. Work the window still needs is done within that
    // moment rather than after it.
    const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    if (meanwhile)
        meanwhile();
    std::this_thread::sleep_until(pauseEnd);

    // Shown first: finishing waits until the window is exposed, which a
    // hidden window never is, so the other order idles through the whole
    // bound of that wait.
    window->show();
    splash.finish(window);
}

int runApplication(int &argc, char **argv)
{
    QApplication app(argc, argv);
    setupApplication();
    startServices();

    // The splash goes up as soon as there is a window to take its screen and
    // icon from; the window's pages are built and wired while it is up.
    MainWindow *window = MainWindow::createFrame();
    // The program ends when the window decides so, once a close was accepted
    // and any long command it waited for is over; a window Qt saw go, with a
    // box or a device search still alive, must not leave it running, nor
    // end it early.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(window, &MainWindow::quitDecided, &app, [] { QCoreApplication::exit(0); });
    window->setWindowIcon(QIcon(QStringLiteral(":/images/tonvale_icon.png")));

    const std::unique_ptr<QSplashScreen> splash = showSplash(window);
    showAfterSplash(window, *splash, [window] { window->initialize(); });
    app.exec();

    shutDownServices();
    return 0;
}

} // namespace vn::app
