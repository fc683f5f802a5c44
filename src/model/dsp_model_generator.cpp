#include "model/dsp_model_generator.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"

#include <mutex>

namespace vndsp::model {

class DspModelGeneratorPrivate
{
public:
    // One computation at a time, whichever thread asks.
    std::mutex compute;
};

DspModelGenerator::DspModelGenerator(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<DspModelGeneratorPrivate>())
{}

DspModelGenerator::~DspModelGenerator() = default;

void DspModelGenerator::requestPointCurve(const PointHandle &point, int)
{
    // A point removed and released before its request runs is skipped.
    const SharedPoint alive = point.lock();
    if (!alive)
        return;
    std::lock_guard guard(d->compute);
    alive->computeResponse();
}

void DspModelGenerator::requestListResponse(EqualizerPointListModel *list, int, bool notify)
{
    if (!list)
        return;
    std::lock_guard guard(d->compute);
    list->computeDatapoints(EqualizerPointListModel::LogGrid, notify);
    if (list->listMode() != EqualizerPointListModel::DeviceBiquadList)
        list->computeDatapoints(EqualizerPointListModel::LinearGrid, notify);
}

void DspModelGenerator::requestCrossover(SpeakerModel *, bool, int, bool) {}

void DspModelGenerator::requestSpeakerTotal(SpeakerModel *, EqualizerPointListModel *, int, bool) {}

void DspModelGenerator::requestMasterResponse(MasterModel *, EqualizerPointListModel *, int, bool) {}

void DspModelGenerator::markCornersDue() {}

bool DspModelGenerator::isIdle() const
{
    return true;
}

} // namespace vndsp::model
