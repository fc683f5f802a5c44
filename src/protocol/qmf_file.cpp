/*
 * Loads and saves container images through a file stream, keeping the plain payload and the header
 * fields in memory between calls. The container code reaches the stream through four callbacks,
 * which find it by way of the context's owner pointer. Loading and saving run the container calls
 * in their required order under one mutex, and turn negative results and stream exceptions into a
 * single returned code. The functions at the end load a file into a heap buffer and hand it out
 * chunk by chunk.
 */
#include "protocol/qmf_file.h"

#include "protocol/qmf_container.h"
#include "protocol/vn_crc32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>

namespace vn {

class QmfFilePrivate
{
public:
    QmfContext context;
    std::fstream stream;
    std::string path;
    std::shared_ptr<Version> version = std::make_shared<Version>();
    uint32_t address = 0;
    // Filled by load from the header; save writes data.size() instead.
    uint32_t size = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> data;
    std::string name;
    // Held during load, save and setData, and from data() until unlock().
    std::mutex mutex;

    QmfFilePrivate()
    {
        // The reset zeroes the owner too, so the owner is set after it; qmf_open and qmf_create
        // then keep it.
        qmf_reset(&context);
        context.owner = this;
    }

    // Opens the file with a stream that raises on any failure from now on.
    void openRaising(const std::string &file, std::ios::openmode mode)
    {
        path = file;
        // Must precede exceptions(), which raises at once if a masked error bit is already set.
        stream.clear();
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        stream.open(file, mode | std::ios::binary);
    }

    // Closes the file without raising, whatever the stream's state.
    void closeQuietly()
    {
        // Dropping the mask first keeps a failing close() from raising.
        stream.exceptions(std::ios::goodbit);
        if (stream.is_open())
            stream.close();
        stream.clear();
    }
};

namespace {

QmfFilePrivate *ownerOf(QmfContext *context)
{
    return static_cast<QmfFilePrivate *>(context->owner);
}

void rewindStream(QmfContext *context)
{
    std::fstream &s = ownerOf(context)->stream;
    // A short read leaves failbit set, and seeks do nothing while it is.
    s.clear();
    s.seekg(0);
    s.seekp(0);
}

bool seekStream(QmfContext *context, uint32_t offset)
{
    std::fstream &s = ownerOf(context)->stream;
    s.clear();
    s.seekg(offset);
    s.seekp(offset);
    return true;
}

int readStream(QmfContext *context, void *buffer, uint32_t length)
{
    std::fstream &s = ownerOf(context)->stream;
    s.read(static_cast<char *>(buffer), static_cast<std::streamsize>(length));
    // With 5 bytes left and 8 asked for, this returns 5, and the next read returns 0. While the
    // raising mask is on, a short read throws instead, so a file cut off inside its header makes
    // load return QMF_ERR_OPEN.
    if (s.good())
        return static_cast<int>(length);
    return static_cast<int>(s.gcount());
}

int writeStream(QmfContext *context, const void *buffer, uint32_t length)
{
    // save keeps the raising mask on, so a failed write throws and never reaches the return.
    ownerOf(context)->stream.write(static_cast<const char *>(buffer), static_cast<std::streamsize>(length));
    return static_cast<int>(length);
}

constexpr QmfCallbacks streamCallbacks = {&rewindStream, &seekStream, &readStream, &writeStream};

// Raises a negative container result; codes the container table does not
// give a meaning to (and -1 itself) come out as -1.
int check(int result)
{
    if (result < 0)
        throw QmfFile::Exception(
            result <= QMF_ERR_ALLOCATION && result >= QMF_ERR_MISSING_KEY ? result : QMF_ERR_GENERIC);
    return result;
}

} // namespace

QmfFile::Exception::Exception(int code)
    : code(code)
    , name(qmf_code_name(code))
{}

const char *QmfFile::Exception::what() const noexcept
{
    return name.c_str();
}

QmfFile::QmfFile()
    : d(std::make_unique<QmfFilePrivate>())
{}

QmfFile::~QmfFile() = default;

// A failed payload seek or read empties data, but a data digest mismatch returns QMF_ERR_MD5_DATA
// with the bytes still in place. The Version object is filled in place, so holders of version()
// see the new values.
int QmfFile::load(const std::string &path)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    int result = QMF_OK;
    try {
        d->openRaising(path, std::ios::in);
        check(qmf_open(&d->context, &streamCallbacks));
        // From here the end of the file only shortens reads; the digests
        // tell whether anything is missing.
        d->stream.exceptions(std::ios::goodbit);

        char name[256] = {};
        check(qmf_read_name(&d->context, name, sizeof name));
        // A stored name of 256 bytes or more fills the array without a terminator; the search then
        // stops at the array's end and keeps 256 characters.
        d->name.assign(name, std::find(name, name + sizeof name, '\0'));
        Version &v = *d->version;
        check(qmf_get_product_id(&d->context, &v.productId));
        check(qmf_get_variant(&d->context, &v.variant));
        check(qmf_get_major(&d->context, &v.major));
        check(qmf_get_minor(&d->context, &v.minor));
        check(qmf_get_patch(&d->context, &v.patch));
        check(qmf_get_address(&d->context, &d->address));
        check(qmf_get_size(&d->context, &d->size));
        d->flags = d->context.flags;

        // The size comes from the file, so it is bounded before memory is allocated for it.
        if (d->size > MaxDataSize) {
            d->data.clear();
            throw Exception(QMF_ERR_ALLOCATION);
        }
        // If the payload ends early, the rest stays zero and only the delivered bytes join the
        // digest.
        d->data.assign(d->size, 0);
        int r = qmf_seek_payload(&d->context);
        if (r >= 0)
            r = qmf_read_data(&d->context, d->data.data(), d->size);
        if (r < 0) {
            // check throws, so the clearing has to come first.
            d->data.clear();
            check(r);
        }
        check(qmf_check_data_digest(&d->context));
    } catch (const Exception &e) {
        result = e.code;
    } catch (const std::ios_base::failure &) {
        result = QMF_ERR_OPEN;
    } catch (const std::bad_alloc &) {
        d->data.clear();
        result = QMF_ERR_ALLOCATION;
    }
    // Runs on success and after a caught error alike, releasing the inflater if one was set up.
    qmf_close(&d->context);
    d->closeQuietly();
    return result;
}

int QmfFile::save(const std::string &path)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    int result = QMF_OK;
    try {
        d->openRaising(path, std::ios::out | std::ios::trunc);
        // No key source exists, so saving with flag 0x100 is refused.
        check(qmf_create(&d->context, d->flags, nullptr, &streamCallbacks));

        // The header's size field has 32 bits: a length of 4294967296 would be cast to 0.
        if (d->data.size() > std::numeric_limits<uint32_t>::max())
            throw Exception(QMF_ERR_GENERIC);
        const Version &v = *d->version;
        check(qmf_set_name(&d->context, d->name.c_str()));
        check(qmf_set_product_id(&d->context, v.productId));
        check(qmf_set_variant(&d->context, v.variant));
        check(qmf_set_major(&d->context, v.major));
        check(qmf_set_minor(&d->context, v.minor));
        check(qmf_set_patch(&d->context, v.patch));
        check(qmf_set_address(&d->context, d->address));
        // qmf_write_data takes its byte count from this field, so it must be set before that call.
        check(qmf_set_size(&d->context, static_cast<uint32_t>(d->data.size())));
        check(qmf_write_data(&d->context, d->data.data()));
        qmf_close(&d->context);
        // Closing while the mask is still on turns a failed final flush into QMF_ERR_OPEN;
        // closeQuietly would drop it.
        d->stream.close();
    } catch (const Exception &e) {
        result = e.code;
    } catch (const std::ios_base::failure &) {
        result = QMF_ERR_OPEN;
    }
    qmf_close(&d->context);
    d->closeQuietly();
    return result;
}

// Returns with the mutex held. The caller must call unlock() when done, and must not call load,
// save or setData on the same thread before that.
std::vector<uint8_t> &QmfFile::data()
{
    d->mutex.lock();
    return d->data;
}

void QmfFile::unlock()
{
    d->mutex.unlock();
}

// Null bytes empty the data whatever the length; otherwise bytes must not point into the vector
// being replaced.
int QmfFile::setData(const void *bytes, uint32_t length)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto *p = static_cast<const uint8_t *>(bytes);
    if (p)
        d->data.assign(p, p + length);
    else
        d->data.clear();
    return QMF_OK;
}

// Takes no lock, so it can be called between data() and unlock().
uint32_t QmfFile::crc32() const
{
    return crc32_compute(d->data.data(), static_cast<uint32_t>(d->data.size()));
}

std::shared_ptr<Version> QmfFile::version() const
{
    return d->version;
}

std::string QmfFile::name() const
{
    return d->name;
}

void QmfFile::setName(const std::string &name)
{
    d->name = name;
}

uint32_t QmfFile::flags() const
{
    return d->flags;
}

// Used by the next save and overwritten by load. After loading an enciphered file, 0x100 stays set
// and save returns QMF_ERR_MISSING_KEY until it is removed here.
void QmfFile::setFlags(int flags)
{
    d->flags = static_cast<uint32_t>(flags);
}

uint32_t QmfFile::address() const
{
    return d->address;
}

void QmfFile::setAddress(uint32_t address)
{
    d->address = address;
}

} // namespace vn

namespace Qmf {

namespace {

QmfBuffer *loadFailed(const char *path)
{
    std::printf("Qmf::load_from_file_path failed to open file: %s\n", path ? path : "(null)");
    return nullptr;
}

} // namespace

// The caller owns the result and releases it with buffer_free; each failure, exceptions included,
// gives null.
QmfBuffer *load_from_file_path(const char *path)
{
    if (!path)
        return loadFailed(path);
    try {
        vn::QmfFile file;
        if (file.load(path) != QMF_OK)
            return loadFailed(path);
        auto buffer = std::make_unique<QmfBuffer>();
        buffer->data = std::move(file.data());
        // data() left the mutex locked, and it must be released before file is destroyed.
        file.unlock();
        buffer->cursor = 0;
        return buffer.release();
    } catch (const std::exception &) {
        return loadFailed(path);
    }
}

uint32_t buffer_size(const QmfBuffer *buffer)
{
    return buffer ? static_cast<uint32_t>(buffer->data.size()) : 0;
}

void buffer_free(QmfBuffer *buffer)
{
    delete buffer;
}

// Chunks point into the buffer and last until buffer_free. Data 10 bytes longer than ChunkSize
// gives a full chunk, then 10 bytes, then a null chunk of length 0.
QmfChunk buffer_next_chunk(QmfBuffer *buffer)
{
    if (!buffer || buffer->cursor >= buffer->data.size())
        return {nullptr, 0};
    const uint32_t length = std::min(static_cast<uint32_t>(buffer->data.size()) - buffer->cursor, ChunkSize);
    const QmfChunk chunk = {buffer->data.data() + buffer->cursor, length};
    buffer->cursor += length;
    return chunk;
}

} // namespace Qmf
