#pragma once

#include "catalogue/product_definition.h"
#include "connect/abstract_vnp_connect.h"
#include "connect/abstract_vnp_connect_p.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/scene_connection.h"

#include <cstdint>
#include <memory>

// A connection that never starts its worker or finds a device and resolves
// one product whose capability flags the test chooses; installed as the
// scenes' connection for the life of the object.
class ProductConnection
{
public:
    ProductConnection()
        : d(new NoDevicePrivate)
        , connection(std::make_unique<Connection>(d))
    {
        setSceneConnection(connection.get());
    }
    ~ProductConnection() { setSceneConnection(nullptr); }

    // Identifies the product with these flags and announces the connection.
    void connectProduct(uint16_t productId, uint32_t flags)
    {
        capability = ProductCapability(flags);
        definition = std::make_unique<ProductDefinition>();
        definition->productId = productId;
        definition->capabilities = CapabilityList(std::span<const ProductCapability>(&capability, 1));
        d->productById[productId] = definition.get();
        d->resolveProduct(productId);
        emit connection->connected(true);
    }
    // Forgets the product (flags 0) and announces the loss of the link.
    void disconnectProduct()
    {
        d->productById.clear();
        capability = ProductCapability(0);
        emit connection->connected(false);
    }
    vndsp::connect::AbstractVnpConnect *get() const { return connection.get(); }

private:
    class NoDevicePrivate : public vndsp::connect::AbstractVnpConnectPrivate
    {
    protected:
        bool findDevice() override { return false; }
        int isSameDevice(ProductInfo *) override { return 0; }
    };
    class Connection : public vndsp::connect::AbstractVnpConnect
    {
    public:
        explicit Connection(vndsp::connect::AbstractVnpConnectPrivate *d)
            : AbstractVnpConnect(d)
        {}
    };

    vndsp::connect::AbstractVnpConnectPrivate *d;
    std::unique_ptr<Connection> connection;
    ProductCapability capability;
    std::unique_ptr<ProductDefinition> definition;
};

// The session of the whole-scene checks: product 0x2019 connected, crossovers
// on, a band-pass midrange on output 1 with three points and +3 dB, current;
// its tweeter and woofer enabled. Curves still have to be awaited.
inline vndsp::model::SpeakerModel *prepareMidrangeSession(vndsp::model::DspModel *model,
                                                          ProductConnection &harness)
{
    using vndsp::model::DspModel;
    using vndsp::model::SpeakerModel;
    harness.connectProduct(0x2019, 0x180DF);
    model->setModelOption(DspModel::OptionCrossover, true);
    model->mapSpeaker(DspModel::FrontLeftMidrange, 0, true);
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->enableSpeaker(DspModel::FrontLeftWoofer);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    SpeakerModel *speaker = model->currentSpeaker();
    for (auto [hz, dB] : {std::pair{200.0, 4.0}, {1000.0, -3.0}, {5000.0, 2.0}})
        speaker->addEqualizerPoint(hz, dB, 2, 2, vndsp::model::EqualizerPointModel::Peaking);
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 3000, 300, 24, 24);
    speaker->setGainDb(3);
    return speaker;
}
