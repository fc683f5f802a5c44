/*
 * Turns the product id a device reports into a resolved product and loads the device's settings
 * into the model. resolveProduct() picks the channels, vehicle and capabilities from the product's
 * definition and publishes them under productMutex. onDeviceIdentified() then reads the settings
 * for just those channels, switches the model's options to match and converts the settings on the
 * model's thread. The queries at the end read the published product under the lock, or look up
 * texts by the product id the model holds.
 */
#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"

#include "model/dsp_converter.h"
#include "model/dsp_model.h"

#include <cstdio>

namespace vndsp::connect {

using model::DspModel;

namespace {

constexpr uint32_t ReadAllParts = 0xFF3F001F;
constexpr uint32_t ReadAllPresets = 15;
// The first settings version whose devices report the feature word.
constexpr uint32_t FeatureWordVersion = 210;

// Capability flags and the model options they switch, in the order set.
constexpr struct
{
    uint32_t flag;
    DspModel::ModelOption option;
} kCapabilityOptions[] = {
    {ProductCapability::Crossover, DspModel::OptionCrossover},
    {ProductCapability::SpeakerEqMode, DspModel::OptionBiquadEq},
    {ProductCapability::ChannelEq, DspModel::OptionChannelEq},
    {ProductCapability::MasterEq, DspModel::OptionMasterEq},
    {ProductCapability::TimeAlign, DspModel::OptionTimeAlign},
    {ProductCapability::InputGains, DspModel::OptionInputGains},
    {0x20, DspModel::OptionVolumeCurve},
    {ProductCapability::DirectPassthrough, DspModel::OptionChannelOptions},
    {ProductCapability::Upmix, DspModel::OptionUpmix},
    {0x100, DspModel::OptionAnc},
    {ProductCapability::Limiter, DspModel::OptionLimiter},
    {ProductCapability::Masternode, DspModel::OptionMasterNode},
};

// Appends the named entries of a list to out from position at, as far as
// out reaches; returns the new end.
template <typename List, typename Out> std::size_t appendNamed(const List &list, Out &out, std::size_t at)
{
    // A list ends at its first unnamed entry or at its capacity, and entries that do not fit in
    // out are left off. With at = 4 and three named entries, slots 4 to 6 are filled and 7 is
    // returned.
    for (std::size_t i = 0; i < List::capacity() && at < out.size(); ++i) {
        const auto &entry = list[i];
        if (entry.name.empty())
            break;
        out[at++] = entry;
    }
    return at;
}

std::string recordText(const std::map<uint16_t, const ProductDefinition *> &byId, uint16_t id,
                       StringView ProductDefinition::*field)
{
    const auto it = byId.find(id);
    if (it == byId.end() || !it->second)
        return {};
    return (it->second->*field).toStdString();
}

} // namespace

// Builds the whole result in a local object, so an unknown id returns false with the former
// product untouched. The result keeps pointers into the definition, which therefore has to outlive
// it.
bool AbstractConnectPrivate::resolveProduct(uint16_t productId)
{
    const auto found = productById.find(productId);
    if (found == productById.end() || !found->second)
        return false;
    const ProductDefinition &record = *found->second;

    ResolvedProduct next;
    std::size_t outputs = appendNamed(record.outputs, next.outputChannels, 0);

    next.capabilities = &record.capabilities;
    const CapabilityList &capabilities = record.capabilities;
    // Without flags in the second entry, the first one holds for the product whatever its vehicle.
    // Otherwise the choice waits until the vehicle is known.
    if (capabilities[1].flags == 0)
        next.capability = &capabilities[0];

    const InputGroupList *groups = nullptr;
    if (const VehicleList *vehicles = std::get_if<ProductDefinition::Vehicles>(&record.inputs)) {
        next.vehicles = vehicles;
        std::size_t count = 0;
        while (count < VehicleList::capacity() && !(*vehicles)[count].key.empty())
            ++count;

        const VehicleDefinition *selected = nullptr;
        // A single vehicle needs no configuration. With several, the configured type text must
        // equal a vehicle's key; an int, which is also how an absent key reads, selects none and
        // leaves the input groups null.
        if (count == 1) {
            selected = &(*vehicles)[0];
        } else if (count > 1) {
            const ConfigValue type = q->configValue(0);
            if (const std::string *text = std::get_if<std::string>(&type)) {
                for (std::size_t i = 0; i < count && !selected; ++i) {
                    if ((*vehicles)[i].key.view() == *text)
                        selected = &(*vehicles)[i];
                }
            }
        }
        if (selected) {
            for (std::size_t i = 0; i < count; ++i) {
                if ((*vehicles)[i].key == selected->key) {
                    selected = &(*vehicles)[i];
                    break;
                }
            }
            groups = &selected->inputGroups;
            // The vehicle's extra outputs continue after the product's own, so the indexes of
            // those stay the same for every vehicle.
            outputs = appendNamed(selected->extraOutputs, next.outputChannels, outputs);
        }
        next.currentVehicle = selected;
    } else {
        groups = &std::get<ProductDefinition::OwnInputGroups>(record.inputs);
    }

    if (groups) {
        std::size_t inputs = 0;
        for (std::size_t g = 0; g < InputGroupList::capacity(); ++g) {
            const InputGroup &group = (*groups)[g];
            if (group.name.empty())
                break;
            // The groups are flattened into one array: a group of two channels followed by one of
            // four fills slots 0 and 1, then 2 to 5.
            inputs = appendNamed(group.channels, next.inputChannels, inputs);
        }
    }
    next.inputGroups = groups;

    if (!next.capability && next.currentVehicle) {
        for (std::size_t i = 0; i < CapabilityList::capacity() && !capabilities[i].key.empty(); ++i) {
            // The first match in list order wins, so a "*" entry hides those after it. If nothing
            // matches, the first entry serves.
            if (capabilities[i].key == next.currentVehicle->key || capabilities[i].key == StringView("*")) {
                next.capability = &capabilities[i];
                break;
            }
        }
        if (!next.capability)
            next.capability = &capabilities[0];
    }

    next.busNames = &record.busNames;
    next.busGroups = &record.busGroups;

    // The lock is taken only to publish the finished product, so readers see the old one or the
    // new one, never a mixture, and reading the configuration above does not hold them up.
    std::lock_guard lock(productMutex);
    product = next;
    return true;
}

// Returns 0 when done, 1 for a zero id or when a read or the hand-over to the model's thread
// fails, 2 when the model does not take the settings, and 3 for an unknown product. An early
// return leaves restoreModel and the pending vehicle set, so they still apply at the next
// identification.
int AbstractConnectPrivate::onDeviceIdentified(uint16_t productId)
{
    model::VnpDspModelConverter *conv = modelConverter();
    if (productId == 0)
        return 1;
    settings.productId = productId;
    acknowledged.reset();
    cornersUnheld = {};
    // From here the device's settings replace the tune. A recovery link
    // reads nothing to write the opened tune over, so the tune is kept
    // first, though an open leaves it unmodified. What was queued for the
    // tune it replaces goes with it.
    const bool inRecovery = recovery;
    if (!onModelThread([this, conv, inRecovery] {
            backUpModifiedTune(false, inRecovery && openedTuneWaiting);
            conv->headerToModel();
            openedTuneWaiting = false;
            clearModelRequests();
        }))
        return 1;
    // A recovery link stops here, with the header in the model but no product resolved and no
    // settings read.
    if (recovery)
        return 0;
    if (!resolveProduct(productId))
        return 3;

    // Only this thread writes the resolved product, so it reads it in place.
    const ResolvedProduct &resolvedNow = product;
    std::size_t outputs = 0;
    while (outputs < resolvedNow.outputChannels.size() && !resolvedNow.outputChannels[outputs].name.empty())
        ++outputs;
    settings.channelCount = static_cast<uint8_t>(outputs);
    if (outputs == 0)
        return 0;

    // One bit for each output: 6 outputs give 0x3F. Shifting a 64-bit value by 64 is undefined,
    // hence the separate case.
    const uint64_t channelMask = outputs >= 64 ? ~uint64_t{0} : (uint64_t{1} << outputs) - 1;
    bool read = false;
    // The results come back through pointers, so the receiver has to finish before emit returns.
    // With no receiver, read stays false and the identification fails.
    emit q->doDspRead(&settings, &read, ReadAllParts, ReadAllPresets, channelMask);
    if (!read)
        return 1;

    UINT32 features = 0;
    if (settings.version >= FeatureWordVersion) {
        // A flag of its own: a receiver that leaves it alone reports failure,
        // not the outcome of the settings read.
        bool paramRead = false;
        emit q->doDspParamRead(&paramRead, VNP_DSP_PARAM_FEATURES, &features);
        if (!paramRead)
            return 1;
    }

    // A product with several vehicles and none selected may have no capability yet; its flags then
    // count as 0, which switches off every option in the table.
    const uint32_t flags = resolvedNow.capability ? resolvedNow.capability->flags : 0;
    // A master node without channel processing keeps the model's own mapping.
    const bool applyMapping = !((flags & ProductCapability::Masternode) &&
                                !(flags & (ProductCapability::ChannelEq | ProductCapability::Crossover)));

    // The read was given the whole settings block and may have changed the id, so it is set again
    // before the conversion.
    settings.productId = productId;
    // The model keeps its own corners where the device holds none; the
    // device has not got them until a write carries them.
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (int c = 0; c < int(outputs) && c < VNP_DSP_MAX_CHANNELS; ++c) {
            // Bit c stands for channel c within preset p, so channels 0 and 2 without corners give
            // 0x5.
            if (model::VnpDspModelConverter::holdsNoCorners(settings.channels[c][p]))
                cornersUnheld[p] |= uint64_t{1} << c;
        }
    }
    bool loaded = false;
    // While a restore is due, the model must keep its pending changes, because writeModel() below
    // sends them back to the device.
    const bool resetSync = !restoreModel;
    if (!onModelThread([conv, flags, features, applyMapping, resetSync, &loaded] {
            conv->headerToModel();
            DspModel *model = DspModel::instance();
            // Each option is set on or off, so nothing stays enabled from a device identified
            // earlier.
            for (const auto &entry : kCapabilityOptions)
                model->setModelOption(entry.option, (flags & entry.flag) != 0);
            // Bits 3 and 4 hold the level. When they are 0, bit 0 alone still means level 1: 0x10
            // gives 2, 0x01 gives 1 and 0x11 gives 2.
            int level = static_cast<int>((features >> 3) & 0x3);
            if (level == 0 && (features & 0x1))
                level = 1;
            model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(level));
            model->setModelOption(DspModel::OptionBassControlSub, (features & 0x2) != 0);
            model->setModelOption(DspModel::OptionRearFill, (features & 0x4) != 0);
            loaded = conv->toModel(resetSync, applyMapping);
        }))
        return 1;
    if (!loaded)
        return 2;
    noteAcknowledged();

    if (restoreModel) {
        // A flash changed the settings layout: the model kept its pending
        // changes and goes back to the device whole.
        writeModel(true);
        restoreModel = false;
    }
    readVersionOnly = false;

    if (pendingVehicle && !pendingVehicleType.empty()) {
        const ConfigValue configured = q->configValue(0);
        const std::string *text = std::get_if<std::string>(&configured);
        // The upload is skipped only when the downloaded configuration already names the wanted
        // vehicle. The request is cleared below in either case, so it is not repeated at the next
        // identification.
        if (!configDownloaded || !text || *text != pendingVehicleType) {
            configure.setValue(0, pendingVehicleType);
            uploadConfig();
        }
    }
    pendingVehicle = false;
    pendingVehicleType.clear();
    return 0;
}

std::string AbstractConnectPrivate::productName(uint16_t productId) const
{
    return recordText(productById, productId, &ProductDefinition::name);
}

void AbstractConnectPrivate::setSerialNumber(std::vector<uint8_t> bytes)
{
    std::lock_guard lock(productMutex);
    serialNumber = std::move(bytes);
}

std::vector<uint8_t> AbstractConnectPrivate::serialNumberBytes() const
{
    // Hands out a copy, so the caller can go through the bytes without the lock while
    // setSerialNumber() replaces them.
    std::lock_guard lock(productMutex);
    return serialNumber;
}

// ---- product queries ----

std::string AbstractConnect::productName() const
{
    // Goes by the model's product id, not the resolved product, so the name fits the opened tune
    // even if no device was resolved. An id without a definition gives an empty text.
    return d_ptr->productName(DspModel::instance()->product());
}

std::string AbstractConnect::productDescription() const
{
    return recordText(d_ptr->productById, DspModel::instance()->product(), &ProductDefinition::description);
}

std::string AbstractConnect::productImagePath() const
{
    return recordText(d_ptr->productById, DspModel::instance()->product(), &ProductDefinition::imagePath);
}

uint32_t AbstractConnect::productFlags() const
{
    // No capability chosen reads as no flags.
    return d_ptr->readProduct(
        [](const ResolvedProduct &p) { return p.capability ? p.capability->flags : 0u; });
}

InputChannelArray AbstractConnect::inputChannels() const
{
    return d_ptr->readProduct([](const ResolvedProduct &p) { return p.inputChannels; });
}

OutputChannelArray AbstractConnect::outputChannels() const
{
    return d_ptr->readProduct([](const ResolvedProduct &p) { return p.outputChannels; });
}

const BusNameList *AbstractConnect::busName() const
{
    return d_ptr->readProduct([](const ResolvedProduct &p) { return p.busNames; });
}

const VehicleList *AbstractConnect::vehicles() const
{
    return d_ptr->readProduct([](const ResolvedProduct &p) { return p.vehicles; });
}

const VehicleDefinition *AbstractConnect::currentVehicle() const
{
    return d_ptr->readProduct([](const ResolvedProduct &p) { return p.currentVehicle; });
}

std::string AbstractConnect::serialNumber() const
{
    std::string text;
    for (const uint8_t byte : d_ptr->serialNumberBytes()) {
        // Room for two digits and the terminator. Digits are not padded: 0x0A adds "a" and 0x1F
        // adds "1f".
        char digits[4];
        std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(byte));
        text += digits;
    }
    return text;
}

} // namespace vndsp::connect
