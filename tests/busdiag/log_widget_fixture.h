#pragma once

// The bus log page on its own at its usual size, over the bus form fixture.

#include "bus_form_fixture.h"
#include "busdiag/log_widget.h"

#include <memory>

// A one-byte CAN frame whose byte is its identifier's lowest.
inline CanFrameStruct canFrame(uint32_t id)
{
    CanFrameStruct frame{};
    frame.identifier = id;
    frame.length = 1;
    frame.data[0] = uint8_t(id);
    return frame;
}

class LogWidgetFixture : public BusFormTest
{
protected:
    void SetUp() override
    {
        BusFormTest::SetUp();
        widget = std::make_unique<vndsp::masternode::LogWidget>();
        widget->resize(1067, 390);
    }
    void destroyWidgets() override { widget.reset(); }

    std::unique_ptr<vndsp::masternode::LogWidget> widget;
};
