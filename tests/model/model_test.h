#pragma once

#include "model/dsp_model.h"

#include <gtest/gtest.h>

// Each test gets a freshly built tune: the singleton is created on first use
// and deleting it clears the global pointer.
class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override { model = vndsp::model::DspModel::instance(); }
    void TearDown() override { delete vndsp::model::DspModel::instance(); }

    vndsp::model::DspModel *model = nullptr;
};
