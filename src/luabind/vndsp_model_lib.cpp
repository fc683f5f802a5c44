/*
 * Gives Lua scripts objects over the DSP model, its speakers, its master and its head unit.
 * DspModelBind is the entry point and makes the other objects, which hold plain pointers to model
 * parts they do not own. A member reads its arguments on the script's thread, runs a closure with
 * copied values on the GUI thread, where the model lives, and pushes the answer once it is back.
 * Speaker writes that touch the crossover can be refused and then raise a Lua error. Loading a
 * tune first checks the file on the script's thread and only then asks the model.
 */
#include "luabind/vndsp_model_lib.h"

#include "luabind/binding_args.h"
#include "luabind/gui_call.h"
#include "luabind/gui_executor.h"

#include "model/config_file.h"
#include "model/dsp_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/speaker_model.h"
#include "scripting/lua_state.h"

#include <QLoggingCategory>
#include <QString>

#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vnluabind {

namespace {

using vndsp::model::DspModel;
using vndsp::model::HeadunitModel;
using vndsp::model::MasterModel;
using vndsp::model::SpeakerModel;

// The load's answers that the script's side gives itself, as the model
// gives them.
constexpr int loadDone = 0;
constexpr int loadNotATune = 1;
constexpr int loadCannotOpen = 3;

// The file side of a script's load, on the script's thread: the path must
// name a regular file of a tune's size that reads to its end. A pipe, a
// device or a file that cannot be read then costs the script, never the GUI
// thread, which loads the tune afterwards as the window's Open does. A file
// larger than any tune gets the model's own answer, unread.
int readableTuneFile(const std::string &path)
{
    // The error_code overloads report failures without throwing. A missing path makes
    // is_regular_file answer false, so it ends as loadCannotOpen.
    std::error_code error;
    const std::filesystem::path file(path);
    if (!std::filesystem::is_regular_file(file, error))
        return loadCannotOpen;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    // Must come before the size comparison: a failed file_size returns the largest possible value,
    // which would read as a file too large to be a tune. It fails, for instance, when the file
    // vanishes after the check above.
    if (error)
        return loadCannotOpen;
    // A file of exactly the limit passes.
    if (size > std::uintmax_t(vndsp::model::MaxTuneFileSize))
        return loadNotATune;
    std::ifstream stream(file, std::ios::binary);
    char block[4096];
    // The content is thrown away; only reaching the end matters. A file of 10000 bytes fills two
    // blocks of 4096, and the third read gets 1808 bytes, hits the end and stops the loop.
    while (stream.read(block, sizeof block))
        ;
    // Only a stream that reached its end without a read error passes. A file that did not open
    // never sets eof, so it fails here too, while an empty file passes and is left to the model to
    // judge.
    return stream.eof() && !stream.bad() ? loadDone : loadCannotOpen;
}

// Whole dB as scripts see them: cut toward zero.
lua_Integer wholeDb(double gainDb)
{
    // 2.9 gives 2, -2.9 gives -2 and -0.5 gives 0.
    return static_cast<lua_Integer>(gainDb);
}

// Filter types and designs outside 0 to 3 are stored as 0.
int filterChoice(int value)
{
    // The result is cast to an enum by both callers, so this keeps scripts from storing a number
    // outside the four choices. No error is raised: 4 or -1 simply becomes 0.
    return value >= 0 && value <= 3 ? value : 0;
}

// The text form of a part object, read on the GUI thread; the type name when
// the GUI thread did not take the read.
std::string partText(const std::string &typeName, std::function<std::string()> read)
{
    // Starts as the type name, which is what remains if the read never runs. The closure shares
    // ownership, so the string stays valid for it whatever happens here. With no lua_State at
    // hand, this goes to the executor directly and not through onGuiThread.
    auto text = std::make_shared<std::string>(typeName);
    widget::GuiExecutor::instance().wait([text, read = std::move(read)] { *text = read(); });
    return *text;
}

// An integer read from the speaker on the GUI thread.
template <class Read> int pushSpeakerInteger(lua_State *L, SpeakerModel *speaker, Read read)
{
    // The getter and the conversion run on the GUI thread; only the push happens here, on the
    // thread that owns the Lua stack.
    lua_pushinteger(L, onGuiThread(L, [speaker, read] { return lua_Integer(read(*speaker)); }));
    return 1;
}

// The assigned value (index 2) read on this thread, then written on the GUI thread.
template <class Write> int writeSpeakerInteger(lua_State *L, SpeakerModel *speaker, Write write)
{
    // Taken off the Lua stack before crossing, so the closure carries a plain int. Refusals are
    // not watched here, so setters that move the crossover go through writeCrossoverInteger
    // instead.
    const int value = checkIntegerOf<int>(L, 2);
    onGuiThread(L, [speaker, write, value] { write(*speaker, value); });
    return 0;
}

// A crossover write the speaker refused, as it would leave points off the
// device, raises why: nothing was stored.
template <class Write> int writeCrossoverInteger(lua_State *L, SpeakerModel *speaker, Write write)
{
    const int value = checkIntegerOf<int>(L, 2);
    {
        const std::string why = onGuiThread(L, [speaker, write, value] {
            // Stays empty unless the speaker emits crossoverRefused during the write.
            QString refused;
            // A functor without a context object is called directly by the emit, so the text is in
            // place when the write returns. It captures a local by reference, so the disconnect
            // must happen before the closure ends.
            const QMetaObject::Connection watch =
                QObject::connect(speaker, &SpeakerModel::crossoverRefused,
                                 [&refused](const QString &text) { refused = text; });
            write(*speaker, value);
            QObject::disconnect(watch);
            return refused.toStdString();
        });
        // An empty text counts as accepted, so a refusal has to carry a reason to be noticed.
        if (why.empty())
            return 0;
        lua_pushstring(L, why.c_str());
    }
    // Lua may leave through a long jump that skips destructors. The inner block has therefore
    // ended first, freeing the reason string; the copy on the Lua stack is what gets raised.
    return lua_error(L);
}

// Ties a property name to its getter and setter. Being constant expressions, the member pointers
// can be picked at compile time by get and set.
struct HeadunitField
{
    const char *name;
    signed char (HeadunitModel::*get)() const;
    void (HeadunitModel::*set)(signed char);
};

// A row's position is the Field argument of HeadunitModelBind's get and set. A new row becomes a
// property without other changes, but toString keeps its own list and must be extended by hand.
constexpr HeadunitField headunitFields[] = {
    {"bass", &HeadunitModel::bass, &HeadunitModel::setBass},
    {"mid", &HeadunitModel::mid, &HeadunitModel::setMid},
    {"treble", &HeadunitModel::treble, &HeadunitModel::setTreble},
    {"fade", &HeadunitModel::fade, &HeadunitModel::setFade},
    {"balance", &HeadunitModel::balance, &HeadunitModel::setBalance},
    {"subgain", &HeadunitModel::subGain, &HeadunitModel::setSubGain},
    {"volume", &HeadunitModel::volume, &HeadunitModel::setVolume},
};

} // namespace

// --- VnDspModelLib ------------------------------------------------------------

VnDspModelLib::VnDspModelLib()
    : Lib("vndspmodel")
{
    // A static function, as this library keeps no state that its objects need.
    addConstructor("instance", &VnDspModelLib::instance);
}

VnDspModelLib::~VnDspModelLib() = default;

int VnDspModelLib::instance(lua_State *L)
{
    // Made on the GUI thread if need be: the model's Qt objects live there.
    DspModel *model = onGuiThread(L, [] { return DspModel::instance(); });
    vnlua::Bind::pushNew(L, new DspModelBind(vnlua::State::fromLua(L), model));
    return 1;
}

// --- DspModelBind -------------------------------------------------------------

DspModelBind::DspModelBind(vnlua::State *state, DspModel *model)
    : Bind(state)
    , m_model(model ? model : DspModel::instance())
{}

DspModelBind::~DspModelBind() = default;

void DspModelBind::registerMembers()
{
    using Self = DspModelBind;
    // All of these are methods, even the plain reads such as "profile"; a script must call them
    // and cannot assign to them. Optional arguments sit at index 2.
    static constexpr struct
    {
        const char *name;
        int (Self::*method)(lua_State *);
    } methods[] = {
        {"masterModel", &Self::masterModel},
        {"headunitModel", &Self::headunitModel},
        {"name", &Self::name},
        {"currentSpeaker", &Self::currentSpeaker},
        {"currentSpeakerType", &Self::currentSpeakerType},
        {"enabledSpeakers", &Self::enabledSpeakers},
        {"getSpeakers", &Self::getSpeakers},
        {"getMappedSpeakers", &Self::getMappedSpeakers},
        {"channelMapping", &Self::channelMapping},
        {"profile", &Self::profile},
        {"profileName", &Self::profileName},
        {"muteAllSpeakers", &Self::muteAllSpeakers},
        {"loadConfiguration", &Self::loadConfiguration},
        {"reset", &Self::reset},
    };
    for (const auto &entry : methods)
        addMethod(entry.name, vnlua::cb::Callback1(this, entry.method));
}

int DspModelBind::masterModel(lua_State *L)
{
    // The part is looked up on the GUI thread and wrapped here. Each call makes a new script
    // object over whatever pointer the model gives at that moment.
    MasterModel *master = onGuiThread(L, [model = m_model] { return model->master(-1); });
    pushNew(L, new MasterModelBind(vnlua::State::fromLua(L), master));
    return 1;
}

int DspModelBind::headunitModel(lua_State *L)
{
    HeadunitModel *headunit = onGuiThread(L, [model = m_model] { return model->headunit(); });
    pushNew(L, new HeadunitModelBind(vnlua::State::fromLua(L), headunit));
    return 1;
}

int DspModelBind::name(lua_State *L)
{
    pushText(L, onGuiThread(L, [model = m_model] { return model->name(); }));
    return 1;
}

int DspModelBind::currentSpeaker(lua_State *L)
{
    SpeakerModel *speaker = onGuiThread(L, [model = m_model] { return model->currentSpeaker(); });
    // An object over no speaker would fail on every member: nil says it plainly.
    if (!speaker) {
        lua_pushnil(L);
        return 1;
    }
    pushNew(L, new SpeakerModelBind(vnlua::State::fromLua(L), speaker));
    return 1;
}

int DspModelBind::currentSpeakerType(lua_State *L)
{
    lua_pushinteger(L, onGuiThread(L, [model = m_model] { return int(model->currentSpeakerType()); }));
    return 1;
}

int DspModelBind::enabledSpeakers(lua_State *L)
{
    const uint32_t mask = onGuiThread(L, [model = m_model] { return uint32_t(model->enabledSpeakers()); });
    // Pushed as a number and not as an integer, so a mask with bit 31 set stays positive even
    // where lua_Integer has 32 bits. Bit n - 1 stands for speaker type n, as getMappedSpeakers
    // reads it.
    lua_pushnumber(L, mask);
    return 1;
}

int DspModelBind::getSpeakers(lua_State *L)
{
    // Without an argument the model is asked with -1; profileName and muteAllSpeakers use the same
    // default.
    const int profile = optIntegerOf<int>(L, 2, -1);
    const std::vector<SpeakerModel *> speakers =
        onGuiThread(L, [model = m_model, profile] { return model->speakers(profile); });
    vnlua::State *state = vnlua::State::fromLua(L);
    // The size is only a hint to Lua, so counting null entries does no harm.
    lua_createtable(L, int(speakers.size()), 0);
    // Counts the speakers stored, not the positions in the list. Three entries with a null in the
    // middle get keys 1 and 2, so the table has no holes and works with ipairs and the length
    // operator.
    int key = 0;
    for (SpeakerModel *speaker : speakers) {
        if (!speaker)
            continue;
        pushNew(L, new SpeakerModelBind(state, speaker));
        lua_rawseti(L, -2, ++key);
    }
    return 1;
}

// Unlike getSpeakers, the keys are speaker types, so the table can have gaps and a script should
// walk it with pairs.
int DspModelBind::getMappedSpeakers(lua_State *L)
{
    // The mask and the speakers are taken in one GUI-thread call, so they belong to the same state
    // of the model. The Lua objects are made afterwards, on this thread.
    const auto mapped = onGuiThread(L, [model = m_model] {
        std::vector<std::pair<int, SpeakerModel *>> found;
        const uint32_t mask = uint32_t(model->enabledSpeakers());
        // Type n is bit n - 1: a mask of 5 selects types 1 and 3. An empty mask ends the loop at
        // once, and the highest bit looked at is bit 30, for type 31.
        for (int type = 1; type <= 31 && mask; ++type) {
            if (!(mask & (1u << (type - 1))))
                continue;
            // An enabled type for which the model has no speaker is left out, so its key reads
            // nil.
            if (SpeakerModel *speaker = model->speaker(DspModel::SpeakerType(type), -1))
                found.emplace_back(type, speaker);
        }
        return found;
    });
    vnlua::State *state = vnlua::State::fromLua(L);
    lua_newtable(L);
    for (const auto &[type, speaker] : mapped) {
        pushNew(L, new SpeakerModelBind(state, speaker));
        // Stores the object under its type and pops it, leaving the table on top for the next
        // round.
        lua_rawseti(L, -2, type);
    }
    return 1;
}

int DspModelBind::channelMapping(lua_State *L)
{
    const int channel = optIntegerOf<int>(L, 2, -1);
    lua_pushinteger(
        L, onGuiThread(L, [model = m_model, channel] { return int(model->channelSpeaker(channel)); }));
    return 1;
}

int DspModelBind::profile(lua_State *L)
{
    lua_pushinteger(L, onGuiThread(L, [model = m_model] { return model->profile(); }));
    return 1;
}

int DspModelBind::profileName(lua_State *L)
{
    const int profile = optIntegerOf<int>(L, 2, -1);
    pushText(L, onGuiThread(L, [model = m_model, profile] { return model->profileName(profile); }));
    return 1;
}

int DspModelBind::muteAllSpeakers(lua_State *L)
{
    const int profile = optIntegerOf<int>(L, 2, -1);
    // Fetching the list and muting run in one GUI-thread call, so the list cannot be changed by
    // other work of that thread halfway through.
    onGuiThread(L, [model = m_model, profile] {
        for (SpeakerModel *speaker : model->speakers(profile)) {
            qInfo("Muting %s", speaker->name(false).c_str());
            speaker->setMute(true);
        }
    });
    return 0;
}

int DspModelBind::loadConfiguration(lua_State *L)
{
    size_t length = 0;
    // The exact type test keeps a number from being taken as a path, which lua_isstring would
    // allow. Any other type leaves the pointer null.
    const char *text = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &length) : nullptr;
    // The null test comes first, so no view is made over a null pointer. The file is read through
    // only once the path has passed the .rax check.
    const int readable = !text || !scriptPathExists(std::string_view(text, length), ".rax")
                             ? loadCannotOpen
                             : readableTuneFile(std::string(text, length));
    // The model is not touched on this path. The script still gets three results, here an empty
    // table and 0, so it can unpack success and failure alike.
    if (readable != loadDone) {
        lua_pushinteger(L, readable);
        lua_newtable(L);
        lua_pushinteger(L, 0);
        return 3;
    }
    // A copy of the path, so the closure does not carry a pointer into Lua's string to the GUI
    // thread.
    const QString path = QString::fromUtf8(text, qsizetype(length));
    // The list and its count belong to the thread that loaded: they are
    // taken there.
    struct Loaded
    {
        int code = loadCannotOpen;
        std::vector<std::string> lines;
        qint64 count = 0;
    };
    // The entries are turned into plain strings right after the load and on the same thread,
    // before another load can replace them; only these copies come back.
    const Loaded loaded = onGuiThread(L, [model = m_model, path] {
        Loaded result;
        result.code = model->load(path, 0, false);
        for (const vndsp::model::TunePassedOver &entry : vndsp::model::lastTunePassedOver())
            result.lines.push_back(entry.text().toStdString());
        result.count = vndsp::model::lastTunePassedOverCount();
        return result;
    });
    lua_pushinteger(L, loaded.code);
    lua_createtable(L, int(loaded.lines.size()), 0);
    for (size_t i = 0; i < loaded.lines.size(); ++i) {
        // The explicit length keeps the whole text even with zero bytes in it. Lua lists start at
        // 1, hence i + 1.
        lua_pushlstring(L, loaded.lines[i].data(), loaded.lines[i].size());
        lua_rawseti(L, -2, int(i + 1));
    }
    // The count may exceed the lines listed, but a script never sees it below them: 3 lines with a
    // count of 10 give 10, and 3 lines with a count of 0 give 3.
    lua_pushinteger(L, lua_Integer(std::max<qint64>(loaded.count, qint64(loaded.lines.size()))));
    return 3;
}

int DspModelBind::reset(lua_State *L)
{
    onGuiThread(L, [model = m_model] { model->reset(false, true, false, false, true); });
    // A constant: it says the call was made and carries nothing about its outcome.
    lua_pushinteger(L, 1);
    return 1;
}

// --- SpeakerModelBind ---------------------------------------------------------

SpeakerModelBind::SpeakerModelBind(vnlua::State *state, SpeakerModel *speaker)
    : Bind(state)
    , m_speaker(speaker)
{}

SpeakerModelBind::~SpeakerModelBind() = default;

void SpeakerModelBind::registerMembers()
{
    using Self = SpeakerModelBind;
    using vnlua::cb::Callback1;
    // These two are read by calling them and have no setter; the rest below are properties a
    // script reads and assigns.
    addMethod("id", Callback1(this, &Self::id));
    addMethod("name", Callback1(this, &Self::name));
    // Lists a getter and a setter per property. A setter finds the assigned value at index 2, as a
    // method finds its first argument.
    static constexpr struct
    {
        const char *name;
        int (Self::*get)(lua_State *);
        int (Self::*set)(lua_State *);
    } properties[] = {
        {"filterType", &Self::filterType, &Self::setFilterType},
        {"filterDesign", &Self::filterDesign, &Self::setFilterDesign},
        {"loP", &Self::loP, &Self::setLoP},
        {"loPSlope", &Self::loPSlope, &Self::setLoPSlope},
        {"hiP", &Self::hiP, &Self::setHiP},
        {"hiPSlope", &Self::hiPSlope, &Self::setHiPSlope},
        {"gainDb", &Self::gainDb, &Self::setGainDb},
        {"mute", &Self::mute, &Self::setMute},
        {"passthrough", &Self::passthrough, &Self::setPassthrough},
    };
    for (const auto &entry : properties)
        addProperty(entry.name, Callback1(this, entry.get), Callback1(this, entry.set));
}

// The fields are read in one GUI-thread call, so they fit together. With type 3, loP 80, hiP 3000
// and slopes 12 and 24, the text after the name reads ",BandPass,80,3000,Unmuted,12,24]": the mute
// word stands between the frequencies and the slopes.
std::string SpeakerModelBind::toString()
{
    return partText(vnlua::typeName<SpeakerModelBind>(), [speaker = m_speaker] {
        static const char *const typeWords[] = {"NoFilter", "LowPass", "HighPass", "BandPass"};
        const int type = speaker->filterType();
        return "SpeakerModel[" + speaker->name(false) + "," +
               (type >= 0 && type <= 3 ? typeWords[type] : "Unknown") + "," + std::to_string(speaker->loP()) +
               "," + std::to_string(speaker->hiP()) + "," + (speaker->mute() ? "Muted" : "Unmuted") + "," +
               std::to_string(speaker->loPSlope()) + "," + std::to_string(speaker->hiPSlope()) + "]";
    });
}

int SpeakerModelBind::id(lua_State *L)
{
    pushText(L, onGuiThread(L, [speaker = m_speaker] { return speaker->key(); }));
    return 1;
}

int SpeakerModelBind::name(lua_State *L)
{
    pushText(L, onGuiThread(L, [speaker = m_speaker] { return speaker->name(false); }));
    return 1;
}

int SpeakerModelBind::filterType(lua_State *L)
{
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return int(s.filterType()); });
}

int SpeakerModelBind::setFilterType(lua_State *L)
{
    // A type change may be refused like a frequency change, hence the crossover path. Out-of-range
    // numbers have become 0 before the speaker sees them, so they are not what causes a refusal.
    return writeCrossoverInteger(L, m_speaker, [](SpeakerModel &s, int value) {
        s.setFilterType(SpeakerModel::FilterType(filterChoice(value)));
    });
}

int SpeakerModelBind::filterDesign(lua_State *L)
{
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return int(s.filterDesign()); });
}

int SpeakerModelBind::setFilterDesign(lua_State *L)
{
    // The same limit to 0 to 3 as the type, but through the plain write: a refusal would not be
    // reported to the script.
    return writeSpeakerInteger(L, m_speaker, [](SpeakerModel &s, int value) {
        s.setFilterDesign(SpeakerModel::FilterDesign(filterChoice(value)));
    });
}

int SpeakerModelBind::loP(lua_State *L)
{
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return s.loP(); });
}

int SpeakerModelBind::setLoP(lua_State *L)
{
    // The value is passed on as given; the speaker judges whether it fits and its reason becomes
    // the Lua error. The slope and hiP setters work the same way.
    return writeCrossoverInteger(L, m_speaker, [](SpeakerModel &s, int value) { s.setLoP(value); });
}

int SpeakerModelBind::loPSlope(lua_State *L)
{
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return s.loPSlope(); });
}

int SpeakerModelBind::setLoPSlope(lua_State *L)
{
    return writeCrossoverInteger(L, m_speaker, [](SpeakerModel &s, int value) { s.setLoPSlope(value); });
}

int SpeakerModelBind::hiP(lua_State *L)
{
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return s.hiP(); });
}

int SpeakerModelBind::setHiP(lua_State *L)
{
    return writeCrossoverInteger(L, m_speaker, [](SpeakerModel &s, int value) { s.setHiP(value); });
}

int SpeakerModelBind::hiPSlope(lua_State *L)
{
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return s.hiPSlope(); });
}

int SpeakerModelBind::setHiPSlope(lua_State *L)
{
    return writeCrossoverInteger(L, m_speaker, [](SpeakerModel &s, int value) { s.setHiPSlope(value); });
}

int SpeakerModelBind::gainDb(lua_State *L)
{
    // A stored gain of -3.5 reads as -3. Since the setter takes whole numbers only, assigning the
    // value just read can change the gain.
    return pushSpeakerInteger(L, m_speaker, [](const SpeakerModel &s) { return wholeDb(s.gainDb()); });
}

int SpeakerModelBind::setGainDb(lua_State *L)
{
    return writeSpeakerInteger(L, m_speaker, [](SpeakerModel &s, int value) { s.setGainDb(value); });
}

int SpeakerModelBind::mute(lua_State *L)
{
    lua_pushboolean(L, onGuiThread(L, [speaker = m_speaker] { return speaker->mute(); }));
    return 1;
}

int SpeakerModelBind::setMute(lua_State *L)
{
    // Lua truth applies: only nil and false are false, so assigning 0 mutes the speaker.
    // setPassthrough follows the same rule.
    const bool mute = lua_toboolean(L, 2);
    onGuiThread(L, [speaker = m_speaker, mute] { speaker->setMute(mute); });
    return 0;
}

int SpeakerModelBind::passthrough(lua_State *L)
{
    lua_pushboolean(L, onGuiThread(L, [speaker = m_speaker] { return speaker->directPassThrough(); }));
    return 1;
}

int SpeakerModelBind::setPassthrough(lua_State *L)
{
    const bool passThrough = lua_toboolean(L, 2);
    onGuiThread(L, [speaker = m_speaker, passThrough] { speaker->setDirectPassThrough(passThrough); });
    return 0;
}

// --- MasterModelBind ----------------------------------------------------------

MasterModelBind::MasterModelBind(vnlua::State *state, MasterModel *master)
    : Bind(state)
    , m_master(master)
{}

MasterModelBind::~MasterModelBind() = default;

void MasterModelBind::registerMembers()
{
    addProperty("gainDb", vnlua::cb::Callback1(this, &MasterModelBind::gainDb),
                vnlua::cb::Callback1(this, &MasterModelBind::setGainDb));
}

std::string MasterModelBind::toString()
{
    return partText(vnlua::typeName<MasterModelBind>(), [master = m_master] {
        // The comma before the bracket is part of the text: a gain of -6.4 dB gives
        // "MasterModel[-6,]".
        return "MasterModel[" + std::to_string(wholeDb(master->gainDb())) + ",]";
    });
}

int MasterModelBind::gainDb(lua_State *L)
{
    lua_pushinteger(L, onGuiThread(L, [master = m_master] { return wholeDb(master->gainDb()); }));
    return 1;
}

int MasterModelBind::setGainDb(lua_State *L)
{
    // Read here, ahead of the crossing, so an unsuitable value is dealt with before the model is
    // touched.
    const int value = checkIntegerOf<int>(L, 2);
    onGuiThread(L, [master = m_master, value] { master->setGainDb(value); });
    return 0;
}

// --- HeadunitModelBind --------------------------------------------------------

HeadunitModelBind::HeadunitModelBind(vnlua::State *state, HeadunitModel *headunit)
    : Bind(state)
    , m_headunit(headunit)
{}

HeadunitModelBind::~HeadunitModelBind() = default;

template <int Field> int HeadunitModelBind::get(lua_State *L)
{
    // The row is fixed at compile time, so each property gets its own instance of this function.
    // The result is widened to int, giving scripts a number from -128 to 127.
    constexpr auto read = headunitFields[Field].get;
    lua_pushinteger(L, onGuiThread(L, [headunit = m_headunit] { return int((headunit->*read)()); }));
    return 1;
}

template <int Field> int HeadunitModelBind::set(lua_State *L)
{
    // Numbers outside the range wrap without an error: 300 keeps 44, and -56 stays -56. A script
    // that reads the property back sees the wrapped value.
    constexpr auto write = headunitFields[Field].set;
    // The head unit keeps the low 8 bits, two's complement: 200 is -56.
    const auto value = static_cast<signed char>(static_cast<uint8_t>(checkWholeNumber(L, 2) & 0xFF));
    onGuiThread(L, [headunit = m_headunit, value] { (headunit->*write)(value); });
    return 0;
}

void HeadunitModelBind::registerMembers()
{
    using vnlua::cb::Callback1;
    using Self = HeadunitModelBind;
    // A lambda called on the spot with the indexes 0 to 6, one per row of headunitFields. The fold
    // over the comma makes one addProperty call per index, in table order, each with its own get
    // and set instance.
    [this]<int... Field>(std::integer_sequence<int, Field...>)
    {
        (addProperty(headunitFields[Field].name, Callback1(this, &Self::get<Field>),
                     Callback1(this, &Self::set<Field>)),
         ...);
    }
    (std::make_integer_sequence<int, int(std::size(headunitFields))>());
}

std::string HeadunitModelBind::toString()
{
    return partText(vnlua::typeName<HeadunitModelBind>(), [headunit = m_headunit] {
        // This order is the text's own: treble comes before mid, unlike in headunitFields.
        // Anything that parses the text depends on it.
        const int values[] = {headunit->bass(),    headunit->treble(),  headunit->mid(),   headunit->fade(),
                              headunit->balance(), headunit->subGain(), headunit->volume()};
        std::string text = "HeadunitModel[";
        // The comma goes before each value but the first, so bass 1, treble 2, mid 3, three zeros
        // and volume 10 give "HeadunitModel[1,2,3,0,0,0,10]".
        for (size_t i = 0; i < std::size(values); ++i)
            text += (i ? "," : "") + std::to_string(values[i]);
        return text + "]";
    });
}

} // namespace vnluabind
