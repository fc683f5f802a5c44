// The control channel of the simulated driver library (simdevice_control.h).

#include "simdevice_control.h"

#include "simdevice_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace vn::test {
namespace {

// A request line longer than this is refused and the client dropped: the
// channel is for short commands.
constexpr size_t kMaxRequest = 64 * 1024;
// One debug text message at most this long.
constexpr size_t kMaxDebugText = 1024;

// The trailing %c catches anything after the third number: "3.14.2" converts 3 fields and is
// accepted, "3.14.2b" converts 4 and "3.14" only 2, so both are refused. Each part has to fit a
// byte.
std::optional<SimVersion> parseVersion(uint16_t product, const std::string &text)
{
    unsigned major = 0, minor = 0, patch = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 255 ||
        minor > 255 || patch > 255)
        return std::nullopt;
    return SimVersion{product, 0, uint8_t(major), uint8_t(minor), uint8_t(patch)};
}

// Gives the same three-part form that parseVersion accepts.
std::string versionText(const SimVersion &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// Accepts text that is a number to its last character and at most max; a lower limit is left to
// the caller. The minus sign is refused by hand because strtoul would take "-1" and wrap it to a
// huge value.
std::optional<unsigned long> parseNumber(const std::string &text, int base, unsigned long max)
{
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    // strtoul leaves errno alone on success, so an old error would otherwise look like an
    // overflow.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value > max || text[0] == '-')
        return std::nullopt;
    return value;
}

// Appends two lower-case digits per byte, high half first: 0x3F becomes "3f".
void appendHex(std::string &out, const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    out.reserve(out.size() + 2 * count);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
}

// Lets a one-line request carry line breaks: a backslash and n become a newline, and a backslash
// before any other character yields that character, so two backslashes give one. A single
// backslash at the very end is kept.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// Hex bytes, two digits each; "-" stands for none.
std::optional<std::vector<uint8_t>> parseBytes(const std::string &text, size_t max)
{
    if (text == "-")
        return std::vector<uint8_t>();
    if (text.size() % 2 != 0 || text.size() / 2 > max)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both characters are checked first because stoul would accept a sign or a space, and
        // would throw on other text. The cast matters as isxdigit is undefined for negative char
        // values.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The hex numbers args[0 .. maxima.size()-1], each within its maximum, then
// the optional data bytes after them.
struct BusArguments
{
    // In the order of the maxima, with one entry for each.
    std::vector<unsigned long> numbers;
    // Empty both when the data word is absent and when it is "-".
    std::vector<uint8_t> data;
};

// Six maxima therefore allow six or seven words. One bad word makes the whole request fail, so
// nothing is sent from a half-valid one.
std::optional<BusArguments> parseBusArguments(const std::vector<std::string> &args,
                                              const std::vector<unsigned long> &maxima, size_t maxData)
{
    if (args.size() != maxima.size() && args.size() != maxima.size() + 1)
        return std::nullopt;
    BusArguments out;
    for (size_t i = 0; i < maxima.size(); ++i) {
        const auto number = parseNumber(args[i], 16, maxima[i]);
        if (!number)
            return std::nullopt;
        out.numbers.push_back(*number);
    }
    if (args.size() > maxima.size()) {
        const auto data = parseBytes(args.back(), maxData);
        if (!data)
            return std::nullopt;
        out.data = *data;
    }
    return out;
}

// The words must match exactly, in lower case.
std::optional<SimBusOpen> parseBusOpen(const std::string &text)
{
    if (text == "accept")
        return SimBusOpen::Accept;
    if (text == "refuse")
        return SimBusOpen::Refuse;
    if (text == "silent")
        return SimBusOpen::Silent;
    return std::nullopt;
}

const char *kBadArguments = "error bad arguments";

// Bus traffic and debug text the device sends on its own; nothing when the
// request is none of these.
std::optional<std::string> busReply(SimulatedDevice &device, const std::string &verb,
                                    const std::vector<std::string> &args)
{
    if (verb == "busopen") {
        // The answer stays empty unless there are two words, so the test below stops before it
        // reads args[0] of a shorter list.
        const auto answer = args.size() == 2 ? parseBusOpen(args[1]) : std::nullopt;
        if (!answer || (args[0] != "most" && args[0] != "a2b" && args[0] != "can"))
            return kBadArguments;
        // The conditional picks the member itself, and the assignment goes to it. Its last branch
        // takes whatever is not "most" or "a2b", which is why the name was checked against "can"
        // above.
        device.configureJobs([&](SimMdiJobs &jobs) {
            (args[0] == "most"  ? jobs.mostOpenAnswer
             : args[0] == "a2b" ? jobs.a2bOpenAnswer
                                : jobs.canOpenAnswer) = *answer;
        });
        return "ok";
    }
    if (verb == "most") {
        // For example "most 1 101 22 1 123 c 0aff": six hex numbers, then the data bytes 0A and
        // FF. The first number is passed on beside the message, the other five fill its fields.
        const auto parsed = parseBusArguments(args, {1, 0xFFFF, 0xFF, 0xFF, 0xFFFF, 0xFF}, 255);
        if (!parsed)
            return kBadArguments;
        const std::vector<unsigned long> &n = parsed->numbers;
        SimMostMessage message;
        message.address = uint16_t(n[1]);
        message.functionBlock = uint8_t(n[2]);
        message.instance = uint8_t(n[3]);
        message.function = uint16_t(n[4]);
        message.operation = uint8_t(n[5]);
        message.data = parsed->data;
        device.sendMostMessage(uint8_t(n[0]), message);
        return "ok";
    }
    if (verb == "mostevent") {
        const auto parsed = parseBusArguments(args, {8}, 2);
        // parseNumber checks the upper limit only, so the lower one is tested here: events 2 to 8
        // pass, with up to two data bytes.
        if (!parsed || parsed->numbers[0] < 2)
            return kBadArguments;
        device.sendMostEvent(uint8_t(parsed->numbers[0]), parsed->data);
        return "ok";
    }
    if (verb == "a2b") {
        const auto parsed = parseBusArguments(args, {0xFFFF, 0xFF}, 64);
        if (!parsed)
            return kBadArguments;
        device.sendA2bMessage({uint16_t(parsed->numbers[0]), uint8_t(parsed->numbers[1]), parsed->data});
        return "ok";
    }
    if (verb == "a2bevent") {
        // Events 1 to 5 with up to three data bytes; 0 is refused below.
        const auto parsed = parseBusArguments(args, {5}, 3);
        if (!parsed || parsed->numbers[0] < 1)
            return kBadArguments;
        device.sendA2bEvent(uint8_t(parsed->numbers[0]), parsed->data);
        return "ok";
    }
    if (verb == "can") {
        // 0x1FFFFFFF is the largest 29-bit CAN identifier, and 8 bytes are the most a classic CAN
        // frame carries.
        const auto parsed = parseBusArguments(args, {2, 0x1FFFFFFF}, 8);
        if (!parsed)
            return kBadArguments;
        SimCanFrame frame;
        frame.firstByte = uint8_t(parsed->numbers[0]);
        frame.identifier = uint32_t(parsed->numbers[1]);
        frame.data = parsed->data;
        device.sendCanFrame(frame);
        return "ok";
    }
    if (verb == "uds") {
        const auto parsed = parseBusArguments(args, {0xFF}, 256);
        if (!parsed)
            return kBadArguments;
        device.sendUdsMessage(uint8_t(parsed->numbers[0]), parsed->data);
        return "ok";
    }
    if (verb == "debugtext") {
        // The text comes as hex so that it may hold spaces and line breaks, which would otherwise
        // split the request. "-" parses as no bytes and is refused as empty.
        const auto text = args.size() == 1 ? parseBytes(args[0], kMaxDebugText) : std::nullopt;
        if (!text || text->empty())
            return kBadArguments;
        if (!device.sendDebugText(
                std::string_view(reinterpret_cast<const char *>(text->data()), text->size())))
            return "error debug output off";
        return "ok";
    }
    // An empty result means the verb is not known here, unlike a known verb with bad arguments,
    // which has its own error text.
    return std::nullopt;
}

// Splits the request at white space and tries the verbs in turn; the answer begins with "ok" or
// "error". Where the word count is part of a verb's condition, a wrong count falls through to
// "unknown request": "channels" alone ends there, while "channels 0" is answered with bad
// arguments.
std::string reply(SimDeviceBus &bus, SimulatedDevice &device, const std::string &request)
{
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string word; in >> word;)
        args.push_back(word);

    if (verb == "ping" && args.empty())
        return "ok";
    if (verb == "identity") {
        if (args.empty()) {
            const SimIdentity id = device.identity();
            if (id.versions.empty())
                return "error no versions";
            // The identity request below stores the boot version first and the application second,
            // so the second is reported when there is one.
            const SimVersion &app = id.versions.size() > 1 ? id.versions[1] : id.versions[0];
            char product[8];
            std::snprintf(product, sizeof product, "%04x", unsigned(app.productId));
            return std::string("ok ") + product + " " + versionText(app);
        }
        if (args.size() != 4)
            return kBadArguments;
        const auto product = parseNumber(args[0], 16, 0xFFFF);
        // Without a valid product both versions stay empty, so the one test of boot and app below
        // covers all three words.
        const auto boot = product ? parseVersion(uint16_t(*product), args[1]) : std::nullopt;
        const auto app = product ? parseVersion(uint16_t(*product), args[2]) : std::nullopt;
        if (!boot || !app || args[3].size() > 15)
            return kBadArguments;
        // Starts from the present identity, so that fields other than the versions and the serial
        // number keep their values.
        SimIdentity id = device.identity();
        id.versions = {*boot, *app};
        id.usbSerialNumber = args[3];
        device.setIdentity(id);
        return "ok";
    }
    if (verb == "channels" && args.size() == 1) {
        const auto count = parseNumber(args[0], 10, VNP_DSP_MAX_CHANNELS);
        // Zero is within parseNumber's range and has to be refused separately.
        if (!count || *count == 0)
            return kBadArguments;
        // The settings block is fetched, changed in one field and handed back whole, which
        // preserves the other settings.
        std::unique_ptr<VnpDspSettings> block = device.dspSettings();
        block->channelCount = uint8_t(*count);
        device.setDspSettings(*block);
        return "ok";
    }
    if (verb == "speaker" && args.size() == 2) {
        // Channels count from 0, hence the maximum less one. The index is checked against the size
        // of the block, not against its current channelCount.
        const auto channel = parseNumber(args[0], 10, VNP_DSP_MAX_CHANNELS - 1);
        const auto type = parseNumber(args[1], 10, 255);
        if (!channel || !type)
            return kBadArguments;
        std::unique_ptr<VnpDspSettings> block = device.dspSettings();
        block->channelSpeaker[*channel] = uint8_t(*type);
        device.setDspSettings(*block);
        return "ok";
    }
    if (verb == "configfile") {
        // The text is cut from the raw request, as the split words would lose its spacing. One
        // separator after the verb is skipped and the rest kept as it is; the bare verb sets an
        // empty file.
        const size_t start = request.find("configfile") + std::strlen("configfile");
        device.setConfigFile(unescape(start < request.size() ? request.substr(start + 1) : std::string()));
        return "ok";
    }
    if (verb == "afterflash" && args.size() == 1) {
        const SimIdentity id = device.identity();
        // The new version takes its product id from the first present one, or 0 when the device
        // has none.
        const uint16_t product = id.versions.empty() ? 0 : id.versions[0].productId;
        const auto app = parseVersion(product, args[0]);
        if (!app)
            return kBadArguments;
        SimAfterFlash after;
        after.versions = id.versions;
        // Entry 1 is written below, so a shorter list is first filled up to two entries. The first
        // entry, where there is one, stays as it was.
        if (after.versions.size() < 2)
            after.versions.resize(2, SimVersion{product, 0, 0, 0, 0});
        after.versions[1] = *app;
        device.setAfterFlash(after);
        return "ok";
    }
    if (verb == "plug" && args.size() == 1 && (args[0] == "0" || args[0] == "1")) {
        bus.setPlugged(&device, args[0] == "1");
        return "ok";
    }
    if (verb == "holdflash" && args.size() == 1 && (args[0] == "0" || args[0] == "1")) {
        device.setFlashHeld(args[0] == "1");
        return "ok";
    }
    if (verb == "plugged" && args.empty())
        return bus.isPlugged(&device) ? "ok 1" : "ok 0";
    if (verb == "frames" && args.size() == 1) {
        // An index into the whole log, at which the listing starts; any value is accepted, and one
        // past the end lists nothing.
        const auto first = parseNumber(args[0], 10, ~0ul);
        if (!first)
            return kBadArguments;
        const std::vector<SimulatedDevice::ReceivedFrame> frames = device.receivedFrames();
        // The number counts all logged frames, also those skipped below for not being MDI. A
        // client can thus pass it as the next start index: after "ok 5 ..." the request "frames 5"
        // shows what came later.
        std::string out = "ok " + std::to_string(frames.size());
        for (size_t i = *first; i < frames.size(); ++i) {
            const SimulatedDevice::ReceivedFrame &frame = frames[i];
            if (frame.kind != SimulatedDevice::ReceivedFrame::Kind::Mdi)
                continue;
            char command[8];
            std::snprintf(command, sizeof command, " %03x:", unsigned(frame.command));
            out += command;
            appendHex(out, frame.payload.data(), frame.payload.size());
        }
        return out;
    }
    if (verb == "clearlog" && args.empty()) {
        device.clearLogs();
        return "ok";
    }
    if (verb == "block" && args.empty()) {
        const std::unique_ptr<VnpDspSettings> block = device.dspSettings();
        std::string out = "ok ";
        // The block is dumped as it lies in memory, so the reader must know the struct's layout
        // and byte order.
        appendHex(out, reinterpret_cast<const uint8_t *>(block.get()), sizeof *block);
        return out;
    }
    if (verb == "flashed" && args.empty())
        return "ok " + std::to_string(device.flashedImage().size());
    // Tried last, so the verbs above take precedence over the bus verbs.
    if (std::optional<std::string> answer = busReply(device, verb, args))
        return *answer;
    return "error unknown request";
}

// Serves one client at a time until the library is unloaded; a wake-up pipe
// ends the blocking waits.
class ControlServer
{
public:
    // Keeps references to the bus and the device, so both must outlive the server.
    ControlServer(SimDeviceBus &bus, SimulatedDevice &device, std::string path)
        : m_bus(bus)
        , m_device(device)
        , m_path(std::move(path))
    {}

    // A failed start may leave the pipe or the socket open; the destructor closes whatever was
    // opened.
    bool start()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its terminating zero as well, so a length equal to the array
        // size is already too long.
        if (m_path.size() >= sizeof address.sun_path || pipe(m_wake.data()) != 0)
            return false;
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0)
            return false;
        // A socket file left by an earlier run would make bind fail.
        unlink(m_path.c_str());
        if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(m_listener, 4) != 0)
            return false;
        // The thread starts once the pipe and the listener are ready, since run uses both at once.
        m_thread = std::thread([this] { run(); });
        return true;
    }

    ~ControlServer()
    {
        if (m_thread.joinable()) {
            const char stop = 1;
            // This byte is never read, so the pipe stays readable: it ends the wait in serve and
            // then the one in run.
            [[maybe_unused]] const ssize_t n = write(m_wake[1], &stop, 1);
            m_thread.join();
        }
        // Closed after the join, when the thread can no longer be polling them. Members still at
        // -1 were not opened.
        for (int fd : {m_listener, m_wake[0], m_wake[1]}) {
            if (fd >= 0)
                close(fd);
        }
        if (m_listener >= 0)
            unlink(m_path.c_str());
    }

private:
    // Waits until fd is readable; false when the server is stopping.
    bool waitReadable(int fd)
    {
        // Both descriptors are polled without a time limit. A stop wins over waiting client data.
        // A hang-up or error on fd also returns true, and the read or accept that follows then
        // deals with it.
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}}};
        while (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR)
                return false;
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void run()
    {
        while (waitReadable(m_listener)) {
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Runs on this same thread, so further clients wait in the listen queue until this one
            // has gone.
            serve(client);
            close(client);
        }
    }

    void serve(int client)
    {
        // Holds bytes not yet ended by a newline, as a request may arrive in several reads and one
        // read may bring several requests.
        std::string pending;
        char chunk[4096];
        while (waitReadable(client)) {
            const ssize_t n = read(client, chunk, sizeof chunk);
            // End of stream or an error ends the client; an unfinished last line is dropped
            // without an answer.
            if (n <= 0)
                return;
            pending.append(chunk, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Clients that end lines with CR LF are accepted too.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!send(client, simDeviceControlReply(m_bus, m_device, line) + "\n"))
                    return;
            }
            // Complete lines have been taken out by now, so just the unfinished rest is measured,
            // and many short requests in a row do not reach the limit.
            if (pending.size() > kMaxRequest)
                return;
        }
    }

    static bool send(int fd, const std::string &text)
    {
        size_t done = 0;
        while (done < text.size()) {
            // The system call may take part of the text, so the loop goes on from what was sent.
            // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
            // could end the process.
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    SimDeviceBus &m_bus;
    SimulatedDevice &m_device;
    const std::string m_path;
    int m_listener = -1;
    // Read end first, write end second; -1 until start has made the pipe.
    std::array<int, 2> m_wake{-1, -1};
    std::thread m_thread;
};

} // namespace

// Gives code outside this namespace the same answers as the socket, without a running server.
std::string simDeviceControlReply(SimDeviceBus &bus, SimulatedDevice &device, const std::string &request)
{
    return reply(bus, device, request);
}

bool startSimDeviceControl(SimDeviceBus &bus, SimulatedDevice &device)
{
    const char *path = std::getenv(kSimDeviceControlVariable);
    if (path == nullptr || *path == '\0')
        return false;
    // One server per process: once it runs, later calls return true and ignore their bus and
    // device. Its destruction with the other static objects stops the thread.
    static std::unique_ptr<ControlServer> server;
    if (server)
        return true;
    // Handed to the static pointer only after a successful start, so a failed attempt is cleaned
    // up and a later call can try again.
    auto candidate = std::make_unique<ControlServer>(bus, device, path);
    if (!candidate->start())
        return false;
    server = std::move(candidate);
    return true;
}

} // namespace vn::test
