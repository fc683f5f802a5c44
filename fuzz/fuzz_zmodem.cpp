// Fuzzes the ZMODEM engine with arbitrary bytes from the other side, as a
// receiver and as a sender, with real files in a temporary folder. The
// input's first byte picks the side and the options, the next ones the size
// of the file to send; the rest comes in pieces the input cuts, each
// followed by a tick of an input-chosen length. Throughout, a file being
// received is exactly as long as the engine's offset, a file that finished
// stands under its name as long as announced, a sender never passes the end
// of its file, and every transfer ended leaves no temporary file behind.
// Inputs that once broke it are kept in tests/protocol/data/zmodem_fuzz;
// the protocol tests run them through this same entry point.

#include "protocol/zmodem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// The folder goes at exit; its name lives in a static array, which outlives
// the exit handlers.
void removeFolder();

std::string folder()
{
    static char path[] = "/tmp/tonvale-fuzz-zm-XXXXXX";
    static const bool made = [] {
        check(mkdtemp(path) != nullptr);
        std::atexit(removeFolder);
        return true;
    }();
    check(made);
    return path;
}

// Every name in the folder but the file being sent; files ending in ".part"
// are counted apart.
int partFiles(bool removeAll)
{
    int parts = 0;
    DIR *dir = opendir(folder().c_str());
    check(dir != nullptr);
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
            ++parts;
        }
        if (removeAll) {
            unlink((folder() + "/" + name).c_str());
        }
    }
    closedir(dir);
    return parts;
}

void removeFolder()
{
    partFiles(true);
    rmdir(folder().c_str());
}

int64_t sizeOf(const char *path)
{
    struct stat status
    {
    };
    return stat(path, &status) == 0 ? int64_t(status.st_size) : -1;
}

void onSend(void *, const uint8_t *bytes, int32_t length, int32_t)
{
    check(length >= 0 && length <= int32_t(2 * ZMODEM_BLOCK_SIZE + 16));
    check(length == 0 || bytes != nullptr);
}

void onEvent(ZmodemEngine *e, void *, int32_t kind, int32_t value)
{
    check(kind >= 0 && kind < ZMODEM_EVT_COUNT);
    if (kind == ZMODEM_EVT_RX_FINISHED) {
        check(e->partPath[0] == 0);
        check(sizeOf(e->targetPath) == int64_t(uint32_t(value)));
        check(!e->sizeKnown || uint32_t(value) == e->fileSize);
    }
}

void invariants(const ZmodemEngine *e)
{
    if (e->direction == ZMODEM_RECEIVING && e->file) {
        check(e->partPath[0] != 0);
        check(sizeOf(e->partPath) == int64_t(e->offset));
    }
    if (e->direction == ZMODEM_SENDING) {
        check(e->offset <= e->fileSize);
        check(e->blockStart <= e->offset);
        check(e->ackWindow >= 1 && e->ackWindow <= ZMODEM_WINDOW_MAX);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    static const ZmodemCallbacks callbacks = {&onSend, &onEvent, nullptr};
    static ZmodemEngine *engine = zmodem_create(&callbacks, nullptr);
    check(engine != nullptr);
    const uint8_t options = data[0];
    const bool sending = options & 1;
    const std::string source = folder() + "/source.bin";
    if (sending) {
        // Up to 16 KiB, so that windows, resends and the end all come up.
        const size_t fileSize = (size_t(data[1]) << 8 | data[2]) % (16 * 1024 + 1);
        std::FILE *file = std::fopen(source.c_str(), "wb");
        check(file != nullptr);
        for (size_t i = 0; i < fileSize; ++i) {
            std::fputc(int(i * 131 % 251), file);
        }
        std::fclose(file);
        check(zmodem_start_send(engine, source.c_str(), "sent.bin"));
    } else {
        const bool keep = options & 2;
        check(zmodem_start_receive(engine, folder().c_str(), keep ? "kept.bin" : "", keep));
    }
    size_t at = 3;
    while (at < size && engine->direction != ZMODEM_IDLE) {
        const size_t piece = std::min<size_t>(size - at - 1, size_t(data[at] & 0x3F) * 37 + 1);
        const int32_t tick = int32_t(data[at] >> 6) * 1100;
        ++at;
        zmodem_input(engine, data + at, int32_t(piece));
        invariants(engine);
        at += piece;
        zmodem_tick(engine, tick);
        invariants(engine);
    }
    if (options & 4) {
        zmodem_stop_receive(engine);
    } else {
        zmodem_reset(engine);
    }
    check(partFiles(true) == 0);
    return 0;
}
