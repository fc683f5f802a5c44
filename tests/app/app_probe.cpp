// The program's own start-up, event loop and shut-down, watched from outside
// the product code. At application creation (before start-up registers any
// resource tree) it reports whether the common and product pictures resolve;
// once the event loop runs with the main window shown, it reports each
// singleton's deletion and ends the loop with exit code 3.
#include "app/application.h"
#include "app/main_window.h"
#include "busdiag/masternode.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"

#include <QCoreApplication>
#include <QFile>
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

void watchStartUp()
{
    say(QFile::exists(":/images/tonvale_logo.png") ? "logo resolves" : "logo missing");
    say(QFile::exists(":/images/nq.png") ? "product picture resolves" : "product picture missing");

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
