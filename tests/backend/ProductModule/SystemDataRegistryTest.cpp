// The registry of one product's measurements: one measurement per key, and no
// measurement deleted while a thread still uses it.

#include "ProductModule/SystemDataRegistry.h"

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace
{

using CoreModule::SystemData;
using ProductModule::SystemDataRegistry;

// Each measurement here reports its deletion into mDeleted, so a test can tell when the registry
// frees one, not only whether the key is present.
class SystemDataRegistryTest : public ::testing::Test
{
protected:
    // A measurement that records its deletion.
    SystemData* Measurement(uint16_t id)
    {
        // Only id varies; the first test builds two distinct measurements with the same id to fill
        // one key twice.
        SystemData* data =
            CoreModule::SystemDataFactory::CreateSystemData(7, 1, id, ConfigurationModule::VALUE_FORMAT_U32);
        // The event may run on the user or owner thread in the clearing test, hence the lock.
        data->RegisterEvent([this](SystemData* gone) {
            std::lock_guard<std::mutex> lock(mMutex);
            mDeleted.insert(gone);
        });
        return data;
    }

    bool Deleted(SystemData* data)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDeleted.count(data) != 0;
    }

    // Guards mDeleted, read by the test thread while other threads delete.
    std::mutex mMutex;
    std::set<SystemData*> mDeleted;
    // Members are built in declaration order, so mMap exists before mRegistry is given it.
    SystemDataRegistry::MapType mMap;
    SystemDataRegistry mRegistry{mMap};
};

TEST_F(SystemDataRegistryTest, KeepsOneMeasurementPerKey)
{
    SystemData* first = Measurement(1);
    SystemData* second = Measurement(1);
    ASSERT_TRUE(mRegistry.Insert(1, 1, first));
    // The registry keeps the first measurement for a key and deletes the refused one itself.
    EXPECT_FALSE(mRegistry.Insert(1, 1, second));
    EXPECT_TRUE(Deleted(second)) << "a refused newcomer is not leaked";
    EXPECT_FALSE(Deleted(first));
    bool found = false;
    EXPECT_EQ(mRegistry.Find(1, 1, found), first);
    EXPECT_TRUE(found);
    EXPECT_EQ(mRegistry.Keys(), std::vector<SystemDataRegistry::KeyType>{SystemDataRegistry::KeyType(1, 1)});
    // The registry writes into the map it was built over.
    EXPECT_EQ(mRegistry.Entries(), mMap);

    // A null entry is found but never used.
    ASSERT_TRUE(mRegistry.Insert(1, 2, nullptr));
    EXPECT_EQ(mRegistry.Find(1, 2, found), nullptr);
    EXPECT_TRUE(found);
    // A null entry gives an empty Use while found is true, so callers can tell present-but-null
    // from absent.
    EXPECT_FALSE(mRegistry.Acquire(1, 2, found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(mRegistry.Remove(1, 2));

    // With no use outstanding, removal deletes the measurement at once.
    EXPECT_TRUE(mRegistry.Remove(1, 1));
    EXPECT_TRUE(Deleted(first));
    EXPECT_FALSE(mRegistry.Contains(1, 1));
    EXPECT_FALSE(mRegistry.Acquire(1, 1, found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(mRegistry.Remove(1, 1));
}

TEST_F(SystemDataRegistryTest, RemovalByTheUsingThreadIsLeftToItsLastUse)
{
    SystemData* data = Measurement(1);
    ASSERT_TRUE(mRegistry.Insert(1, 1, data));
    bool found = false;
    // Uses nest: outer and inner hold the same measurement on one thread.
    SystemDataRegistry::Use outer = mRegistry.Acquire(1, 1, found);
    {
        SystemDataRegistry::Use inner = mRegistry.Acquire(1, 1, found);
        // The moved-from Use tests false and no longer counts as a hold.
        SystemDataRegistry::Use moved(std::move(inner));
        EXPECT_FALSE(inner);
        EXPECT_EQ(moved.Get(), data);

        // The key leaves the map at once and deletion is deferred to the last use on this thread.
        EXPECT_TRUE(mRegistry.Remove(1, 1)) << "does not wait for this thread";
        EXPECT_FALSE(mRegistry.Contains(1, 1));
    }
    EXPECT_FALSE(Deleted(data)) << "the outer use goes on";
    outer.Get()->SetActiveValue(1, 5.0);
    {
        // Ending the last use deletes the measurement.
        SystemDataRegistry::Use ended(std::move(outer));
    }
    EXPECT_TRUE(Deleted(data));
}

TEST_F(SystemDataRegistryTest, ClearingWaitsForTheUsesOfOtherThreads)
{
    SystemData* kept = Measurement(1);
    SystemData* removed = Measurement(2);
    ASSERT_TRUE(mRegistry.Insert(1, 1, kept));
    ASSERT_TRUE(mRegistry.Insert(1, 2, removed));

    std::promise<void> acquired;
    std::promise<void> releaseKept;
    std::promise<void> releaseRemoved;
    // This thread holds a use of a measurement it removed itself and one still in the map, and
    // ends them in two steps under the test's control.
    std::thread user([&]() {
        bool found = false;
        SystemDataRegistry::Use removedUse = mRegistry.Acquire(1, 2, found);
        // Left to this use: no longer in the map, still alive.
        mRegistry.Remove(1, 2);
        {
            SystemDataRegistry::Use keptUse = mRegistry.Acquire(1, 1, found);
            acquired.set_value();
            releaseKept.get_future().wait();
        }
        releaseRemoved.get_future().wait();
    });
    acquired.get_future().wait();

    std::atomic<bool> cleared{false};
    // Clear runs on its own thread because it blocks until other threads' uses end.
    std::thread owner([&]() {
        mRegistry.Clear();
        cleared = true;
    });
    // Clear takes keys out of the map before it waits.
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return !mRegistry.Contains(1, 1); }));
    // Gives Clear time to return if it did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cleared);
    EXPECT_FALSE(Deleted(kept));

    releaseKept.set_value();
    // Ending keptUse lets Clear delete kept, yet Clear still waits on the earlier removal.
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return Deleted(kept); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cleared) << "a measurement removed earlier is still in use";
    EXPECT_FALSE(Deleted(removed));

    releaseRemoved.set_value();
    user.join();
    owner.join();
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(Deleted(removed));
}

} // namespace
