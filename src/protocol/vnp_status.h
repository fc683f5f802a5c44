#pragma once

// The protocol client's two progress objects. Flashing and file transfers
// report phases and counts through their jobs; these condense them into a
// state and a percentage, and tell whether anything changed so that handlers
// run only on change. Both are updated on the client's "VNP" thread; a copy
// is a snapshot another thread may keep.

#include "protocol/vnp_notifications.h"

#include <cstdint>
#include <memory>

namespace vn::vnp {

struct FlashStatusPrivate;
struct FileTransferStatusPrivate;

class FlashStatus
{
public:
    enum State : int32_t {
        Idle = 0,
        Uploading = 1, // the image goes to the device
        UploadFailed = 2,
        FlashingStarted = 3,
        CopyingFile = 4, // never produced by the update
        CheckingFile = 5,
        DeletingFile = 6,
        Programming = 7,
        Verifying = 8,
        Complete = 9,
        Failed = 10,
    };

    FlashStatus();
    FlashStatus(const FlashStatus &other);
    FlashStatus &operator=(const FlashStatus &other);
    ~FlashStatus();

    int32_t state() const;
    uint64_t uploadTotal() const;
    uint64_t uploadDone() const;
    uint64_t programmingTotal() const;
    uint64_t programmingDone() const;
    bool active() const;
    // Upload and programming percentages averaged; the programming one alone
    // while nothing was uploaded. 0 when neither total is known.
    int32_t percent() const;

    // Applies a change of the inputs: whether a flash job is running, its own
    // progress and the transfer progress it reports. True when a field
    // changed.
    bool update(bool flashing, const VnpProgress &flash, const VnpProgress &transfer);

private:
    std::unique_ptr<FlashStatusPrivate> d;
};

class FileTransferStatus
{
public:
    enum State : int32_t {
        Idle = 0,
        Transferring = 1,
        Failed = 2,
        Done = 3,
    };

    FileTransferStatus();
    FileTransferStatus(const FileTransferStatus &other);
    FileTransferStatus &operator=(const FileTransferStatus &other);
    ~FileTransferStatus();

    int32_t state() const;
    bool valid() const; // true once a transfer reported
    uint64_t total() const;
    uint64_t position() const;
    // position x 100 / total; 0 when the total is 0.
    int32_t percent() const;

    // Applies a transfer report; true when a field changed.
    bool update(const VnpProgress &transfer);

private:
    std::unique_ptr<FileTransferStatusPrivate> d;
};

} // namespace vn::vnp
