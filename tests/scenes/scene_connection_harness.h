#pragma once

#include "catalogue/product_definition.h"
#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"
#include "scenes/scene_connection.h"

#include <cstdint>
#include <memory>

// A connection that never starts its worker and resolves one product whose
// capability flags the test chooses; installed as the scenes' connection for
// the life of the object.
class ProductConnection
{
public:
    ProductConnection()
        : d(new vndsp::connect::AbstractConnectPrivate)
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
    vndsp::connect::AbstractConnect *get() const { return connection.get(); }

private:
    class Connection : public vndsp::connect::AbstractConnect
    {
    public:
        explicit Connection(vndsp::connect::AbstractConnectPrivate *d)
            : AbstractConnect(d)
        {}
    };

    vndsp::connect::AbstractConnectPrivate *d;
    std::unique_ptr<Connection> connection;
    ProductCapability capability;
    std::unique_ptr<ProductDefinition> definition;
};
