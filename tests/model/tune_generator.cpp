/*
 * Turns a recipe with a seed into a random but repeatable tune, and lists a model's values as
 * separate named fields for comparison. generateTune draws the model-wide values and the speakers,
 * then hands a sorted speaker list to generateProfile for each profile; all of them share one
 * Dice, so a draw added, removed or moved changes everything drawn after it. Within a profile,
 * crossovers come before points, links after all speakers and distances last, as each step depends
 * on the one before. applyDevice stands apart and sets the options that belong to the device, and
 * describeFields reads the finished model back through a Describer, which rounds numbers as the
 * file form does.
 */
#include "tune_generator.h"

#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"

#include <QMetaEnum>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <set>
#include <vector>

using namespace vndsp::model;

namespace tunetest {

namespace {

using Type = DspModel::SpeakerType;

// Draws from a seeded engine by its raw outputs only, so the tunes do not
// depend on a standard library's distributions. Each draw is a statement of
// its own: the order in which a call's arguments are evaluated is the
// compiler's.
class Dice
{
public:
    // The C++ standard fixes the output sequence of mt19937 for a seed, so a failing seed can be
    // replayed on another platform.
    explicit Dice(uint32_t seed)
        : m_engine(seed)
    {}

    // Both ends are included: pick(10, 18) has a span of 9, so an engine output of 100 leaves
    // remainder 1 and gives 11. It takes one engine output a call.
    int pick(int low, int high)
    {
        return low + static_cast<int>(m_engine() % static_cast<uint32_t>(high - low + 1));
    }
    // The divisor is 2 to the power of 32, one more than the largest engine output, so the
    // fraction runs from 0 to just below 1. An output of 2147483648 gives 0.5, which makes
    // real(-12, 12) return 0.
    double real(double low, double high)
    {
        return low + (high - low) * (static_cast<double>(m_engine()) / 4294967296.0);
    }
    // The draw runs from 1 to 100, so 0 percent is never true and 100 always is. One engine output
    // is used whichever way it falls.
    bool chance(int percent) { return pick(1, 100) <= percent; }
    // The list must hold at least one value, as an empty one would make pick divide by zero.
    template <class T> T oneOf(std::initializer_list<T> values)
    {
        return values.begin()[pick(0, static_cast<int>(values.size()) - 1)];
    }
    // Fisher-Yates from the back: four values swap index 3 with one of 0 to 3, then 2 with one of
    // 0 to 2, then 1 with 0 or 1. That is three draws, and none for an empty or single-element
    // list.
    template <class T> void shuffle(std::vector<T> &values)
    {
        for (size_t i = values.size(); i > 1; --i)
            std::swap(values[i - 1], values[static_cast<size_t>(pick(0, static_cast<int>(i) - 1))]);
    }
    std::string text()
    {
        // Markup characters, quotes, non-ASCII and an empty text.
        return oneOf<const char *>({"Day", "Night & Bass", "<Loud> \"quoted\" 'single'", "\xc3\xbc\xc3\x9f",
                                    "\xe6\x97\xa5\xe6\x9c\xac", "", "tab\there", "Sub  only", "two\nlines",
                                    " padded "});
    }

private:
    std::mt19937 m_engine;
};

// Ties a control's name to its getter and setter, so that generateTune and describeFields go
// through the same table and a new row is both drawn and compared.
struct HeadunitControl
{
    const char *name;
    signed char (HeadunitModel::*get)() const;
    void (HeadunitModel::*set)(signed char);
};

// The row order is the order of the draws, so moving a row gives the controls other values for the
// same seed.
const HeadunitControl HeadunitControls[] = {
    {"bass", &HeadunitModel::bass, &HeadunitModel::setBass},
    {"mid", &HeadunitModel::mid, &HeadunitModel::setMid},
    {"treble", &HeadunitModel::treble, &HeadunitModel::setTreble},
    {"fade", &HeadunitModel::fade, &HeadunitModel::setFade},
    {"balance", &HeadunitModel::balance, &HeadunitModel::setBalance},
    {"volume", &HeadunitModel::volume, &HeadunitModel::setVolume},
};

// A plain copy of a crossover's settings, kept outside the model so that a linked partner can be
// given the same one. The design is an int because it may hold a number that has no enumerator.
struct Crossover
{
    SpeakerModel::FilterType type = SpeakerModel::NoFilter;
    int design = SpeakerModel::L_R;
    int loP = 0;
    int hiP = 0;
    int loPSlope = 24;
    int hiPSlope = 24;
};

// Takes six draws whatever type comes out, so the corners and slopes are drawn even for NoFilter
// and the draws that follow do not shift. Both lists must be non-empty.
Crossover drawCrossover(Dice &dice, std::initializer_list<SpeakerModel::FilterType> types,
                        std::initializer_list<int> slopes)
{
    Crossover c;
    c.type = dice.oneOf(types);
    c.design = dice.pick(SpeakerModel::Butterworth, SpeakerModel::RBJ);
    // A band pass passes from its high-pass corner up to its low-pass one.
    c.hiP = dice.pick(20, 2000);
    // The low-pass corner is at least 100 above the high-pass one: the pair ranges from 20 and 120
    // up to 2000 and 14000.
    c.loP = c.hiP + dice.pick(100, 12000);
    c.loPSlope = dice.oneOf(slopes);
    c.hiPSlope = dice.oneOf(slopes);
    return c;
}

// Hands over all six settings in one call, the low-pass value before the high-pass one in both the
// corners and the slopes.
void applyCrossover(SpeakerModel *speaker, const Crossover &c)
{
    speaker->setFilter(c.type, static_cast<SpeakerModel::FilterDesign>(c.design), c.loP, c.hiP, c.loPSlope,
                       c.hiPSlope);
}

constexpr std::initializer_list<SpeakerModel::FilterType> AnyFilter = {
    SpeakerModel::NoFilter, SpeakerModel::LowPass, SpeakerModel::HighPass, SpeakerModel::BandPass};
// Leaves out NoFilter, for full lists whose crossover has to take up sections.
constexpr std::initializer_list<SpeakerModel::FilterType> SomeFilter = {
    SpeakerModel::LowPass, SpeakerModel::HighPass, SpeakerModel::BandPass};
constexpr std::initializer_list<int> AnySlope = {6, 12, 18, 24, 30, 36, 42, 48};
// A crossover of these slopes takes two or more device sections, as a reset
// speaker's does; below 24 it takes one.
constexpr std::initializer_list<int> SteepSlope = {24, 30, 36, 42, 48};
constexpr std::initializer_list<int> GentleSlope = {6, 12, 18};

// Adds points of every type until the list refuses one, or count points.
void addPoints(Dice &dice, EqualizerPointListModel *list, int count)
{
    for (int i = 0; i < count; ++i) {
        // Spreads the points evenly over the octaves rather than over the hertz: a draw of 0 gives
        // 20 Hz, 0.5 about 632 Hz, and 1, which is never reached, would be 20000 Hz.
        const double frequency = 20.0 * std::pow(1000.0, dice.real(0, 1));
        // A tune keeps every point as a peaking one: a low point of a type
        // the device curve carries would read back as a section, which the
        // channel may not have free.
        const auto drawn = static_cast<EqualizerPointModel::PointType>(
            dice.pick(EqualizerPointModel::Peaking, EqualizerPointModel::LowPass));
        // The type is drawn even where Peaking replaces it, so each point uses the same number of
        // draws on both sides of 500 Hz.
        const auto type = frequency < 500 ? EqualizerPointModel::Peaking : drawn;
        const double magnitude = dice.real(-12, 12);
        const double qLeft = dice.real(0.1, 10);
        const double qRight = dice.real(0.1, 10);
        const EqualizerPointHandle point = list->addPoint(frequency, magnitude, qLeft, qRight, type, false);
        // A refused point comes back as an expired handle, which ends the list without an error.
        // The number of draws therefore depends on the model's own limit: if that limit changes,
        // everything drawn later for the seed changes too.
        const auto added = point.lock();
        if (!added)
            return;
        added->setQLeftRightMirror(dice.chance(30));
    }
}

// A request rather than a size: the loops that use it stop at the first refusal, so a list ends at
// its own limit, provided that limit is below 1000.
constexpr int FullList = 1000;

// Needs enabled in ascending order, since a linked pair's upper speaker copies the crossover that
// its lower one drew earlier in the same loop. Every call names the profile p, so the selected
// profile plays no part.
void generateProfile(DspModel *model, const TuneRecipe &recipe, Dice &dice, int p,
                     const std::vector<Type> &enabled)
{
    model->setProfileName(dice.text(), p);
    model->setMonoDelay(static_cast<float>(dice.real(0, 10)), p);
    // An input can be drawn more than once, in which case a later gain is set over an earlier one;
    // at most eight inputs are touched.
    for (int i = 0; i < 8; ++i) {
        const int input = dice.pick(1, DspModel::InputCount);
        model->setInputGain(input, dice.real(-48, 9), p);
    }

    MasterModel *master = model->master(p);
    master->setGainDb(dice.real(-40, 6));
    // One master list a tune at its limit.
    addPoints(dice, master->equalizer(), p == 1 ? FullList : dice.pick(0, 6));
    // The volume list is filled in profile 2 and the master equalizer in profile 1, so the two
    // limits are met in different profiles.
    const int volumePoints = p == 2 ? FullList : dice.pick(0, 4);
    for (int i = 0; i < volumePoints; ++i) {
        const int type = dice.pick(0, 3);
        if (master->volumePoints()->addPoint(type, dice.real(-80, 0)).expired())
            break;
    }

    UpmixModel *upmix = model->upmix(p);
    upmix->setEnabled(dice.chance(50));
    upmix->setAlgorithm(
        static_cast<UpmixModel::UpmixAlgorithm>(dice.pick(UpmixModel::Summing, UpmixModel::LUX)));
    upmix->setLmsRate(dice.real(0.001, 0.5));
    upmix->setAdpRate(dice.real(0.001, 0.5));
    upmix->setAdpGamma(dice.real(0.1, 2));

    // Two speakers a profile hold every point their list takes; pairs are
    // drawn from the others, so a link does not change a full list's limit.
    std::vector<Type> order = enabled;
    dice.shuffle(order);
    // Takes the first two of the shuffled speakers, or fewer if fewer are enabled. The set is
    // sorted, so its first element is the lower type and not the one shuffled to the front.
    const std::set<Type> full(order.begin(), order.begin() + std::min<size_t>(2, order.size()));
    const std::set<Type> enabledSet(enabled.begin(), enabled.end());
    std::set<Type> xOverUpper;
    std::set<Type> eqUpper;
    std::vector<std::pair<Type, Type>> xOverPairs;
    std::vector<std::pair<Type, Type>> eqPairs;
    for (Type type : enabled) {
        // Each pair is considered once, from its lower member. A speaker without a partner falls
        // out here as well, because the partner value is then not among the enabled ones.
        const Type partner = DspModel::pairType(type);
        if (partner <= type || !enabledSet.count(partner) || full.count(type) || full.count(partner))
            continue;
        // The two links are drawn separately, so a pair may have both, one or neither.
        if (dice.chance(40)) {
            xOverPairs.emplace_back(type, partner);
            xOverUpper.insert(partner);
        }
        if (dice.chance(40)) {
            eqPairs.emplace_back(type, partner);
            eqUpper.insert(partner);
        }
    }

    bool unnamedDone = false;
    // Holds what each speaker of this profile was given, for the upper partners to look up.
    std::map<Type, Crossover> crossovers;
    for (Type type : enabled) {
        SpeakerModel *s = model->speaker(type, p);
        Crossover c;
        if (xOverUpper.count(type)) {
            // The lower partner's entry is there because enabled is sorted. Without that order the
            // lookup would quietly create a default entry with NoFilter, and the pair would differ
            // before it is linked.
            c = crossovers[DspModel::pairType(type)];
        } else if (full.count(type)) {
            // With device biquads the crossover's sections count against the
            // list, and a reset speaker's crossover takes two: full lists
            // then have crossovers that take as many or more, unless the row
            // asks for the others. The first full list has no crossover
            // wherever that is drawn.
            const bool steep = recipe.deviceBiquads && !recipe.fullListsWithoutCrossover;
            c = drawCrossover(dice, SomeFilter, steep ? SteepSlope : GentleSlope);
            // The crossover is drawn first and its type overwritten afterwards, which keeps the
            // number of draws the same. The other full list keeps its gentle crossover, so both
            // cases occur in one tune.
            if (!steep && *full.begin() == type)
                c.type = SpeakerModel::NoFilter;
        } else {
            c = drawCrossover(dice, AnyFilter, AnySlope);
        }
        // At most one speaker a profile gets the unnamed design. Upper partners are passed over
        // because their crossover has to equal the lower one's, and full lists because theirs was
        // chosen for its section count.
        if (recipe.unnamedDesign && !unnamedDone && !xOverUpper.count(type) && !full.count(type)) {
            // A design number past the named ones, as a device may report.
            c.design = SpeakerModel::RBJ + 1;
            // Replaces the drawn type, which could have been NoFilter, so the odd design always
            // belongs to an active crossover.
            c.type = SpeakerModel::HighPass;
            unnamedDone = true;
        }
        // Stored after the last change, so an upper partner copies the final crossover, including
        // an unnamed design.
        crossovers[type] = c;
        applyCrossover(s, c);

        // Points after the crossover, whose sections the limit counts.
        if (!eqUpper.count(type))
            addPoints(dice, s->equalizer(), full.count(type) ? FullList : dice.pick(0, 6));

        s->setGainDb(dice.real(-20, 9));
        s->setInvertPhase(dice.chance(50));
        s->setDirectPassThrough(dice.chance(30));
        s->setMute(dice.chance(20));
        s->setTestTone(dice.pick(0, 2));
        s->setLimitDbfs(dice.real(-30, 0));
        s->setTimeAlignDelay(dice.real(0, 5));
        s->setTimeAlignIndividual(dice.chance(25));
        s->setMixOption(static_cast<SpeakerModel::MixOption>(dice.pick(0, 3)));
        s->setBypassEq(dice.chance(20));
    }
    // Links wait until every speaker is filled. The crossover partners already hold equal
    // settings, and the upper equalizer partners were given no points, so the lower one's list is
    // the one to share.
    for (const auto &[lower, upper] : xOverPairs)
        model->speaker(lower, p)->setXOverLink(model->speaker(upper, p));
    for (const auto &[lower, upper] : eqPairs)
        model->speaker(lower, p)->setEqLink(model->speaker(upper, p), true);

    // Distances the delays fit, with room to spare, so that reading them
    // back (after the delays) keeps them as written.
    TimeAlignModel *timeAlign = model->timeAlign(p);
    // Speakers with an individual delay are left out, so the distances span only the delays of the
    // others. It stays 0 if there are none.
    double largest = 0;
    for (const SpeakerModel *s : model->enabledSpeakerModels(p)) {
        if (!s->timeAlignIndividual())
            largest = std::max(largest, s->timeAlignDelay());
    }
    const double maximum = timeAlign->maxDistance();
    // With a maximum of 100, the closest distance is below 15 and the furthest lies 1 to 7 beyond
    // the closest plus the largest delay taken as a distance. The margin is above zero even when
    // no delay counts.
    const double closest = dice.real(0, 0.15 * maximum);
    timeAlign->setDistanceClosest(closest);
    timeAlign->setDistanceFurthest(closest + largest * timeAlign->distancePerMs() +
                                   dice.real(0.01, 0.07) * maximum);
}

} // namespace

// generateTune does not call this but reads deviceBiquads from the recipe to choose slopes, so the
// model should get the same recipe here first. Otherwise the full lists meet another limit than
// their crossovers were drawn for.
void applyDevice(DspModel *model, const TuneRecipe &recipe)
{
    model->setModelOption(DspModel::OptionBiquadEq, recipe.deviceBiquads);
    model->setModelOption(DspModel::OptionMetricUnits, recipe.metric);
}

// The selected profile is set last, after all profiles are filled. It adds to what the model
// already holds, so the same seed gives the same tune only from the same starting state.
void generateTune(DspModel *model, const TuneRecipe &recipe)
{
    Dice dice(recipe.seed);
    model->setVersion(recipe.version);
    model->setProduct(static_cast<uint16_t>(dice.pick(1, 0xFFFF)));
    model->setName(dice.text());
    // The number is drawn only when there is a serial; one time in five it is empty and the draw
    // is skipped.
    model->setDspSerial(dice.chance(80) ? "DSP-" + std::to_string(dice.pick(0, 99999)) : std::string());
    model->setSourceSelect(static_cast<uint8_t>(dice.pick(0, 3)));

    std::vector<Type> types;
    // Walks the enumerators by number, so the types between these two must stay without gaps.
    for (int t = DspModel::FrontLeftTweeter; t <= DspModel::RearRightMidwoofer; ++t)
        types.push_back(static_cast<Type>(t));
    dice.shuffle(types);
    std::vector<int> channels(DspModel::ChannelCount);
    // A shuffled list of all channels gives each speaker a different one. It is indexed by speaker
    // position below, so there must be at least as many channels as speaker types.
    for (int c = 0; c < DspModel::ChannelCount; ++c)
        channels[static_cast<size_t>(c)] = c;
    dice.shuffle(channels);
    // Most speakers come with their left or right partner, so that pairs
    // can be linked.
    if (!recipe.everySpeaker) {
        // The count is a threshold and not a limit: with 18 asked for and 17 drawn, one more
        // speaker can bring its partner and make 19.
        const auto count = static_cast<size_t>(dice.pick(10, 18));
        std::vector<Type> drawn;
        for (Type type : types) {
            if (drawn.size() >= count)
                break;
            // A type may already be in, brought along by its partner.
            if (std::find(drawn.begin(), drawn.end(), type) != drawn.end())
                continue;
            drawn.push_back(type);
            const Type partner = DspModel::pairType(type);
            if (partner != DspModel::NoSpeaker && dice.chance(70) &&
                std::find(drawn.begin(), drawn.end(), partner) == drawn.end())
                drawn.push_back(partner);
        }
        types = drawn;
    }
    const size_t enabledOnly = recipe.everySpeaker ? 0 : static_cast<size_t>(dice.pick(1, 3));
    std::vector<Type> enabled;
    for (size_t i = 0; i < types.size(); ++i) {
        // The last one to three speakers are enabled without a channel: with 12 speakers and 2 of
        // those, positions 0 to 9 are mapped and 10 and 11 only enabled. Adding on the left avoids
        // a subtraction that could wrap below zero.
        if (i + enabledOnly < types.size())
            model->mapSpeaker(types[i], channels[i], false);
        else
            model->enableSpeaker(types[i]);
        enabled.push_back(types[i]);
    }
    // generateProfile relies on this order to reach the lower speaker of a pair first.
    std::sort(enabled.begin(), enabled.end());

    for (int i = 0; i < 10; ++i) {
        const uint64_t high = static_cast<uint64_t>(dice.pick(0, 0x7FFFFFFF)) << 33;
        const uint64_t mask = high | static_cast<uint64_t>(dice.pick(0, 0x7FFFFFFF));
        model->setInputMask(dice.pick(0, DspModel::ChannelCount - 1), mask, true);
    }
    // The masks drawn above leave bits 31 and 32 clear, so this one makes sure that some output
    // has all 64 set.
    model->setInputMask(dice.pick(0, DspModel::ChannelCount - 1), ~uint64_t{0}, true);

    model->setModelOption(DspModel::OptionRearFill, dice.chance(50));
    model->setModelOption(DspModel::OptionBassControlSub, dice.chance(50));
    model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(dice.pick(0, 3)));
    // Covers the whole range of a signed char, both ends included.
    for (const HeadunitControl &control : HeadunitControls)
        (model->headunit()->*control.set)(static_cast<signed char>(dice.pick(-128, 127)));

    for (int p = 0; p < model->profileMax(); ++p)
        generateProfile(model, recipe, dice, p, enabled);
    model->setProfile(dice.pick(0, model->profileMax() - 1));
}

namespace {

// How many digits of a number count as carried: 0.012345678 is "0.01" in Fixed2 and "0.0123457" in
// General6. Exact uses 17 significant digits, enough to tell any two doubles apart.
enum class Digits { Fixed2, General6, Exact };

// Writes into the caller's fields through a reference, so it must not outlive them. The form is
// fixed at construction and decides the digits of every number.
class Describer
{
public:
    Describer(Form form, TuneFields &fields)
        : m_form(form)
        , m_fields(fields)
    {}

    // The place is the key and must be unique, as a second value for the same place replaces the
    // first. The kind is the same for like fields in all profiles, and a profile of -1 marks a
    // value of the whole model.
    void text(const std::string &place, const char *kind, int profile, const std::string &value)
    {
        m_fields[place] = TuneField{kind, profile, value};
    }
    // Flags and enum values come through here too, so a flag reads as "0" or "1".
    void integer(const std::string &place, const char *kind, int profile, long long value)
    {
        text(place, kind, profile, std::to_string(value));
    }
    // digits is the XML form's; the JSON form keeps every number exactly,
    // except where it stores one as text (the master gain, general 6).
    void number(const std::string &place, const char *kind, int profile, double value, Digits xml,
                Digits json = Digits::Exact)
    {
        const Digits digits = m_form == Form::Xml ? xml : json;
        QString shown = digits == Digits::Fixed2     ? QString::number(value, 'f', 2)
                        : digits == Digits::General6 ? QString::number(value, 'g', 6)
                                                     : QString::number(value, 'g', 17);
        // A small negative value is written as "-0.00" and may read back as
        // 0: the same value at the form's precision.
        if (shown.startsWith(QLatin1Char('-')) && shown.toDouble() == 0)
            shown.remove(0, 1);
        text(place, kind, profile, shown.toStdString());
    }

private:
    Form m_form;
    TuneFields &m_fields;
};

// valueToKey returns null for a number without an enumerator, which becomes an empty text. All
// unnamed designs therefore compare as equal, whatever their number.
std::string designName(int design)
{
    const char *key = QMetaEnum::fromType<SpeakerModel::FilterDesign>().valueToKey(design);
    return key ? key : "";
}

// Points are keyed by their index, so a point lost from the middle shows as changes in those
// behind it as well as in the count.
void describePoints(Describer &out, const std::string &place, int p, const EqualizerPointListModel *list)
{
    const std::vector<SharedPoint> points = list->points();
    out.integer(place + "/count", "eq.count", p, static_cast<long long>(points.size()));
    for (size_t i = 0; i < points.size(); ++i) {
        const auto *point = qobject_cast<const EqualizerPointModel *>(points[i].get());
        const std::string at = place + "/" + std::to_string(i) + "/";
        out.number(at + "freq", "point.freq", p, point->frequency(), Digits::Fixed2);
        out.number(at + "mag", "point.mag", p, point->magnitude(), Digits::Fixed2);
        out.number(at + "qleft", "point.qleft", p, point->qLeft(), Digits::Fixed2);
        out.number(at + "qright", "point.qright", p, point->qRight(), Digits::Fixed2);
        out.integer(at + "type", "point.type", p, point->pointType());
        out.integer(at + "mirror", "point.mirror", p, point->qLeftRightMirror());
    }
}

} // namespace

// Unlike describe, it also lists zero values and speakers that are not enabled, so a value that
// appears where none was set is noticed.
TuneFields describeFields(const DspModel *model, Form form)
{
    TuneFields fields;
    Describer out(form, fields);
    out.integer("version", "tune.version", -1, model->version());
    out.integer("product", "tune.product", -1, model->product());
    out.text("name", "tune.name", -1, model->name());
    out.text("serial", "tune.serial", -1, model->dspSerial());
    out.integer("profile", "tune.profile", -1, model->profile());
    out.integer("profiles", "tune.profiles", -1, model->profileMax());
    out.integer("source", "tune.source", -1, model->sourceSelect());
    out.integer("rearfill", "tune.rearfill", -1, model->modelOption(DspModel::OptionRearFill));
    out.integer("basssub", "tune.basssub", -1, model->modelOption(DspModel::OptionBassControlSub));
    out.integer("loudness", "tune.loudness", -1, model->loudnessLevel());

    for (const HeadunitControl &control : HeadunitControls)
        out.integer(std::string("headunit/") + control.name, "headunit.control", -1,
                    (model->headunit()->*control.get)());

    const DspModel::SpeakerMask enabled = model->enabledSpeakers();
    for (int t = DspModel::FrontLeftTweeter; t <= DspModel::RearRightMidwoofer; ++t) {
        const auto type = static_cast<Type>(t);
        const std::string key = DspModel::speakerKeyName(type);
        // A channel of -1 means the speaker is not mapped, and only then is its enable listed as a
        // field of its own.
        out.integer("map/" + key, "speaker.channel", -1, model->speakerChannel(type));
        // A mapped speaker is enabled by its mapping.
        if (model->speakerChannel(type) == -1)
            out.integer("enabled/" + key, "speaker.enabled", -1, bool(enabled & DspModel::speakerBit(type)));
    }
    // Goes in as text because a mask uses all 64 bits: as a long long, a full mask would read as
    // -1.
    for (int output = 0; output < DspModel::ChannelCount; ++output)
        out.text("mask/" + std::to_string(output), "input.mask", -1,
                 std::to_string(model->inputMask(output)));

    for (int p = 0; p < model->profileMax(); ++p) {
        const std::string profile = "p" + std::to_string(p) + "/";
        out.text(profile + "name", "profile.name", p, model->profileName(p));
        out.number(profile + "monodelay", "profile.monodelay", p, model->monoDelay(p), Digits::General6);
        for (int input = 1; input <= DspModel::InputCount; ++input)
            out.number(profile + "gain/" + std::to_string(input), "input.gain", p, model->inputGain(input, p),
                       Digits::General6);

        const MasterModel *master = model->master(p);
        out.number(profile + "master/gain", "master.gain", p, master->gainDb(), Digits::General6,
                   Digits::General6);
        describePoints(out, profile + "master/eq", p, master->equalizer());
        const std::vector<SharedPoint> volume = master->volumePoints()->points();
        out.integer(profile + "master/vol/count", "vol.count", p, static_cast<long long>(volume.size()));
        for (size_t i = 0; i < volume.size(); ++i) {
            const auto *point = qobject_cast<const VolumePointModel *>(volume[i].get());
            const std::string at = profile + "master/vol/" + std::to_string(i) + "/";
            out.integer(at + "notch", "vol.notch", p, point->type());
            out.number(at + "mag", "vol.mag", p, point->value(), Digits::General6);
        }

        for (const SpeakerModel *s : model->speakers(p)) {
            const std::string at = profile + s->key() + "/";
            out.number(at + "gain", "speaker.gain", p, s->gainDb(), Digits::Fixed2);
            out.integer(at + "invert", "speaker.invert", p, s->invertPhase());
            out.integer(at + "passthrough", "speaker.passthrough", p, s->directPassThrough());
            out.integer(at + "mute", "speaker.mute", p, s->mute());
            out.integer(at + "testtone", "speaker.testtone", p, s->testTone());
            out.number(at + "limit", "speaker.limit", p, s->limitDbfs(), Digits::Fixed2);
            out.number(at + "delay", "speaker.delay", p, s->timeAlignDelay(), Digits::Fixed2);
            out.integer(at + "individual", "speaker.individual", p, s->timeAlignIndividual());
            out.number(at + "distance", "speaker.distance", p, s->timeAlignDistance(), Digits::Fixed2);
            out.integer(at + "mix", "speaker.mix", p, s->mixOption());
            out.integer(at + "bypasseq", "speaker.bypasseq", p, s->bypassEq());
            // Names the partner by its key, with "-" for no link, so a link to the wrong speaker
            // differs and not only a missing one.
            out.text(at + "xoverlink", "speaker.xoverlink", p,
                     s->xOverLink() ? s->xOverLink()->key() : std::string("-"));
            out.text(at + "eqlink", "speaker.eqlink", p, s->eqLink() ? s->eqLink()->key() : std::string("-"));
            out.integer(at + "filter/type", "filter.type", p, s->filterType());
            out.text(at + "filter/design", "filter.design", p, designName(s->filterDesign()));
            out.integer(at + "filter/lop", "filter.lop", p, s->loP());
            out.integer(at + "filter/hip", "filter.hip", p, s->hiP());
            out.integer(at + "filter/lopslope", "filter.lopslope", p, s->loPSlope());
            out.integer(at + "filter/hipslope", "filter.hipslope", p, s->hiPSlope());
            describePoints(out, at + "eq", p, s->equalizer());
        }

        const UpmixModel *upmix = model->upmix(p);
        out.integer(profile + "upmix/enabled", "upmix.enabled", p, upmix->enabled());
        out.integer(profile + "upmix/algorithm", "upmix.algorithm", p, upmix->algorithm());
        out.number(profile + "upmix/lmsrate", "upmix.lmsrate", p, upmix->lmsRate(), Digits::General6);
        out.number(profile + "upmix/adprate", "upmix.adprate", p, upmix->adpRate(), Digits::General6);
        out.number(profile + "upmix/adpgamma", "upmix.adpgamma", p, upmix->adpGamma(), Digits::General6);
        const TimeAlignModel *timeAlign = model->timeAlign(p);
        // The unit is listed beside the distances because their numbers can be compared only
        // within the same unit.
        out.integer(profile + "timealign/units", "timealign.units", p,
                    timeAlign->distanceMeasurementSystem());
        out.number(profile + "timealign/closest", "timealign.closest", p, timeAlign->distanceClosest(),
                   Digits::Fixed2);
        out.number(profile + "timealign/furthest", "timealign.furthest", p, timeAlign->distanceFurthest(),
                   Digits::Fixed2);
    }
    return fields;
}

} // namespace tunetest
