/*
 * Runs the locked map helpers on a type derived from Lockable, first one after another on a single
 * thread, then from four threads at once. It ends by locking the object itself.
 */
#include "base/lockable.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Table : Lockable
{
    std::map<int, std::string> names;
};

} // namespace

TEST(Lockable, MapOperations)
{
    Table t;
    // Reading a missing key gives a default value and does not add the key, as the next check
    // shows.
    EXPECT_EQ(t.lockedValue(t.names, 3), "");
    EXPECT_FALSE(t.lockedContains(t.names, 3));
    t.lockedInsert(t.names, 3, std::string("first"));
    // Inserting under a present key keeps the old value; lockedAssign() below is the one that
    // replaces it.
    t.lockedInsert(t.names, 3, std::string("second"));
    t.lockedInsert(t.names, 1, std::string("one"));
    EXPECT_EQ(t.lockedValue(t.names, 3), "first");
    EXPECT_TRUE(t.lockedContains(t.names, 3));
    EXPECT_EQ(t.lockedKeys(t.names), (std::vector<int>{1, 3}));
    EXPECT_EQ(t.lockedValues(t.names), (std::vector<std::string>{"one", "first"}));
    t.lockedAssign(t.names, 3, std::string("third"));
    EXPECT_EQ(t.lockedValue(t.names, 3), "third");
    t.lockedErase(t.names, 1);
    EXPECT_EQ(t.lockedKeys(t.names), (std::vector<int>{3}));
    t.lockedClear(t.names);
    EXPECT_TRUE(t.names.empty());
}

TEST(Lockable, OneStepAtATimeFromManyThreads)
{
    Table t;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&t, k] {
            for (int i = 0; i < 500; ++i) {
                // Each thread has its own key range, 0 to 499, 1000 to 1499 and so on, so 4 times
                // 500 inserts leave exactly 2000 keys.
                t.lockedInsert(t.names, k * 1000 + i, std::to_string(i));
                t.lockedKeys(t.names);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(t.lockedKeys(t.names).size(), 2000u);
    // The object itself is a standard lockable.
    std::scoped_lock lock(t);
    EXPECT_FALSE(t.try_lock());
}
