// The ZMODEM receiver: its requests, the offer of a file and where it is
// written, the data written as it comes, its end, and its repeats after
// silence.

#include "protocol/zmodem_internal.h"

#include "platform/termination_signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zmodem_detail {

void sendRinit(ZmodemEngine *e)
{
    const uint8_t data[4] = {uint8_t(RECEIVE_BUFFER), uint8_t(RECEIVE_BUFFER >> 8), 0,
                             CANFDX | CANOVIO | CANFC32};
    sendHexHeader(e, ZRINIT, data);
}

void heard(ZmodemEngine *e)
{
    e->retries = 0;
    e->elapsedMs = 0;
}

// Asks for the data from the offset. Until a ZDATA for that offset comes,
// the rest of what the sender had already sent is passed over in silence:
// answering each header-like run of bytes in it would only bury the sender
// in requests.
void requestPosition(ZmodemEngine *e)
{
    sendHexPosition(e, ZRPOS, e->offset);
    e->resyncing = true;
    e->awaitingData = true;
    e->sinceRequestMs = 0;
}
namespace {

// This side gives the receive up: the sender is told, the owner too, and
// the incomplete file goes.
void abortReceive(ZmodemEngine *e, const char *why)
{
    zlog(e, " ZMD: %s", why);
    sendAbort(e);
    endTransfer(e);
    emit(e, ZMODEM_EVT_RX_ABORTED, int32_t(e->offset));
}

void refuseFile(ZmodemEngine *e, const char *why)
{
    static constexpr uint8_t zero[4] = {};
    zlog(e, " ZMD: FILE: %s", why);
    sendHexHeader(e, ZSKIP, zero);
    emit(e, ZMODEM_EVT_RX_ABORTED, 0);
}

// A file received into a folder that only its owner can enter (the
// device's configuration, which holds its Bluetooth PIN) is readable by its
// owner only, also once it is moved out; elsewhere the umask decides.
mode_t partMode(const char *targetPath)
{
    char folder[ZMODEM_PATH_MAX] = ".";
    if (const char *slash = std::strrchr(targetPath, '/')) {
        const size_t length = slash == targetPath ? 1 : size_t(slash - targetPath);
        std::memcpy(folder, targetPath, length);
        folder[length] = 0;
    }
    struct stat status
    {
    };
    return stat(folder, &status) == 0 && (status.st_mode & 077) == 0 ? 0600 : 0666;
}

// The file is written under a fresh name beside its target, so that a
// failed receive never leaves a truncated file under the target name and the
// final rename stays on one file system.
bool openPart(ZmodemEngine *e)
{
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const uint64_t now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint32_t unique =
            uint32_t(now ^ (now >> 32)) ^ uint32_t(getpid()) * 2654435761u ^ (counter.fetch_add(1) * 40503u);
        std::snprintf(e->partPath, sizeof e->partPath, "%s.%08x.part", e->targetPath, unsigned(unique));
        // Held before it can exist: a signal at any moment from here on
        // removes it.
        e->partHeld = vn::platform::holdFileAtTermination(e->partPath);
        const int fd = open(e->partPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, partMode(e->targetPath));
        if (fd >= 0) {
            e->file = fdopen(fd, "wb");
            if (e->file) {
                return true;
            }
            close(fd);
            unlink(e->partPath);
            break;
        }
        const int error = errno;
        // Someone else's file of that name: not ours to remove.
        vn::platform::releaseFileAtTermination(std::exchange(e->partHeld, 0));
        if (error != EEXIST) {
            break;
        }
    }
    vn::platform::releaseFileAtTermination(std::exchange(e->partHeld, 0));
    e->partPath[0] = 0;
    return false;
}

// The complete file takes the target name; false (and nothing under that
// name changed) when it cannot be written out or put in place.
bool keepFile(ZmodemEngine *e)
{
    const bool written = std::fclose(e->file) == 0;
    e->file = nullptr;
    if (!written || std::rename(e->partPath, e->targetPath) != 0) {
        closeFile(e);
        return false;
    }
    vn::platform::releaseFileAtTermination(std::exchange(e->partHeld, 0));
    e->partPath[0] = 0;
    return true;
}

// The last element of a name given by the sender, after both kinds of
// separator, so that nothing it sends can leave the target folder.
const char *lastElement(const char *name)
{
    const char *start = name;
    for (const char *c = name; *c; ++c) {
        if (*c == '/' || *c == '\\') {
            start = c + 1;
        }
    }
    return start;
}

bool parseNumber(const char *&text, int base, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, base);
    if (end == text || errno != 0) {
        return false;
    }
    text = end;
    *out = value;
    return true;
}
} // namespace

// The ZFILE subpacket: name, NUL, then the size in decimal and the
// modification time in octal (both optional).
void fileInfo(ZmodemEngine *e, uint8_t *data, int32_t length)
{
    data[length] = 0;
    const char *received = reinterpret_cast<const char *>(data);
    const int32_t nameLength = int32_t(strnlen(received, size_t(length)));
    uint64_t size = 0;
    uint64_t time = 0;
    bool sizeKnown = false;
    if (nameLength + 1 < length) {
        const char *numbers = received + nameLength + 1;
        if (parseNumber(numbers, 10, &size)) {
            sizeKnown = true;
            parseNumber(numbers, 8, &time);
        }
    }
    zlog(e, " ZMD: FILE: [rxname: %s, size: %d, ntime: %d]", received, int(size), int(time));
    if (size > UINT32_MAX) {
        refuseFile(e, "file too large");
        return;
    }
    const char *name = e->keepLocalName ? e->localName : lastElement(received);
    const size_t chosenLength = std::strlen(name);
    if (chosenLength == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        chosenLength > size_t(ZMODEM_NAME_MAX)) {
        refuseFile(e, "name refused");
        return;
    }
    char localName[ZMODEM_NAME_MAX + 1];
    std::memcpy(localName, name, chosenLength + 1);
    zlog(e, " ZMD: FILE: [localname: %s]", localName);
    if (!emit(e, ZMODEM_EVT_RX_STARTED, 0) || !emit(e, ZMODEM_EVT_RX_SIZE, int32_t(size))) {
        return;
    }
    const size_t folderLength = std::strlen(e->remoteName);
    char *path = e->targetPath;
    std::memcpy(path, e->remoteName, folderLength);
    size_t n = folderLength;
    if (folderLength > 0 && e->remoteName[folderLength - 1] != '/') {
        path[n++] = '/';
    }
    std::memcpy(path + n, localName, chosenLength + 1);
    if (!openPart(e)) {
        refuseFile(e, "cannot create the target file");
        return;
    }
    e->state = ZMODEM_RX_DATA;
    e->offset = 0;
    e->fileSize = uint32_t(size);
    e->sizeKnown = sizeKnown;
    e->resyncing = false;
    e->timerActive = true;
    heard(e);
    sendHexPosition(e, ZRPOS, 0);
    e->awaitingData = true;
    e->sinceRequestMs = 0;
}

void writeData(ZmodemEngine *e, const uint8_t *data, int32_t length, uint8_t end)
{
    if (!e->file || e->state != ZMODEM_RX_DATA) {
        return;
    }
    // Flushed at once, so that a full disk stops the transfer at the
    // subpacket that did not fit, and the file holds what was acknowledged.
    const size_t written = std::fwrite(data, 1, size_t(length), e->file);
    zlog(e, " ZMD: FILE [write: %d]", int(written));
    if (written != size_t(length) || std::fflush(e->file) != 0 ||
        uint64_t(e->offset) + uint64_t(length) > UINT32_MAX) {
        // Data that cannot be stored is lost: the sender is stopped rather
        // than told that it arrived.
        abortReceive(e, "FILE: write failed");
        return;
    }
    heard(e);
    e->offset += uint32_t(length);
    zlog(e, " ZMD: FILE [idx: %d]", int(length));
    if (end == ZCRCQ || end == ZCRCW) {
        sendHexPosition(e, ZACK, e->offset);
    }
    emit(e, ZMODEM_EVT_RX_POS, int32_t(e->offset));
}

void receiverHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4])
{
    ZmodemParser &p = e->parser;
    const uint32_t position = positionOf(data);
    switch (type) {
    case ZRQINIT:
        // A sender that started after our ZRINIT, or did not hear it, asks
        // for it.
        if (e->state == ZMODEM_RX_WAIT_FILE) {
            heard(e);
            sendRinit(e);
        }
        return;
    case ZSINIT:
        if (e->state == ZMODEM_RX_WAIT_FILE) {
            heard(e);
            sendHexPosition(e, ZACK, e->offset);
        }
        p.state = Data;
        p.dataUse = Skip;
        return;
    case ZFILE:
        p.state = Data;
        p.dataUse = e->state == ZMODEM_RX_WAIT_FILE ? FileInfo : Skip;
        return;
    case ZDATA:
        p.state = Data;
        p.dataUse = Skip;
        if (e->state == ZMODEM_RX_DATA) {
            if (position == e->offset) {
                p.dataUse = Write;
                e->resyncing = false;
                e->resyncRepeats = 0;
                if (e->awaitingData) {
                    e->awaitingData = false;
                    e->answerMs =
                        e->answerMs < 0 ? e->sinceRequestMs : (3 * e->answerMs + e->sinceRequestMs) / 4;
                }
                heard(e);
            } else if (!e->resyncing) {
                requestPosition(e);
            }
        }
        return;
    case ZCOMMAND:
        p.state = Data;
        p.dataUse = Skip;
        return;
    case ZEOF:
        // A ZEOF elsewhere is one sent before our last ZRPOS arrived: the
        // data asked for is still to come.
        if (e->state == ZMODEM_RX_DATA && position == e->offset) {
            if (e->sizeKnown && e->offset != e->fileSize) {
                abortReceive(e, "FILE: ends short of or beyond its announced size");
                return;
            }
            if (!keepFile(e)) {
                abortReceive(e, "FILE: cannot be put in place");
                return;
            }
            heard(e);
            e->state = ZMODEM_RX_WAIT_FILE;
            sendRinit(e);
            emit(e, ZMODEM_EVT_RX_FINISHED, int32_t(e->offset));
        }
        return;
    case ZNAK:
        // The sender could not read our last request: it is repeated.
        if (e->state == ZMODEM_RX_DATA) {
            requestPosition(e);
        } else if (e->state == ZMODEM_RX_WAIT_FILE && e->timerActive) {
            sendRinit(e);
        }
        return;
    case ZFIN: {
        static constexpr uint8_t zero[4] = {};
        closeFile(e);
        e->timerActive = false;
        e->state = ZMODEM_RX_DONE;
        sendHexHeader(e, ZFIN, zero);
        emit(e, ZMODEM_EVT_RX_STOPPED, 0);
        return;
    }
    default:
        return;
    }
}

void receiverTick(ZmodemEngine *e, int32_t elapsedMs)
{
    e->sinceRequestMs += elapsedMs;
    // Each repeat waits twice as long as the one before, up to the timer.
    const int32_t base =
        e->answerMs < 0 ? ZMODEM_RX_RESYNC_FIRST_MS : ZMODEM_RX_RESYNC_MIN_MS + 4 * e->answerMs;
    const int32_t resyncGap = base << (e->resyncRepeats < 5 ? e->resyncRepeats : 5);
    if (e->state == ZMODEM_RX_DATA && e->resyncing && e->sinceRequestMs >= resyncGap &&
        resyncGap < ZMODEM_RX_TIMER_MS) {
        zlog(e, " ZMD: ZRPOS %u unanswered: asked again", unsigned(e->offset));
        ++e->resyncRepeats;
        requestPosition(e);
    }
    e->elapsedMs += elapsedMs;
    const bool repeatedOffer = e->state == ZMODEM_RX_WAIT_FILE && e->retries > 0;
    if (e->elapsedMs < (repeatedOffer ? ZMODEM_RX_OFFER_WAIT_MS : ZMODEM_RX_TIMER_MS)) {
        return;
    }
    e->elapsedMs = 0;
    if (e->retries >= ZMODEM_RX_RETRY_MAX) {
        abortReceive(e, "the sender fell silent");
        return;
    }
    ++e->retries;
    zlog(e, " ZMD: silence: request %d repeated", int(e->retries));
    if (e->state == ZMODEM_RX_DATA) {
        requestPosition(e);
    } else if (e->state == ZMODEM_RX_WAIT_FILE) {
        // What came of an offer before the silence is no frame any more.
        resetParser(e->parser);
        e->parser.dataUse = Skip;
        sendRinit(e);
    }
}

} // namespace zmodem_detail
