/*
 * Allocates and releases the record that holds a copy of the owner's callbacks and its user
 * pointer; reset, input and tick leave that record untouched and call nothing back.
 */
#include "protocol/vnp_file_transfer.h"

#include <cstdlib>

struct VnpFileTransfer
{
    VnpFileTransferCallbacks callbacks;
    void *user;
};

VnpFileTransfer *vnp_file_transfer_create(const VnpFileTransferCallbacks *callbacks, void *user)
{
    // Zeroed, so without a callbacks argument every function pointer stays null.
    auto *transfer = static_cast<VnpFileTransfer *>(std::calloc(1, sizeof(VnpFileTransfer)));
    if (!transfer) {
        return nullptr;
    }
    if (callbacks) {
        transfer->callbacks = *callbacks;
    }
    transfer->user = user;
    return transfer;
}

void vnp_file_transfer_free(VnpFileTransfer *transfer)
{
    std::free(transfer);
}

void vnp_file_transfer_reset(VnpFileTransfer *) {}

void vnp_file_transfer_input(VnpFileTransfer *, uint8_t) {}

void vnp_file_transfer_tick(VnpFileTransfer *, int32_t) {}
