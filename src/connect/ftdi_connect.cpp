/*
 * Finds a device behind an FTDI bridge and makes it the current connection. findDevice() tries the
 * selected product's serial number first and, if that fails, walks the enumerated devices past the
 * allow and deny lists. Both paths go through openDevice(), which builds a fresh engine and
 * records the product, and then takeCurrentProduct(), which needs that engine to be still set.
 * infoMutex guards the product pointers and the filter lists; findDevice() copies what it needs
 * and lets go of it before any device is opened.
 */
#include "connect/ftdi_connect.h"
#include "connect/ftdi_connect_p.h"

#include "base/debug_trace.h"

#include <cinttypes>
#include <cstdio>

namespace vndsp::connect {

namespace {

FtdiConnect *g_ftdiConnect = nullptr;

void trace(const std::string &text)
{
    debugTrace(nullptr, text);
}

// "0x" and the handle in 16 upper-case hexadecimal digits.
std::string handleText(const void *handle)
{
    char digits[24];
    // "0x", 16 digits and the terminator take 19 of the 24 bytes.
    std::snprintf(digits, sizeof digits, "0x%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(handle));
    return digits;
}

bool listed(const std::list<std::string> &list, const std::string &description)
{
    for (const std::string &entry : list) {
        if (entry == description)
            return true;
    }
    return false;
}

} // namespace

bool FtdiConnectPrivate::findDevice()
{
    vn::FtdiDevice::DeviceInfo selected;
    bool haveSelected = false;
    {
        std::lock_guard lock(infoMutex);
        if (const auto *record = dynamic_cast<const FtdiConnect::FtdiProductInfo *>(selectedProduct)) {
            selected = record->deviceInfo;
            // A scan must visit the devices in turn, so it never takes this shortcut. An empty
            // serial number cannot name a device to reopen.
            haveSelected = !scanOnly && !selected.serialNumber.empty();
        }
    }
    if (haveSelected && openDevice(selected)) {
        takeCurrentProduct(selected);
        return true;
    }

    setEngine(nullptr);
    std::list<std::string> allow;
    std::list<std::string> deny;
    {
        std::lock_guard lock(infoMutex);
        // These three pointers are still in use after the list is emptied, so their records leave
        // the list before the rest are deleted.
        for (ProductInfo *kept : {selectedProduct, currentProduct, lastProduct})
            productInfos.remove(kept);
        for (ProductInfo *info : productInfos)
            delete info;
        productInfos.clear();
        allow = allowList;
        deny = denyList;
    }

    std::list<vn::FtdiDevice::DeviceInfo> devices;
    vn::FtdiDevice::deviceList(&devices);
    for (const vn::FtdiDevice::DeviceInfo &device : devices) {
        // An empty allow list admits every description. The deny list is checked later and wins
        // when a description stands in both.
        if (!allow.empty() && !listed(allow, device.description))
            continue;
        std::string message = "FTDI: Device found: " + handleText(device.handle);
        if (!device.serialNumber.empty())
            message += " : " + device.serialNumber;
        if (listed(deny, device.description))
            continue;
        if (!device.description.empty())
            message += " : " + device.description;
        trace(message);
        if (device.opened)
            trace("FTDI: [OPENED]");
        if (device.highSpeed)
            trace("FTDI: [HISPEED]");
        if (!openDevice(device))
            continue;
        // openDevice() has already appended the product's record, which is what a scan wants. The
        // engine is dropped and the loop goes on, so a scan ends with false even when it found
        // devices.
        if (scanOnly) {
            setEngine(nullptr);
            continue;
        }
        takeCurrentProduct(device);
        return true;
    }
    return false;
}

void FtdiConnectPrivate::takeCurrentProduct(const vn::FtdiDevice::DeviceInfo &info)
{
    const uint16_t id = engine()->productId();
    std::lock_guard lock(infoMutex);
    auto *record = dynamic_cast<FtdiConnect::FtdiProductInfo *>(currentProduct);
    // The cast also gives null for a record of another type. That one leaves productInfos before
    // it is deleted, so the list keeps no dangling pointer.
    if (!record) {
        productInfos.remove(currentProduct);
        delete currentProduct;
        record = new FtdiConnect::FtdiProductInfo;
        currentProduct = record;
    }
    record->productId = id;
    record->productName = productName(id);
    record->deviceInfo = info;
}

bool FtdiConnectPrivate::openDevice(vn::FtdiDevice::DeviceInfo info)
{
    auto device = std::make_shared<vn::FtdiDevice>(-1);
    if (!device->openBySerial(info))
        return false;
    setEngine(std::make_shared<vn::Vnp>());
    if (initializeVnp(device)) {
        trace("FTDI: Opened Device!");
        auto *record = new FtdiConnect::FtdiProductInfo;
        record->productId = engine()->productId();
        record->productName = productName(record->productId);
        record->deviceInfo = std::move(info);
        appendProductInfo(record);
        return true;
    }
    // Closing the device and clearing the engine lets the caller go on to the next device without
    // a half-initialized engine in place.
    trace("FTDI: VNP init failed");
    device->close();
    setEngine(nullptr);
    return false;
}

// Only 0 means the same serial number. -1 stands for a missing or non-FTDI record, but the
// comparison can be negative too.
int FtdiConnectPrivate::isSameDevice(ProductInfo *info)
{
    const auto *other = dynamic_cast<const FtdiConnect::FtdiProductInfo *>(info);
    std::lock_guard lock(infoMutex);
    const auto *selected = dynamic_cast<const FtdiConnect::FtdiProductInfo *>(selectedProduct);
    if (!other || !selected)
        return -1;
    return selected->deviceInfo.serialNumber.compare(other->deviceInfo.serialNumber);
}

FtdiConnect::FtdiConnect()
    : AbstractVnpConnect(new FtdiConnectPrivate)
{
    // Screens and logs declare their slot arguments under this name.
    qRegisterMetaType<State>("FtdiConnect::State");
    g_ftdiConnect = this;
}

FtdiConnect::~FtdiConnect()
{
    // A newer connection may have taken the pointer over; deleting the older one must leave it
    // alone.
    if (g_ftdiConnect == this)
        g_ftdiConnect = nullptr;
}

FtdiConnect *FtdiConnect::instance()
{
    return singletonInstance(g_ftdiConnect);
}

} // namespace vndsp::connect
