#pragma once

// A page of the test's choosing over the record harness; the page goes
// before the harness it listens to.

#include "gui_model_fixture.h"
#include "record_harness.h"

#include <memory>

template <class Page> class RecordPageTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<RecordHarness>();
    }
    void TearDown() override
    {
        screen.reset();
        harness.reset();
        GuiModelTest::TearDown();
    }

    std::unique_ptr<RecordHarness> harness;
    std::unique_ptr<Page> screen;
};
