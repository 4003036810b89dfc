/*
 * Exercises UtilitiesModule::Thread through two small subclasses. Stop must cut a long Sleep
 * short, and a second Start on a running thread, or on one that ended without being waited for,
 * starts nothing. Stop and WaitEndOfEmbedeedThread may race from two threads, and Sleep returns at
 * once for non-positive lengths or after a stop request. Run counts are awaited rather than slept
 * for, so a slow machine delays these tests without failing them.
 */
#include "UtilitiesModule/Thread.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// Sleeps in long slices until stopped; counts how often Run was entered.
class SleepyThread : public UtilitiesModule::Thread
{
public:
    explicit SleepyThread(double slice) : mSlice(slice) {}
    // Stopping in the destructor ends the embedded thread before mRuns and mSlice, which Run
    // reads, are destroyed.
    ~SleepyThread() override { Stop(); }

    void Run() override
    {
        ++mRuns;
        // The flag is checked only between slices, so with a 600 s slice the tests pass only if
        // Stop wakes a Sleep in progress.
        while (!IsStopRequested())
        {
            Sleep(mSlice);
        }
    }

    std::atomic<int> mRuns{0};
    double mSlice;
};

class OneShotThread : public UtilitiesModule::Thread
{
public:
    ~OneShotThread() override { Stop(); }
    void Run() override { ++mRuns; }
    std::atomic<int> mRuns{0};
};

// Threads may start late on a loaded machine: wait for the count instead of sleeping.
bool WaitForRuns(const std::atomic<int>& runs, int expected)
{
    // Waiting for at least the count and then requiring equality makes an extra, unwanted Run fail
    // instead of satisfying the wait.
    return TestSupport::WaitUntil([&]() { return runs >= expected; }) && runs == expected;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "At once" next to a 600 s sleep: far below it, and far above any stall of a loaded machine.
const double gscAtOnce = 60.0;

TEST(Thread, StopEndsALongSleepAtOnce)
{
    SleepyThread thread(600.0);
    thread.Start();
    // Gives the thread time to reach its 600 s Sleep, so that Stop has a sleep to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    thread.Stop();
    EXPECT_LT(SecondsSince(start), gscAtOnce);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopRequested());
}

TEST(Thread, StartTwiceRunsOneThreadAndRestartsAfterStop)
{
    SleepyThread thread(600.0);
    thread.Start();
    thread.Start();
    EXPECT_TRUE(WaitForRuns(thread.mRuns, 1));
    // Leaves a wrongly started second Run the chance to raise the count before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(thread.mRuns, 1);
    EXPECT_TRUE(thread.IsRunning());

    thread.Stop();
    thread.Start();
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_TRUE(WaitForRuns(thread.mRuns, 2));
}

TEST(Thread, EndedButNotWaitedForIsStillRunningAndNotRestarted)
{
    OneShotThread thread;
    thread.Start();
    EXPECT_TRUE(WaitForRuns(thread.mRuns, 1));
    // Run has returned but nothing has joined it yet, so the thread still counts as running and
    // the next Start is ignored.
    EXPECT_TRUE(thread.IsRunning());
    thread.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(thread.mRuns, 1);
    thread.WaitEndOfEmbedeedThread();
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, NeverStartedStopAndWaitReturnAtOnce)
{
    OneShotThread thread;
    thread.Stop();
    thread.WaitEndOfEmbedeedThread();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStopRequested());
}

TEST(Thread, StopAndWaitFromTwoThreadsJoinOnceAndBothReturnAfterTheEnd)
{
    // Twenty rounds vary which of the stopper and the waiter reaches the thread first.
    for (int round = 0; round < 20; ++round)
    {
        SleepyThread thread(0.01);
        thread.Start();
        std::atomic<bool> waiterDone{false};
        std::thread waiter([&]() {
            thread.WaitEndOfEmbedeedThread();
            waiterDone = true;
        });
        std::thread stopper([&]() { thread.Stop(); });
        stopper.join();
        waiter.join();
        EXPECT_TRUE(waiterDone);
        EXPECT_FALSE(thread.IsRunning());
    }
}

TEST(Thread, SleepReturnsAtOnceForZeroNegativeOrAfterStop)
{
    SleepyThread thread(600.0);
    auto start = Clock::now();
    thread.Sleep(0.0);
    thread.Sleep(-5.0);
    EXPECT_LT(SecondsSince(start), gscAtOnce);

    start = Clock::now();
    // A positive length does sleep; the 45 ms bound leaves 5 ms for clock granularity.
    thread.Sleep(0.05);
    EXPECT_GE(SecondsSince(start), 0.045);

    thread.Start();
    thread.Stop(); // leaves the stop flag set
    start = Clock::now();
    thread.Sleep(600.0);
    EXPECT_LT(SecondsSince(start), gscAtOnce);
}

} // namespace
