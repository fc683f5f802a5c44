#pragma once

#include "connect_harness.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <cstdint>

// Connects the harness to a made-up product with these capability flags; a
// connection that stands is dropped first, as a device that comes back with
// other flags would be.
inline void connectWithFlags(ConnectHarness &harness, uint16_t productId, uint32_t flags)
{
    harness.setConnectedState(false);
    harness.setProduct(productId, flags);
    harness.setConnectedState(true);
}

// The session of the whole-scene checks: product 0x2019 connected, crossovers
// on, a band-pass midrange on output 1 with three points and +3 dB, current;
// its tweeter and woofer enabled. Curves still have to be awaited.
inline vndsp::model::SpeakerModel *prepareMidrangeSession(vndsp::model::DspModel *model,
                                                          ConnectHarness &harness)
{
    using vndsp::model::DspModel;
    using vndsp::model::SpeakerModel;
    connectWithFlags(harness, 0x2019, 0x180DF);
    model->setModelOption(DspModel::OptionCrossover, true);
    model->mapSpeaker(DspModel::FrontLeftMidrange, 0, true);
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->enableSpeaker(DspModel::FrontLeftWoofer);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    SpeakerModel *speaker = model->currentSpeaker();
    for (auto [hz, dB] : {std::pair{200.0, 4.0}, {1000.0, -3.0}, {5000.0, 2.0}})
        speaker->addEqualizerPoint(hz, dB, 2, 2, vndsp::model::EqualizerPointModel::Peaking);
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 3000, 300, 24, 24);
    speaker->setGainDb(3);
    return speaker;
}
