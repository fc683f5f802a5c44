#pragma once

#include "base/lockable.h"
#include "catalogue/product_definition.h"
#include "connect/abstract_connect.h"
#include "connect/connect_timings.h"
#include "connect/ini_configure.h"
#include "model/dsp_converter.h"
#include "protocol/thread_wrapper.h"
#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_engine.h"
#include "protocol/work_queue.h"

#include <QMetaObject>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vndsp::connect {

// One DspModel::modelUpdated notification. It only wakes the writer, which
// converts everything the model has pending; of what the notification said
// only its type counts: type 7 asks for no write.
struct ModelUpdateRequest
{
    int modelUpdateType = 0;
};

// What identification resolved for the connected product. The catalogue
// pointers point at constant list objects of the catalogue and are read by
// indexing through them.
struct ResolvedProduct
{
    const VehicleDefinition *currentVehicle = nullptr;
    const VehicleList *vehicles = nullptr;
    const BusNameList *busNames = nullptr;
    const InputGroupList *inputGroups = nullptr;
    const BusGroupList *busGroups = nullptr;
    InputChannelArray inputChannels{};
    OutputChannelArray outputChannels{};
    const ProductCapability *capability = nullptr;
    const CapabilityList *capabilities = nullptr;
};

// The connection's worker and data. The Lockable mutex is the connection's
// state lock. The object holds the ~1 MB settings block in place and must be
// allocated on the heap; the converter and the request receivers keep the
// block's address.
class AbstractConnectPrivate : public Lockable, public vn::threadwrapper::ThreadWrapper
{
public:
    AbstractConnectPrivate();
    ~AbstractConnectPrivate() override;

    // Any thread. The slot holds at most one record: a newer one replaces
    // it, since a record only wakes the writer, which converts everything
    // pending at once.
    void pushModelRequest(const ModelUpdateRequest &request);
    void clearModelRequests();
    // Nothing waits for the writer and no write is under way.
    bool modelWritesIdle();
    // On the worker: waits up to the queue wait for one record; a stop
    // request throws from the wait like every wait point of the worker. The
    // connected worker calls it only with a record waiting.
    bool takeModelRequest(ModelUpdateRequest &request);
    // The record only wakes the writer: type 7 writes nothing, every other
    // type writes all that the model has pending. A write the device
    // refuses or does not finish goes once more; when that fails too, the
    // user is told what did not reach the device.
    bool processModelRequest(const ModelUpdateRequest &request);

    // The product name of a catalogue id, empty when the id is unknown.
    std::string productName(uint16_t productId) const;
    // Runs read on the resolved product under the product lock.
    template <typename Read> auto readProduct(Read &&read) const
    {
        std::lock_guard lock(productMutex);
        return read(product);
    }
    void setSerialNumber(std::vector<uint8_t> bytes);
    std::vector<uint8_t> serialNumberBytes() const;

    // Creates the converter over settings on first use.
    model::VnpDspModelConverter *modelConverter();

    // The DSP model belongs to the GUI thread: the worker hands each change
    // of it there and waits, bounded and stoppable, so the GUI never reads
    // the model while the worker writes it (vn::GuiHandOver: the event loop and
    // every serving wait of that thread run it). Runs call at once on the
    // model's own thread. False when the call did not run in time; then it never
    // runs. A stop request throws as at every wait point of the worker.
    bool onModelThread(const std::function<void()> &call);
    // Before a device's settings replace a modified tune: the tune is saved
    // into the data folder's "backup", and the user is told where (the
    // message comes after the step, so the worker does not wait on it).
    // Model thread. lost: the device went before it took the latest edits,
    // which the message then says instead, also when the tune was saved
    // since; openedTune: (part of) an opened tune the device did not take,
    // or that a device's settings replace before it had it, which is kept
    // though unmodified.
    void backUpModifiedTune(bool lost = false, bool openedTune = false);
    // The connected phase ended with edits the device never took: a modified
    // tune, or an opened one not on the device whole, is kept as before a
    // device's settings replace it. Worker.
    void keepUntakenEdits();
    // The block as the device last acknowledged it: after its read at
    // identification and after every write it took. Worker.
    void noteAcknowledged();

    // What the device has not taken of the model writes since the last one
    // it took: the next write sends these parts again, with the newest
    // values the block holds. Worker.
    struct UntakenWrite
    {
        model::DspWriteRequest parts;
        uint32_t headunitPending = 0;
        // The writes carried a tune the user opened.
        bool openedTune = false;
        bool any() const
        {
            return parts.partMask != 0 || parts.paramFlags != 0 || headunitPending != 0 || openedTune;
        }
    };
    UntakenWrite untaken;
    // After a write failed twice: the user is told which parts did not reach
    // the device (each part once until a write succeeds). Worker.
    void tellUntakenParts();
    // Model writes failed in a row, and the parts the user was told of.
    int failedWrites = 0;
    UntakenWrite told;
    // The user opened a tune whose whole the conversion has not taken yet.
    // Model thread.
    bool openedTuneWaiting = false;

    virtual int onDeviceIdentified(uint16_t productId);
    virtual void onDisconnected();
    // Writes every change pending in the model; full as allFromModel takes
    // it. False when the device did not take the write.
    virtual bool writeModel(bool full);
    // Clears the recovery and version-only requests and restarts the worker.
    virtual void start();
    virtual void setConnected(bool value);
    virtual bool resolveProduct(uint16_t productId);
    virtual bool downloadConfig();
    virtual void uploadConfig();
    // Whether a model write may go to the link now: only to a product this
    // program knows, never to an unknown product or a recovery link.
    virtual bool takesModelWrites() const;
    // Whether the worker thread runs now: a start then changes nothing.
    virtual bool workerRunning() const;

    AbstractConnect *q = nullptr;
    std::atomic<bool> connected{false};

    std::map<uint16_t, const ProductDefinition *> productById;

    // Serial number bytes, the DIP configuration and the system status of
    // the device, filled at identification. The serial number is read by
    // the GUI thread too and sits under the product lock; the engine thread
    // refreshes the status while others read it.
    VnpDipConfig dipConfig{};
    std::atomic<uint32_t> systemStatus{0};

    IniConfigure configure;

    // The ConnectOption values, under their own lock: the GUI thread writes
    // them, the worker reads them.
    mutable std::mutex optionsMutex;
    std::map<int, bool> options;

    // Rung by every source of the worker's work (commands, model records,
    // bus jobs that end): the worker's one wait while connected.
    vn::EventCount workBell;
    vn::threadwrapper::WorkQueue<ModelUpdateRequest> modelRequests;
    // The next model record is taken no earlier than this: the pause after
    // a record, during which commands and buses are still served. Worker.
    std::chrono::steady_clock::time_point nextModelWrite{};
    // Records pushed, and of those the ones the writer has handled.
    std::atomic<uint64_t> modelRequestsPushed{0};
    std::atomic<uint64_t> modelRequestsHandled{0};

    VnpDspSettings settings{};
    // What the device acknowledged of the block; none before the device's
    // settings are read.
    std::unique_ptr<VnpDspSettings> acknowledged;
    // Per preset, the channels whose crossover corners the device does not
    // hold: it reported none, so the model kept its own, and no write has
    // carried the block's since. What the device acknowledged holds none for
    // them. Worker.
    std::array<uint64_t, VNP_DSP_MAX_PRESETS> cornersUnheld{};

    // Requests that a flash or startRecovery leaves for the next run.
    std::atomic<bool> readVersionOnly{false};
    std::atomic<bool> recovery{false};
    std::atomic<bool> restoreModel{false};
    std::atomic<bool> pendingVehicle{false};
    std::string pendingVehicleType;
    // False when this identification's configuration download brought no
    // file: the local copy then still holds what the device had before (a
    // flash may have wiped it) and says nothing about the device.
    std::atomic<bool> configDownloaded{true};

    std::unique_ptr<model::VnpDspModelConverter> converter;

    ConnectTimings timings;

    // The DSP model's signals tied to the queue by initialize.
    QMetaObject::Connection modelUpdatedConnection;
    QMetaObject::Connection tuneAcceptedConnection;
    QMetaObject::Connection syncResettedConnection;
    // The model's signals reach this part from whichever thread changed the
    // model, through this gate: the destructor closes it under its lock, so
    // an emit running on another thread never reaches a part being deleted.
    struct ModelRequestGate
    {
        std::mutex mutex;
        AbstractConnectPrivate *open = nullptr;
    };
    std::shared_ptr<ModelRequestGate> modelRequestGate = std::make_shared<ModelRequestGate>();

protected:
    void threadBody() override;
    const char *threadName() const override;

private:
    // The worker writes the resolved product only while identifying; the
    // queries copy it under this lock so they never see a half-written list.
    mutable std::mutex productMutex;
    ResolvedProduct product;
    std::vector<uint8_t> serialNumber{0};
};

} // namespace vndsp::connect
