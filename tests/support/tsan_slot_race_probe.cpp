// A deliberate data race between two writers of our own code, one of them
// inside a Qt slot. The sanitizer build runs it with the project's
// suppression file and expects the race to be reported: a suppression that
// matched any stack passing through Qt would hide it, and with it the first
// race of ours that runs in a slot.
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <thread>

namespace {
int g_counter = 0; // unprotected on purpose
std::atomic<bool> g_stop{false};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::thread writer([] {
        while (!g_stop.load(std::memory_order_relaxed))
            ++g_counter;
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        ++g_counter;
        if (++ticks == 20) {
            g_stop = true;
            app.quit();
        }
    });
    timer.start(1);
    const int rc = app.exec();
    writer.join();
    return rc;
}
