/*
 * Gives Lua scripts objects over the one device connection and carries the connection's signals
 * back to them as callbacks. The library makes an object per call to "instance"; the object's
 * methods read their arguments from Lua stack index 2 on, ask the connection, and push the answer.
 * In the other direction, the constructor links five signals to small handlers that copy their
 * values on the emitting thread and post a job, which pushes the callback's arguments on the Lua
 * thread. The links are shared state: the object holds them, the library lists them weakly, and
 * either side may cut them first. Starting, stopping and recovery cross to the GUI thread.
 */
#include "luabind/vndsp_connect_lib.h"

#include "luabind/binding_args.h"
#include "luabind/gui_call.h"

#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "scripting/lua_state.h"

#include <QByteArray>
#include <QtEndian>

#include <lua.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <vector>
#include <cstdio>
#include <string>
#include <string_view>

namespace vnluabind {

namespace {

using Connection = vndsp::connect::AbstractVnpConnect;

// Indexed by the numeric value of the connection's state, so the order must follow that enum: 3
// gives "Connected". The size is written out, so dropping an entry without lowering it leaves a
// null pointer at the end, which lua_pushstring turns into nil.
constexpr std::array<const char *, 20> stateNames = {
    "Idle",          "Searching",         "Connecting",     "Connected",      "ConnectedUnknown",
    "Unknown",       "ConnectedRecovery", "Updating",       "Restarting",     "FactoryResetting",
    "Synchronizing", "Uploading",         "Downloading",    "Tuning",         "Scanning",
    "Disconnected",  "FinishedSearching", "AppVersTooHigh", "ConnectTimeout", "ProductNotSupported",
};

// Indexed by the numeric flash status in the same way: 4 gives "FlashStarting". A new status must
// be added at its own position, not just at the end.
constexpr std::array<const char *, 12> flashStatusNames = {
    "FlashIdle",        "FlashUploadStarting", "FlashUploadProgress", "FlashUploadError",
    "FlashStarting",    "FlashCopyFile",       "FlashCheckFile",      "FlashDeleteFile",
    "FlashProgramming", "FlashVerify",         "FlashComplete",       "FlashError",
};

// A word scripts may pass and the number handed to the connection for it. The view points at a
// string literal, so it stays valid for the whole run.
struct Keyword
{
    std::string_view name;
    int value;
};

// The numbers jump from 5 to 9: 6, 7 and 8 have no word, so a script cannot ask for them. Those
// with result words in resultWordCount are rms, thd, volmin and volmax.
constexpr Keyword testKeywords[] = {
    {"fft", 0},       {"rms", 1},  {"gpio", 2},   {"thd", 3},
    {"pinknoise", 4}, {"tone", 5}, {"volmin", 9}, {"volmax", 10},
};

// A number space apart from the test words: 9 is "volmin" above but "pinknoise-amplitude" here, so
// the two tables must not be merged or swapped.
constexpr Keyword parameterKeywords[] = {
    {"hilo", 6},
    {"frequency", 7},
    {"amplitude", 8},
    {"pinknoise-amplitude", 9},
    {"tone-frequency", 10},
    {"tone-amplitude", 11},
};

// A linear search with exact, case-sensitive comparison: "FFT" finds nothing. The table's length
// is deduced, so a new row needs no other change here. The pointer returned leads into the table
// itself, and null means an unknown word, which the callers turn into a Lua argument error.
template <size_t N> const Keyword *findKeyword(const Keyword (&table)[N], std::string_view name)
{
    for (const Keyword &keyword : table) {
        if (keyword.name == name)
            return &keyword;
    }
    return nullptr;
}

// The result words of the tests that report to scripts; 0 for the others.
int resultWordCount(int command)
{
    // No count may exceed the five slots of TestResult::words, and a command added here also needs
    // its own case in pushTestResult, or its words go out as "min" and "max".
    switch (command) {
    case 1:
        return 1;
    case 3:
        return 5;
    case 9:
    case 10:
        return 2;
    default:
        return 0;
    }
}

// The outcome of one finished test, copied out of the signal's buffer.
struct TestResult
{
    // Owns plain values only, so it can be captured by a job that runs after the signal has
    // returned. Slots beyond the command's word count stay 0.
    int command = 0;
    uint64_t channel = 0;
    std::array<int32_t, 5> words{};
};

// Big-endian words from the start of the buffer; words past its end read 0.
TestResult readTestResult(int command, uint64_t channel, const QByteArray &results)
{
    TestResult result{command, channel, {}};
    const int count = resultWordCount(command);
    for (int i = 0; i < count; ++i) {
        // Word i starts at byte 4 * i and is read only if all four bytes are there. With 10 bytes,
        // the words at 0 and 4 are read, while the one at 8 would need 12 bytes and stays 0.
        const qsizetype offset = qsizetype(i) * 4;
        if (offset + 4 <= results.size())
            result.words[size_t(i)] = qFromBigEndian<qint32>(results.constData() + offset);
    }
    return result;
}

// The table must be on top of the stack. Pushing the value moves it to -2, and lua_setfield pops
// the value again, so calls can follow one another.
void setField(lua_State *L, const char *key, lua_Number value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// Leaves one table on the stack. Its "dspcmd" field tells the script which test ended and so which
// other keys to expect.
void pushTestResult(lua_State *L, const TestResult &result)
{
    static constexpr const char *thdKeys[] = {"rmspre", "rmsnoise", "binmax", "notchl", "notchr"};
    lua_newtable(L);
    setField(L, "dspcmd", result.command);
    switch (result.command) {
    case 1:
        setField(L, "chnmux", static_cast<lua_Number>(result.channel));
        setField(L, "rms", result.words[0]);
        break;
    case 3:
        setField(L, "chnmux", static_cast<lua_Number>(result.channel));
        for (size_t i = 0; i < 5; ++i)
            setField(L, thdKeys[i], result.words[i]);
        break;
    // Reached by 9 and 10 alone, as the dspTestComplete handler drops commands without result
    // words before they get here. These two carry no channel.
    default:
        setField(L, "min", result.words[0]);
        setField(L, "max", result.words[1]);
        break;
    }
}

} // namespace

// --- VnDspConnectLib ----------------------------------------------------------

namespace {

// One object's connections to the connection's signals. Cutting them twice,
// or once the connection is gone, does nothing.
struct SignalLinks
{
    // One slot for each connect call in VnDspConnectBind's constructor; a sixth signal needs a
    // larger array, or its link could not be cut here.
    std::array<QMetaObject::Connection, 5> connections;
    void cut()
    {
        for (const QMetaObject::Connection &connection : connections)
            QObject::disconnect(connection);
    }
};

} // namespace

// The list of links shared between the library and the objects it makes. Entries are weak, so the
// list does not keep an object's links alive, and "ended" never goes back to false.
struct VnDspConnectLib::Links
{
    std::mutex mutex;
    std::vector<std::weak_ptr<SignalLinks>> objects;
    // The library is gone from its engine: an object made later (by an
    // engine given up while it ran) is cut at once.
    bool ended = false;

    void add(const std::shared_ptr<SignalLinks> &links)
    {
        {
            std::lock_guard guard(mutex);
            if (!ended) {
                // Dropping the dead entries at each add keeps the list near the number of live
                // objects, even when a script asks for a new instance again and again.
                std::erase_if(objects, [](const std::weak_ptr<SignalLinks> &object) { return object.expired(); });
                objects.push_back(links);
                return;
            }
        }
        // Reached only after the library has ended. The guard's scope has closed by now, so Qt's
        // disconnect runs without the mutex held.
        links->cut();
    }
    void cutAll()
    {
        std::vector<std::weak_ptr<SignalLinks>> cut;
        {
            // The flag is set and the list taken under one lock. A concurrent add therefore either
            // lands before the swap and is cut below, or sees the flag and cuts its own links;
            // none slips between.
            std::lock_guard guard(mutex);
            ended = true;
            cut.swap(objects);
        }
        for (const std::weak_ptr<SignalLinks> &object : cut) {
            // The lock keeps the links alive while they are cut, even if their object is freed on
            // another thread meanwhile. Null means the object is gone, and its destructor has cut
            // them.
            if (const std::shared_ptr<SignalLinks> links = object.lock())
                links->cut();
        }
    }
};

VnDspConnectLib::VnDspConnectLib()
    : Lib("vndspconnect")
    , m_links(std::make_shared<Links>())
{
    // Bound to this library, as instance needs m_links; the constructor must therefore not be
    // called once the library is destroyed.
    addConstructor("instance", [this](lua_State *L) { return instance(L); });
}

VnDspConnectLib::~VnDspConnectLib() = default;

int VnDspConnectLib::instance(lua_State *L)
{
    // The connection is a Qt object of the GUI thread: made there if need be.
    auto *connection = onGuiThread(L, [] { return vndsp::connect::FtdiConnect::instance(); });
    // Handing over m_links is what lets onUnregistered reach this object's signal links later.
    vnlua::Bind::pushNew(L, new VnDspConnectBind(vnlua::State::fromLua(L), connection, m_links));
    return 1;
}

void VnDspConnectLib::onUnregistered()
{
    // From here on an object made through this library still answers reads, but its links are cut
    // within its constructor, so no signal reaches its callbacks.
    m_links->cutAll();
}

// --- VnDspConnectBind ---------------------------------------------------------

class VnDspConnectBind::Private
{
public:
    // Not owned: the destructor only clears it. The links below have their one lasting owner here,
    // since the library's list is weak.
    vndsp::connect::FtdiConnect *connect = nullptr;
    std::shared_ptr<SignalLinks> links = std::make_shared<SignalLinks>();
};

VnDspConnectBind::VnDspConnectBind(vnlua::State *state, vndsp::connect::FtdiConnect *connection,
                                   const std::shared_ptr<VnDspConnectLib::Links> &links)
    : Bind(state)
    , p(std::make_unique<Private>())
{
    // The library passes the connection it fetched on the GUI thread; the singleton is asked for
    // here only when the caller gave none.
    p->connect = connection ? connection : vndsp::connect::FtdiConnect::instance();
    Connection *connect = p->connect;
    // The functors run on the emitting thread (the connection's worker): they
    // copy their values and post the call, holding only the object's private
    // part, which the framework finds gone once the object is collected.
    const std::weak_ptr<vnlua::Bind::Private> object = self;
    // The connection is also the context object, so Qt drops the link when the connection is
    // destroyed. The direct type keeps the handler on the emitting thread; an automatic one could
    // queue it to the thread the connection lives in.
    p->links->connections[0] = QObject::connect(
        connect, &Connection::connected, connect,
        [object](bool connected) {
            callCallbacksAsync(object, "connectionChanged", {}, [connected](lua_State *L) {
                lua_pushboolean(L, connected);
                return 1;
            });
        },
        Qt::DirectConnection);
    // Unlike the others, this job carries a pointer in place of a copied value, so the connection
    // must outlive the queued jobs. Three quick changes ending in Connected may reach the script
    // as "Connected" three times.
    p->links->connections[1] = QObject::connect(
        connect, &Connection::stateChanged, connect,
        [object, connect] {
            // Read when the callback runs: quick changes may all report the latest state.
            callCallbacksAsync(object, "stateChanged", {}, [connect](lua_State *L) {
                lua_pushstring(L, changedStateName(connect->state()));
                return 1;
            });
        },
        Qt::DirectConnection);
    // Status and percent are copied at the moment of the signal, so each callback reports its own
    // step and not the latest one.
    p->links->connections[2] = QObject::connect(
        connect, &Connection::flashUpdateStatusChanged, connect,
        [object](Connection::FlashStatus status, int percent) {
            callCallbacksAsync(object, "flashUpdateStatus", {}, [status, percent](lua_State *L) {
                lua_pushstring(L, flashStatusName(status));
                lua_pushinteger(L, percent);
                return 2;
            });
        },
        Qt::DirectConnection);
    p->links->connections[3] = QObject::connect(
        connect, &Connection::dspTestComplete, connect,
        [object](DspTestCommand command, UINT64 channel, const QByteArray &results) {
            // Filtered on the emitting thread, so no job is posted for tests such as "fft" (0) or
            // "tone" (5): a script gets no callback for them.
            if (resultWordCount(command) == 0)
                return;
            // Decoded now, because the buffer is a reference that need not live until the job
            // runs.
            const TestResult result = readTestResult(command, channel, results);
            callCallbacksAsync(object, "dspTestComplete", {}, [result](lua_State *L) {
                pushTestResult(L, result);
                return 1;
            });
        },
        Qt::DirectConnection);
    p->links->connections[4] = QObject::connect(
        connect, &Connection::vnpGlobalInfoChanged, connect,
        [object] { callCallbacksAsync(object, "globalInfoChanged"); }, Qt::DirectConnection);
    // Must come after the five connects: add cuts at once when the library has ended, and a link
    // made later would escape that cut. Without a list, the destructor alone cuts them.
    if (links)
        links->add(p->links);
}

// Cutting stops new jobs from being posted. Jobs already waiting hold only a weak reference to the
// object.
VnDspConnectBind::~VnDspConnectBind()
{
    p->connect = nullptr;
    p->links->cut();
}

// Covers the whole table: 0 gives "Idle", 19 gives "ProductNotSupported", and 20 or -1 gives
// "Unknown".
const char *VnDspConnectBind::stateName(int state)
{
    return state >= 0 && size_t(state) < stateNames.size() ? stateNames[size_t(state)] : "Unknown";
}

// Narrower than stateName: the "stateChanged" callback names only the states listed here. Any
// other is "Unknown" to the callback, even where the script's "state" method gives its name.
// Listing another state needs a matching entry in stateNames, as there is no bounds check.
const char *VnDspConnectBind::changedStateName(int state)
{
    switch (state) {
    case Connection::Idle:
    case Connection::Searching:
    case Connection::Connecting:
    case Connection::Connected:
    case Connection::Updating:
    case Connection::Restarting:
    case Connection::Synchronizing:
    case Connection::Uploading:
    case Connection::Downloading:
    case Connection::Disconnected:
        return stateNames[size_t(state)];
    default:
        return "Unknown";
    }
}

// Values outside the table, such as -1 or 12, give "FlashUnknown", a word no table entry uses.
const char *VnDspConnectBind::flashStatusName(int status)
{
    return status >= 0 && size_t(status) < flashStatusNames.size() ? flashStatusNames[size_t(status)]
                                                                   : "FlashUnknown";
}

void VnDspConnectBind::onPush(lua_State *L)
{
    enableCallbacks(L);
}

void VnDspConnectBind::registerMembers()
{
    using Self = VnDspConnectBind;
    using vnlua::cb::Callback1;
    // Pairs the name a script calls with the member that answers; they differ for "state", which
    // runs connectionState. A new method needs a row here to be reachable.
    static constexpr struct
    {
        const char *name;
        int (Self::*method)(lua_State *);
    } methods[] = {
        {"start", &Self::start},
        {"stop", &Self::stop},
        {"startRecovery", &Self::startRecovery},
        {"state", &Self::connectionState},
        {"connected", &Self::connected},
        {"available", &Self::available},
        {"name", &Self::name},
        {"description", &Self::description},
        {"imagePath", &Self::imagePath},
        {"softwareVersion", &Self::softwareVersion},
        {"isShuttingDown", &Self::isShuttingDown},
        {"serialNumber", &Self::serialNumber},
        {"productId", &Self::productId},
        {"addDeviceFilter", &Self::addDeviceFilter},
        {"clearDeviceFilter", &Self::clearDeviceFilter},
        {"setCurrentVehicleType", &Self::setCurrentVehicleType},
        {"systemStatus", &Self::systemStatus},
        {"flashFile", &Self::flashFile},
        {"dspTest", &Self::dspTest},
        {"dspParam", &Self::dspParam},
        {"headunitRead", &Self::headunitRead},
        {"reset", &Self::reset},
        {"factoryReset", &Self::factoryReset},
    };
    for (const auto &entry : methods)
        addMethod(entry.name, Callback1(this, entry.method));
    // Inherited from Bind, hence the cast. Scripts use it to attach a function to a callback name
    // such as "stateChanged".
    addMethod("register", Callback1(static_cast<Bind *>(this), &Bind::registerCallback));
}

namespace {

// Nothing when the change was made; the reason as text when the connection
// refused it (a long command under way, the device list open).
int pushRefusal(lua_State *L, Connection::Refusal why)
{
    // Returning 0 gives the script no value, so it can test the result for nil to learn that the
    // change was made.
    if (why == Connection::Refusal::None)
        return 0;
    // The temporary UTF-8 buffer lives until the end of this statement, which is enough as
    // lua_pushstring copies the text.
    lua_pushstring(L, Connection::refusalText(why).toUtf8().constData());
    return 1;
}

} // namespace

// The worker is started and joined by the GUI thread, which owns it. Each
// change passes the connection's gate, as the window's do; the operations
// themselves check it again.
int VnDspConnectBind::start(lua_State *L)
{
    // Gate and start run in one GUI-thread call, so no other work of that thread comes between
    // them. Only the refusal travels back; the Lua stack is touched on the calling thread alone.
    // Starting asks startRefusal, while stop and startRecovery ask refusal.
    const Connection::Refusal why = onGuiThread(L, [connect = p->connect] {
        const Connection::Refusal refused = connect->startRefusal();
        if (refused == Connection::Refusal::None)
            connect->start();
        return refused;
    });
    return pushRefusal(L, why);
}

int VnDspConnectBind::stop(lua_State *L)
{
    const Connection::Refusal why = onGuiThread(L, [connect = p->connect] {
        const Connection::Refusal refused = connect->refusal();
        if (refused == Connection::Refusal::None)
            connect->stop(false);
        return refused;
    });
    return pushRefusal(L, why);
}

int VnDspConnectBind::startRecovery(lua_State *L)
{
    const Connection::Refusal why = onGuiThread(L, [connect = p->connect] {
        const Connection::Refusal refused = connect->refusal();
        if (refused == Connection::Refusal::None)
            connect->startRecovery();
        return refused;
    });
    return pushRefusal(L, why);
}

int VnDspConnectBind::connectionState(lua_State *L)
{
    // Uses the full table, so this may name a state that the "stateChanged" callback calls
    // "Unknown".
    lua_pushstring(L, stateName(p->connect->state()));
    return 1;
}

int VnDspConnectBind::connected(lua_State *L)
{
    lua_pushboolean(L, p->connect->isConnected());
    return 1;
}

int VnDspConnectBind::available(lua_State *L)
{
    // Read once into a local, so both comparisons judge the same state even if the worker changes
    // it in between.
    const Connection::State state = p->connect->state();
    lua_pushboolean(L, state == Connection::Connected || state == Connection::Synchronizing);
    return 1;
}

int VnDspConnectBind::name(lua_State *L)
{
    return pushText(L, p->connect->productName());
}

int VnDspConnectBind::description(lua_State *L)
{
    return pushText(L, p->connect->productDescription());
}

int VnDspConnectBind::imagePath(lua_State *L)
{
    return pushText(L, p->connect->productImagePath());
}

int VnDspConnectBind::softwareVersion(lua_State *L)
{
    return pushText(L, p->connect->firmwareVersion().toString());
}

int VnDspConnectBind::isShuttingDown(lua_State *L)
{
    lua_pushboolean(L, false);
    return 1;
}

int VnDspConnectBind::serialNumber(lua_State *L)
{
    return pushText(L, p->connect->serialNumber());
}

int VnDspConnectBind::productId(lua_State *L)
{
    // The product id lives in the model, which belongs to the GUI thread.
    const uint16_t product = onGuiThread(L, [] { return vndsp::model::DspModel::instance()->product(); });
    // Eight bytes are enough: "0x", four digits and the terminator take seven, and a 16-bit value
    // never needs more digits. Product 26 reads "0x001A".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(product));
    lua_pushstring(L, text);
    return 1;
}

int VnDspConnectBind::addDeviceFilter(lua_State *L)
{
    // lua_isstring also accepts numbers, which lua_tolstring below converts to text in place. A
    // missing description answers false, before the kind is looked at.
    if (!lua_isstring(L, 2)) {
        lua_pushboolean(L, false);
        return 1;
    }
    // A description without a kind would land in a list the script never
    // named: the kind is required.
    const int kind = checkIntegerOf<int>(L, 3);
    // The explicit length keeps zero bytes inside the description. The pointer belongs to Lua, so
    // the text is copied into a std::string for the connection.
    size_t length = 0;
    const char *description = lua_tolstring(L, 2, &length);
    p->connect->addDeviceFilter({std::string(description, length)}, kind);
    lua_pushboolean(L, true);
    return 1;
}

int VnDspConnectBind::clearDeviceFilter(lua_State *L)
{
    // An argument that is neither a number nor a numeric string is ignored without an error, and
    // the filters stay as they were.
    if (lua_isnumber(L, 2))
        p->connect->clearDeviceFilter(checkIntegerOf<int>(L, 2));
    return 0;
}

int VnDspConnectBind::setCurrentVehicleType(lua_State *L)
{
    lua_pushstring(L, "TODO: Set the vehicle config");
    return 1;
}

int VnDspConnectBind::systemStatus(lua_State *L)
{
    lua_pushnumber(L, p->connect->systemStatus());
    return 1;
}

// Answers with a text in each case, success included, so a script must compare the wording. The
// checks run from argument to path to device, and the first that fails decides the answer.
int VnDspConnectBind::flashFile(lua_State *L)
{
    if (!lua_isstring(L, 2)) {
        lua_pushstring(L, "Requires a file to flash");
        return 1;
    }
    size_t length = 0;
    const char *path = lua_tolstring(L, 2, &length);
    // A view into Lua's own string, valid while the value stays at index 2. The connection gets
    // its own copy below.
    const std::string_view text(path, length);
    if (!scriptPathExists(text, ".qmf")) {
        lua_pushstring(L, "Something wrong with file or path given");
        return 1;
    }
    if (!p->connect->isConnected()) {
        lua_pushstring(L, "device is not connected");
        return 1;
    }
    // Refused while a flash runs or when the device went meanwhile.
    lua_pushstring(L, p->connect->flashFile(std::string(text)) ? "Flash has started" : "Flash was refused");
    return 1;
}

int VnDspConnectBind::dspTest(lua_State *L)
{
    // An unknown word raises an argument error before the channel is read; luaL_argerror does not
    // return, so the pointer is not null below.
    const Keyword *test = findKeyword(testKeywords, luaL_checkstring(L, 2));
    if (!test)
        return luaL_argerror(L, 2, "Expected valid test type");
    // Signed on the Lua side and reinterpreted as unsigned below: -1 becomes a value with all 64
    // bits set.
    const int64_t channel = checkWholeNumber(L, 3);
    p->connect->dspTest(static_cast<DspTestCommand>(test->value), static_cast<UINT64>(channel), true);
    return 0;
}

// The value is checked before the word is looked up. The word's number comes from the parameter
// table, never from the test table.
int VnDspConnectBind::dspParam(lua_State *L)
{
    const char *name = luaL_checkstring(L, 2);
    const auto value = checkIntegerOf<uint32_t>(L, 3);
    const Keyword *parameter = findKeyword(parameterKeywords, name);
    if (!parameter)
        return luaL_argerror(L, 2, "Expected valid parameter type");
    p->connect->writeDspParam(parameter->value, value);
    return 0;
}

int VnDspConnectBind::headunitRead(lua_State *)
{
    p->connect->headunitRead();
    return 0;
}

int VnDspConnectBind::reset(lua_State *L)
{
    // An integer, not a boolean: 0 counts as true in Lua, so a script must compare the answer with
    // 1. factoryReset answers the same way.
    lua_pushinteger(L, p->connect->reset() ? 1 : 0);
    return 1;
}

int VnDspConnectBind::factoryReset(lua_State *L)
{
    lua_pushinteger(L, p->connect->factoryReset() ? 1 : 0);
    return 1;
}

} // namespace vnluabind
