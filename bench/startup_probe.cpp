// The program's start-up with time stamps (steady clock, nanoseconds) on
// standard output, for bench_startup:
//   main     entry of main: static initialisation is over
//   build    the main window receives its first child: the services before
//            the window are up
//   splash   the splash screen is shown: the window is built (its pages are
//            built and wired while the splash is up)
//   window   the main window is shown: the splash and its fixed pause are over
//   painted  the main window's first paint has been handled
// After the first paint the event loop ends and the program shuts down.
//
// With the argument --bare it stamps the same phases for a bare QMainWindow
// under the same names, palette, fonts and style sheets, behind the same
// splash: the floor that the program's own window is measured against.
#include "app/application.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QSplashScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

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
        if (event->type() == QEvent::ChildAdded && !m_window && qobject_cast<QMainWindow *>(object)) {
            m_window = static_cast<QWidget *>(object);
            stamp("build");
        } else if (event->type() == QEvent::Show && !m_splash && qobject_cast<QSplashScreen *>(object)) {
            m_splash = true;
            stamp("splash");
        } else if (event->type() == QEvent::Show && !m_shown && m_window && object == m_window) {
            m_shown = true;
            stamp("window");
        } else if (event->type() == QEvent::Paint && m_shown && !m_painted && object->isWidgetType() &&
                   (object == m_window || m_window->isAncestorOf(static_cast<QWidget *>(object)))) {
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
    QWidget *m_window = nullptr;
    bool m_splash = false;
    bool m_shown = false;
    bool m_painted = false;
};

void installStamps()
{
    qApp->installEventFilter(new StartUpStamps);
}

// The program's start-up with an empty QMainWindow of the form's size in
// place of the services and the main window.
int runBare(int &argc, char **argv)
{
    QApplication app(argc, argv);
    vn::app::setupApplication();
    vn::app::applyAppearance();

    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.resize(1300, 800);
    const std::unique_ptr<QSplashScreen> splash = vn::app::showSplash(&window);
    vn::app::showAfterSplash(&window, *splash);
    app.exec();
    return 0;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installStamps)

int main(int argc, char **argv)
{
    stamp("main");
    if (argc > 1 && std::strcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv);
    return vn::app::runApplication(argc, argv);
}
