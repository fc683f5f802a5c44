/*
 * Turns raw phase numbers and counts into the states and percentages of a flash job and of a file
 * transfer. Each status keeps its values in a private struct that a copy duplicates in full, so a
 * copy does not follow later updates. update() writes the fields through assign(), which notes
 * whether anything differed, and the returned flag tells the caller whether there is news to pass
 * on. Nothing here locks, so updates and reads need one thread or a lock held by the caller.
 */
#include "protocol/vnp_status.h"

#include <algorithm>

namespace vn::vnp {

struct FlashStatusPrivate
{
    int32_t state = FlashStatus::Idle;
    uint64_t uploadTotal = 0;
    uint64_t uploadDone = 0;
    uint64_t programmingTotal = 0;
    uint64_t programmingDone = 0;
    bool active = false;
};

struct FileTransferStatusPrivate
{
    int32_t state = FileTransferStatus::Idle;
    // Stays 0 until the first update(), which sets it to 1 and so reports a change even for a
    // report of all zeros.
    int32_t valid = 0;
    uint64_t total = 0;
    uint64_t position = 0;
};

namespace {

// Stores a value and notes whether it differed.
template <typename T> void assign(T &field, T value, bool &changed)
{
    if (field != value) {
        field = value;
        changed = true;
    }
}

int32_t percentOf(uint64_t done, uint64_t total)
{
    // -1 marks an unknown total, which percent() must tell apart from 0 %. Fractions are cut, so 1
    // of 3 gives 33, and nothing caps the value at 100 if done exceeds total.
    return total == 0 ? -1 : static_cast<int32_t>(done * 100 / total);
}

} // namespace

FlashStatus::FlashStatus()
    : d(std::make_unique<FlashStatusPrivate>())
{}

FlashStatus::FlashStatus(const FlashStatus &other)
    : d(std::make_unique<FlashStatusPrivate>(*other.d))
{}

FlashStatus &FlashStatus::operator=(const FlashStatus &other)
{
    *d = *other.d;
    return *this;
}

// Defaulted here, where FlashStatusPrivate is complete, because unique_ptr needs the full type to
// delete it.
FlashStatus::~FlashStatus() = default;

int32_t FlashStatus::state() const
{
    return d->state;
}

uint64_t FlashStatus::uploadTotal() const
{
    return d->uploadTotal;
}

uint64_t FlashStatus::uploadDone() const
{
    return d->uploadDone;
}

uint64_t FlashStatus::programmingTotal() const
{
    return d->programmingTotal;
}

uint64_t FlashStatus::programmingDone() const
{
    return d->programmingDone;
}

bool FlashStatus::active() const
{
    return d->active;
}

int32_t FlashStatus::percent() const
{
    const int32_t upload = percentOf(d->uploadDone, d->uploadTotal);
    const int32_t programming = std::max(percentOf(d->programmingDone, d->programmingTotal), 0);
    // With an upload total, each stage is half of the whole: upload 100 and programming 25 give
    // 62, and a finished upload with no programming total yet gives 50. Without an upload total,
    // programming counts alone.
    if (upload < 0) {
        return programming;
    }
    return (upload + programming) / 2;
}

bool FlashStatus::update(bool flashing, const VnpProgress &flash, const VnpProgress &transfer)
{
    FlashStatusPrivate &s = *d;
    bool changed = false;
    auto set = [&](int32_t state, bool active) {
        assign(s.state, state, changed);
        assign(s.active, active, changed);
    };

    // The phase numbers are those the flashing jobs report: the job's own
    // phase while the image is uploaded (transfer phase 0 or 2), then the
    // transfer phase of the device-side steps.
    if (!flashing) {
        set(Idle, false);
    } else if (transfer.phase == 0 || transfer.phase == 2) {
        // The flash phase matters only in this branch. Flash phase 2 with 250 done of 1000 and
        // transfer phase 0 gives Uploading with those counts.
        switch (flash.phase) {
        case 0:
            set(Uploading, true);
            // The type is spelled out because a literal 0 would deduce int against the field's
            // uint64_t.
            assign<uint64_t>(s.uploadTotal, 0, changed);
            assign<uint64_t>(s.uploadDone, 0, changed);
            break;
        case 1:
            set(Uploading, true);
            assign(s.uploadTotal, flash.total, changed);
            assign<uint64_t>(s.uploadDone, 0, changed);
            break;
        case 2:
        case 3:
            set(Uploading, true);
            assign(s.uploadTotal, flash.total, changed);
            assign(s.uploadDone, flash.done, changed);
            break;
        case 4:
            set(UploadFailed, false);
            break;
        // An unlisted phase leaves the record as it was, so update() returns false.
        default:
            break;
        }
    } else if (transfer.phase >= 5 && transfer.phase <= 10) {
        set(Programming, true);
        assign(s.programmingTotal, transfer.total, changed);
        assign(s.programmingDone, transfer.done, changed);
    } else {
        switch (transfer.phase) {
        case 1:
            set(FlashingStarted, true);
            break;
        case 3:
            set(CheckingFile, true);
            break;
        case 4:
            set(DeletingFile, true);
            break;
        case 11:
            set(Verifying, true);
            break;
        case 12:
            set(Complete, false);
            break;
        case 14:
            set(Failed, false);
            break;
        default:
            break;
        }
    }
    return changed;
}

FileTransferStatus::FileTransferStatus()
    : d(std::make_unique<FileTransferStatusPrivate>())
{}

FileTransferStatus::FileTransferStatus(const FileTransferStatus &other)
    : d(std::make_unique<FileTransferStatusPrivate>(*other.d))
{}

FileTransferStatus &FileTransferStatus::operator=(const FileTransferStatus &other)
{
    *d = *other.d;
    return *this;
}

FileTransferStatus::~FileTransferStatus() = default;

int32_t FileTransferStatus::state() const
{
    return d->state;
}

bool FileTransferStatus::valid() const
{
    return d->valid != 0;
}

uint64_t FileTransferStatus::total() const
{
    return d->total;
}

uint64_t FileTransferStatus::position() const
{
    return d->position;
}

int32_t FileTransferStatus::percent() const
{
    // An unknown total reads as 0 %, which also avoids dividing by zero; 512 of 2048 gives 25.
    return d->total == 0 ? 0 : static_cast<int32_t>(d->position * 100 / d->total);
}

bool FileTransferStatus::update(const VnpProgress &transfer)
{
    FileTransferStatusPrivate &s = *d;
    bool changed = false;
    int32_t state = Idle;
    switch (transfer.phase) {
    case 1:
    case 2:
        state = Transferring;
        break;
    case 3:
        state = Done;
        break;
    case 4:
        state = Failed;
        break;
    // Phase 0 and unlisted numbers give Idle, but the counts below are still taken from the
    // report.
    default:
        break;
    }
    assign(s.valid, 1, changed);
    assign(s.state, state, changed);
    assign(s.total, transfer.total, changed);
    assign(s.position, transfer.done, changed);
    return changed;
}

} // namespace vn::vnp
