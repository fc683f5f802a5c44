#pragma once

#include "model/model_types.h"

#include <QObject>

#include <memory>

namespace vndsp::model {

class DspModelGeneratorPrivate;
class EqualizerPointListModel;
class MasterModel;
class SpeakerModel;

// Computes the response curves of the model. The DSP model forwards every
// curve request here unchanged (mode 1: compute at once on the caller; any
// other mode: queue).
//
// This form has no worker thread yet: it computes the point and list requests
// at once on the calling thread, whatever their mode, one at a time under its
// compute lock, so nothing is ever pending. The crossover designer and the
// speaker and master totals come with the worker thread; until then those
// three requests are accepted and computed by nobody.
class DspModelGenerator : public QObject
{
    Q_OBJECT

public:
    explicit DspModelGenerator(QObject *parent = nullptr);
    ~DspModelGenerator() override;

    void requestPointCurve(const PointHandle &point, int mode);
    void requestListResponse(EqualizerPointListModel *list, int mode, bool notify);
    void requestCrossover(SpeakerModel *speaker, bool corners, int mode, bool notify);
    void requestSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, int mode, bool notify);
    void requestMasterResponse(MasterModel *master, EqualizerPointListModel *list, int mode, bool notify);

    // Asks the crossover designer to recompute the corner gains of the current
    // speaker at its next computation.
    void markCornersDue();

    // True when no queued request waits or runs.
    bool isIdle() const;

private:
    std::unique_ptr<DspModelGeneratorPrivate> d;
};

} // namespace vndsp::model
