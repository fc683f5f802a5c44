#pragma once

#include "connect/abstract_connect.h"
#include "connect/qqmf_file.h"
#include "protocol/ftdi_device.h"
#include "protocol/vnp_version.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace vn {
class QVnpDebugDevice;
}

// The device's DSP test kinds, passed to the device unchanged. The
// connection itself runs the three channel monitoring tests.
enum DspTestCommand : int {
    DspTestInputMonitor = 6,
    DspTestOutputMonitor = 7,     // masks up to 0xFF
    DspTestOutputMonitorWide = 8, // wider masks (model version 212 on)
};
// The first model version whose devices read the wider output masks.
constexpr int DspTestWideMaskVersion = 212;

namespace vndsp::connect {

class AbstractVnpConnectPrivate;
class QVnpMostDevice;
class QVnpUdsDevice;
class QVnpA2bDevice;
class QVnpCanDevice;

// One queued device command: its type and arguments in the type's order.
struct ConnectCommand
{
    int type = 0;
    std::vector<ConfigValue> arguments;
};

// The connection to a device that speaks the device protocol through one
// protocol client per opened device. Its worker searches, opens and
// identifies the device, keeps the DSP model and the device in step while
// connected, runs queued device commands and ends in a final state when the
// device cannot be served. Derived classes add only the device search.
class AbstractVnpConnect : public AbstractConnect
{
    Q_OBJECT

public:
    enum State {
        Idle = 0,
        Searching,
        Connecting,
        Connected,
        ConnectedUnknown,
        ConnectingRecovery,
        ConnectedRecovery,
        Updating,
        Restarting,
        FactoryResetting,
        Synchronizing,
        Uploading,
        Downloading,
        Tuning,
        Scanning,
        Disconnected,
        FinishedSearching,
        AppVersTooHigh,
        ConnectTimeout,
        ProductNotSupported,
    };
    Q_ENUM(State)

    enum FlashStatus {
        FlashIdle = 0,
        FlashUploadStarting,
        FlashUploadProgress,
        FlashUploadError,
        FlashStarting,
        FlashCopyFile,
        FlashCheckFile,
        FlashDeleteFile,
        FlashProgramming,
        FlashVerify,
        FlashComplete,
        FlashError,
    };
    Q_ENUM(FlashStatus)

    enum FileTransferStatus {
        FileTransferIdle = 0,
        FileTransferActive,
        FileTransferComplete,
        FileTransferError,
    };

    // The device a search found: the product it reported.
    struct ProductInfo
    {
        virtual ~ProductInfo() = default;
        uint16_t productId = 0;  // 0: the device reported none
        std::string productName; // empty for an id the catalogue lacks
    };

    ~AbstractVnpConnect() override;

    // Connects the DSP request signals to the transfer handlers.
    void initialize() override;

    // Any thread.
    State state() const;
    vn::Version firmwareVersion() const;
    uint32_t systemStatus() const;
    vn::QVnpDebugDevice *debugDevice() const;
    // The connected device's record and the one before the last disconnect;
    // null when none. The records stay the connection's.
    ProductInfo *productInfo() const;
    ProductInfo *lastProductInfo() const;
    // The records of the devices the last search opened (the pointers only).
    std::list<ProductInfo *> productInfos() const;

    // Why the connection refuses to start, stop, restart in recovery,
    // search or change the device now.
    enum class Refusal {
        None,
        // A long command is queued or runs, or its device is reconnecting.
        LongCommand,
        // The device list is open for a choice.
        DeviceListOpen,
    };
    Refusal refusal() const;
    // What a start meets now: as refusal, except that a long command does not
    // refuse the start of a worker that is not running.
    Refusal startRefusal() const;
    // The refusal as the user reads it; empty for Refusal::None.
    static QString refusalText(Refusal why);

    // The worker's start, stop and recovery start, passed through the
    // connection's one gate: false, with the reason in why when given,
    // while a long command is under way or the device list is open. A start
    // of a worker that is not running is refused only while the list is
    // open: a long command queued meanwhile runs or fails only with a worker.
    bool tryStart(Refusal *why = nullptr);
    bool tryStop(Refusal *why = nullptr);
    bool tryStartRecovery(Refusal *why = nullptr);
    // The base's operations, through the gate; a refusal changes nothing.
    void start() override;
    void stop(bool force) override;
    void startRecovery() override;

    // Takes info over and reconnects to that device, unless it is the one
    // connected already (true) or the gate refuses (false, the reason in
    // why: nothing changes).
    bool selectDevice(ProductInfo *info, Refusal *why = nullptr);
    // Restarts the worker to list the openable devices; it ends in
    // FinishedSearching without connecting. Refused (false) as a start is.
    bool scan(Refusal *why = nullptr);
    // Held while the user chooses from the records of the last search:
    // they stay valid, as nothing searches until the release.
    void holdDeviceList();
    void releaseDeviceList();
    // A long command is under way: a flash, NVM download, configuration
    // change or factory reset accepted and not yet ended, or the
    // reconnection to the device one of them restarted. Any thread.
    bool isBusy() const;

    // Queued device commands: dropped silently while not connected.
    void headunitRead();
    // With queue false the test runs at once on the calling thread.
    void dspTest(DspTestCommand cmd, UINT64 chan, bool queue = true);
    // Channel masks of the periodic monitoring tests; 0 switches one off.
    void setMonitoringChannels(UINT64 inmask, UINT64 outmask);
    FlashStatus flashStatus() const;

    // The bus signal objects; they live as long as the connection.
    QVnpMostDevice *mostDevice() const;
    QVnpUdsDevice *udsDevice() const;
    QVnpA2bDevice *a2bDevice() const;
    QVnpCanDevice *canDevice() const;

    // Queues a device restart; false when not connected.
    bool reset();

public slots:
    // Accepted while no flash runs (idle, complete or failed); refused while
    // not connected. True when the command was queued.
    bool flashFile(std::string path);
    bool downloadNvmSettings(std::string path);
    bool downloadNvmFixedSettings(std::string path);
    bool downloadNvmAppSettings(std::string path);
    // Refused while a flash status other than idle stands or while not
    // connected. True when the command was queued.
    bool factoryReset();
    // Writes the value into the device's configuration file on the worker,
    // uploads the file and restarts the device.
    void setConfigValue(int key, vndsp::connect::ConfigValue value) override;
    void writeDspParam(VNP_DSP_PARAM cmd, UINT32 val);
    // Accepted while the flash status is idle; the worker takes and drops
    // them: the device's DAB commands and scan are not served.
    void sendDabCmdMessage(UINT8 command);
    void sendDabCmdMessage(UINT8 command, int bytes);
    void startDabScan();
    // Whether the image suits the connected device. vers receives the
    // image's version whenever it loads, minPrevVers its minimum device
    // version when the check gets that far.
    // What the image check judges against: the device's version, the
    // engine's product id and whether it is connected for recovery.
    vndsp::connect::FlashFileDevice flashFileDevice() const;
    vndsp::connect::FlashFileCheckStatus checkFlashFile(std::string filename, vn::Version &vers,
                                                        vn::Version &minPrevVers);

public slots:
    // list 0: allowed descriptions, 1: denied ones; other lists are ignored.
    virtual void addDeviceFilter(std::list<std::string> descriptions, int list);
    virtual void clearDeviceFilter(int list);

signals:
    void stateChanged(vndsp::connect::AbstractVnpConnect::State newstate);
    void flashUpdateStatusChanged(vndsp::connect::AbstractVnpConnect::FlashStatus status,
                                  int progressPercent);
    void flashUpdateFailed();
    void flashUpdateVerificationFailed();
    void resetFailed();
    // The device refused or failed a configuration upload: it keeps its
    // configuration, and configValue() reads what it holds again.
    void configUploadFailed();
    void fileTransferStatusChanged(vndsp::connect::AbstractVnpConnect::FileTransferStatus status,
                                   int progressPercent);
    void mostBypassChanged(bool mostBypass);
    void vnpGlobalInfoChanged();
    void shuttingDown();
    // The results are a copy of the device's whole 4,096-byte answer.
    void dspTestComplete(DspTestCommand cmd, UINT64 chan, QByteArray results);
    void scanStatusChanged(int state, int found, int total);

protected slots:
    void onDspRead(VnpDspSettings *settings, bool *bSuccess, UINT32 flags, UINT32 presetFlags,
                   UINT64 channelFlags);
    void onDspWrite(VnpDspSettings *settings, bool *bSuccess, UINT32 flags, UINT32 presetFlags,
                    UINT64 channelFlags);
    void onDspParamRead(bool *bSuccess, VNP_DSP_PARAM param, UINT32 *value);
    void onDspParamWrite(bool *bSuccess, VNP_DSP_PARAM param, UINT32 value);
    void onDabRead(VnpDabSettings *settings, bool *bSuccess, UINT32 flags);
    void onDabWrite(VnpDabSettings *settings, bool *bSuccess, UINT32 flags);

protected:
    explicit AbstractVnpConnect(AbstractVnpConnectPrivate *d, QObject *parent = nullptr);

    AbstractVnpConnectPrivate *vnpPrivate() const;
};

} // namespace vndsp::connect

Q_DECLARE_METATYPE(DspTestCommand)
