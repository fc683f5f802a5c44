// The program's start-up with time stamps (steady clock, nanoseconds) on
// standard output, for bench_startup:
//   main     entry of main: static initialisation is over
//   build    the main window's form receives its first widget: the services
//            before the window are up
//   splash   the splash screen is shown: the window is built and initialised
//   window   the main window is shown: the splash and its fixed pause are over
//   painted  the main window's first paint has been handled
// After the first paint the event loop ends and the program shuts down.
#include "app/application.h"
#include "app/main_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSplashScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace {

void stamp(const char *name)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("%s %lld\n", name, static_cast<long long>(std::chrono::nanoseconds(now).count()));
    std::fflush(stdout);
}

// The first paint may come while start-up still processes events on its own,
// before the event loop runs; quitting then would be lost.
void quitOnceTheLoopRuns()
{
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
    else
        QTimer::singleShot(10, quitOnceTheLoopRuns);
}

class StartUpStamps : public QObject
{
public:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        MainWindow *window = MainWindow::instance();
        if (event->type() == QEvent::ChildAdded && !m_build && qobject_cast<MainWindow *>(object)) {
            m_build = true;
            stamp("build");
        } else if (event->type() == QEvent::Show && !m_splash && qobject_cast<QSplashScreen *>(object)) {
            m_splash = true;
            stamp("splash");
        } else if (event->type() == QEvent::Show && !m_window && window && object == window) {
            m_window = true;
            stamp("window");
        } else if (event->type() == QEvent::Paint && m_window && !m_painted && object->isWidgetType() &&
                   (object == window || window->isAncestorOf(static_cast<QWidget *>(object)))) {
            m_painted = true;
            // Stamped once the whole paint pass this event belongs to is done.
            QTimer::singleShot(0, [] {
                stamp("painted");
                quitOnceTheLoopRuns();
            });
        }
        return false;
    }

private:
    bool m_build = false;
    bool m_splash = false;
    bool m_window = false;
    bool m_painted = false;
};

void installStamps()
{
    qApp->installEventFilter(new StartUpStamps);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installStamps)

int main(int argc, char **argv)
{
    stamp("main");
    return vn::app::runApplication(argc, argv);
}
