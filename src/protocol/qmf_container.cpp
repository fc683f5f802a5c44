#include "protocol/qmf_container.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr int MODE_CLOSED = 0;
constexpr int MODE_READING = 1;
constexpr int MODE_WRITING = 2;

constexpr int COMPRESSOR_NONE = 0;
constexpr int COMPRESSOR_INFLATE = 1;
constexpr int COMPRESSOR_DEFLATE = 2;

// The read and write callbacks report counts as int, so one call never asks
// for more than this.
constexpr uint32_t MAX_TRANSFER = 1u << 30;

constexpr uint32_t INFO_BLOCK_SIZE = 16;
constexpr uint32_t EXTRA_RECORD_SIZE = 16;
// Offset of the header digest from the magic: the keystream starts here.
constexpr uint32_t CIPHER_START = 28;
// From the magic to the end of the information block.
constexpr uint32_t FIXED_HEADER_SIZE = 76;

uint16_t getBe16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t getBe32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putBe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Clears everything but the owner and takes the callbacks.
void clearForUse(QmfContext *c, const QmfCallbacks *callbacks)
{
    void *owner = c->owner;
    std::memset(c, 0, sizeof *c);
    c->owner = owner;
    c->callbacks = *callbacks;
}

// One read through the owner's callback as the bytes are stored: digested
// when digesting is on, then deciphered when the cipher is on. Bytes that a
// short read does not deliver count as zero.
int readStored(QmfContext *c, uint8_t *buffer, uint32_t length)
{
    const int r = c->callbacks.read(c, buffer, length);
    if (r < 0)
        return r;
    const uint32_t got = std::min(static_cast<uint32_t>(r), length);
    if (c->digestOn)
        md5_update(&c->digest, buffer, got);
    if (c->cipherOn)
        rc4_crypt(&c->cipher, buffer, buffer, got);
    // An empty read may come with no buffer at all.
    if (got < length)
        std::memset(buffer + got, 0, length - got);
    return static_cast<int>(got);
}

// Writes plain bytes as they are to be stored: enciphered when the cipher is
// on, then digested when digesting is on. Returns the last write's result.
int writeStored(QmfContext *c, const uint8_t *data, uint32_t length)
{
    if (!c->cipherOn) {
        int r = 0;
        uint32_t done = 0;
        do {
            const uint32_t n = std::min(length - done, MAX_TRANSFER);
            if (c->digestOn)
                md5_update(&c->digest, data + done, n);
            r = c->callbacks.write(c, data + done, n);
            if (r < 0)
                return r;
            done += n;
        } while (done < length);
        return r;
    }
    // The caller's bytes stay untouched: encipher them piece by piece.
    uint8_t stage[256];
    int r = 0;
    uint32_t done = 0;
    do {
        const uint32_t n = std::min<uint32_t>(length - done, sizeof stage);
        rc4_crypt(&c->cipher, stage, data + done, n);
        if (c->digestOn)
            md5_update(&c->digest, stage, n);
        r = c->callbacks.write(c, stage, n);
        if (r < 0)
            return r;
        done += n;
    } while (done < length);
    return r;
}

// The compressed read path: fills buffer from the inflater, feeding it 8
// bytes at a time. A failed or empty read marks the end of the input.
int inflateInto(QmfContext *c, uint8_t *buffer, uint32_t length)
{
    z_stream &z = c->compressor;
    z.next_out = buffer;
    z.avail_out = length;
    while (z.avail_out > 0 && !c->streamEnded) {
        if (z.avail_in == 0 && !c->inputEnded) {
            const int r = readStored(c, c->inputStage, sizeof c->inputStage);
            if (r <= 0) {
                c->inputEnded = true;
            } else {
                z.next_in = c->inputStage;
                z.avail_in = static_cast<uInt>(r);
            }
        }
        const int result = inflate(&z, c->inputEnded ? Z_FINISH : Z_SYNC_FLUSH);
        if (result == Z_STREAM_END) {
            c->streamEnded = true;
        } else if (result == Z_BUF_ERROR && z.avail_out == 0) {
            // In finish mode zlib reports a full output buffer this way; the
            // rest comes with the next call.
            break;
        } else if (result != Z_OK) {
            return QMF_ERR_ZLIB_INFLATE;
        }
    }
    return static_cast<int>(length - z.avail_out);
}

// The compressed write path: deflates size bytes through the 8-byte output
// stage. Returns the last write's result.
int deflateFrom(QmfContext *c, const uint8_t *data, uint32_t size)
{
    if (size == 0)
        return 0;
    z_stream &z = c->compressor;
    // zlib's input pointer is not const; deflate only reads through it.
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = size;
    int lastWrite = 0;
    for (;;) {
        z.next_out = c->outputStage + c->outputFill;
        z.avail_out = static_cast<uInt>(sizeof c->outputStage - c->outputFill);
        const int result = deflate(&z, z.avail_in > 0 ? Z_NO_FLUSH : Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END)
            return QMF_ERR_ZLIB_DEFLATE;
        c->outputFill = static_cast<uint32_t>(sizeof c->outputStage - z.avail_out);
        const bool ended = result == Z_STREAM_END;
        if (c->outputFill == sizeof c->outputStage || (ended && c->outputFill > 0)) {
            lastWrite = writeStored(c, c->outputStage, c->outputFill);
            if (lastWrite < 0)
                return lastWrite;
            c->outputFill = 0;
        }
        if (ended)
            return lastWrite;
    }
}

int writeHeader(QmfContext *c)
{
    c->callbacks.rewind(c);
    c->digestOn = false;

    // Name field: the name, its terminator, then zeros up to the next
    // multiple of 4 above name length + 1; four zeros without a name.
    uint32_t nameField = 4;
    const uint8_t zeros[5] = {};
    if (c->name) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(c->name));
        const uint32_t pad = 4 - (n + 1) % 4;
        if (n > 0) {
            const int r = c->callbacks.write(c, c->name, n);
            if (r < 0)
                return r;
        }
        const int r = c->callbacks.write(c, zeros, 1 + pad);
        if (r < 0)
            return r;
        nameField = n + 1 + pad;
    } else {
        const int r = c->callbacks.write(c, zeros, 4);
        if (r < 0)
            return r;
    }

    // Magic, version, flags and key in clear; the header digest follows as a
    // place holder and is written again once the digest is known.
    uint8_t work[48];
    std::memcpy(work, QMF_MAGIC, 4);
    putBe32(work + 4, QMF_FORMAT_VERSION);
    putBe32(work + 8, c->flags);
    std::memcpy(work + 12, c->key, QMF_KEY_SIZE);
    uint8_t headerKeystream[QMF_DIGEST_SIZE] = {};
    if (c->flags & QMF_FLAG_RC4) {
        rc4_init(&c->cipher, c->key, QMF_KEY_SIZE);
        rc4_crypt(&c->cipher, headerKeystream, headerKeystream, QMF_DIGEST_SIZE);
        c->cipherOn = true;
    }
    for (uint32_t n = 0; n < QMF_DIGEST_SIZE; ++n)
        work[CIPHER_START + n] = c->headerDigest[n] ^ headerKeystream[n];
    int r = c->callbacks.write(c, work, CIPHER_START + QMF_DIGEST_SIZE);
    if (r < 0)
        return r;

    md5_init(&c->digest);
    c->digestOn = true;
    std::memcpy(work, c->dataDigest, QMF_DIGEST_SIZE);
    uint8_t *info = work + QMF_DIGEST_SIZE;
    putBe16(info, 0); // the writer keeps no extra records
    putBe16(info + 2, c->productId);
    info[4] = c->variant;
    info[5] = c->major;
    info[6] = c->minor;
    info[7] = c->patch;
    putBe32(info + 8, c->address);
    putBe32(info + 12, c->size);
    r = writeStored(c, work, QMF_DIGEST_SIZE + INFO_BLOCK_SIZE);
    if (r < 0)
        return r;

    c->payloadOffset = nameField + FIXED_HEADER_SIZE;
    md5_final(&c->digest, c->headerDigest);
    c->digestOn = false;

    uint8_t storedDigest[QMF_DIGEST_SIZE];
    for (uint32_t n = 0; n < QMF_DIGEST_SIZE; ++n)
        storedDigest[n] = c->headerDigest[n] ^ headerKeystream[n];
    if (!c->callbacks.seek(c, nameField + CIPHER_START))
        return QMF_ERR_GENERIC;
    r = c->callbacks.write(c, storedDigest, QMF_DIGEST_SIZE);
    if (r < 0)
        return r;
    if (!c->callbacks.seek(c, c->payloadOffset))
        return QMF_ERR_GENERIC;
    return QMF_OK;
}

int readHeader(QmfContext *c)
{
    c->callbacks.rewind(c);
    c->digestOn = false;

    // The name and its terminator, then any number of zeros; the first
    // non-zero byte is the first magic byte. A failed or empty read ends the
    // scan and leaves a zero there, which fails the magic check.
    uint32_t consumed = 0;
    uint8_t byte = 0;
    for (;;) {
        if (readStored(c, &byte, 1) <= 0) {
            byte = 0;
            break;
        }
        ++consumed;
        if (byte == 0)
            break;
    }
    while (byte == 0) {
        if (readStored(c, &byte, 1) <= 0) {
            byte = 0;
            break;
        }
        ++consumed;
    }

    uint8_t head[12];
    head[0] = byte;
    int r = readStored(c, head + 1, 11);
    if (r < 0)
        return r;
    if (std::memcmp(head, QMF_MAGIC, 4) != 0)
        return QMF_ERR_MAGIC_ID;
    c->formatVersion = getBe32(head + 4);
    if (c->formatVersion != QMF_FORMAT_VERSION)
        return QMF_ERR_VERSION;
    c->flags = getBe32(head + 8);

    r = readStored(c, c->key, QMF_KEY_SIZE);
    if (r < 0)
        return r;
    if (c->flags & QMF_FLAG_RC4) {
        rc4_init(&c->cipher, c->key, QMF_KEY_SIZE);
        c->cipherOn = true;
    }
    r = readStored(c, c->headerDigest, QMF_DIGEST_SIZE);
    if (r < 0)
        return r;

    md5_init(&c->digest);
    c->digestOn = true;
    r = readStored(c, c->dataDigest, QMF_DIGEST_SIZE);
    if (r < 0)
        return r;
    uint8_t info[INFO_BLOCK_SIZE];
    r = readStored(c, info, INFO_BLOCK_SIZE);
    if (r < 0)
        return r;
    c->extraCount = getBe16(info);
    const uint32_t extrasRead = std::min<uint32_t>(c->extraCount, QMF_MAX_EXTRA_RECORDS);
    for (uint32_t n = 0; n < extrasRead; ++n) {
        uint8_t extra[EXTRA_RECORD_SIZE];
        r = readStored(c, extra, EXTRA_RECORD_SIZE);
        if (r < 0)
            return r;
    }
    c->productId = getBe16(info + 2);
    c->variant = info[4];
    c->major = info[5];
    c->minor = info[6];
    c->patch = info[7];
    c->address = getBe32(info + 8);
    c->size = getBe32(info + 12);
    c->payloadOffset = consumed + FIXED_HEADER_SIZE - 1 + EXTRA_RECORD_SIZE * extrasRead;
    c->payloadCipher = c->cipher;

    uint8_t computed[QMF_DIGEST_SIZE];
    md5_final(&c->digest, computed);
    c->digestOn = false;
    if (std::memcmp(computed, c->headerDigest, QMF_DIGEST_SIZE) != 0)
        return QMF_ERR_MD5_HEADER;
    return QMF_OK;
}

template <typename T> int getField(const QmfContext *c, T QmfContext::*field, T *out)
{
    if (c->mode != MODE_READING)
        return QMF_ERR_MODE;
    *out = c->*field;
    return QMF_OK;
}

template <typename T> int setField(QmfContext *c, T QmfContext::*field, T value)
{
    if (c->mode != MODE_WRITING)
        return QMF_ERR_MODE;
    c->*field = value;
    return QMF_OK;
}

} // namespace

const char *qmf_code_name(int code)
{
    static const char *const names[] = {"Generic", "Allocation", "ZlibInflate", "MagicId",
                                        "Version", "Md5Header",  "Open",        "Mode",
                                        "Md5Data", "Zlib",       "ZlibDeflate", "MissingKey"};
    if (code <= -1 && code >= -12)
        return names[-code - 1];
    return "Unknown";
}

int qmf_reset(QmfContext *context)
{
    std::memset(context, 0, sizeof *context);
    return QMF_OK;
}

int qmf_open(QmfContext *context, const QmfCallbacks *callbacks)
{
    clearForUse(context, callbacks);
    context->mode = MODE_READING;
    int r = readHeader(context);
    if (r < 0)
        return r;
    if (context->flags & QMF_FLAG_ZLIB) {
        if (inflateInit(&context->compressor) != Z_OK)
            return QMF_ERR_ZLIB;
        context->compressorState = COMPRESSOR_INFLATE;
    }
    return qmf_seek_payload(context);
}

int qmf_read_name(QmfContext *context, char *buffer, uint32_t n)
{
    if (context->mode != MODE_READING)
        return QMF_ERR_MODE;
    // The name is stored in clear and outside both digests.
    context->callbacks.rewind(context);
    int r = 0;
    for (uint32_t stored = 0; stored < n;) {
        r = context->callbacks.read(context, buffer + stored, 1);
        if (r <= 0)
            break;
        if (buffer[stored++] == 0)
            break;
    }
    qmf_seek_payload(context);
    return r;
}

int qmf_get_product_id(const QmfContext *context, uint16_t *out)
{
    return getField(context, &QmfContext::productId, out);
}

int qmf_get_variant(const QmfContext *context, uint8_t *out)
{
    return getField(context, &QmfContext::variant, out);
}

int qmf_get_major(const QmfContext *context, uint8_t *out)
{
    return getField(context, &QmfContext::major, out);
}

int qmf_get_minor(const QmfContext *context, uint8_t *out)
{
    return getField(context, &QmfContext::minor, out);
}

int qmf_get_patch(const QmfContext *context, uint8_t *out)
{
    return getField(context, &QmfContext::patch, out);
}

int qmf_get_address(const QmfContext *context, uint32_t *out)
{
    return getField(context, &QmfContext::address, out);
}

int qmf_get_size(const QmfContext *context, uint32_t *out)
{
    return getField(context, &QmfContext::size, out);
}

int qmf_seek_payload(QmfContext *context)
{
    context->digestOn = true;
    md5_init(&context->digest);
    // Reading the payload again must see the same keystream and a fresh
    // inflater, whatever was read before.
    if (context->mode == MODE_READING) {
        context->cipher = context->payloadCipher;
        if (context->compressorState == COMPRESSOR_INFLATE) {
            inflateReset(&context->compressor);
            context->compressor.avail_in = 0;
        }
        context->inputEnded = false;
        context->streamEnded = false;
    }
    if (!context->callbacks.seek(context, context->payloadOffset))
        return QMF_ERR_GENERIC;
    return QMF_OK;
}

int qmf_read_data(QmfContext *context, void *buffer, uint32_t length)
{
    if (context->mode != MODE_READING)
        return QMF_ERR_MODE;
    length = std::min(length, MAX_TRANSFER);
    auto *out = static_cast<uint8_t *>(buffer);

    // Raw bytes pass undigested; the plain bytes join the data digest.
    const bool digesting = context->digestOn;
    context->digestOn = false;
    int r;
    if (context->compressorState == COMPRESSOR_INFLATE)
        r = inflateInto(context, out, length);
    else
        r = readStored(context, out, length);
    context->digestOn = digesting;

    if (r > 0 && digesting)
        md5_update(&context->digest, out, static_cast<uint32_t>(r));
    return r;
}

int qmf_check_data_digest(QmfContext *context)
{
    uint8_t computed[QMF_DIGEST_SIZE];
    md5_final(&context->digest, computed);
    return std::memcmp(computed, context->dataDigest, QMF_DIGEST_SIZE) == 0 ? QMF_OK : QMF_ERR_MD5_DATA;
}

int qmf_create(QmfContext *context, uint32_t flags, const uint8_t *key, const QmfCallbacks *callbacks)
{
    clearForUse(context, callbacks);
    if (flags & QMF_FLAG_RC4) {
        if (!key)
            return QMF_ERR_MISSING_KEY;
        std::memcpy(context->key, key, QMF_KEY_SIZE);
    }
    context->callbacks.rewind(context);
    context->mode = MODE_WRITING;
    context->flags = flags;
    if (flags & QMF_FLAG_ZLIB) {
        if (deflateInit(&context->compressor, Z_DEFAULT_COMPRESSION) != Z_OK)
            return QMF_ERR_ZLIB;
        context->compressorState = COMPRESSOR_DEFLATE;
    }
    return QMF_OK;
}

int qmf_set_name(QmfContext *context, const char *name)
{
    if (context->mode != MODE_WRITING)
        return QMF_ERR_MODE;
    delete[] context->name;
    context->name = nullptr;
    if (!name)
        return QMF_OK;
    const size_t length = std::strlen(name);
    context->name = new (std::nothrow) char[length + 1];
    if (!context->name)
        return QMF_ERR_ALLOCATION;
    std::memcpy(context->name, name, length + 1);
    return QMF_OK;
}

int qmf_set_product_id(QmfContext *context, uint16_t value)
{
    return setField(context, &QmfContext::productId, value);
}

int qmf_set_variant(QmfContext *context, uint8_t value)
{
    return setField(context, &QmfContext::variant, value);
}

int qmf_set_major(QmfContext *context, uint8_t value)
{
    return setField(context, &QmfContext::major, value);
}

int qmf_set_minor(QmfContext *context, uint8_t value)
{
    return setField(context, &QmfContext::minor, value);
}

int qmf_set_patch(QmfContext *context, uint8_t value)
{
    return setField(context, &QmfContext::patch, value);
}

int qmf_set_address(QmfContext *context, uint32_t value)
{
    return setField(context, &QmfContext::address, value);
}

int qmf_set_size(QmfContext *context, uint32_t value)
{
    return setField(context, &QmfContext::size, value);
}

int qmf_write_data(QmfContext *context, const void *data)
{
    if (context->mode != MODE_WRITING)
        return QMF_ERR_MODE;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (!bytes && context->size > 0)
        return QMF_ERR_GENERIC;

    md5_init(&context->digest);
    md5_update(&context->digest, bytes, context->size);
    md5_final(&context->digest, context->dataDigest);

    const int r = writeHeader(context);
    if (r < 0)
        return r;
    if (context->compressorState == COMPRESSOR_DEFLATE)
        return deflateFrom(context, bytes, context->size);
    return writeStored(context, bytes, context->size);
}

int qmf_close(QmfContext *context)
{
    if (context->compressorState == COMPRESSOR_INFLATE)
        inflateEnd(&context->compressor);
    else if (context->compressorState == COMPRESSOR_DEFLATE)
        deflateEnd(&context->compressor);
    context->compressorState = COMPRESSOR_NONE;
    delete[] context->name;
    context->name = nullptr;
    context->mode = MODE_CLOSED;
    return QMF_OK;
}
