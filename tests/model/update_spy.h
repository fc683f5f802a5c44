#pragma once

#include "model/dsp_model.h"

#include <QList>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

// The four arguments of one modelUpdated emission.
struct Update
{
    int type;
    int flags;
    int profile;
    int speaker;
    bool operator==(const Update &) const = default;
};

inline std::vector<Update> updates(const QSignalSpy &spy)
{
    std::vector<Update> out;
    for (const QList<QVariant> &args : spy)
        out.push_back({args.at(0).toInt(), args.at(1).toInt(), args.at(2).toInt(), args.at(3).toInt()});
    return out;
}

// Records the modelUpdated announcements made on the thread that created the
// spy: the synchronous effects of what a test does. The curve generator's
// thread announces the curves it stores as well, at moments of its own; those
// are left out unless the spy is asked for every thread. Recording stays safe
// while that thread emits, also when the spy goes away in the middle of an
// emission (the connection's functor keeps the record alive). The spy waits
// for the generator to run dry before it lets go of its connection: Qt hands
// the connection's functor between the threads inside its own code, where
// ThreadSanitizer cannot see it, and would report the functor freed here
// after the generator's last call read it.
class UpdateSpy
{
public:
    enum Threads { ThisThread, AllThreads };

    explicit UpdateSpy(vndsp::model::DspModel *model, Threads threads = ThisThread)
        : m_model(model)
        , m_record(std::make_shared<Record>())
    {
        QThread *home = threads == ThisThread ? QThread::currentThread() : nullptr;
        m_connection = QObject::connect(
            model, &vndsp::model::DspModel::modelUpdated,
            [record = m_record, home](vndsp::model::AbstractModel::ModelUpdateType type, int flags,
                                      int profile, vndsp::model::DspModel::SpeakerType speaker) {
                if (home && QThread::currentThread() != home)
                    return;
                std::lock_guard guard(record->mutex);
                record->seen.push_back({type, flags, profile, speaker});
            });
    }
    ~UpdateSpy()
    {
        if (!QTest::qWaitFor(
                [this] { return !m_model || m_model->waitGeneratorIdle(std::chrono::steady_clock::now()); },
                30000))
            ADD_FAILURE() << "the curve generator still had work after 30 s";
        QObject::disconnect(m_connection);
    }
    UpdateSpy(const UpdateSpy &) = delete;
    UpdateSpy &operator=(const UpdateSpy &) = delete;

    int count() const
    {
        std::lock_guard guard(m_record->mutex);
        return static_cast<int>(m_record->seen.size());
    }
    void clear()
    {
        std::lock_guard guard(m_record->mutex);
        m_record->seen.clear();
    }
    std::vector<Update> seen() const
    {
        std::lock_guard guard(m_record->mutex);
        return m_record->seen;
    }

private:
    struct Record
    {
        std::mutex mutex;
        std::vector<Update> seen;
    };
    QPointer<vndsp::model::DspModel> m_model;
    std::shared_ptr<Record> m_record;
    QMetaObject::Connection m_connection;
};

inline std::vector<Update> updates(const UpdateSpy &spy)
{
    return spy.seen();
}

inline void PrintTo(const Update &u, std::ostream *os)
{
    *os << "{" << u.type << ", 0x" << std::hex << u.flags << std::dec << ", " << u.profile << ", "
        << u.speaker << "}";
}
