/*
 * Fills a given model in place with a deterministic tune: names and maps first, then each
 * profile's master and speakers, with one shared lambda filling every equalizer.
 */
#pragma once

#include "model/dsp_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/volume_point_model.h"

#include <cmath>
#include <cstdint>

// The largest tune the model holds: 4 profiles of 31 mapped speakers and a
// master, each equalizer full (64 points), master volume points and speaker
// gains, built into the model.
inline void buildLargestTune(vndsp::model::DspModel *model)
{
    using namespace vndsp::model;
    // The seed only shifts the gains, which cycle through -12 to +12 dB; frequencies climb
    // geometrically from 20 Hz to about 17 kHz at k = 63.
    const auto fill = [](EqualizerPointListModel *list, int seed) {
        for (int k = 0; k < 64; ++k)
            list->addPoint(20.0 * std::pow(1.113, k), -12.0 + ((k + seed) % 25), 0.5 + (k % 7) * 0.25,
                           0.5 + (k % 5) * 0.25, EqualizerPointModel::Peaking, false);
    };
    model->setVersion(212);
    model->setName("Largest tune");
    for (int t = DspModel::FrontLeftTweeter; t <= DspModel::RearRightMidwoofer; ++t)
        model->mapSpeaker(static_cast<DspModel::SpeakerType>(t), t - 1, false);
    // Each output gets just the input bit of its own number, so output 3 has mask 8; the 64-bit
    // one keeps shifts past 31 defined.
    for (int output = 0; output < DspModel::ChannelCount; ++output)
        model->setInputMask(output, uint64_t{1} << output, true);
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        fill(model->master(p)->equalizer(), p);
        // Sixteen points falling 3 dB a step, from 0 at k = 0 to -45 at k = 15.
        for (int k = 0; k < 16; ++k)
            model->master(p)->volumePoints()->addPoint(k, -3.0 * k);
        for (SpeakerModel *speaker : model->speakers(p)) {
            speaker->setGainDb(-0.25 * static_cast<int>(speaker->speakerType()));
            fill(speaker->equalizer(), speaker->speakerType() + p);
        }
    }
}
