#pragma once

#include "base/singleton_interface.h"
#include "catalogue/product_definition.h"
#include "connect/connect_types.h"
#include "model/abstract_model.h"
#include "protocol/vnp_dab_settings.h"
#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_job.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <string>

Q_DECLARE_OPAQUE_POINTER(VnpDabSettings *)

namespace vndsp::connect {

class AbstractConnectPrivate;

using InputChannelArray = std::array<InputChannel, 64>;
using OutputChannelArray = std::array<OutputChannel, 64>;

// The application's one device connection: what screens, forms and scripts
// call "the device". It owns the worker thread "DspConnect", the device's DSP
// settings block, the converter between that block and the DSP model, the
// description of the connected product and the device configuration file.
//
// The DSP request signals (doDspRead, doDspWrite, doDspParamRead,
// doDspParamWrite) ask a receiver to move data to or from the device; the
// receiver stores the outcome through bSuccess before the emission returns,
// so they must be connected with Qt::DirectConnection. Without a receiver
// bSuccess stays false, which counts as a failed transfer.
class AbstractConnect : public QObject, public SingletonInterface
{
    Q_OBJECT

public:
    enum ConnectOption {
        // Accept a device whose product id the catalogue does not know.
        AllowUnknownDevices = 0,
    };
    Q_ENUM(ConnectOption)

    // Stops and joins the worker, also one that ended by itself.
    ~AbstractConnect() override;

    // Enters every option as false and ties the DSP model's changes to the
    // model-update queue.
    void initialize() override;

    // Starts the worker; does nothing while it runs.
    virtual void start();
    // Stops the worker and waits for it. Must not run on the worker itself:
    // there the stop is recorded and std::system_error is thrown.
    virtual void stop(bool force);
    // Restarts the worker in recovery: it connects without identifying.
    virtual void startRecovery();
    virtual ConfigValue configValue(int key);
    // Writes the key into the local configuration file; nothing is uploaded.
    virtual void setConfigValue(int key, ConfigValue value);

    // Throws std::out_of_range for an option that initialize did not enter.
    bool option(ConnectOption key) const;
    void setOption(ConnectOption key, bool value);
    bool isConnected() const;

    // The product that the DSP model holds (the device's or a tune file's).
    std::string productName() const;
    std::string productDescription() const;
    std::string productImagePath() const;
    // The capability flags and channel lists of the last resolved device.
    uint32_t productFlags() const;
    InputChannelArray inputChannels() const;
    OutputChannelArray outputChannels() const;
    // Null before a product was resolved.
    const BusNameList *busName() const;
    // Null for a product with its own input groups.
    const VehicleList *vehicles() const;
    // Null when no vehicle is selected.
    const VehicleDefinition *currentVehicle() const;
    // Each serial number byte in lower-case hexadecimal without leading zeros.
    std::string serialNumber() const;

signals:
    void connected(bool connected);
    void doDspRead(VnpDspSettings *settings, bool *bSuccess, UINT32 flags = 0xFF3F001F,
                   UINT32 presetflags = 15, UINT64 channelflags = ~UINT64{0});
    void doDspWrite(VnpDspSettings *settings, bool *bSuccess, UINT32 flags = 0xFF3F001F,
                    UINT32 presetflags = 15, UINT64 channelflags = ~UINT64{0});
    void doDspParamRead(bool *bSuccess, VNP_DSP_PARAM param, UINT32 *value);
    void doDspParamWrite(bool *bSuccess, VNP_DSP_PARAM param, UINT32 value);
    void doDspSave(vndsp::model::AbstractModel::ModelUpdateType modelUpdateType, int flags, int preset);
    void doDabRead(VnpDabSettings *settings, bool *bSuccess, UINT32 flags = 15);
    void doDabWrite(VnpDabSettings *settings, bool *bSuccess, UINT32 flags = 15);

protected:
    // Takes ownership of d, which must live on the heap: the settings block
    // inside it is never moved.
    explicit AbstractConnect(AbstractConnectPrivate *d, QObject *parent = nullptr);

    AbstractConnectPrivate *const d_ptr;
};

} // namespace vndsp::connect
