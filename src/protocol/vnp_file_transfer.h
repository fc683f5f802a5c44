#pragma once

// The file-transfer engine that the MDI mode owns: while a transfer runs the
// mode hands it every received byte and every tick instead of the frame
// parser, sends what it outputs raw on the link and turns its events into
// machine events. It has no thread and no timer of its own.
//
// This engine carries no transfer protocol yet: it consumes what it is given
// and never starts a transfer, so it reports no event and sends nothing.

#include <cstdarg>
#include <cstdint>

struct VnpFileTransfer;

// Event kinds, reported through the event callback; the MDI mode raises
// EV_ZMODEM_TX_STARTUP + kind in its machine.
enum : int32_t {
    VNP_FT_TX_STARTED = 0,
    VNP_FT_TX_FINISHED = 1,
    VNP_FT_TX_ABORTED = 2,
    VNP_FT_TX_CANCELED = 3,
    VNP_FT_TX_STOPPED = 4,
    VNP_FT_TX_TIMEOUT = 5,
    VNP_FT_TX_SIZE = 6,
    VNP_FT_TX_DATE = 7,
    VNP_FT_TX_POS = 8,
    VNP_FT_RX_STARTED = 9,
    VNP_FT_RX_FINISHED = 10,
    VNP_FT_RX_ABORTED = 11,
    VNP_FT_RX_CANCELED = 12,
    VNP_FT_RX_STOPPED = 13,
    VNP_FT_RX_SIZE = 14,
    VNP_FT_RX_DATE = 15,
    VNP_FT_RX_POS = 16,
    VNP_FT_EVENT_COUNT = 17,
};

struct VnpFileTransferCallbacks
{
    // Bytes to put on the link; dataFlag is 1 for a data subpacket.
    void (*send)(void *user, const uint8_t *bytes, int32_t length, int32_t dataFlag);
    void (*event)(VnpFileTransfer *transfer, void *user, int32_t kind, int32_t value);
    void (*log)(VnpFileTransfer *transfer, void *user, const char *format, va_list args);
};

// Null when memory is exhausted.
VnpFileTransfer *vnp_file_transfer_create(const VnpFileTransferCallbacks *callbacks, void *user);
void vnp_file_transfer_free(VnpFileTransfer *transfer);
// Ends whatever the engine was doing (closing any file it had open).
void vnp_file_transfer_reset(VnpFileTransfer *transfer);
// One received byte.
void vnp_file_transfer_input(VnpFileTransfer *transfer, uint8_t byte);
void vnp_file_transfer_tick(VnpFileTransfer *transfer, int32_t elapsedMs);
