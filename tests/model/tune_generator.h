#pragma once

// Seeded tunes for the round-trip table: each one fills every part of the
// model a tune file can carry, and some it cannot, with values drawn from a
// fixed seed, so a row fails the same way on every machine.

#include "tune_file_fixture.h"

#include "model/dsp_model.h"

#include <cstdint>
#include <map>
#include <string>

namespace tunetest {

struct TuneRecipe
{
    int version = 215;
    // The product realises every speaker EQ point as a device biquad, which
    // the crossover shares: a speaker's list then takes fewer points.
    bool deviceBiquads = false;
    bool metric = false;
    uint32_t seed = 1;
    // Every speaker position mapped, rather than a drawn subset.
    bool everySpeaker = false;
    // With device biquads, the speakers whose lists are filled to their
    // limit have no crossover, or one of a single section; otherwise their
    // crossover takes at least as many sections as a reset speaker's.
    // Without device biquads one of them always lacks a crossover.
    bool fullListsWithoutCrossover = false;
    // One speaker a profile holds a design number that names no design, as
    // a device's settings can.
    bool unnamedDesign = false;
};

// The device's side of the model, which no tune file carries: set on the
// model that is written and on the fresh model that reads it.
void applyDevice(vndsp::model::DspModel *model, const TuneRecipe &recipe);

void generateTune(vndsp::model::DspModel *model, const TuneRecipe &recipe);

// One value of the model as the form writes it: numbers at the form's
// precision, so two models that one file describes compare equal.
struct TuneField
{
    // What kind of value, e.g. "speaker.gain"; the table of values a form
    // does not carry names these.
    std::string kind;
    // The profile it belongs to, -1 for the whole tune.
    int profile = -1;
    std::string value;
};

// Keyed by place, e.g. "p2/FrontLeftTweeter/eq/3/freq".
using TuneFields = std::map<std::string, TuneField>;

TuneFields describeFields(const vndsp::model::DspModel *model, Form form);

} // namespace tunetest
