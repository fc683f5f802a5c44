// Under the sanitizer: slots connected while another thread keeps emitting
// the signal. What a slot's functor captured was written before the
// connection was made, and an emit already under way may call it; that call
// must read as ordered after the write. A report ends the run
// (halt_on_error), and the test fails.
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

TEST(TsanHandover, ASlotConnectedDuringAnEmitSeesWhatItCaptured)
{
    QObject sender;
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    // objectNameChanged is a signal anyone may emit, through setObjectName.
    std::thread emitter([&] {
        int round = 0;
        while (!done.load()) {
            sender.setObjectName(QString::number(++round % 2));
        }
    });
    long connected = 0;
    while (calls.load() < 20000 && connected < 200000) {
        auto captured = std::make_shared<long>(++connected);
        const QMetaObject::Connection connection = QObject::connect(
            &sender, &QObject::objectNameChanged, &sender,
            [captured, &calls] {
                if (*captured > 0)
                    calls.fetch_add(1);
            },
            Qt::DirectConnection);
        std::this_thread::yield();
        QObject::disconnect(connection);
    }
    done.store(true);
    emitter.join();
    EXPECT_GT(calls.load(), 0);
}
