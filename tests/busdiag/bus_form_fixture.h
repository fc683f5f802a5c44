#pragma once

// Shared by the bus log and test form tests: the connection harness in place
// of a device, the fake bus engine on all four endpoints, and a message
// handler that fails the test on any Qt warning (a queued argument Qt cannot
// copy, an invalid filter expression, ...).

#include "busdiag/masternode.h"
#include "connect/bus_devices.h"
#include "connect_harness.h"
#include "fake_bus_engine.h"
#include "gui_model_fixture.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BusFormTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        {
            std::lock_guard lock(warningMutex());
            warnings().clear();
        }
        previousHandler = qInstallMessageHandler(&BusFormTest::recordMessage);
        harness = std::make_unique<ConnectHarness>();
        most()->setEngine(&engine);
        a2b()->setEngine(&engine);
        can()->setEngine(&engine);
        uds()->setEngine(&engine);
    }
    void TearDown() override
    {
        for (vndsp::connect::QVnpBusEndpoint *endpoint :
             std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{most(), a2b(), can(), uds()})
            endpoint->setEngine(nullptr);
        destroyWidgets();
        delete vndsp::masternode::Masternode::instance();
        harness.reset();
        qInstallMessageHandler(previousHandler);
        std::lock_guard lock(warningMutex());
        EXPECT_EQ(warnings(), std::vector<std::string>{});
        GuiModelTest::TearDown();
    }
    // The widgets under test go before the controller and the harness.
    virtual void destroyWidgets() = 0;

    vndsp::connect::QVnpMost *most() const { return harness->mostDevice()->endpoint(); }
    vndsp::connect::QVnpA2b *a2b() const { return harness->a2bDevice()->endpoint(); }
    vndsp::connect::QVnpCan *can() const { return harness->canDevice()->endpoint(); }
    vndsp::connect::QVnpUds *uds() const { return harness->udsDevice()->endpoint(); }

    std::unique_ptr<ConnectHarness> harness;
    FakeBusEngine engine;

private:
    static std::mutex &warningMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string> &warnings()
    {
        static std::vector<std::string> list;
        return list;
    }
    static void recordMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // The offscreen platform's own note on every shown window.
        if (type == QtDebugMsg || type == QtInfoMsg || message.contains(QLatin1String("propagateSizeHints")))
            return;
        std::lock_guard lock(warningMutex());
        warnings().push_back(message.toStdString());
    }

    QtMessageHandler previousHandler = nullptr;
};
