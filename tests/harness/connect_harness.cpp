/*
 * Plays the device side for tests by setting the private state of the real connection class
 * directly. A product comes either from the catalogue or from a record built here, whose lists are
 * views into the harness's own members, so those members must outlive the record's use. State
 * setters go through the private object, which the screens read through the ordinary connection
 * interface. Commands and start requests travel the other way: they pile up until a test takes
 * them.
 */
#include "connect_harness.h"

#include "scenes/scene_connection.h"

#include <QFile>

#include <mutex>
#include <span>
#include <utility>

using vndsp::connect::AbstractVnpConnectPrivate;
using vndsp::connect::ConfigValue;
using vndsp::connect::ConnectCommand;

// The program's own connection, made as the program makes it, so it stands
// in for the singleton while it lives; its worker is never started, so no
// device is searched for.
ConnectHarness::ConnectHarness()
{
    initialize();
    setSceneConnection(this);
}

ConnectHarness::~ConnectHarness()
{
    // Withdrawn first, so the scenes hold no pointer to an object whose base classes are about to
    // be destroyed.
    setSceneConnection(nullptr);
}

AbstractVnpConnectPrivate *ConnectHarness::harnessPrivate() const
{
    return vnpPrivate();
}

bool ConnectHarness::setProduct(uint16_t productId)
{
    AbstractVnpConnectPrivate *d = harnessPrivate();
    // An unknown id returns here, before the product list or the current product is touched.
    if (!d->resolveProduct(productId))
        return false;
    auto *info = new ProductInfo;
    info->productId = productId;
    info->productName = d->productName(productId);
    d->appendProductInfo(info);
    d->setCurrentProduct(info);
    return true;
}

void ConnectHarness::setProduct(uint16_t productId, uint32_t flags)
{
    resolveMadeUp(productId, flags, std::make_unique<ProductDefinition>());
}

void ConnectHarness::setProduct(uint16_t productId, uint32_t flags, const std::vector<std::string> &outputs,
                                const std::vector<Input> &inputs)
{
    auto text = [this](const std::string &name) {
        // The deque never moves its elements when it grows, so views of earlier names stay valid;
        // in a vector, growth would move short strings and leave their views dangling. Names are
        // never removed, for the same reason.
        const std::string &kept = m_names.emplace_back(name);
        return StringView(kept.data(), kept.size());
    };
    // There is one set of channel storage, so a new call replaces the lists of the previous
    // made-up product.
    m_outputs.clear();
    for (const std::string &name : outputs) {
        OutputChannel output;
        output.name = text(name);
        m_outputs.push_back(output);
    }
    m_inputs.clear();
    for (const Input &input : inputs)
        m_inputs.emplace_back(text(input.name), input.classMask, input.locationMask);
    // The view is taken only once the vector is full, because adding an input could move the array
    // it points to. The same holds for the outputs below.
    m_inputGroup = InputGroup(text("Inputs"), InputChannelList(std::span<const InputChannel>(m_inputs)));

    auto record = std::make_unique<ProductDefinition>();
    record->outputs = OutputChannelList(std::span<const OutputChannel>(m_outputs));
    record->inputs.emplace<ProductDefinition::OwnInputGroups>(std::span<const InputGroup>(&m_inputGroup, 1));
    resolveMadeUp(productId, flags, std::move(record));
}

void ConnectHarness::setBusProduct(uint16_t productId, uint32_t flags, const std::vector<std::string> &names)
{
    m_busNames.clear();
    for (const std::string &name : names) {
        const std::string &kept = m_names.emplace_back(name);
        // Only views are stored here; the text itself stays in m_names.
        m_busNames.emplace_back(kept.data(), kept.size());
    }
    auto record = std::make_unique<ProductDefinition>();
    record->busNames = BusNameList(std::span<const StringView>(m_busNames));
    resolveMadeUp(productId, flags, std::move(record));
}

void ConnectHarness::resolveMadeUp(uint16_t productId, uint32_t flags,
                                   std::unique_ptr<ProductDefinition> record)
{
    AbstractVnpConnectPrivate *d = harnessPrivate();
    // A member and not a local, because the record's capability list is a view of this one
    // element.
    m_madeUpCapability = ProductCapability(flags);
    record->productId = productId;
    record->capabilities = CapabilityList(std::span<const ProductCapability>(&m_madeUpCapability, 1));
    // Entered before resolving, so that the lookup by id finds this record.
    d->productById[productId] = record.get();
    d->resolveProduct(productId);
    // Moving the pointer does not move the record, so the address entered above stays valid. The
    // previous record is freed only here, after the new one has been resolved.
    m_madeUpProduct = std::move(record);
    auto *info = new ProductInfo;
    info->productId = productId;
    d->appendProductInfo(info);
    d->setCurrentProduct(info);
}

bool ConnectHarness::connectProduct(uint16_t productId)
{
    if (!setProduct(productId))
        return false;
    // The product is already in place, so whoever reacts to the connection can read its
    // capabilities and lists.
    setConnectedState(true);
    setHarnessState(Connected);
    return true;
}

// The current product is left alone, so a screen can go on showing its data after the link is
// lost.
void ConnectHarness::disconnectDevice()
{
    setConnectedState(false);
    setHarnessState(Searching);
}

void ConnectHarness::setConnectedState(bool connected)
{
    harnessPrivate()->setConnected(connected);
}

void ConnectHarness::setHarnessState(State state)
{
    harnessPrivate()->setState(state, true);
}

void ConnectHarness::setFirmwareVersion(vn::Version version)
{
    AbstractVnpConnectPrivate *d = harnessPrivate();
    // The version is guarded by this mutex, so it is written under the lock here too.
    std::lock_guard lock(d->versionMutex);
    d->firmwareVersion = version;
}

void ConnectHarness::setSystemStatus(uint32_t status)
{
    harnessPrivate()->systemStatus = status;
}

void ConnectHarness::setSerialNumber(std::vector<uint8_t> bytes)
{
    harnessPrivate()->setSerialNumber(std::move(bytes));
}

void ConnectHarness::setFlashState(FlashStatus status, int percent)
{
    AbstractVnpConnectPrivate *d = harnessPrivate();
    d->flashStatus = status;
    d->flashProgress = percent;
    // Sent after both values are stored, so a slot that asks for the status sees the new one. It
    // is sent on every call, even when nothing changed.
    emit flashUpdateStatusChanged(status, percent);
}

void ConnectHarness::setStoredConfigValue(int key, ConfigValue value)
{
    // Values change only in a file a download wrote; the harness plays that
    // download with an empty file.
    vndsp::connect::IniConfigure &configure = harnessPrivate()->configure;
    QFile file(QString::fromStdString(configure.fileName()));
    // Opening for writing creates the file. An existing one is not opened, as that would truncate
    // it and lose the keys stored earlier.
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
    configure.setValue(key, value);
}

std::vector<ConnectCommand> ConnectHarness::takeCommands()
{
    std::vector<ConnectCommand> commands;
    ConnectCommand command;
    // Pops until the queue reports nothing left, so a second call in a row returns an empty list.
    // The moved-from command is filled again by the next pop.
    while (harnessPrivate()->popCommand(command, 0, false))
        commands.push_back(std::move(command));
    return commands;
}

void ConnectHarness::start()
{
    m_startRequests.push_back(StartRequest::Start);
}

void ConnectHarness::startRecovery()
{
    m_startRequests.push_back(StartRequest::Recovery);
}

std::vector<ConnectHarness::StartRequest> ConnectHarness::takeStartRequests()
{
    // Hands over the list and leaves an empty one, so each request is reported once.
    return std::exchange(m_startRequests, {});
}
