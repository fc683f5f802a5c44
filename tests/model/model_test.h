#pragma once

#include "model/dsp_model.h"

#include <QTest>

#include <gtest/gtest.h>

// Each test gets a freshly built tune: the singleton is created on first use
// and deleting it clears the global pointer.
//
// Queued curve requests run on the generator thread, whose curve setters
// announce on the model from there. A test that queues work settles before it
// reads the results, and before a signal spy on the model goes out of scope.
class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model = vndsp::model::DspModel::instance();
        // Building the tune queues the masters' flat totals.
        ASSERT_TRUE(settle());
    }
    void TearDown() override { delete vndsp::model::DspModel::instance(); }

    // Waits (bounded, delivering events) until the generator has computed
    // every queued request.
    bool settle() const
    {
        return QTest::qWaitFor([this] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); },
                               30000);
    }

    vndsp::model::DspModel *model = nullptr;
};
