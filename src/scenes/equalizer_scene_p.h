#pragma once

#include <optional>

#include "scenes/abstract_scene_p.h"

class EqualizerBinsPlot;
class EqualizerFilterPlot;
class EqualizerScene;
class EqualizerWatermarkBinsPlot;
class QGraphicsItem;
class QGraphicsSimpleTextItem;

namespace vndsp::model {
class DspModel;
class MasterModel;
class SpeakerModel;
} // namespace vndsp::model

class EqualizerScenePrivate : public AbstractCurveScenePrivate
{
public:
    vndsp::model::DspModel *dspModel = nullptr;
    vndsp::model::SpeakerModel *speaker = nullptr;
    vndsp::model::MasterModel *master = nullptr;
    int mode = 0;
    EqualizerFilterPlot *filterPlot = nullptr;
    EqualizerBinsPlot *binsPlot = nullptr;
    bool showWatermark = false;
    bool modelConnected = false;
    bool locked = false;
    // Written, and the gain read, under the scene mutex.
    double gain = 0.0;
    int zeroLineY = 0;
    EqualizerWatermarkBinsPlot *watermarkPlot = nullptr;
    EqualizerScene *owner = nullptr;
    // The title while the items are being built, so the frequency labels can
    // keep clear of it; null otherwise.
    QGraphicsItem *buildingTitle = nullptr;
    // Says that no level on the plot can be played at the gain; rebuilt
    // with the other items.
    QGraphicsSimpleTextItem *reachNote = nullptr;
    // The level of the last click the gain left out of reach, until the gain
    // changes or a click lands: the note says why no point came.
    std::optional<double> refusedLevel;
};
