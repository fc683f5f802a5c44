// The curve generator: queued and synchronous requests, the pending count
// that isIdle reports, and the totals it forms.

#include "model_test.h"

#include "model/dsp_model_generator.h"
#include "model/equalizer_bins_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QThread>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vndsp::model;

using GeneratorTest = ModelTest;

namespace {

using namespace std::chrono_literals;

// Holds the generator thread inside the first curve it stores for a speaker
// (curves stored on the test's own thread pass) until the test releases it, so that a test can look at the
// queue while the worker is busy. Records the name of the thread it caught.
// Once open, the gate waits for the generator to run dry before it lets go of
// its connection: Qt hands the connection's functor between the threads
// inside its own code, where ThreadSanitizer cannot see it, and would report
// the functor freed here just after the generator's call returned.
class Gate
{
public:
    explicit Gate(SpeakerModel *speaker)
        : m_model(DspModel::instance())
        , m_state(std::make_shared<State>())
    {
        QThread *home = QThread::currentThread();
        m_connection = QObject::connect(speaker, &SpeakerModel::binsChanged, [state = m_state, home] {
            if (QThread::currentThread() == home || state->caught.exchange(true))
                return;
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            state->threadName = name;
            state->reached.set_value();
            state->opened.wait_for(30s);
        });
        m_opened = m_state->release.get_future().share();
        m_state->opened = m_opened;
    }
    ~Gate()
    {
        open();
        if (!QTest::qWaitFor([this] { return m_model->waitGeneratorIdle(std::chrono::steady_clock::now()); },
                             30000))
            ADD_FAILURE() << "the curve generator still had work after 30 s";
        QObject::disconnect(m_connection);
    }

    bool reached() { return m_state->reached.get_future().wait_for(30s) == std::future_status::ready; }
    void open()
    {
        if (!m_state->released.exchange(true))
            m_state->release.set_value();
    }
    std::string threadName() const { return m_state->threadName; }

private:
    struct State
    {
        std::atomic<bool> caught = false;
        std::atomic<bool> released = false;
        std::promise<void> reached;
        std::promise<void> release;
        std::shared_future<void> opened;
        std::string threadName;
    };
    DspModel *m_model;
    std::shared_ptr<State> m_state;
    std::shared_future<void> m_opened;
    QMetaObject::Connection m_connection;
};

EqualizerBins marker()
{
    EqualizerBins m{};
    m[5] = 77;
    return m;
}

// The first list curve a list announces, from whichever thread announces it.
class FirstAnnouncement
{
public:
    explicit FirstAnnouncement(EqualizerPointListModel *list)
        : m_connection(QObject::connect(
              list, &EqualizerPointListModel::datapointsChanged, list,
              [this](const EqualizerBins &curve) {
                  std::lock_guard guard(m_mutex);
                  if (!m_curve)
                      m_curve = curve;
              },
              Qt::DirectConnection))
    {}
    // Announcements after the test settled must not reach a spy gone.
    ~FirstAnnouncement() { QObject::disconnect(m_connection); }
    FirstAnnouncement(const FirstAnnouncement &) = delete;
    FirstAnnouncement &operator=(const FirstAnnouncement &) = delete;

    std::optional<EqualizerBins> curve() const
    {
        std::lock_guard guard(m_mutex);
        return m_curve;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<EqualizerBins> m_curve;
    QMetaObject::Connection m_connection;
};

} // namespace

// isIdle is true before any request, false while one waits or runs, and true
// again only once the last one has been computed.
TEST_F(GeneratorTest, IdleOnlyWhenEveryQueuedRequestIsComputed)
{
    EXPECT_TRUE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));
    SpeakerModel *held = model->speaker(DspModel::FrontLeftWoofer, 0);
    SpeakerModel *queued = model->speaker(DspModel::RearLeftWoofer, 0);
    Gate gate(held);

    model->requestSpeakerTotal(held, held->equalizer(), 0, true);
    EXPECT_FALSE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));
    ASSERT_TRUE(gate.reached());
    EXPECT_EQ(gate.threadName(), "DspModelGenerat") << "the thread name, cut to the system's 15 bytes";
    EXPECT_FALSE(model->waitGeneratorIdle(std::chrono::steady_clock::now())) << "a running request counts";

    queued->setBins(marker(), false);
    model->requestSpeakerTotal(queued, queued->equalizer(), 0, false);
    EXPECT_FALSE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));
    EXPECT_EQ(queued->bins(), marker()) << "waits behind the running one";

    gate.open();
    ASSERT_TRUE(settle());
    EXPECT_EQ(queued->bins(), EqualizerBinsModel::heldSum({}, queued->crossoverFilterBins()))
        << "a flat equalizer plus the crossover";
}

// A synchronous request is stored before it returns and is never pending.
TEST_F(GeneratorTest, SynchronousRequestsRunOnTheCaller)
{
    MasterModel *master = model->master(2);
    master->setBins(marker(), false);
    model->requestMasterResponse(master, master->equalizer(), 1, false);
    EXPECT_EQ(master->bins(), EqualizerBins{}) << "the total of an empty list is flat";
    EXPECT_TRUE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));

    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 1);
    s->setFilter(SpeakerModel::HighPass, SpeakerModel::L_R, 0, 800, 24, 24);
    s->setBins(marker(), false);
    model->requestSpeakerTotal(s, s->equalizer(), 1, false);
    EXPECT_EQ(s->bins(), EqualizerBinsModel::heldSum({}, s->crossoverFilterBins()));
}

// A queued point is held by a weak handle: deleted before its turn, it is
// skipped (run under AddressSanitizer, a raw pointer here would be a read of
// freed memory), and the skipped request still counts down.
TEST_F(GeneratorTest, PointDeletedBeforeItsTurnIsSkipped)
{
    SpeakerModel *held = model->speaker(DspModel::FrontLeftWoofer, 0);
    Gate gate(held);
    model->requestSpeakerTotal(held, held->equalizer(), 0, true);
    ASSERT_TRUE(gate.reached());

    auto doomed =
        std::make_shared<EqualizerPointModel>(nullptr, 1000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking);
    auto kept =
        std::make_shared<EqualizerPointModel>(nullptr, 2000.0, -4.0, 1.0, 1.0, EqualizerPointModel::Peaking);
    model->requestPointCurve(std::weak_ptr<AbstractPointModel>(doomed), 0);
    model->requestPointCurve(std::weak_ptr<AbstractPointModel>(kept), 0);
    doomed.reset();
    EXPECT_FALSE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));

    gate.open();
    ASSERT_TRUE(settle()) << "the skipped request counted down";
    EXPECT_NEAR(kept->responseAt(DspModel::logGridIndex(2000.0)), -4.0, 0.1) << "the live one was computed";
}

// Requests with nothing to compute for are dropped and still counted down.
TEST_F(GeneratorTest, RequestsWithoutTargetAreDropped)
{
    model->requestSpeakerTotal(nullptr, nullptr, 0, true);
    model->requestMasterResponse(model->master(0), nullptr, 0, true);
    model->requestListResponse(nullptr, 0, true);
    model->requestPointCurve({}, 0);
    model->requestSpeakerTotal(nullptr, nullptr, 1, true);
    EXPECT_TRUE(settle());
}

// Before its thread is started a generator drops queued requests without
// counting them; synchronous ones work at any time.
TEST_F(GeneratorTest, RequestsBeforeStartAreDropped)
{
    DspModelGenerator generator;
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    s->setBins(marker(), false);
    generator.requestSpeakerTotal(s, s->equalizer(), 0, false);
    EXPECT_TRUE(generator.isIdle());

    generator.start();
    generator.start();
    EXPECT_EQ(s->bins(), marker()) << "the early request is gone for good";
    generator.requestSpeakerTotal(s, s->equalizer(), 0, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return generator.isIdle(); }, 30000));
    EXPECT_EQ(s->bins(), EqualizerBinsModel::heldSum({}, s->crossoverFilterBins()));

    DspModelGenerator idle;
    s->setBins(marker(), false);
    idle.requestSpeakerTotal(s, s->equalizer(), 1, false);
    EXPECT_EQ(s->bins(), EqualizerBinsModel::heldSum({}, s->crossoverFilterBins()));
}

// A speaker total adds the equalizer's linear curve to the crossover's, or
// takes the crossover alone while the equalizer is bypassed, held to the
// device curve's range as the device holds it.
TEST_F(GeneratorTest, SpeakerTotalAndBypass)
{
    SpeakerModel *s = model->speaker(DspModel::CenterFullrange, 0);
    s->setFilter(SpeakerModel::HighPass, SpeakerModel::Chebyshev, 0, 700, 24, 36);
    s->addEqualizerPoint(2000, 6, 1, 1, EqualizerPointModel::Peaking);
    const EqualizerBins equalizer = s->equalizer()->bins();
    ASSERT_NE(equalizer, EqualizerBins{});
    const EqualizerBins total = EqualizerBinsModel::heldSum(equalizer, s->crossoverFilterBins());
    EXPECT_EQ(s->bins(), total);
    EXPECT_EQ(*std::min_element(total.begin(), total.end()), EqualizerBinsModel::DeviceCurveMinDb)
        << "the stop band reaches the curve's floor";

    s->setBypassEq(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(s->bins(), EqualizerBinsModel::heldSum({}, s->crossoverFilterBins()));
    s->setBypassEq(false);
    ASSERT_TRUE(settle());
    EXPECT_EQ(s->bins(), total);
}

// Crossover edits of a linked pair on this thread while the generator computes
// the pair's curves from the requests those edits queue: once the queue is
// empty, each speaker holds exactly the curves of its final settings (in the
// sanitizer build this also shows that settings and link are read under the
// speaker's lock).
TEST_F(GeneratorTest, LinkedCrossoverEditsDuringComputationEndWithTheFinalCurves)
{
    SpeakerModel *left = model->speaker(DspModel::FrontLeftWoofer, 0);
    SpeakerModel *right = model->speaker(DspModel::FrontRightWoofer, 0);
    ASSERT_TRUE(left && right);
    left->setXOverLink(right);
    ASSERT_EQ(right->xOverLink(), left);

    std::mt19937 random(16);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution(low, high)(random); };
    constexpr int Edits = 3000;
    for (int i = 0; i < Edits; ++i) {
        SpeakerModel *s = pick(0, 1) ? left : right;
        switch (pick(0, 7)) {
        case 0:
            s->setFilterType(static_cast<SpeakerModel::FilterType>(pick(0, 3)));
            break;
        case 1:
            s->setFilterDesign(static_cast<SpeakerModel::FilterDesign>(pick(0, 4)));
            break;
        case 2:
            s->setLoP(pick(20, 20000));
            break;
        case 3:
            s->setHiP(pick(20, 2000));
            break;
        case 4:
            s->setLoPSlope(6 * pick(1, 8));
            break;
        case 5:
            s->setHiPSlope(6 * pick(1, 8));
            break;
        case 6:
            s->setFilter(static_cast<SpeakerModel::FilterType>(pick(1, 3)), SpeakerModel::Bessel,
                         pick(400, 8000), pick(20, 300), 6 * pick(1, 8), -1);
            break;
        default:
            // Unlinked and linked again: curves computed for the old pair
            // must not land on a speaker that left it.
            s->setXOverLink(nullptr);
            s->setLoP(pick(20, 20000));
            (s == left ? left : right)->setXOverLink(s == left ? right : left);
            break;
        }
    }
    ASSERT_TRUE(settle());
    ASSERT_EQ(left->xOverLink(), right);

    for (SpeakerModel *s : {left, right}) {
        SCOPED_TRACE(s->key());
        const EqualizerBins datapoints = s->crossoverFilterDatapoints();
        const EqualizerBins bins = s->crossoverFilterBins();
        const Biquad biquad = s->iirBiquad();
        const EqualizerBins total = s->bins();
        // A fresh computation of the final settings, here on this thread.
        s->requestCrossover(true, false);
        EXPECT_EQ(datapoints, s->crossoverFilterDatapoints());
        EXPECT_EQ(bins, s->crossoverFilterBins());
        const Biquad fresh = s->iirBiquad();
        EXPECT_TRUE(biquad.b0 == fresh.b0 && biquad.b1 == fresh.b1 && biquad.b2 == fresh.b2 &&
                    biquad.a1 == fresh.a1 && biquad.a2 == fresh.a2);
        EXPECT_EQ(total, s->bins());
    }
    // The pair shares one crossover.
    EXPECT_EQ(left->crossoverFilterDatapoints(), right->crossoverFilterDatapoints());
}

// Queuing a list's curves has its new points' curves computed from copies of
// their values on helper threads. A point edited before the generator reaches
// the list must not take over curves of its old values: the first list curve
// announced is already that of the edited point.
TEST_F(GeneratorTest, CurvesPreparedFromValuesEditedSinceAreNotTakenOver)
{
    SpeakerModel *held = model->speaker(DspModel::FrontLeftWoofer, 0);
    MasterModel *master = model->master(1);
    EqualizerPointListModel *list = master->equalizer();
    std::vector<std::shared_ptr<EqualizerPointModel>> points;
    for (int k = 0; k < 40; ++k) {
        points.push_back(std::make_shared<EqualizerPointModel>(list, 30.0 * std::pow(1.18, k), (k % 9) - 4.0,
                                                               1.0, 2.0, EqualizerPointModel::Peaking));
        ASSERT_TRUE(list->addPoint(points.back(), false));
    }
    const FirstAnnouncement announced(list);

    Gate gate(held);
    model->requestSpeakerTotal(held, held->equalizer(), 0, true);
    ASSERT_TRUE(gate.reached());
    model->requestListResponse(list, 0, true);
    points[20]->setMagnitude(12.0);
    points[21]->setQRight(0.3);
    gate.open();
    ASSERT_TRUE(settle());

    const EqualizerBins final = list->datapoints();
    for (const auto &point : points)
        point->computeResponse();
    list->requestUpdate(true, true, false);
    EXPECT_TRUE(list->datapoints() == final) << "the last curve is that of the final values";
    const std::optional<EqualizerBins> first = announced.curve();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first == final) << "no curve of the old values was announced";
}

// A list's queued request has its new points' curves prepared on helper
// threads. A point removed or added, or the list mode changed, before the
// generator reaches the list must leave no trace of the list as it was
// queued: the first curve announced and the curves kept are those of the list
// the generator finds. Low points (device biquads in a speaker list),
// all-pass and pass points, and points of equal frequency, whose order only a
// stable sort keeps, all take part.
TEST_F(GeneratorTest, ListCurvesFitTheListAsTheGeneratorFindsIt)
{
    using Edit =
        std::function<void(EqualizerPointListModel &, std::vector<std::shared_ptr<EqualizerPointModel>> &)>;
    const struct
    {
        const char *name;
        int mode;
        Edit edit;
    } cases[] = {
        {"unchanged speaker list", EqualizerPointListModel::SpeakerList, {}},
        {"unchanged master list", EqualizerPointListModel::MasterList, {}},
        {"unchanged biquad list", EqualizerPointListModel::DeviceBiquadList, {}},
        {"a point removed", EqualizerPointListModel::SpeakerList,
         [](auto &list, auto &points) {
             // Without the update an edit asks for at once, which would wait
             // for the held generator.
             list.AbstractPointListModel::removePoint(points[7], false);
             points.erase(points.begin() + 7);
         }},
        {"a point added", EqualizerPointListModel::SpeakerList,
         [](auto &list, auto &points) {
             points.push_back(std::make_shared<EqualizerPointModel>(&list, 3100.0, 9.0, 2.0, 2.0,
                                                                    EqualizerPointModel::Peaking));
             ASSERT_TRUE(list.addPoint(points.back(), false));
         }},
        {"another list mode", EqualizerPointListModel::SpeakerList,
         [](auto &list, auto &) { list.setListMode(EqualizerPointListModel::MasterList); }},
    };
    const EqualizerPointModel::PointType types[] = {
        EqualizerPointModel::Peaking,  EqualizerPointModel::LowShelf, EqualizerPointModel::AllPass2,
        EqualizerPointModel::Peaking,  EqualizerPointModel::HighPass, EqualizerPointModel::HighShelf,
        EqualizerPointModel::AllPass1, EqualizerPointModel::LowPass,
    };
    SpeakerModel *held = model->speaker(DspModel::FrontLeftWoofer, 0);
    // Channels of 24 sections: a speaker list takes every low point below.
    model->setVersion(212);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EqualizerPointListModel list;
        list.setListMode(c.mode);
        std::vector<std::shared_ptr<EqualizerPointModel>> points;
        // A biquad list takes as many points as the device has sections.
        for (unsigned k = 0; k < std::min(24u, list.maxPoints()); ++k) {
            // Pairs of equal frequency, from below the biquad limit up.
            const double hz = 60.0 * std::pow(1.4, k / 2);
            points.push_back(std::make_shared<EqualizerPointModel>(&list, hz, (k % 7) - 3.0, 1.5, 0.8,
                                                                   types[k % std::size(types)]));
            ASSERT_TRUE(list.addPoint(points.back(), false));
        }
        const FirstAnnouncement announced(&list);

        {
            Gate gate(held);
            model->requestSpeakerTotal(held, held->equalizer(), 0, true);
            ASSERT_TRUE(gate.reached());
            model->requestListResponse(&list, 0, true);
            if (c.edit)
                c.edit(list, points);
        }
        ASSERT_TRUE(settle());
        const EqualizerBins logCurve = list.datapoints();
        const EqualizerBins linearCurve = list.bins();

        for (const auto &point : points)
            point->computeResponse();
        list.requestUpdate(true, true, false);
        EXPECT_TRUE(logCurve == list.datapoints());
        EXPECT_TRUE(linearCurve == list.bins());
        const std::optional<EqualizerBins> first = announced.curve();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(*first == list.datapoints()) << "the first curve announced fits the list";
    }
}

namespace {

// The voluntary context switches of this process's threads with the given
// name: each is a wake-up from a wait.
uint64_t wakeUps(const std::string &name)
{
    uint64_t total = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

} // namespace

// An idle generator sleeps until work or a stop arrives: while a thread of
// the test's own wakes 30 times on a 10 ms clock, the generator and its curve
// helpers do not wake at all; then a request still reaches them.
TEST_F(GeneratorTest, IdleThreadsDoNotWake)
{
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftMidrange);
    speaker->addEqualizerPoint(1000, 3, 2, 2, EqualizerPointModel::Peaking);
    ASSERT_TRUE(settle());
    // Names as the system cuts them, to 15 characters.
    const std::string names[] = {"DspModelGenerat", "DspModelCurves"};
    ASSERT_GT(wakeUps(names[0]) + wakeUps(names[1]), 0u) << "the generator's threads are found";
    const auto total = [&] { return wakeUps(names[0]) + wakeUps(names[1]); };
    // A helper may still take a job the generator computed itself: the first
    // window may see that, no later one may see anything.
    uint64_t before = 0;
    uint64_t after = 0;
    for (int window = 0; window < 3; ++window) {
        before = total();
        std::thread clock([] {
            for (int tick = 0; tick < 30; ++tick)
                std::this_thread::sleep_for(10ms);
        });
        clock.join();
        after = total();
        if (after == before)
            break;
    }
    EXPECT_EQ(after, before) << "wake-ups of the idle generator's threads";

    model->requestListResponse(speaker->equalizer(), 0, true);
    ASSERT_TRUE(settle());
    EXPECT_GT(total(), after);
}
