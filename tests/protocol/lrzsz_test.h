#pragma once

// A test beside lrzsz's sz and rz, skipped where they are not installed,
// with a fresh folder for each side of a transfer.

#include "zmodem_harness.h"

#include <gtest/gtest.h>

class LrzszTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zmtest::onPath("sz") || !zmtest::onPath("rz")) {
            GTEST_SKIP() << "lrzsz is not installed";
        }
        ASSERT_TRUE(source.valid() && target.valid());
    }

    zmtest::TempDir source;
    zmtest::TempDir target;
};
