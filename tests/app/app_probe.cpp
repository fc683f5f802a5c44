// The program's own start-up, event loop and shut-down, watched from outside
// the product code. At application creation (before start-up registers any
// resource tree) it reports whether the common and product pictures resolve;
// when the splash and then the main window are shown, whether the window's
// pages exist; once the event loop runs with the main window shown, it
// reports each singleton's deletion and ends the loop with exit code 3.
#include "app/application.h"
#include "app/main_window.h"
#include "busdiag/masternode.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "screens/configuration_screen.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QSplashScreen>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void reportDeletion(QObject *object, const char *name)
{
    QObject::connect(object, &QObject::destroyed, [name] { say(name); });
}

// Whether the main window exists and holds its pages when the splash and
// the window are shown.
class ShowWatcher : public QObject
{
public:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        MainWindow *window = MainWindow::instance();
        const char *pages =
            window && window->findChild<ConfigurationScreen *>() ? "with its pages" : "without pages";
        if (qobject_cast<QSplashScreen *>(object))
            say(window ? qPrintable(QStringLiteral("splash over the window, %1").arg(pages))
                       : "splash without window");
        else if (window && object == window)
            say(qPrintable(QStringLiteral("window shown %1").arg(pages)));
        return false;
    }
};

void watchStartUp()
{
    say(QFile::exists(":/images/tonvale_logo.png") ? "logo resolves" : "logo missing");
    say(QFile::exists(":/images/nq.png") ? "product picture resolves" : "product picture missing");
    qApp->installEventFilter(new ShowWatcher);

    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll] {
        MainWindow *window = MainWindow::instance();
        if (!window || !window->isVisible() || QThread::currentThread()->loopLevel() == 0)
            return;
        poll->stop();
        reportDeletion(window, "MainWindow");
        reportDeletion(AppOptions::instance(), "AppOptions");
        reportDeletion(vndsp::connect::FtdiConnect::instance(), "FtdiConnect");
        reportDeletion(vndsp::model::DspModel::instance(), "DspModel");
        reportDeletion(vndsp::masternode::Masternode::instance(), "Masternode");
        reportDeletion(AppSettings::instance(), "AppSettings");
        QCoreApplication::exit(3);
    });
    poll->start(10);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watchStartUp)

int main(int argc, char **argv)
{
    return vn::app::runApplication(argc, argv);
}
