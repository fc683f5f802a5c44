#pragma once

// An image file in memory (name, version, address, flags and data) and the
// reading and writing of it in the ".qmf" container. Failures inside load and
// save are raised as Exception and come out as the container's integer codes.

#include "protocol/vnp_version.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace vn {

class QmfFilePrivate;

class QmfFile
{
public:
    // Refuses to load images whose data would be larger than this: no device
    // image comes near it, and a corrupt size field must not exhaust memory.
    static constexpr uint32_t MaxDataSize = 64u * 1024 * 1024;

    class Exception : public std::exception
    {
    public:
        explicit Exception(int code);
        const char *what() const noexcept override;

        int code;
        std::string name;
    };

    QmfFile();
    ~QmfFile();
    QmfFile(const QmfFile &) = delete;
    QmfFile &operator=(const QmfFile &) = delete;

    // 0, or a code from -1 to -12: -7 when the file cannot be opened, written
    // or closed, the container's code for the step that failed otherwise.
    int load(const std::string &path);
    int save(const std::string &path);

    // Locks the image and keeps it locked: every call must be paired with
    // unlock once the caller is done with the bytes.
    std::vector<uint8_t> &data();
    void unlock();
    int setData(const void *bytes, uint32_t length);
    // CRC-32 of the data; takes no lock.
    uint32_t crc32() const;

    // The image's own version record: changes through it change the image.
    std::shared_ptr<Version> version() const;
    std::string name() const;
    void setName(const std::string &name);
    uint32_t flags() const;
    void setFlags(int flags);
    uint32_t address() const;
    void setAddress(uint32_t address);

private:
    std::unique_ptr<QmfFilePrivate> d;
};

} // namespace vn

// The loader for callers without objects (the LW flash): an image's data and
// a cursor that hands it out in pieces of at most 64 bytes.
struct QmfBuffer
{
    std::vector<uint8_t> data;
    uint32_t cursor;
};

struct QmfChunk
{
    const uint8_t *data;
    uint32_t length;
};

namespace Qmf {

constexpr uint32_t ChunkSize = 64;

// A new buffer with a copy of the image's data, or null (after a message on
// the standard output) when the file does not load.
QmfBuffer *load_from_file_path(const char *path);
uint32_t buffer_size(const QmfBuffer *buffer);
void buffer_free(QmfBuffer *buffer);
// The next piece, or a null pointer and length 0 once the data is used up.
QmfChunk buffer_next_chunk(QmfBuffer *buffer);

} // namespace Qmf
