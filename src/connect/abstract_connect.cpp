#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"

#include "base/debug_trace.h"
#include "base/gui_hand_over.h"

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

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vndsp::connect {

using model::AbstractModel;
using model::DspModel;

// ---- private part ----

namespace {

// The outputs of the product the catalogue knows by this id; -1 for an id
// it does not know. Where two records share the id, the larger count: a
// tune of either product keeps every output it maps, offline.
int productOutputCount(uint16_t productId)
{
    int outputs = -1;
    for (const ProductDefinition &record : ProductCatalogue) {
        if (record.name.empty())
            break;
        if (record.productId == productId)
            outputs = std::max(outputs, static_cast<int>(record.outputs.size()));
    }
    return outputs;
}

} // namespace

AbstractConnectPrivate::AbstractConnectPrivate()
{
    modelRequests.setBell(&workBell);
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
    ++modelRequestsPushed;
    // A write supersedes a record that writes nothing (type 7), never the
    // other way round.
    modelRequests.pushMerged(request, [](ModelUpdateRequest queued, ModelUpdateRequest next) {
        return next.modelUpdateType == 7 ? queued : next;
    });
}

void AbstractConnectPrivate::clearModelRequests()
{
    modelRequests.clear();
    modelRequestsHandled = modelRequestsPushed.load();
}

bool AbstractConnectPrivate::modelWritesIdle()
{
    return modelRequests.empty() && modelRequestsHandled == modelRequestsPushed;
}

bool AbstractConnectPrivate::takeModelRequest(ModelUpdateRequest &request)
{
    return modelRequests.pop(*this, request, static_cast<uint32_t>(timings.queueWait.count()));
}

bool AbstractConnectPrivate::processModelRequest(const ModelUpdateRequest &request)
{
    // Every writer's record passes here: a link that takes no tune leaves
    // the marks in the model, for the device that will.
    if (!takesModelWrites())
        return true;
    if (request.modelUpdateType == 7)
        return true;
    if (writeModel(false)) {
        failedWrites = 0;
        told = {};
        return true;
    }
    // The write's parts stay owed (untaken): once more after the pause, then
    // only with the next edit, and the user hears of what did not arrive.
    if (++failedWrites == 1)
        pushModelRequest({AbstractModel::UpdateGlobal});
    else
        tellUntakenParts();
    return false;
}

namespace {

QString untakenPartNames(const AbstractConnectPrivate::UntakenWrite &owed)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("AbstractConnect", text); };
    const struct
    {
        uint32_t bits;
        const char *name;
    } parts[] = {
        {VNP_DSP_NAME, QT_TRANSLATE_NOOP("AbstractConnect", "tune name")},
        {VNP_DSP_PRESETS, QT_TRANSLATE_NOOP("AbstractConnect", "current preset")},
        {VNP_DSP_CHAN_MAP | VNP_DSP_SOURCE, QT_TRANSLATE_NOOP("AbstractConnect", "input routing")},
        {VNP_DSP_APP_CHANNEL, QT_TRANSLATE_NOOP("AbstractConnect", "output mapping")},
        {VNP_DSP_INPUT_GAIN, QT_TRANSLATE_NOOP("AbstractConnect", "input gains")},
        {VNP_DSP_INPUT_DELAY, QT_TRANSLATE_NOOP("AbstractConnect", "mono delay")},
        {VNP_DSP_MASTER | VNP_DSP_MASTER_BINS | VNP_DSP_MASTER_POINTS,
         QT_TRANSLATE_NOOP("AbstractConnect", "master")},
        {VNP_DSP_CHANNEL, QT_TRANSLATE_NOOP("AbstractConnect", "output gains, delays and options")},
        {VNP_DSP_CHAN_BINS | VNP_DSP_CHAN_BIQUADS | VNP_DSP_CHAN_POINTS,
         QT_TRANSLATE_NOOP("AbstractConnect", "equalizers")},
        {VNP_DSP_CHAN_FILTER, QT_TRANSLATE_NOOP("AbstractConnect", "crossovers")},
        {VNP_DSP_HEADUNIT, QT_TRANSLATE_NOOP("AbstractConnect", "head unit controls")},
        {VNP_DSP_ANC | VNP_DSP_ANC_IR, QT_TRANSLATE_NOOP("AbstractConnect", "noise cancellation")},
        {VNP_DSP_UPMIX, QT_TRANSLATE_NOOP("AbstractConnect", "upmix")},
        {VNP_DSP_TIME_ALIGN, QT_TRANSLATE_NOOP("AbstractConnect", "time alignment")},
    };
    QStringList names;
    for (const auto &part : parts) {
        if (owed.parts.partMask & part.bits)
            names << tr(part.name);
    }
    if (owed.headunitPending != 0 && !(owed.parts.partMask & VNP_DSP_HEADUNIT))
        names << tr("head unit controls");
    if (owed.parts.paramFlags & model::VnpDspModelConverter::ParamOptions)
        names << tr("loudness and bass options");
    QStringList presets;
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        if (owed.parts.presetMask & (1u << p))
            presets << QString::number(p + 1);
    }
    QString text = names.join(QStringLiteral(", "));
    if (!presets.isEmpty())
        text = tr("%1 (presets %2)").arg(text, presets.join(QStringLiteral(", ")));
    return text;
}

} // namespace

void AbstractConnectPrivate::tellUntakenParts()
{
    // Told once for each part: a write that keeps failing while the user
    // edits on does not bring a box with every edit.
    if ((untaken.parts.partMask & ~told.parts.partMask) == 0 &&
        (untaken.parts.presetMask & ~told.parts.presetMask) == 0 &&
        (untaken.parts.paramFlags & ~told.parts.paramFlags) == 0 &&
        (untaken.headunitPending & ~told.headunitPending) == 0)
        return;
    told = untaken;
    const QString text =
        QCoreApplication::translate("AbstractConnect",
                                    "The device did not take the latest changes, also when they were sent "
                                    "again. Not on the device: %1. They stay pending and go with the next "
                                    "change.")
            .arg(untakenPartNames(untaken));
    debugTrace(nullptr, "The device did not take a model write twice");
    QMetaObject::invokeMethod(
        DspModel::instance(),
        [text] { Dialogs::warning(nullptr, QCoreApplication::applicationName(), text); },
        Qt::QueuedConnection);
}

model::VnpDspModelConverter *AbstractConnectPrivate::modelConverter()
{
    if (!converter)
        converter = std::make_unique<model::VnpDspModelConverter>(&settings);
    return converter.get();
}

namespace {

// The model's thread, as the hand-over to the GUI thread knows it: its event
// loop serves the hand-over through a receiver that lives there.
class ModelThreadLoop : public vn::GuiEventLoop
{
public:
    explicit ModelThreadLoop(QThread *thread)
        : m_thread(thread)
        , m_receiver(new QObject)
    {
        // Made here and pushed to the model's thread, which it serves.
        m_receiver->moveToThread(thread);
    }
    ~ModelThreadLoop() override { m_receiver->deleteLater(); }

    bool isCurrent() const override { return QThread::currentThread() == m_thread; }
    void askToServe() override
    {
        QMetaObject::invokeMethod(
            m_receiver, [] { vn::GuiHandOver::instance().servePass(); }, Qt::QueuedConnection);
    }

private:
    QThread *const m_thread;
    QObject *const m_receiver;
};

// Hands the work to the model's thread, whose event loop (registered by
// initialize) serves it.
std::shared_ptr<vn::HandedWork> postToModelThread(std::function<void()> work)
{
    return vn::GuiHandOver::instance().post(std::move(work));
}

} // namespace

bool AbstractConnectPrivate::onModelThread(const std::function<void()> &call)
{
    DspModel *model = DspModel::instance();
    if (QThread::currentThread() == model->thread()) {
        call();
        return true;
    }
    // The step is a shared object of its own holding a copy of call: the
    // model's thread never reaches into this frame but through what call
    // refers to, and only while this thread waits for it.
    using Phase = vn::HandedWork::Phase;
    const std::shared_ptr<vn::HandedWork> step = postToModelThread(call);
    const auto end = std::chrono::steady_clock::now() + timings.modelCall;
    for (;;) {
        // A step under way is short and holds references into this frame:
        // it is waited out.
        const Phase phase = step->phase();
        if (phase == vn::HandedWork::Started || phase == vn::HandedWork::Done) {
            step->waitFor([](Phase now) { return now == vn::HandedWork::Done; });
            return true;
        }
        // Given up before it started: it never runs, and what it refers to
        // goes with this frame.
        if (std::chrono::steady_clock::now() >= end && step->withdraw())
            return false;
        try {
            checkRunState();
        } catch (...) {
            step->withdrawOrWaitOut();
            throw;
        }
        // Ends at once when the step has run or a stop is requested.
        step->waitFor([](Phase now) { return now != vn::HandedWork::Queued; }, end, stopToken());
    }
}

void AbstractConnectPrivate::noteAcknowledged()
{
    if (acknowledged)
        *acknowledged = settings;
    else
        acknowledged = std::make_unique<VnpDspSettings>(settings);
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
            if (!(cornersUnheld[p] & (uint64_t{1} << c)))
                continue;
            VnpDspChannel &channel = acknowledged->channels[c][p];
            channel.loP = 0;
            channel.hiP = 0;
            channel.loPSlope = 0;
            channel.hiPSlope = 0;
        }
    }
}

void AbstractConnectPrivate::keepUntakenEdits()
{
    ModelUpdateRequest request;
    const bool queued = modelRequests.pop(*this, request, 0, false);
    const UntakenWrite owed = std::exchange(untaken, {});
    failedWrites = 0;
    told = {};
    if (!owed.any() && !queued)
        return;
    // Meant for the device that went: the next one gets its own settings.
    clearModelRequests();
    // A queued record only wakes the worker, and a failed write may have
    // carried what the device holds already: the edits it announced may
    // have gone out with an earlier write, or come back to the device's
    // values. Only edits that change what the device acknowledged are lost,
    // and an opened tune that did not reach it whole. The pending edits are
    // converted on the model's thread, into a copy: the block goes with the
    // device, the next one gets its own settings. Posted, not waited for: a
    // stop of the worker (the restart after the failure the loss caused)
    // must not cut it. It goes the way of the model steps, so the model's
    // thread runs it before the model reset that follows the disconnect,
    // also when that thread is serving steps the moment the reset arrives.
    auto block = std::make_shared<VnpDspSettings>(settings);
    std::shared_ptr<const VnpDspSettings> device =
        acknowledged ? std::make_shared<const VnpDspSettings>(*acknowledged) : nullptr;
    postToModelThread([this, connection = QPointer<QObject>(q), block, device, openedTune = owed.openedTune] {
        if (!connection)
            return;
        const bool tune = std::exchange(openedTuneWaiting, false) || openedTune;
        model::DspWriteRequest pending;
        model::VnpDspModelConverter(block.get()).allFromModel(pending, false);
        if (!tune) {
            if (device) {
                // The current preset is no edit of the tune: the device
                // switches it itself, and the window follows.
                block->currentPreset = device->currentPreset;
                // Nor are corners the device holds none of, while the
                // filter is off on both.
                for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
                    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
                        const VnpDspChannel &held = device->channels[c][p];
                        VnpDspChannel &owed = block->channels[c][p];
                        if (model::VnpDspModelConverter::sameCrossover(held, owed)) {
                            owed.loP = held.loP;
                            owed.hiP = held.hiP;
                            owed.loPSlope = held.loPSlope;
                            owed.hiPSlope = held.hiPSlope;
                        }
                    }
                }
                if (std::memcmp(device.get(), block.get(), sizeof *block) == 0)
                    return;
            } else if (!DspModel::instance()->isModified()) {
                return;
            }
        }
        debugTrace(nullptr, "The device went before it took the latest edits");
        backUpModifiedTune(true, tune);
    });
}

void AbstractConnectPrivate::backUpModifiedTune(bool lost, bool openedTune)
{
    DspModel *model = DspModel::instance();
    // Edits the device lost are told also when the tune was saved since:
    // the device still lacks them.
    if (!lost && !model->isModified() && !openedTune)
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
    if (lost && openedTune)
        text = saved
                   ? tr("The connection to the device was lost before the opened tune reached it whole. The "
                        "tune was saved to %1.")
                         .arg(QDir::toNativeSeparators(path))
                   : tr("The connection to the device was lost before the opened tune reached it whole, "
                        "and the tune could not be saved.");
    else if (lost)
        text = saved ? tr("The connection to the device was lost before it took the latest changes. The tune "
                          "with these changes was saved to %1.")
                           .arg(QDir::toNativeSeparators(path))
                     : tr("The connection to the device was lost before it took the latest changes, and the "
                          "tune could not be saved: the changes were not written.");
    else if (openedTune && !model->isModified())
        text = saved ? tr("The opened tune was saved to %1 before the connected device's settings replaced "
                          "it.")
                           .arg(QDir::toNativeSeparators(path))
                     : tr("The opened tune could not be saved before the connected device's settings "
                          "replaced it.");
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

bool AbstractConnectPrivate::writeModel(bool full)
{
    model::VnpDspModelConverter *conv = modelConverter();
    model::DspWriteRequest write;
    bool openedTune = false;
    // The conversion runs on the model's thread while this one waits, the
    // only time that thread touches the block: taking a mark, reading its
    // values and clearing it is one step there, between two edits, and no
    // thread reads the model while another changes it.
    bool converted = false;
    try {
        converted = onModelThread([&] {
            conv->allFromModel(write, full);
            openedTune = std::exchange(openedTuneWaiting, false);
        });
    } catch (...) {
        // Stopped while waiting for the conversion: the record that woke this
        // write is back in the queue, so the stop's keeping of untaken edits
        // still finds them, whether or not the conversion had run.
        pushModelRequest({AbstractModel::UpdateGlobal});
        throw;
    }
    if (!converted) {
        // The marks are still in the model: the next record takes them.
        pushModelRequest({AbstractModel::UpdateGlobal});
        return true;
    }
    // What earlier writes did not deliver goes along, with the newest values
    // the block now holds. Owed until the device takes it: a stop or a lost
    // link meanwhile finds it in untaken.
    write.partMask |= untaken.parts.partMask;
    write.channelMask |= untaken.parts.channelMask;
    write.presetMask |= untaken.parts.presetMask;
    write.paramFlags |= untaken.parts.paramFlags;
    settings.headunitPending |= untaken.headunitPending;
    untaken = {write, settings.headunitPending, openedTune || untaken.openedTune};

    if (write.partMask != 0) {
        bool written = false;
        emit q->doDspWrite(&settings, &written, write.partMask, write.presetMask, write.channelMask);
        if (!written)
            return false;
        // The block's corners went with the crossovers written.
        if (write.partMask & VNP_DSP_CHAN_FILTER) {
            for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
                if (write.presetMask & (1u << p))
                    cornersUnheld[p] &= ~write.channelMask;
            }
        }
        untaken.parts = {0, 0, 0, write.paramFlags};
        untaken.headunitPending = 0;
    }
    if (write.paramFlags & model::VnpDspModelConverter::ParamOptions) {
        // A flag of its own: a receiver that leaves it alone reports failure,
        // not the outcome of the write before it.
        bool written = false;
        emit q->doDspParamWrite(&written, VNP_DSP_PARAM_FEATURES, settings.options);
        if (!written)
            return false;
    }
    untaken = {};
    noteAcknowledged();
    return true;
}

bool AbstractConnectPrivate::downloadConfig()
{
    return true;
}

void AbstractConnectPrivate::uploadConfig() {}

bool AbstractConnectPrivate::takesModelWrites() const
{
    return true;
}

bool AbstractConnectPrivate::workerRunning() const
{
    return false;
}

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
    QThread *const modelThread = model->thread();
    vn::GuiHandOver::instance().useEventLoop(
        modelThread, [modelThread] { return std::make_unique<ModelThreadLoop>(modelThread); });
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
        [gate, model](AbstractModel::ModelUpdateType type) {
            // A tune being read changes the model on its way; an accepted
            // tune is sent whole once the open is decided (tuneAccepted).
            if (model->isReadingTune())
                return;
            std::lock_guard lock(gate->mutex);
            if (gate->open)
                gate->open->pushModelRequest({type});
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
            if (!gate->open)
                return;
            // Until a write takes the whole of it, a lost link keeps the
            // tune, though an open leaves it unmodified.
            gate->open->openedTuneWaiting = true;
            gate->open->pushModelRequest({AbstractModel::UpdateGlobal});
        },
        Qt::DirectConnection);
    d->syncResettedConnection = QObject::connect(
        model, &DspModel::syncResetted, model,
        [gate] {
            std::lock_guard lock(gate->mutex);
            if (!gate->open)
                return;
            // The device's settings replaced the tune.
            gate->open->openedTuneWaiting = false;
            gate->open->clearModelRequests();
        },
        Qt::DirectConnection);
}

void AbstractConnect::start()
{
    // Only startRecovery asks for a recovery link: a start after one gives a
    // normal link. A worker that runs keeps the link it has.
    if (!d_ptr->workerRunning())
        d_ptr->recovery = false;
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
