#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"

#include "base/debug_trace.h"

#include "catalogue/product_catalogue.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"
#include "resources/resource_trees.h"

#include "connect/update_checker_p.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMetaEnum>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vndsp::connect {

using model::AbstractModel;
using model::DspModel;

// ---- private part ----

namespace {

// The outputs of the product the catalogue knows by this id (the later
// record where two share it); -1 for an id it does not know.
int productOutputCount(uint16_t productId)
{
    int outputs = -1;
    for (const ProductDefinition &record : ProductCatalogue) {
        if (record.name.empty())
            break;
        if (record.productId == productId)
            outputs = static_cast<int>(record.outputs.size());
    }
    return outputs;
}

} // namespace

AbstractConnectPrivate::AbstractConnectPrivate()
{
    // Later records win where two share an id.
    for (const ProductDefinition &record : ProductCatalogue) {
        if (record.name.empty())
            break;
        productById[record.productId] = &record;
    }
    vnp_dsp_settings_init(&settings);
    // Offline, a tune maps speakers only to the outputs of its product.
    DspModel::setProductOutputs(&productOutputCount);
}

AbstractConnectPrivate::~AbstractConnectPrivate()
{
    // The public object has stopped the worker already; this covers a
    // private part that never got one.
    ThreadWrapper::stop();
}

void AbstractConnectPrivate::threadBody() {}

const char *AbstractConnectPrivate::threadName() const
{
    return "DspConnect";
}

void AbstractConnectPrivate::pushModelRequest(const ModelUpdateRequest &request)
{
    modelRequests.push(request);
}

void AbstractConnectPrivate::clearModelRequests()
{
    modelRequests.clear();
}

bool AbstractConnectPrivate::takeModelRequest(ModelUpdateRequest &request)
{
    return modelRequests.pop(*this, request, static_cast<uint32_t>(timings.queueWait.count()));
}

bool AbstractConnectPrivate::processModelRequest(const ModelUpdateRequest &request)
{
    if (request.modelUpdateType == 7)
        return writeModelType7();
    return writeModel(nullptr, false);
}

model::VnpDspModelConverter *AbstractConnectPrivate::modelConverter()
{
    if (!converter)
        converter = std::make_unique<model::VnpDspModelConverter>(&settings);
    return converter.get();
}

bool AbstractConnectPrivate::onModelThread(const std::function<void()> &call)
{
    DspModel *model = DspModel::instance();
    if (QThread::currentThread() == model->thread()) {
        call();
        return true;
    }
    struct Step
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool done = false;
        bool dropped = false;
    };
    const auto step = std::make_shared<Step>();
    // The step reaches call only while the worker still waits for it.
    QMetaObject::invokeMethod(
        model,
        [step, &call] {
            {
                std::lock_guard lock(step->mutex);
                if (step->dropped)
                    return;
                step->started = true;
            }
            call();
            {
                std::lock_guard lock(step->mutex);
                step->done = true;
            }
            step->changed.notify_all();
        },
        Qt::QueuedConnection);
    const auto end = std::chrono::steady_clock::now() + timings.modelCall;
    std::unique_lock lock(step->mutex);
    for (;;) {
        // A step under way is short and holds references into this frame:
        // it is waited out.
        if (step->started) {
            step->changed.wait(lock, [&step] { return step->done; });
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            step->dropped = true;
            return false;
        }
        lock.unlock();
        try {
            checkRunState();
        } catch (...) {
            lock.lock();
            step->changed.wait(lock, [&step] { return !step->started || step->done; });
            step->dropped = true;
            throw;
        }
        lock.lock();
        step->changed.wait_for(lock, timings.waitSlice, [&step] { return step->started; });
    }
}

void AbstractConnectPrivate::noteAcknowledged()
{
    if (acknowledged)
        *acknowledged = settings;
    else
        acknowledged = std::make_unique<VnpDspSettings>(settings);
}

bool AbstractConnectPrivate::pendingEditsChangeBlock()
{
    // Converted into the block as it stands: the block goes with the
    // device, the next one gets its own settings.
    model::DspWriteRequest pending;
    // A tune being read cannot be compared: the back-up, on the model's
    // thread, then goes by whether the model is still modified.
    if (!DspModel::instance()->convertUnlessReadingTune([&] { modelConverter()->allFromModel(pending, false); }))
        return true;
    return !acknowledged || std::memcmp(acknowledged.get(), &settings, sizeof settings) != 0;
}

void AbstractConnectPrivate::keepUntakenEdits()
{
    ModelUpdateRequest request;
    const bool queued = modelRequests.pop(*this, request, 0, false);
    if (!std::exchange(editsUntaken, false) && !queued)
        return;
    // Meant for the device that went: the next one gets its own settings.
    modelRequests.clear();
    // A queued record only wakes the worker, and a failed write may have
    // carried what the device holds already: the edits it announced may
    // have gone out with an earlier write, or come back to the device's
    // values. Only edits that change what the device acknowledged are lost.
    if (!pendingEditsChangeBlock())
        return;
    debugTrace(nullptr, "The device went before it took the latest edits");
    // Posted, not waited for: a stop of the worker (the restart after the
    // failure the loss caused) must not cut it. The model's thread runs it
    // before the model reset that follows the disconnect.
    QMetaObject::invokeMethod(
        DspModel::instance(),
        [this, connection = QPointer<QObject>(q)] {
            if (connection)
                backUpModifiedTune(true);
        },
        Qt::QueuedConnection);
}

void AbstractConnectPrivate::backUpModifiedTune(bool lost)
{
    DspModel *model = DspModel::instance();
    if (!model->isModified())
        return;
    const auto tr = [](const char *text) { return QCoreApplication::translate("AbstractConnect", text); };
    QString folder = QStandardPaths::locate(QStandardPaths::AppDataLocation, QStringLiteral("backup"),
                                            QStandardPaths::LocateDirectory);
    if (folder.isEmpty()) {
        folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                     .filePath(QStringLiteral("backup"));
        QDir().mkpath(folder);
    }
    // A tune made offline names no product: its backup says so instead of
    // leaving the product fields empty.
    const QString name = QString::fromStdString(productName(model->product()));
    const QDateTime now = QDateTime::currentDateTime();
    const QString file = tuneBackupFileName(model->product(), name, now);
    const QString path = QDir(folder).filePath(file);
    const bool saved = model->saveAs(path, false, 0);
    QString text;
    if (lost)
        text = saved ? tr("The connection to the device was lost before it took the latest changes. The tune "
                          "with these changes was saved to %1.")
                           .arg(QDir::toNativeSeparators(path))
                     : tr("The connection to the device was lost before it took the latest changes, and the "
                          "tune could not be saved: the changes were not written.");
    else
        text =
            saved ? tr("The unsaved tune was saved to %1 before the connected device's settings replaced it.")
                        .arg(QDir::toNativeSeparators(path))
                  : tr("The unsaved tune could not be saved before the connected device's settings replaced "
                       "it.");
    QTimer::singleShot(0, model, [saved, text] {
        const QString title = QCoreApplication::applicationName();
        if (saved)
            Dialogs::information(nullptr, title, text);
        else
            Dialogs::warning(nullptr, title, text);
    });
}

void AbstractConnectPrivate::start()
{
    readVersionOnly = false;
    recovery = false;
    // Past the gate of a derived connection: the caller has passed it.
    q->AbstractConnect::stop(false);
    ThreadWrapper::start(false);
}

void AbstractConnectPrivate::setConnected(bool value)
{
    if (connected.exchange(value) != value)
        emit q->connected(value);
}

void AbstractConnectPrivate::onDisconnected()
{
    onModelThread([] { DspModel::instance()->reset(false, true, true, true, false); });
}

bool AbstractConnectPrivate::writeModel(const ModelUpdateRequest *request, bool full)
{
    model::VnpDspModelConverter *conv = modelConverter();
    model::DspWriteRequest write;
    const bool converted = DspModel::instance()->convertUnlessReadingTune([&] {
        if (request)
            conv->fromModel(write, static_cast<AbstractModel::ModelUpdateType>(request->modelUpdateType),
                            request->flags, request->profile,
                            static_cast<DspModel::SpeakerType>(request->speakerType));
        else
            conv->allFromModel(write, full);
    });
    // A tune being read replaces what this request announced; it goes to
    // the device whole by its own request once it is read.
    if (!converted)
        return true;

    if (write.partMask != 0) {
        bool written = false;
        emit q->doDspWrite(&settings, &written, write.partMask, write.presetMask, write.channelMask);
        if (request)
            emit q->doDspSave(static_cast<AbstractModel::ModelUpdateType>(request->modelUpdateType),
                              request->flags, request->profile);
        if (!written)
            return false;
    }
    if (write.paramFlags & model::VnpDspModelConverter::ParamOptions) {
        // A flag of its own: a receiver that leaves it alone reports failure,
        // not the outcome of the write before it.
        bool written = false;
        emit q->doDspParamWrite(&written, VNP_DSP_PARAM_FEATURES, settings.options);
        if (written)
            noteAcknowledged();
        return written;
    }
    noteAcknowledged();
    return true;
}

bool AbstractConnectPrivate::writeModelType7()
{
    return true;
}

bool AbstractConnectPrivate::downloadConfig()
{
    return true;
}

void AbstractConnectPrivate::uploadConfig() {}

// ---- public object ----

AbstractConnect::AbstractConnect(AbstractConnectPrivate *d, QObject *parent)
    : QObject(parent)
    , d_ptr(d)
{
    d->q = this;
    registerProductPictures();
    qRegisterMetaType<UINT32>("UINT32");
    qRegisterMetaType<UINT64>("UINT64");
    qRegisterMetaType<void *>("void *");
}

AbstractConnect::~AbstractConnect()
{
    // Not through the virtual slot: the derived parts are gone by now.
    d_ptr->ThreadWrapper::stop();
    {
        std::lock_guard lock(d_ptr->modelRequestGate->mutex);
        d_ptr->modelRequestGate->open = nullptr;
    }
    QObject::disconnect(d_ptr->modelUpdatedConnection);
    QObject::disconnect(d_ptr->tuneAcceptedConnection);
    QObject::disconnect(d_ptr->syncResettedConnection);
    delete d_ptr;
}

void AbstractConnect::initialize()
{
    AbstractConnectPrivate *d = d_ptr;
    const QMetaEnum keys = QMetaEnum::fromType<ConnectOption>();
    {
        std::lock_guard lock(d->optionsMutex);
        for (int i = 0; i < keys.keyCount(); ++i)
            d->options[keys.value(i)] = false;
    }

    // Direct, with the model as context: the push runs on whichever thread
    // changed the model and takes only the queue mutex.
    DspModel *model = DspModel::instance();
    QObject::disconnect(d->modelUpdatedConnection);
    QObject::disconnect(d->tuneAcceptedConnection);
    QObject::disconnect(d->syncResettedConnection);
    const std::shared_ptr<AbstractConnectPrivate::ModelRequestGate> gate = d->modelRequestGate;
    {
        std::lock_guard lock(gate->mutex);
        gate->open = d;
    }
    d->modelUpdatedConnection = QObject::connect(
        model, &DspModel::modelUpdated, model,
        [gate, model](AbstractModel::ModelUpdateType type, int flags, int profile,
                      DspModel::SpeakerType speakerType) {
            // A tune being read changes the model on its way; an accepted
            // tune is sent whole once the open is decided (tuneAccepted).
            if (model->isReadingTune())
                return;
            std::lock_guard lock(gate->mutex);
            if (gate->open)
                gate->open->pushModelRequest({type, speakerType, flags, profile});
        },
        Qt::DirectConnection);
    // The open is decided and syncAll has marked the whole tune: one request
    // wakes the writer, which sends everything pending. Edits queued before
    // the read wait in the worker while it runs, so none goes out with
    // half-read values; edits after it queue behind this request.
    d->tuneAcceptedConnection = QObject::connect(
        model, &DspModel::tuneAccepted, model,
        [gate] {
            std::lock_guard lock(gate->mutex);
            if (gate->open)
                gate->open->pushModelRequest(
                    {AbstractModel::UpdateGlobal, DspModel::NoSpeaker, int(DspModel::GlobalSyncAllBits), -1});
        },
        Qt::DirectConnection);
    d->syncResettedConnection = QObject::connect(
        model, &DspModel::syncResetted, model,
        [gate] {
            std::lock_guard lock(gate->mutex);
            if (gate->open)
                gate->open->clearModelRequests();
        },
        Qt::DirectConnection);
}

void AbstractConnect::start()
{
    d_ptr->ThreadWrapper::start(false);
}

void AbstractConnect::stop(bool force)
{
    // A run that ended by itself is still joined: the join is immediate and
    // leaves nothing for the destructor. So force adds nothing here.
    (void)force;
    d_ptr->ThreadWrapper::stop();
}

void AbstractConnect::startRecovery()
{
    d_ptr->recovery = true;
    AbstractConnect::stop(false);
    d_ptr->ThreadWrapper::start(false);
}

ConfigValue AbstractConnect::configValue(int key)
{
    return d_ptr->configure.value(key);
}

void AbstractConnect::setConfigValue(int key, ConfigValue value)
{
    d_ptr->configure.setValue(key, value);
}

bool AbstractConnect::option(ConnectOption key) const
{
    std::lock_guard lock(d_ptr->optionsMutex);
    const auto it = d_ptr->options.find(key);
    if (it == d_ptr->options.end())
        throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

void AbstractConnect::setOption(ConnectOption key, bool value)
{
    std::lock_guard lock(d_ptr->optionsMutex);
    d_ptr->options[key] = value;
}

bool AbstractConnect::isConnected() const
{
    return d_ptr->connected;
}

} // namespace vndsp::connect
