#pragma once

// Waits for a state while the event loop runs, bounded, and fails the
// GoogleTest test when it does not come. QTestLib's QTRY macros report their
// failure to QTestLib, which GoogleTest never hears of: a wait that ran out
// returned from the test and it passed.

#include "qt_printers.h"

#include <QTest>
#include <gtest/gtest.h>

// Generous: the bound only matters when the state never comes.
inline constexpr int kWaitBoundMs = 10000;

#define WAIT_TRUE_FOR(condition, ms)                                                                         \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, (ms))) << "waited in vain for " #condition
#define WAIT_TRUE(condition) WAIT_TRUE_FOR(condition, kWaitBoundMs)
#define WAIT_EQ(actual, expected)                                                                            \
    ASSERT_TRUE(QTest::qWaitFor([&] { return (actual) == (expected); }, kWaitBoundMs)) << #actual            \
        " is " << ::testing::PrintToString(actual) << ", not " << ::testing::PrintToString(expected)
