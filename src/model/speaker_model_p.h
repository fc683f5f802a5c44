#pragma once

#include "model/abstract_model_p.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vndsp::model {

class SpeakerModelPrivate : public AbstractModelPrivate
{
public:
    SpeakerModel *owner = nullptr;
    std::string key;
    std::string name;
    DspModel::SpeakerType speakerType = DspModel::NoSpeaker;
    // The crossover (filter type, design, corners, slopes) and the crossover
    // link are written on the GUI thread and read by the curve generator;
    // both sides hold this lock, which is never held across a call into
    // another model or an emit.
    mutable std::mutex settings;
    SpeakerModel::FilterType filterType = SpeakerModel::NoFilter;
    SpeakerModel::FilterDesign filterDesign = SpeakerModel::Butterworth;
    int loP = 0;
    int hiP = 0;
    uint16_t loPSlope = 24;
    uint16_t hiPSlope = 24;
    double loPAttenuation = -3.0;
    double hiPAttenuation = -3.0;
    bool invertPhase = false;
    bool directPassThrough = false;
    // Read by the generator when it adds up the speaker's total.
    std::atomic<bool> bypassEq = false;
    bool mute = false;
    int testTone = 0;
    uint8_t testToneAux = 0;
    double gainDb = 0;
    EqualizerPointListModel equalizer;
    // The EQ list's curve marks the EQ bits on whichever thread computed it.
    std::atomic<uint32_t> pending = 0;
    double timeAlignDistance = 0;
    double timeAlignDelay = 0;
    bool timeAlignIndividual = false;
    double limitDbfs = 0;
    SpeakerModel *xOverLink = nullptr;
    SpeakerModel *eqLink = nullptr;
    SpeakerModel::MixOption mixOption = SpeakerModel::Stereo;
    // The curves, the biquad and the corner gains are written by the curve
    // generator's thread and read by the screens and the converter; each
    // access copies under this lock, which is never held across a call.
    mutable std::mutex curves;
    EqualizerBins crossoverFilterBins{};
    EqualizerBins crossoverFilterDatapoints{};
    DrawnCurve crossoverDrawn;
    Biquad iirBiquad;
    EqualizerBins bins{};
    int profile = 0;
};

} // namespace vndsp::model
