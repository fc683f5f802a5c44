#pragma once

#include "catalogue/product_definition.h"
#include "connect/abstract_vnp_connect_p.h"
#include "connect/ftdi_connect.h"
#include "protocol/vnp_version.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// The application's connection without a device, for screen and form tests.
// It takes the connection singleton's place (FtdiConnect::instance() and the
// scenes' connection) for its lifetime; its worker never runs. A test chooses
// the product, the state and what the device reports, and reads back the
// device commands that screens queued. Its signals are public: a test emits
// dspTestComplete, resetFailed and the like on the harness itself.
//
// Create it after the DSP model singleton and delete it before the model.
// Edits of the model are queued for a writer that never runs.
class ConnectHarness : public vndsp::connect::FtdiConnect
{
public:
    using CommandType = vndsp::connect::AbstractVnpConnectPrivate::CommandType;
    using enum vndsp::connect::AbstractVnpConnectPrivate::CommandType;

    ConnectHarness();
    ~ConnectHarness() override;

    // Resolves the catalogue's record of productId: capability flags, bus
    // names, channel lists, vehicles or input groups. False for an id the
    // catalogue does not hold.
    bool setProduct(uint16_t productId);
    // A product of the test's own with these capability flags and nothing
    // else (no vehicles, no channel names).
    void setProduct(uint16_t productId, uint32_t flags);
    // One input of a made-up product: its name and the SpeakerClass and
    // SpeakerLocation bits of the speakers it suits.
    struct Input
    {
        std::string name;
        int32_t classMask = 127;
        int32_t locationMask = 511;
    };
    // A made-up product with these flags and channel lists (one input group);
    // each list ends at its first empty name, as on a device.
    void setProduct(uint16_t productId, uint32_t flags, const std::vector<std::string> &outputs,
                    const std::vector<Input> &inputs);
    // A made-up product with these flags whose bus and interface names are
    // names (at most four), as the catalogue lists them.
    void setBusProduct(uint16_t productId, uint32_t flags, const std::vector<std::string> &names);
    // setProduct, then connected and in state Connected.
    bool connectProduct(uint16_t productId);
    // The link is lost: connected(false), state Searching.
    void disconnectDevice();

    // What isConnected() says; connected(bool) is emitted on a change.
    void setConnectedState(bool connected);
    // What state() says; stateChanged is emitted on a change.
    void setHarnessState(State state);
    void setFirmwareVersion(vn::Version version);
    void setSystemStatus(uint32_t status);
    void setSerialNumber(std::vector<uint8_t> bytes);
    // What flashStatus() says; flashUpdateStatusChanged is emitted.
    void setFlashState(FlashStatus status, int percent);
    // What configValue(key) returns, without the upload a device needs.
    void setStoredConfigValue(int key, vndsp::connect::ConfigValue value);

    // The device commands queued since the last call, oldest first. As on a
    // device, commands are queued only while connected.
    std::vector<vndsp::connect::ConnectCommand> takeCommands();

    // start() and startRecovery() are recorded, not run: the worker stays idle.
    enum class StartRequest { Start, Recovery };
    void start() override;
    void startRecovery() override;
    // The start requests since the last call, oldest first.
    std::vector<StartRequest> takeStartRequests();

private:
    vndsp::connect::AbstractVnpConnectPrivate *harnessPrivate() const;

    void resolveMadeUp(uint16_t productId, uint32_t flags, std::unique_ptr<ProductDefinition> record);

    std::unique_ptr<ProductDefinition> m_madeUpProduct;
    ProductCapability m_madeUpCapability;
    // The made-up product's lists; the catalogue's records point into them.
    std::deque<std::string> m_names;
    std::vector<OutputChannel> m_outputs;
    std::vector<InputChannel> m_inputs;
    InputGroup m_inputGroup;
    std::vector<StartRequest> m_startRequests;
    std::vector<StringView> m_busNames;
};
