#include "model/dsp_model_generator.h"

#include "base/event_count.h"
#include "base/lockable.h"
#include "model/crossover_response.h"
#include "model/equalizer_bins_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "protocol/thread_wrapper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vndsp::model {

namespace {

// A list of a tune brings up to 64 new points, some 3 µs of work each. A
// job takes a whole such list: the helpers share the lists out between them,
// and a list's curves are all written from one core, from which the
// generator reads them at once, instead of gathering them from several.
constexpr size_t PointsPerJob = 64;

// The curves of some of a list's new points, computed from copies of their
// values as the list's request is queued, so that they are ready, or nearly,
// when the generator reaches a request of the list. A helper thread takes the
// job, or the generator itself when no helper has yet; the points themselves
// are touched only by the generator, which takes the curves over.
class CurveJob
{
public:
    using Inputs = EqualizerPointModel::CurveInputs;
    using Prepared = EqualizerPointModel::PreparedCurves;

    // Reserved at once: a tune makes a job for each of its lists, and a
    // growing vector would allocate and move its entries again and again.
    CurveJob() { m_entries.reserve(PointsPerJob); }

    // The point serves only as the key by which the generator finds its
    // curves: it is never dereferenced here.
    void add(const EqualizerPointModel *point, const Inputs &inputs)
    {
        m_entries.push_back({point, {inputs, {}}});
    }

    // Computes the job unless another thread took it; false then.
    bool run()
    {
        State expected = Queued;
        if (!m_state.compare_exchange_strong(expected, Taken, std::memory_order_acquire))
            return false;
        for (Entry &entry : m_entries)
            entry.prepared = EqualizerPointModel::prepareCurves(entry.prepared.inputs);
        m_state.store(Done, std::memory_order_release);
        m_finished.ring();
        return true;
    }

    // Runs the job here, or waits until the thread that took it is done.
    void finish()
    {
        if (run())
            return;
        m_finished.waitUntil([this] { return m_state.load(std::memory_order_acquire) == Done; });
    }

    // The curves prepared for the point, or null. After finish.
    Prepared *find(const EqualizerPointModel *point)
    {
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [point](const Entry &entry) { return entry.point == point; });
        return found == m_entries.end() ? nullptr : &found->prepared;
    }

    size_t size() const { return m_entries.size(); }

private:
    enum State { Queued, Taken, Done };
    struct Entry
    {
        const EqualizerPointModel *point;
        Prepared prepared;
    };
    std::vector<Entry> m_entries;
    std::atomic<State> m_state{Queued};
    vn::EventCount m_finished;
};

// The queue of a thread of the generator: its pop sleeps until an element
// arrives or the queue is closed, and takes no look at any clock, so an idle
// generator never wakes. Closing it is how its threads are stopped; what is
// still queued then is dropped, and nothing pushed later is taken.
template <typename T> class ClosableQueue
{
public:
    void push(T element)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_elements.push_back(std::move(element));
        }
        m_changed.ring();
    }

    // Takes the front element; false once the queue is closed.
    bool pop(T &out)
    {
        for (;;) {
            const uint64_t seen = m_changed.count();
            {
                std::lock_guard lock(m_mutex);
                if (m_closed)
                    return false;
                if (!m_elements.empty()) {
                    out = std::move(m_elements.front());
                    m_elements.pop_front();
                    return true;
                }
            }
            m_changed.waitPast(seen);
        }
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_closed = false;
    }

    void close()
    {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            dropped.swap(m_elements);
        }
        m_changed.ring();
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_elements;
    bool m_closed = false;
    // Rung by every push and by close.
    vn::EventCount m_changed;
};

using CurveJobs = ClosableQueue<std::shared_ptr<CurveJob>>;

// A thread that takes curve jobs from the queue it shares with the others.
class CurveHelper : public vn::threadwrapper::ThreadWrapper
{
public:
    explicit CurveHelper(CurveJobs &jobs)
        : m_jobs(jobs)
    {}
    ~CurveHelper() override { stop(); }

protected:
    void threadBody() override
    {
        std::shared_ptr<CurveJob> job;
        while (m_jobs.pop(job)) {
            job->run();
            job.reset();
        }
    }
    const char *threadName() const override { return "DspModelCurves"; }

private:
    CurveJobs &m_jobs;
};

// Helpers beside the loading thread and the generator, where there are cores
// for them, and at least one.
constexpr unsigned MaxCurveHelpers = 3;

unsigned curveHelperCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, MaxCurveHelpers);
}

} // namespace

class DspModelGeneratorPrivate : public Lockable, public vn::threadwrapper::ThreadWrapper
{
public:
    enum Kind : int { PointCurve = 0, ListCurve = 1, Crossover = 2, SpeakerTotal = 3, MasterTotal = 4 };

    // One request, held by value in the queue.
    struct ApiMessage
    {
        Kind kind = PointCurve;
        // Kind 0: the point, which its list may release before the request runs.
        PointHandle point;
        // Kinds 2 and 3.
        SpeakerModel *speaker = nullptr;
        // Kind 4.
        MasterModel *master = nullptr;
        // Kinds 1, 3 and 4.
        EqualizerPointListModel *list = nullptr;
        // Kind 2: compute the corner gains.
        bool corners = false;
        bool notify = false;
    };

    ~DspModelGeneratorPrivate() override
    {
        queue.close();
        curveJobs.close();
        stop();
    }

    // Queued form of a request; dropped unless the thread runs.
    void post(ApiMessage message);
    // Synchronous form: computed at once under the compute lock.
    void computeNow(const ApiMessage &message);
    void submit(ApiMessage message, int mode)
    {
        if (mode == 1)
            computeNow(message);
        else
            post(std::move(message));
    }
    void startThread();

    EqualizerFilterModel filters;
    // Queued requests not yet computed; guarded by the Lockable mutex, as is
    // accepting, so that a request is never counted once the thread is gone.
    int pending = 0;
    bool accepting = false;
    // Rung whenever pending reaches 0.
    vn::EventCount idle;
    // One computation at a time, queued or synchronous.
    std::mutex computeMutex;
    ClosableQueue<ApiMessage> queue;
    // Jobs for the helpers, which are started with the thread and end before
    // the queue does.
    CurveJobs curveJobs;
    std::vector<std::unique_ptr<CurveHelper>> helpers;
    // The jobs of each list's new points, until one of the list's requests
    // takes their curves over. Whichever request of the list runs first takes
    // them: a request queued before the points were read (a list cleared as
    // a tune is opened) would otherwise compute their curves a second time
    // while the helpers make them, since the store of shared curves shares
    // only curves that are already made. Keyed by list, never dereferenced.
    std::mutex pendingMutex;
    std::unordered_map<const EqualizerPointListModel *, std::vector<std::shared_ptr<CurveJob>>> pendingJobs;

protected:
    void threadBody() override;
    void onFinished() override;
    const char *threadName() const override { return "DspModelGenerator"; }

private:
    void compute(const ApiMessage &message);
    void prepareNewPointCurves(const ApiMessage &message);
    void computeNewPointCurves(EqualizerPointListModel *list);
    void computeSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, bool notify);
};

void DspModelGeneratorPrivate::startThread()
{
    queue.open();
    curveJobs.open();
    {
        std::lock_guard guard(computeMutex);
        if (helpers.empty()) {
            for (unsigned n = curveHelperCount(); n > 0; --n) {
                auto helper = std::make_unique<CurveHelper>(curveJobs);
                helper->start();
                helpers.push_back(std::move(helper));
            }
        }
    }
    // Not under the counter's lock: starting may join a previous run, whose
    // onFinished takes that lock.
    start();
    std::lock_guard guard(*this);
    accepting = true;
}

void DspModelGeneratorPrivate::post(ApiMessage message)
{
    {
        std::lock_guard guard(*this);
        if (!accepting)
            return;
        // Counted before it is pushed, so isIdle is never true while it waits.
        ++pending;
    }
    if (message.kind == ListCurve)
        prepareNewPointCurves(message);
    queue.push(std::move(message));
}

void DspModelGeneratorPrivate::computeNow(const ApiMessage &message)
{
    std::lock_guard guard(computeMutex);
    compute(message);
}

void DspModelGeneratorPrivate::threadBody()
{
    // Closing the queue stops the thread and drops whatever is still queued.
    ApiMessage message;
    while (queue.pop(message)) {
        computeNow(message);
        message = {};
        bool nowIdle = false;
        {
            std::lock_guard guard(*this);
            nowIdle = pending > 0 && --pending == 0;
        }
        if (nowIdle)
            idle.ring();
    }
}

void DspModelGeneratorPrivate::onFinished()
{
    {
        // Requests left in the queue will never run: they must not keep
        // isIdle false for whoever waits on it.
        std::lock_guard guard(*this);
        accepting = false;
        pending = 0;
    }
    idle.ring();
    {
        // Their curves go back to the store.
        std::lock_guard guard(pendingMutex);
        pendingJobs.clear();
    }
    ThreadWrapper::onFinished();
}

void DspModelGeneratorPrivate::compute(const ApiMessage &message)
{
    switch (message.kind) {
    case PointCurve:
        // A point deleted since the request was made is skipped.
        if (const SharedPoint point = message.point.lock())
            point->computeResponse();
        break;
    case ListCurve:
        if (EqualizerPointListModel *list = message.list) {
            computeNewPointCurves(list);
            list->computeDatapoints(EqualizerPointListModel::LogGrid, message.notify);
            if (list->listMode() != EqualizerPointListModel::DeviceBiquadList)
                list->computeDatapoints(EqualizerPointListModel::LinearGrid, message.notify);
        }
        break;
    case Crossover:
        if (SpeakerModel *speaker = message.speaker) {
            filters.computeCrossover(speaker, message.corners, message.notify);
            if (speaker->equalizer()->listMode() == EqualizerPointListModel::SpeakerList)
                computeSpeakerTotal(speaker, speaker->equalizer(), message.notify);
            // What the points are drawn to add depends on the crossover: the
            // curve it shares with them and the sections it leaves them.
            // Stored without a word: the points themselves did not change,
            // and the page redraws them with the crossover's curve.
            speaker->equalizer()->computeDatapoints(EqualizerPointListModel::LogGrid, false);
            if (SpeakerModel *partner = speaker->sharedXOverPartner())
                partner->equalizer()->computeDatapoints(EqualizerPointListModel::LogGrid, false);
        }
        break;
    case SpeakerTotal:
        computeSpeakerTotal(message.speaker, message.list, message.notify);
        break;
    case MasterTotal:
        if (message.master && message.list)
            message.master->setBins(EqualizerBinsModel::heldSum(message.list->bins(), EqualizerBins{}),
                                    message.notify);
        break;
    }
}

void DspModelGeneratorPrivate::prepareNewPointCurves(const ApiMessage &message)
{
    if (!message.list || helpers.empty())
        return;
    std::vector<std::shared_ptr<CurveJob>> jobs;
    for (const auto &point : message.list->pointsWithoutCurves()) {
        if (jobs.empty() || jobs.back()->size() == PointsPerJob)
            jobs.push_back(std::make_shared<CurveJob>());
        jobs.back()->add(point.get(), point->curveInputs());
    }
    if (jobs.empty())
        return;
    {
        std::lock_guard guard(pendingMutex);
        std::vector<std::shared_ptr<CurveJob>> &pending = pendingJobs[message.list];
        pending.insert(pending.end(), jobs.begin(), jobs.end());
    }
    for (const std::shared_ptr<CurveJob> &job : jobs)
        curveJobs.push(job);
}

// Takes over what the list's jobs prepared for the points still without
// curves, and computes the curves of the rest: points added since, or edited
// since, so that their curves were prepared from other values. Curves left
// in the jobs go back to the store with them.
void DspModelGeneratorPrivate::computeNewPointCurves(EqualizerPointListModel *list)
{
    std::vector<std::shared_ptr<CurveJob>> jobs;
    {
        std::lock_guard guard(pendingMutex);
        if (const auto found = pendingJobs.find(list); found != pendingJobs.end()) {
            jobs = std::move(found->second);
            pendingJobs.erase(found);
        }
    }
    for (const std::shared_ptr<CurveJob> &job : jobs)
        job->finish();
    for (const auto &point : list->pointsWithoutCurves()) {
        EqualizerPointModel::PreparedCurves *prepared = nullptr;
        for (const std::shared_ptr<CurveJob> &job : jobs) {
            if ((prepared = job->find(point.get())))
                break;
        }
        if (!prepared || !point->adoptCurves(*prepared))
            point->computeResponse();
    }
}

void DspModelGeneratorPrivate::computeSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list,
                                                   bool notify)
{
    if (!speaker || !list)
        return;
    const EqualizerBins equalizer = speaker->bypassEq() ? EqualizerBins{} : list->bins();
    // Held to the curve's range as the device holds it, so that the total
    // drawn is the total played.
    speaker->setBins(EqualizerBinsModel::heldSum(equalizer, speaker->crossoverFilterBins()), notify);
}

DspModelGenerator::DspModelGenerator(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<DspModelGeneratorPrivate>())
{}

DspModelGenerator::~DspModelGenerator() = default;

void DspModelGenerator::start()
{
    d->startThread();
}

void DspModelGenerator::requestPointCurve(const PointHandle &point, int mode)
{
    DspModelGeneratorPrivate::ApiMessage message;
    message.kind = DspModelGeneratorPrivate::PointCurve;
    message.point = point;
    d->submit(std::move(message), mode);
}

void DspModelGenerator::requestListResponse(EqualizerPointListModel *list, int mode, bool notify)
{
    DspModelGeneratorPrivate::ApiMessage message;
    message.kind = DspModelGeneratorPrivate::ListCurve;
    message.list = list;
    message.notify = notify;
    d->submit(std::move(message), mode);
}

void DspModelGenerator::requestCrossover(SpeakerModel *speaker, bool corners, int mode, bool notify)
{
    DspModelGeneratorPrivate::ApiMessage message;
    message.kind = DspModelGeneratorPrivate::Crossover;
    message.speaker = speaker;
    message.corners = corners;
    message.notify = notify;
    d->submit(std::move(message), mode);
}

void DspModelGenerator::requestSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, int mode,
                                            bool notify)
{
    DspModelGeneratorPrivate::ApiMessage message;
    message.kind = DspModelGeneratorPrivate::SpeakerTotal;
    message.speaker = speaker;
    message.list = list;
    message.notify = notify;
    d->submit(std::move(message), mode);
}

void DspModelGenerator::requestMasterResponse(MasterModel *master, EqualizerPointListModel *list, int mode,
                                              bool notify)
{
    DspModelGeneratorPrivate::ApiMessage message;
    message.kind = DspModelGeneratorPrivate::MasterTotal;
    message.master = master;
    message.list = list;
    message.notify = notify;
    d->submit(std::move(message), mode);
}

void DspModelGenerator::markCornersDue()
{
    d->filters.markCornersDue();
}

bool DspModelGenerator::isIdle() const
{
    std::lock_guard guard(*d);
    return d->pending == 0;
}

bool DspModelGenerator::waitIdle(std::chrono::steady_clock::time_point deadline) const
{
    return d->idle.waitUntil(
        [this] {
            std::lock_guard guard(*d);
            return d->pending == 0;
        },
        deadline);
}

} // namespace vndsp::model
