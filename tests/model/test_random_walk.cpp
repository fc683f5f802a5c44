// Seeded walks through the user's operations on a tune connected to a
// device: tune opens, device reads, a product of the other list mode, links
// and unlinks, preset copies, "Copy To All", "Copy EQ to", point edits as the
// boxes, a drag and a script make them, crossover edits, a flash's write-back
// and New. After every step the model is written into the device's block as
// the connection writes it, and these hold: what the page draws is what the
// block plays within 0.5 dB, points and crossover; the two sides of every
// equalizer link hold one list; every point record the device holds is in
// the model or was listed; nothing in the block is unstable or not finite.

#include "converter_fixture.h"
#include "played_fixture.h"

#include "model/config_file.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "platform/sanitizers.h"

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace vndsp::model;

namespace {

using S = DspModel;
using F = SpeakerModel;
using P = EqualizerPointModel;

constexpr std::array<S::SpeakerType, 6> Types = {S::FrontLeftTweeter,  S::FrontRightTweeter,
                                                 S::FrontLeftMidrange, S::FrontRightMidrange,
                                                 S::FrontLeftWoofer,   S::FrontRightWoofer};
constexpr int Channels = 8;

enum class Op {
    AddPoint,
    TypeValue,
    Drag,
    Script,
    RemovePoint,
    Crossover,
    Link,
    Unlink,
    PresetCopy,
    CopyToAll,
    CopyEqTo,
    OpenTune,
    ReadDevice,
    OtherListMode,
    FlashRestore,
    New,
    Profile,
};
// Weights: edits most, the whole-tune operations now and then.
constexpr std::array<std::pair<Op, int>, 17> Weights = {{{Op::AddPoint, 14},
                                                         {Op::TypeValue, 10},
                                                         {Op::Drag, 8},
                                                         {Op::Script, 6},
                                                         {Op::RemovePoint, 5},
                                                         {Op::Crossover, 8},
                                                         {Op::Link, 6},
                                                         {Op::Unlink, 2},
                                                         {Op::PresetCopy, 3},
                                                         {Op::CopyToAll, 2},
                                                         {Op::CopyEqTo, 4},
                                                         {Op::OpenTune, 1},
                                                         {Op::ReadDevice, 2},
                                                         {Op::OtherListMode, 1},
                                                         {Op::FlashRestore, 1},
                                                         {Op::New, 1},
                                                         {Op::Profile, 2}}};

const char *opName(Op op)
{
    static const char *const names[] = {
        "add point",   "typed value",     "drag",          "script",      "remove point", "crossover",
        "link",        "unlink",          "preset copy",   "Copy To All", "Copy EQ to",   "open tune",
        "read device", "other list mode", "flash restore", "New",         "preset"};
    return names[static_cast<int>(op)];
}

std::vector<std::shared_ptr<P>> pointsOf(const SpeakerModel *speaker)
{
    std::vector<std::shared_ptr<P>> out;
    for (const SharedPoint &shared : speaker->equalizer()->points())
        out.push_back(std::static_pointer_cast<P>(shared));
    return out;
}

class RandomWalk : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        model->setVersion(215);
        block = convtest::hostBlock(Channels);
        block->version = 215;
        converter = std::make_unique<VnpDspModelConverter>(block.get());
        for (size_t k = 0; k < Types.size(); ++k)
            ASSERT_TRUE(model->mapSpeaker(Types[k], static_cast<int>(k), true));
        write(false);
    }

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng); }
    double logUniform(double low, double high) { return low * std::pow(high / low, uniform(0, 1)); }
    SpeakerModel *anySpeaker() { return model->speaker(Types[static_cast<size_t>(pick(6))]); }

    // A point of any speaker of the current preset; null when none has one.
    std::shared_ptr<P> anyPoint(SpeakerModel **owner = nullptr)
    {
        std::vector<std::pair<SpeakerModel *, std::shared_ptr<P>>> all;
        for (S::SpeakerType type : Types) {
            SpeakerModel *s = model->speaker(type);
            for (const auto &point : pointsOf(s))
                all.emplace_back(s, point);
        }
        if (all.empty())
            return nullptr;
        const auto &[speaker, point] = all[static_cast<size_t>(pick(static_cast<int>(all.size())))];
        if (owner)
            *owner = speaker;
        return point;
    }

    // The connection's write: every pending change into the block.
    void write(bool full)
    {
        ASSERT_TRUE(settle());
        DspWriteRequest out;
        converter->allFromModel(out, full);
        ASSERT_TRUE(settle());
        // Curves the generator stored meanwhile go with the next write, as
        // the connection sends them.
        converter->allFromModel(out, false);
    }

    // Reads the block back as a device's settings, with the product's list
    // mode; with restore, as after a flash to another layout: the pending
    // changes stay and the whole model goes back.
    void readDevice(bool deviceBiquads, bool restore)
    {
        converter->headerToModel();
        model->setModelOption(S::OptionBiquadEq, deviceBiquads);
        ASSERT_TRUE(converter->toModel(!restore, true));
        anyListed = anyListed || lastTunePassedOverCount() > 0;
        ASSERT_TRUE(settle());
        if (restore)
            write(true);
    }

    void step(Op op)
    {
        switch (op) {
        case Op::AddPoint: {
            SpeakerModel *s = anySpeaker();
            s->addEqualizerPoint(logUniform(20, 20000), uniform(-12, 12), logUniform(0.3, 10),
                                 logUniform(0.3, 10), P::Peaking);
            break;
        }
        case Op::TypeValue: {
            // A box sets one value.
            if (const auto point = anyPoint()) {
                switch (pick(4)) {
                case 0:
                    point->setFrequency(logUniform(20, 20000));
                    break;
                case 1:
                    point->setMagnitude(uniform(-15, 15));
                    break;
                case 2:
                    point->setQLeft(logUniform(0.3, 12));
                    break;
                default:
                    point->setQRight(logUniform(0.3, 12));
                    break;
                }
            }
            break;
        }
        case Op::Drag:
            // A drag moves frequency and level together, in steps.
            if (const auto point = anyPoint()) {
                const double toHz = logUniform(20, 20000);
                const double toDb = uniform(-12, 12);
                for (int k = 1; k <= 3; ++k) {
                    point->setFrequency(point->frequency() * std::pow(toHz / point->frequency(), k / 3.0));
                    point->setMagnitude(point->magnitude() + (toDb - point->magnitude()) * k / 3.0);
                }
            }
            break;
        case Op::Script:
            // A script writes the point's properties by name.
            if (const auto point = anyPoint()) {
                point->setProperty("magnitude", uniform(-20, 20));
                point->setProperty("qLeft", logUniform(0.2, 14));
                point->setProperty("qRight", point->property("qLeft"));
            }
            break;
        case Op::RemovePoint: {
            SpeakerModel *owner = nullptr;
            if (const auto point = anyPoint(&owner))
                owner->removeEqualizerPoint(point);
            break;
        }
        case Op::Crossover: {
            // Narrow band passes and corners up to 20 kHz included: the
            // drawn line must follow the sections or bins that play there.
            SpeakerModel *s = anySpeaker();
            const auto type = static_cast<F::FilterType>(pick(4));
            const int hiP = static_cast<int>(logUniform(30, 3000));
            const int loP = static_cast<int>(logUniform(std::max(hiP + 20.0, 100.0), 20000));
            const int slopes[] = {6, 12, 18, 24, 36, 48};
            const auto design = static_cast<F::FilterDesign>(pick(4));
            if (pick(2) == 0) {
                // In one step, as a read or a crossover link sets it.
                s->setFilter(type, design, loP, hiP, slopes[pick(6)], slopes[pick(6)]);
            } else {
                // One value at a time, as the filter editor's boxes set them.
                s->setFilterType(type);
                s->setFilterDesign(design);
                s->setHiP(hiP);
                s->setLoP(loP);
                s->setHiPSlope(slopes[pick(6)]);
                s->setLoPSlope(slopes[pick(6)]);
            }
            break;
        }
        case Op::Link:
            model->setLink(1, true, anySpeaker(), -1);
            break;
        case Op::Unlink:
            model->setLink(1, false, anySpeaker(), -1);
            break;
        case Op::PresetCopy:
            model->copyProfile(pick(4), pick(4));
            break;
        case Op::CopyToAll:
            model->copyEqualizer(Types[static_cast<size_t>(pick(6))], S::MaxSpeaker);
            break;
        case Op::CopyEqTo:
            model->copyEqualizer(Types[static_cast<size_t>(pick(6))], Types[static_cast<size_t>(pick(6))]);
            break;
        case Op::OpenTune: {
            const int format = pick(2);
            const QString path = folder.filePath(format == 0 ? "walk.rax" : "walk.json");
            ASSERT_TRUE(model->saveAs(path, false, format));
            ASSERT_EQ(model->load(path, format, true), 0);
            break;
        }
        case Op::ReadDevice:
            readDevice(model->modelOption(S::OptionBiquadEq), false);
            break;
        case Op::OtherListMode:
            readDevice(!model->modelOption(S::OptionBiquadEq), false);
            break;
        case Op::FlashRestore:
            readDevice(model->modelOption(S::OptionBiquadEq), true);
            break;
        case Op::New:
            model->reset(false, true, false, false, true);
            for (size_t k = 0; k < Types.size(); ++k)
                model->mapSpeaker(Types[k], static_cast<int>(k), true);
            break;
        case Op::Profile:
            model->setProfile(pick(4));
            break;
        }
    }

    // The invariants, over every preset; a text naming each broken one.
    std::string broken()
    {
        std::ostringstream out;
        const int presets = model->profileMax();
        std::vector<double> hz;
        for (int k = 0; k <= 240; ++k)
            hz.push_back(20 * std::pow(1000.0, k / 240.0));
        for (int p = 0; p < presets; ++p) {
            for (size_t c = 0; c < Types.size(); ++c) {
                const SpeakerModel *s = model->speaker(Types[c], p);
                const std::string where = "preset " + std::to_string(p) + " " + s->name(false) + ": ";
                // One list for a linked pair.
                if (const SpeakerModel *partner = s->eqLink()) {
                    if (partner->eqLink() != s)
                        out << where << "the EQ link is one-sided\n";
                    const auto a = pointsOf(s);
                    const auto b = pointsOf(partner);
                    bool same = a.size() == b.size();
                    for (size_t i = 0; same && i < a.size(); ++i)
                        same = a[i]->frequency() == b[i]->frequency() &&
                               a[i]->magnitude() == b[i]->magnitude() && a[i]->qLeft() == b[i]->qLeft() &&
                               a[i]->qRight() == b[i]->qRight();
                    if (!same)
                        out << where << "linked to " << partner->name(false) << " with another list ("
                            << a.size() << " against " << b.size() << " points)\n";
                }
                const int channel = model->speakerChannel(Types[c]);
                if (channel < 0)
                    continue;
                const VnpDspChannel &ch = block->channels[channel][p];
                // Every record the device holds is in the model or listed.
                const auto model_points = pointsOf(s);
                int found = 0;
                for (const auto &point : model_points) {
                    const bool held = std::any_of(
                        ch.points, ch.points + std::clamp(ch.pointCount, 0, 64), [&](const VnpDspEqPoint &r) {
                            return std::fabs(r.frequency - point->frequency()) < 1e-3 &&
                                   std::fabs(r.magnitude - point->magnitude()) < 1e-3;
                        });
                    found += held ? 1 : 0;
                }
                if (found != static_cast<int>(model_points.size()))
                    out << where << (model_points.size() - found) << " of the model's " << model_points.size()
                        << " points are not among the device's " << ch.pointCount << " records\n";
                if (ch.pointCount > static_cast<int>(model_points.size()) && !anyListed)
                    out << where << "the device holds " << ch.pointCount << " records, the model "
                        << model_points.size() << ", and nothing was listed\n";
                // Stable and finite.
                const playedtest::Played played = playedtest::fromBlock(*block, channel, p);
                for (const Biquad &b : played.sections) {
                    const bool finite = std::isfinite(b.b0) && std::isfinite(b.b1) && std::isfinite(b.b2) &&
                                        std::isfinite(b.a1) && std::isfinite(b.a2);
                    if (!finite || playedtest::poleRadius(b) >= 1.0)
                        out << where << "a section is unstable or not finite\n";
                }
                for (double v : played.bins) {
                    if (!std::isfinite(v)) {
                        out << where << "a curve value is not finite\n";
                        break;
                    }
                }
                // Drawn is played.
                std::vector<double> at = hz;
                for (const auto &point : model_points)
                    at.push_back(std::clamp(point->frequency(), 20.0, 20000.0));
                const std::vector<double> drawn = playedtest::drawnAt(s, at);
                const bool curveList =
                    s->equalizer()->listMode() != EqualizerPointListModel::DeviceBiquadList;
                double worst = 0;
                double worstHz = 0;
                double worstDrawn = 0;
                double worstPlayed = 0;
                for (size_t i = 0; i < at.size(); ++i) {
                    const double x = at[i] / (24000.0 / GridSize);
                    const int j = std::min(static_cast<int>(x), GridSize - 2);
                    double level =
                        curveList ? played.bins[j] + (played.bins[j + 1] - played.bins[j]) * (x - j) : 0;
                    if (!played.sections.empty())
                        level += playedtest::sectionsDb(played.sections, at[i]);
                    // Below the device curve's floor what plays is silence either way.
                    if (level < -60 && drawn[i] < -60)
                        continue;
                    if (!std::isfinite(drawn[i]) || std::fabs(drawn[i] - level) > worst) {
                        worst = std::isfinite(drawn[i]) ? std::fabs(drawn[i] - level) : 1e9;
                        worstHz = at[i];
                        worstDrawn = drawn[i];
                        worstPlayed = level;
                    }
                }
                if (worst > 0.5)
                    out << where << "drawn " << worstDrawn << " dB, played " << worstPlayed << " dB at "
                        << worstHz << " Hz (filter " << s->filterType() << " " << s->hiP() << "/" << s->loP()
                        << " Hz, slopes " << s->hiPSlope() << "/" << s->loPSlope() << ", design "
                        << s->filterDesign() << ", " << played.sections.size() << " sections, "
                        << model_points.size() << " points, list mode " << s->equalizer()->listMode()
                        << ")\n";
            }
        }
        return out.str();
    }

    // Runs a walk, stopping at the first step after which an invariant fails.
    void walk(uint32_t seed, int steps)
    {
        rng.seed(seed);
        std::vector<Op> bag;
        for (const auto &[op, weight] : Weights)
            bag.insert(bag.end(), static_cast<size_t>(weight), op);
        std::string trail;
        for (int n = 0; n < steps; ++n) {
            const Op op = bag[static_cast<size_t>(pick(static_cast<int>(bag.size())))];
            trail += std::string(opName(op)) + ", ";
            if (trail.size() > 400)
                trail.erase(0, trail.size() - 400);
            step(op);
            ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << " step " << n;
            write(false);
            const std::string fault = broken();
            ASSERT_TRUE(fault.empty())
                << "seed " << seed << " step " << n << " (" << opName(op) << ") after ..." << trail << "\n"
                << fault;
        }
    }

    QTemporaryDir folder;
    std::unique_ptr<VnpDspSettings> block;
    std::unique_ptr<VnpDspModelConverter> converter;
    std::mt19937 rng;
    // Whether a read listed anything the model could not take.
    bool anyListed = false;
};

} // namespace

class SeededWalk : public RandomWalk, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(SeededWalk, EveryStepKeepsTheDeviceAndTheWindowAgreed)
{
    // Shorter under the thread sanitizer, which runs this several times slower.
    walk(GetParam(), vn::platform::ThreadSanitizer ? 150 : 1000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededWalk, ::testing::Values(1u, 2u, 3u, 4u));
