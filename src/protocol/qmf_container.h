#pragma once

// The firmware image container (".qmf" files): a procedural reader and writer
// over four stream callbacks that the owner supplies.
//
// Layout, all numbers big-endian, offsets from the start of the file:
//   0      M   name bytes, a zero byte, then zero bytes up to the next
//              multiple of 4 strictly above name length + 1 (M >= 4)
//   M      4   magic D3 8B A6 2C
//   M+4    4   format version, always 1
//   M+8    4   flags: 0x1 zlib payload, 0x100 RC4 payload; other bits kept
//   M+12   16  RC4 key, in clear (zero when not enciphered)
//   M+28   16  header digest: MD5 of the bytes from M+44 to the payload, as stored
//   M+44   16  data digest: MD5 of the plain data
//   M+60   16  information block: extra count k (u16), product id (u16),
//              variant, major, minor, patch (u8 each), address, size (u32)
//   M+76   16k extra records (opaque; at most 10 are read)
//   then       the payload
// With flag 0x100 the RC4 keystream starts at M+28 and runs without a break
// to the end of the payload; the header digest covers the enciphered bytes.
// The key travels with the file, so the cipher and both digests only guard
// against corruption.
//
// Results: 0 or a non-negative count on success, else one of the codes below.
// A context must be cleared with qmf_reset before its first use, must stay at
// one address while open (the inflater points into it), and is closed with
// qmf_close before it is opened or created again.

#include "protocol/vn_md5.h"
#include "protocol/vn_rc4.h"

#include <zlib.h>

#include <cstdint>

constexpr uint32_t QMF_FLAG_ZLIB = 0x1;
constexpr uint32_t QMF_FLAG_RC4 = 0x100;

constexpr uint32_t QMF_KEY_SIZE = 16;
constexpr uint32_t QMF_DIGEST_SIZE = 16;
constexpr uint32_t QMF_MAX_EXTRA_RECORDS = 10; // the reader reads no more than these
constexpr uint32_t QMF_FORMAT_VERSION = 1;
constexpr uint8_t QMF_MAGIC[4] = {0xD3, 0x8B, 0xA6, 0x2C};

constexpr int QMF_OK = 0;
constexpr int QMF_ERR_GENERIC = -1;
constexpr int QMF_ERR_ALLOCATION = -2;
constexpr int QMF_ERR_ZLIB_INFLATE = -3;
constexpr int QMF_ERR_MAGIC_ID = -4;
constexpr int QMF_ERR_VERSION = -5;
constexpr int QMF_ERR_MD5_HEADER = -6;
constexpr int QMF_ERR_OPEN = -7; // raised by the image file class only
constexpr int QMF_ERR_MODE = -8;
constexpr int QMF_ERR_MD5_DATA = -9;
constexpr int QMF_ERR_ZLIB = -10;
constexpr int QMF_ERR_ZLIB_DEFLATE = -11;
constexpr int QMF_ERR_MISSING_KEY = -12;

// "Generic" .. "MissingKey" for -1 .. -12, "Unknown" for anything else.
const char *qmf_code_name(int code);

struct QmfContext;

struct QmfCallbacks
{
    // Positions reading and writing at offset 0.
    void (*rewind)(QmfContext *context);
    // Positions reading and writing at an absolute offset; true when done.
    bool (*seek)(QmfContext *context, uint32_t offset);
    // Bytes read: fewer, or 0, at the end of the stream; negative on failure.
    int (*read)(QmfContext *context, void *buffer, uint32_t length);
    // Bytes written; negative on failure.
    int (*write)(QmfContext *context, const void *buffer, uint32_t length);
};

struct QmfContext
{
    char *name; // writing mode: heap copy owned by the context
    uint8_t key[QMF_KEY_SIZE];
    uint32_t flags;
    uint32_t formatVersion;
    uint16_t extraCount;
    uint16_t productId;
    uint8_t variant;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint32_t address;
    uint32_t size;
    uint32_t payloadOffset;
    uint8_t headerDigest[QMF_DIGEST_SIZE];
    uint8_t dataDigest[QMF_DIGEST_SIZE];

    z_stream compressor;     // inflate when reading, deflate when writing
    int32_t compressorState; // 0 none, 1 inflater set up, 2 deflater set up
    bool inputEnded;         // reading: the compressed input is used up
    bool streamEnded;        // reading: the zlib stream has ended

    bool cipherOn;
    RC4State cipher;
    RC4State payloadCipher; // reading: the cipher as it stands at the payload

    bool digestOn;
    MD5Context digest;

    uint8_t outputStage[8];
    uint32_t outputFill;
    uint8_t inputStage[8];

    int32_t mode; // 0 closed, 1 reading, 2 writing
    QmfCallbacks callbacks;
    void *owner; // for the callbacks; kept by qmf_open and qmf_create
};

// Clears the whole record, owner included.
int qmf_reset(QmfContext *context);

// Reading, in this order: qmf_open; getters and qmf_read_name in any order;
// qmf_seek_payload; qmf_read_data until size bytes came; qmf_check_data_digest;
// qmf_close.
int qmf_open(QmfContext *context, const QmfCallbacks *callbacks);
// Reads the name again into buffer until a zero byte or n bytes are stored;
// the buffer is not terminated when the name fills all n bytes. Returns the
// last read's result (1 after a good read).
int qmf_read_name(QmfContext *context, char *buffer, uint32_t n);
int qmf_get_product_id(const QmfContext *context, uint16_t *out);
int qmf_get_variant(const QmfContext *context, uint8_t *out);
int qmf_get_major(const QmfContext *context, uint8_t *out);
int qmf_get_minor(const QmfContext *context, uint8_t *out);
int qmf_get_patch(const QmfContext *context, uint8_t *out);
int qmf_get_address(const QmfContext *context, uint32_t *out);
int qmf_get_size(const QmfContext *context, uint32_t *out);
// Restarts the payload: seeks to it, restarts the data digest and, for
// enciphered or compressed payloads, the cipher and the inflater.
int qmf_seek_payload(QmfContext *context);
// Plain bytes delivered, fewer than asked at the end of the payload (and at
// most 1 GiB per call), or a negative code. The bytes join the data digest.
int qmf_read_data(QmfContext *context, void *buffer, uint32_t length);
int qmf_check_data_digest(QmfContext *context);

// Writing: qmf_create; the setters (size equal to the data length); one
// qmf_write_data; qmf_close. key is 16 bytes or null; flag 0x100 without a
// key is refused.
int qmf_create(QmfContext *context, uint32_t flags, const uint8_t *key, const QmfCallbacks *callbacks);
int qmf_set_name(QmfContext *context, const char *name);
int qmf_set_product_id(QmfContext *context, uint16_t value);
int qmf_set_variant(QmfContext *context, uint8_t value);
int qmf_set_major(QmfContext *context, uint8_t value);
int qmf_set_minor(QmfContext *context, uint8_t value);
int qmf_set_patch(QmfContext *context, uint8_t value);
int qmf_set_address(QmfContext *context, uint32_t value);
int qmf_set_size(QmfContext *context, uint32_t value);
// Writes header and payload for size bytes of data. Non-negative on success.
int qmf_write_data(QmfContext *context, const void *data);

// Ends the compressor, frees the name copy, sets mode 0. Safe in every state.
int qmf_close(QmfContext *context);
