// What the tune writer writes, the reader reads back whole: seeded tunes of
// every settings version a file may carry, with and without device biquads,
// are written in both forms and read into a fresh model, and every value the
// form carries must come back at the form's precision with nothing passed
// over.

#include "tune_generator.h"

#include "model/config_file.h"

#include <cmath>
#include <sstream>
#include <string>
#include <tuple>

using namespace vndsp::model;
using tunetest::Form;
using tunetest::TuneField;
using tunetest::TuneFields;
using tunetest::TuneRecipe;

namespace {

// What a value's comparison may depend on besides its kind.
struct FieldContext
{
    Form form;
    int version;
    // The tune's current profile, which files of version 208 and older keep
    // the upmix and time alignment of.
    int currentProfile;
    const TuneField &written;
};

enum Forms { XmlForm = 1, JsonForm = 2, BothForms = 3 };

// The values a form does not carry, by kind: they may come back other than
// written (at their reset value, or as the reading derives them).
struct NotCarried
{
    Forms forms;
    const char *kind;
    const char *why;
    // Whether it applies to this value; always when null.
    bool (*applies)(const FieldContext &) = nullptr;
};

bool oldPlacement(const FieldContext &c)
{
    return c.version <= 208 && c.written.profile != c.currentProfile;
}

bool oldInputGain(const FieldContext &c)
{
    return c.version < 101 && c.written.profile != 0;
}

bool fractionalOldInputGain(const FieldContext &c)
{
    const double value = std::stod(c.written.value);
    return c.version < 101 && value != std::trunc(value);
}

const NotCarried NotCarriedTable[] = {
    {BothForms, "point.type", "every point reads back as a peaking point"},
    {BothForms, "point.mirror", "a point's mirrored qualities are no part of a tune file"},
    {BothForms, "profile.monodelay", "a profile's mono delay is the device's, no part of a tune file"},
    {BothForms, "tune.source", "the source select is the device's, no part of a tune file"},
    {BothForms, "speaker.mix", "a speaker's mix option is the device's, no part of a tune file"},
    {BothForms, "speaker.bypasseq", "a speaker's EQ bypass is the device's, no part of a tune file"},
    {BothForms, "speaker.distance",
     "a speaker's distance follows from its delay and the profile's distances"},
    {BothForms, "filter.design", "a design is written by its name, and one without a name cannot be",
     [](const FieldContext &c) { return c.written.value.empty(); }},
    {BothForms, "input.gain",
     "before version 101 an input's gain in another profile is taken only while the current profile's is "
     "0 dB, the older gains winning",
     oldInputGain},
    {XmlForm, "tune.name", "an empty attribute counts as a missing one",
     [](const FieldContext &c) { return c.written.value.empty(); }},
    {XmlForm, "speaker.testtone", "the test tone reads back as a flag",
     [](const FieldContext &c) { return c.written.value != "0" && c.written.value != "1"; }},
    {XmlForm, "headunit.", "the head unit's controls are no part of the XML form"},
    {XmlForm, "upmix.", "files of version 208 and older keep one upmix, the current profile's", oldPlacement},
    {XmlForm, "timealign.", "files of version 208 and older keep one time alignment, the current profile's",
     oldPlacement},
    {JsonForm, "speaker.enabled", "the JSON form has no enable list: a speaker is enabled by its mapping"},
    {JsonForm, "speaker.limit", "the JSON form keeps no speaker limit"},
    {JsonForm, "vol.", "the JSON form keeps no volume points"},
    {JsonForm, "input.gain", "before version 101 the JSON form takes input gains in whole dB",
     fractionalOldInputGain},
};

const NotCarried *notCarried(const FieldContext &context)
{
    const int form = context.form == Form::Xml ? XmlForm : JsonForm;
    const std::string &kind = context.written.kind;
    for (const NotCarried &entry : NotCarriedTable) {
        const std::string_view pattern(entry.kind);
        // A pattern ending in a dot stands for every kind of that part.
        const bool kindMatches =
            pattern.ends_with('.') ? std::string_view(kind).starts_with(pattern) : kind == pattern;
        if ((entry.forms & form) && kindMatches && (!entry.applies || entry.applies(context)))
            return &entry;
    }
    return nullptr;
}

// The places whose values differ and the form carries, one a line.
std::string carriedDifferences(const TuneFields &written, const TuneFields &read, Form form, int version,
                               int currentProfile)
{
    std::ostringstream out;
    int shown = 0;
    int more = 0;
    for (const auto &[place, field] : written) {
        const auto back = read.find(place);
        const std::string readValue = back == read.end() ? "(missing)" : back->second.value;
        if (readValue == field.value || notCarried({form, version, currentProfile, field}))
            continue;
        if (++shown > 30) {
            ++more;
            continue;
        }
        out << place << ": wrote " << field.value << ", read " << readValue << "\n";
    }
    if (more)
        out << "and " << more << " more\n";
    return out.str();
}

struct Row
{
    const char *name;
    TuneRecipe recipe;
};

const Row Rows[] = {
    {"V100", {100, false, false, 1001}},
    {"V100DeviceBiquads", {100, true, true, 1002}},
    {"V207", {207, false, true, 2071}},
    {"V207DeviceBiquads", {207, true, false, 2072}},
    {"V208", {208, false, false, 2081}},
    {"V208DeviceBiquads", {208, true, true, 2082}},
    {"V209", {209, false, true, 2091}},
    {"V209DeviceBiquads", {209, true, false, 2092}},
    {"V212", {212, false, false, 2121}},
    {"V212DeviceBiquads", {212, true, true, 2122}},
    {"V213", {213, false, true, 2131}},
    {"V213DeviceBiquads", {213, true, false, 2132}},
    {"V215", {215, false, false, 2151}},
    {"V215DeviceBiquads", {215, true, true, 2152}},
    {"EverySpeaker", {215, false, true, 7, true}},
    {"EverySpeakerDeviceBiquads", {209, true, false, 8, true}},
    {"V207FullListsWithoutCrossover", {207, true, false, 31, false, true}},
    {"V215FullListsWithoutCrossover", {215, true, true, 32, false, true}},
    {"UnnamedDesign", {213, false, false, 41, false, false, true}},
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class TuneRoundTripTable : public TuneFileTest, public ::testing::WithParamInterface<std::tuple<Row, Form>>
{
};

} // namespace

TEST_P(TuneRoundTripTable, ReadsBackWhatWasWritten)
{
    const auto &[row, form] = GetParam();
    const int format = static_cast<int>(form);

    tunetest::applyDevice(model, row.recipe);
    tunetest::generateTune(model, row.recipe);
    ASSERT_TRUE(settle());
    const TuneFields written = tunetest::describeFields(model, form);
    const int currentProfile = model->profile();
    const QString file = path("tune.rax");
    ASSERT_TRUE(model->saveAs(file, false, format));

    ASSERT_TRUE(settle());
    freshModel();
    tunetest::applyDevice(model, row.recipe);
    const int result = model->load(file, format, false);
    ASSERT_EQ(result, 0) << lastTuneReadFault().toStdString();
    EXPECT_TRUE(lastTunePassedOver().isEmpty()) << passedOverText(lastTunePassedOver()).toStdString();
    ASSERT_TRUE(settle());
    EXPECT_EQ(carriedDifferences(written, tunetest::describeFields(model, form), form, row.recipe.version,
                                 currentProfile),
              "");
}

INSTANTIATE_TEST_SUITE_P(GeneratedTunes, TuneRoundTripTable,
                         ::testing::Combine(::testing::ValuesIn(Rows),
                                            ::testing::Values(Form::Xml, Form::Json)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Form::Xml ? "_Xml" : "_Json");
                         });

// The JSON form is saved into the document the tune was opened from, so that
// keys this program does not write survive; a new tune in its place (a
// reset) drops the document with the tune: what it held of the old tune
// (its speakers' values, their links) never comes back, and the new tune
// saves exactly as it does in a model that never opened the old one. The
// opened tune maps every speaker; the saved one fewer.
TEST_F(TuneFileTest, JsonSavedAfterAnOpenedTuneHoldsOnlyTheNewTune)
{
    for (const uint32_t seed : {51u, 53u}) {
        SCOPED_TRACE(seed);
        const TuneRecipe opened{215, false, false, seed, true};
        const TuneRecipe saved{212, false, true, seed + 1};
        freshModel();
        tunetest::applyDevice(model, saved);
        tunetest::generateTune(model, saved);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model->saveAs(path("alone.json"), false, 1));

        freshModel();
        tunetest::applyDevice(model, opened);
        tunetest::generateTune(model, opened);
        ASSERT_TRUE(model->saveAs(path("opened.json"), false, 1));
        ASSERT_TRUE(settle());
        freshModel();
        tunetest::applyDevice(model, saved);
        ASSERT_EQ(model->load(path("opened.json"), 1, false), 0) << lastTuneReadFault().toStdString();

        model->reset(false, true, false, false, true);
        tunetest::generateTune(model, saved);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model->saveAs(path("saved.json"), false, 1));
        EXPECT_EQ(tunetest::readBytes(path("saved.json")), tunetest::readBytes(path("alone.json")));
    }
}
