#pragma once

#include "connect/abstract_connect_p.h"
#include "connect_harness.h"

#include <array>
#include <span>
#include <string>
#include <vector>

// A product record that a test builds: its vehicles (each with its own
// input groups), bus name and capability flags. The texts live in the object,
// so keep it alive while the connection refers to it.
class TestProductRecord
{
public:
    struct Group
    {
        std::string name;
        bool enabled = true;
    };
    struct Vehicle
    {
        std::string key;
        std::string displayName;
        std::vector<Group> groups;
    };

    TestProductRecord(uint16_t productId, uint32_t flags, std::string bus, std::vector<Vehicle> vehicleEntries)
        : m_bus(std::move(bus))
        , m_vehicleEntries(std::move(vehicleEntries))
        , m_capability(flags)
    {
        // Reserved up front: the lists point into these arrays.
        m_groups.resize(m_vehicleEntries.size());
        for (std::size_t v = 0; v < m_vehicleEntries.size(); ++v) {
            const Vehicle &entry = m_vehicleEntries[v];
            for (const Group &g : entry.groups) {
                InputGroup group(view(g.name), InputChannelList());
                group.enabled = g.enabled;
                m_groups[v].push_back(group);
            }
            VehicleDefinition vehicle;
            vehicle.key = view(entry.key);
            vehicle.displayName = view(entry.displayName);
            vehicle.inputGroups = InputGroupList(std::span<const InputGroup>(m_groups[v]));
            m_vehicles.push_back(vehicle);
        }
        m_record.name = "Test product";
        m_record.productId = productId;
        m_record.inputs = VehicleList(std::span<const VehicleDefinition>(m_vehicles));
        if (!m_bus.empty()) {
            m_busView = view(m_bus);
            m_record.busNames = BusNameList(std::span<const StringView>(&m_busView, 1));
        }
        m_record.capabilities = CapabilityList(std::span<const ProductCapability>(&m_capability, 1));
    }
    TestProductRecord(const TestProductRecord &) = delete;
    TestProductRecord &operator=(const TestProductRecord &) = delete;

    const ProductDefinition &record() const { return m_record; }

private:
    static StringView view(const std::string &text) { return StringView(text.data(), text.size()); }

    std::string m_bus;
    StringView m_busView;
    std::vector<Vehicle> m_vehicleEntries;
    std::vector<std::vector<InputGroup>> m_groups;
    std::vector<VehicleDefinition> m_vehicles;
    ProductCapability m_capability;
    ProductDefinition m_record;
};

// The connection harness, able to resolve a record the test built.
class RecordHarness : public ConnectHarness
{
public:
    // Resolves the record as the connected product: vehicles, bus name,
    // flags; with one vehicle that vehicle is the current one.
    void setRecord(const TestProductRecord &product)
    {
        const ProductDefinition &record = product.record();
        static_cast<vndsp::connect::AbstractConnectPrivate *>(d_ptr)->productById[record.productId] = &record;
        setProduct(record.productId);
    }
    // setRecord, then connected in state Connected.
    void connectRecord(const TestProductRecord &product)
    {
        setRecord(product);
        setConnectedState(true);
        setHarnessState(Connected);
    }
};
