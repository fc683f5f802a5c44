#pragma once

#include "model/model_types.h"

#include <QObject>

#include <chrono>

#include <memory>

namespace vndsp::model {

class DspModelGeneratorPrivate;
class EqualizerPointListModel;
class MasterModel;
class SpeakerModel;

// Computes the response curves of the model away from the GUI thread: the
// curve of one equalizer point, the summed curve of a point list (after the
// curves of its points that were never computed), a speaker's
// crossover curves, corner gains and device biquad, and the totals of a
// speaker (equalizer plus crossover) and of a master.
//
// Every request takes a mode: 1 computes at once on the calling thread; any
// other value queues the request for the "DspModelGenerator" thread, which
// computes requests in the order posted. One computation runs at a time,
// whichever thread asks. Queued requests are dropped while the thread does
// not run (before start and after it ended).
//
// Queuing a list's curves also hands the curves of its points that have none
// yet (points just read from a file) to helper threads, computed from copies
// of the points' values, so that they are ready when the request's turn
// comes; the generator takes them over, or computes a point itself whose
// values changed in between.
//
// A queued point is held by a weak handle and skipped when it is gone by the
// time its turn comes. Speakers, masters and lists are held by pointer: those
// of the DSP model live as long as the model, which deletes the generator
// first; any other list must outlive the requests made for it.
class DspModelGenerator : public QObject
{
    Q_OBJECT

public:
    explicit DspModelGenerator(QObject *parent = nullptr);
    // Stops and joins the thread; requests still queued are dropped.
    ~DspModelGenerator() override;

    // Starts the thread; does nothing while it runs.
    void start();

    void requestPointCurve(const PointHandle &point, int mode);
    void requestListResponse(EqualizerPointListModel *list, int mode, bool notify);
    // corners: also compute the corner gains.
    void requestCrossover(SpeakerModel *speaker, bool corners, int mode, bool notify);
    void requestSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, int mode, bool notify);
    void requestMasterResponse(MasterModel *master, EqualizerPointListModel *list, int mode, bool notify);

    // Asks the crossover designer to recompute the corner gains of the current
    // speaker at its next computation.
    void markCornersDue();

    // True when no queued request waits or runs.
    bool isIdle() const;
    // Waits until no queued request waits or runs, or until the deadline;
    // returns whether it is idle.
    bool waitIdle(std::chrono::steady_clock::time_point deadline) const;

private:
    std::unique_ptr<DspModelGeneratorPrivate> d;
};

} // namespace vndsp::model
