#include "model/dsp_model_generator.h"

#include "base/lockable.h"
#include "model/crossover_response.h"
#include "model/equalizer_bins_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "protocol/thread_wrapper.h"
#include "protocol/work_queue.h"

#include <mutex>

namespace vndsp::model {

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

    ~DspModelGeneratorPrivate() override { stop(); }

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
    // Adds curves, clamping what is not a finite number.
    EqualizerBinsModel adder;
    // Queued requests not yet computed; guarded by the Lockable mutex, as is
    // accepting, so that a request is never counted once the thread is gone.
    int pending = 0;
    bool accepting = false;
    // One computation at a time, queued or synchronous.
    std::mutex computeMutex;
    vn::threadwrapper::WorkQueue<ApiMessage> queue;

protected:
    void threadBody() override;
    void onFinished() override;
    const char *threadName() const override { return "DspModelGenerator"; }

private:
    void compute(const ApiMessage &message);
    void computeSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, bool notify);
};

void DspModelGeneratorPrivate::startThread()
{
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
    queue.push(std::move(message));
}

void DspModelGeneratorPrivate::computeNow(const ApiMessage &message)
{
    std::lock_guard guard(computeMutex);
    compute(message);
}

void DspModelGeneratorPrivate::threadBody()
{
    for (;;) {
        ApiMessage message;
        if (!queue.pop(*this, message, 100))
            continue;
        // A stop request drops whatever is still queued.
        checkRunState();
        computeNow(message);
        std::lock_guard guard(*this);
        if (pending > 0)
            --pending;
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
            list->computeNewPointCurves();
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
        }
        break;
    case SpeakerTotal:
        computeSpeakerTotal(message.speaker, message.list, message.notify);
        break;
    case MasterTotal:
        if (message.master && message.list)
            message.master->setBins(adder.add(message.list->bins(), EqualizerBins{}), message.notify);
        break;
    }
}

void DspModelGeneratorPrivate::computeSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list,
                                                   bool notify)
{
    if (!speaker || !list)
        return;
    const EqualizerBins equalizer = speaker->bypassEq() ? EqualizerBins{} : list->bins();
    speaker->setBins(adder.add(equalizer, speaker->crossoverFilterBins()), notify);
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
    return backlog() == 0;
}

int DspModelGenerator::backlog() const
{
    std::lock_guard guard(*d);
    return d->pending;
}

} // namespace vndsp::model
