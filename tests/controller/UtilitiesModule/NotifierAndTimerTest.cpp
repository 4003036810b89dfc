/*
 * Tests the timer notifier, the periodic Timer and the Thread it runs on. ITimerNotifier keeps its
 * listeners as a set ordered by address; each NotifyListeners pass calls TimeElapsed on every
 * ITimerListener in it and skips nulls and other listener kinds. A pass follows changes made from
 * inside a listener: an entry inserted after the one being served is reached in the same pass, one
 * inserted before it waits for the next. Timer sleeps its period less the time the pass took, in
 * 16-bit milliseconds, and Stop wakes a sleeping thread at once.
 */
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"
#include "UtilitiesModule/Timer.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using TestSupport::WaitUntil;

namespace
{

// Listeners at known addresses: the set notifies in ascending pointer order.
struct Journal
{
    std::vector<int> calls;
};

class NumberedListener : public UtilitiesModule::ITimerListener
{
public:
    void TimeElapsed() override
    {
        // The call is recorded before any action runs, so a listener that changes the set still
        // shows in its own pass.
        mpJournal->calls.push_back(mNumber);
        if (mAction)
        {
            mAction();
        }
    }

    int mNumber = 0;
    Journal* mpJournal = nullptr;
    // Empty unless a test sets it; it runs after the call is recorded.
    std::function<void()> mAction;
};

class NotATimerListener : public UtilitiesModule::IListener
{
};

struct Fixture
{
    Fixture()
    {
        for (int i = 0; i < 4; ++i)
        {
            listeners[i].mNumber = i;
            listeners[i].mpJournal = &journal;
        }
    }
    Journal journal;
    // Elements of one array lie in ascending address order, which gives the listeners a known
    // notification order.
    NumberedListener listeners[4]; // listeners[0] < listeners[1] < ... in memory
    UtilitiesModule::ITimerNotifier notifier;
};

TEST(Notifier, CallsInAscendingPointerOrderOncePerListenerSkippingOthers)
{
    Fixture f;
    NotATimerListener foreign;
    f.notifier.RegisterListener(&f.listeners[3]);
    f.notifier.RegisterListener(&f.listeners[0]);
    f.notifier.RegisterListener(&f.listeners[2]);
    f.notifier.RegisterListener(&f.listeners[0]);
    f.notifier.RegisterListener(nullptr);
    f.notifier.RegisterListener(&foreign);
    // Five entries: the second registration of listeners[0] is dropped, while the null pointer and
    // the foreign listener are kept, though never called.
    EXPECT_EQ(f.notifier.GetNumberOfListeners(), 5);

    f.notifier.NotifyListeners();
    EXPECT_EQ(f.journal.calls, (std::vector<int>{0, 2, 3}));

    f.notifier.UnregisterListener(&f.listeners[0]);
    // Unregistering a listener that was never registered leaves the set as it was.
    f.notifier.UnregisterListener(&f.listeners[1]); // absent: no effect
    f.journal.calls.clear();
    f.notifier.NotifyListeners();
    EXPECT_EQ(f.journal.calls, (std::vector<int>{2, 3}));
}

struct ChangeDuringPassCase
{
    const char* name;
    std::vector<int> registered;
    int actor; // the listener that changes the set while it is served
    std::function<void(Fixture&)> change;
    std::vector<int> firstPass;
    std::vector<int> secondPass;
};

TEST(Notifier, ListenersAddedOrRemovedDuringAPassAreTakenIntoAccountAtOnce)
{
    // When a listener removes itself, those after it are still served in that pass, and it is gone
    // from the next.
    const ChangeDuringPassCase cases[] = {
        {"insert after the one served: called in that pass",
         {0, 1},
         1,
         [](Fixture& f) { f.notifier.RegisterListener(&f.listeners[3]); },
         {0, 1, 3},
         {0, 1, 3}},
        {"insert before the one served: from the next pass",
         {1, 2},
         1,
         [](Fixture& f) { f.notifier.RegisterListener(&f.listeners[0]); },
         {1, 2},
         {0, 1, 2}},
        {"remove a later one: not called",
         {0, 1, 2},
         1,
         [](Fixture& f) { f.notifier.UnregisterListener(&f.listeners[2]); },
         {0, 1},
         {0, 1}},
        {"remove an earlier one",
         {0, 1, 2},
         2,
         [](Fixture& f) { f.notifier.UnregisterListener(&f.listeners[0]); },
         {0, 1, 2},
         {1, 2}},
        {"remove itself",
         {0, 1, 2},
         1,
         [](Fixture& f) { f.notifier.UnregisterListener(&f.listeners[1]); },
         {0, 1, 2},
         {0, 2}},
    };
    for (const ChangeDuringPassCase& test : cases)
    {
        Fixture f;
        for (int number : test.registered)
        {
            f.notifier.RegisterListener(&f.listeners[number]);
        }
        bool done = false;
        // done makes the change happen on the first call only, so the second pass shows the set as
        // the change left it.
        f.listeners[test.actor].mAction = [&]() {
            if (!done)
            {
                done = true;
                test.change(f);
            }
        };
        f.notifier.NotifyListeners();
        EXPECT_EQ(f.journal.calls, test.firstPass) << test.name;
        f.journal.calls.clear();
        f.notifier.NotifyListeners();
        EXPECT_EQ(f.journal.calls, test.secondPass) << test.name;
    }
}

TEST(Timer, NextSleepIsThePeriodLessThePassIn16Bits)
{
    // A pass that takes as long as the period or longer gives 0, never a wrapped value: period 50
    // with 51 ms spent sleeps 0, not 65535. Period 5000 with 70000 ms, cut to 4464, sleeps 536.
    struct
    {
        unsigned short period;
        unsigned long elapsedMs;
        unsigned short sleep;
    } const cases[] = {
        {50, 20, 30}, {50, 0, 50}, {50, 49, 1}, {50, 50, 0}, {50, 51, 0}, {50, 70000, 0}, {5000, 70000, 536},
    };
    for (const auto& test : cases)
    {
        // A pass of 70 s counts 70000 mod 65536 = 4464 ms.
        const unsigned short elapsed = static_cast<unsigned short>(test.elapsedMs);
        EXPECT_EQ(UtilitiesModule::Timer::NextSleep(test.period, elapsed), test.sleep)
            << test.period << " " << test.elapsedMs;
    }
}

class CountingListener : public UtilitiesModule::ITimerListener
{
public:
    void TimeElapsed() override
    {
        // Written on the timer's thread; the test reads it only after Stop has returned.
        mThread = std::this_thread::get_id();
        ++mPasses;
    }
    std::atomic<int> mPasses{0};
    std::thread::id mThread;
};

TEST(Timer, RunsItsListenersOnItsThreadUntilStopped)
{
    CountingListener listener;
    UtilitiesModule::Timer timer(5);
    timer.RegisterListener(&listener);
    EXPECT_EQ(timer.GetPeriod(), 5);
    timer.Start();
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(WaitUntil([&]() { return listener.mPasses.load() >= 3; }));
    // Once Stop returns, no further pass runs: the count read next is the same after the wait
    // below.
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_TRUE(timer.IsStopRequested());
    const int passes = listener.mPasses.load();
    EXPECT_NE(listener.mThread, std::this_thread::get_id());
    timer.WaitEndOfEmbedeedThread(); // no thread left: returns at once
    EXPECT_EQ(listener.mPasses.load(), passes);
}

TEST(Timer, StopWakesTheFirstSleepAtOnceWithoutAPass)
{
    // The longest period: a Stop that did not wake the sleep would hold this test
    // for 65 s, past its time limit.
    CountingListener listener;
    // 65535 ms is the largest period an unsigned short can hold.
    UtilitiesModule::Timer timer(65535);
    timer.RegisterListener(&listener);
    timer.Start();
    // Stop right after Start leaves the listener uncalled, so no pass runs before the first sleep.
    timer.Stop();
    EXPECT_EQ(listener.mPasses.load(), 0);
    timer.SetPeriod(7);
    EXPECT_EQ(timer.GetPeriod(), 7);
}

class SleepingThread : public UtilitiesModule::Thread
{
public:
    // Stops the thread before the members its run uses go away.
    ~SleepingThread() override { Stop(); }
    void Run() override
    {
        // Sleep(0) returns without waiting, and the count then tells the test that the thread is
        // running.
        Sleep(0); // returns at once
        ++mWoken;
        while (!IsStopRequested())
        {
            // The loop sees the stop request promptly only if Stop wakes this 60 s sleep.
            Sleep(static_cast<unsigned short>(60000));
        }
    }
    std::atomic<int> mWoken{0};
};

TEST(Thread, StopWakesALongSleepAndAThreadNeverJoinsItself)
{
    SleepingThread thread;
    thread.Start();
    ASSERT_TRUE(WaitUntil([&]() { return thread.mWoken.load() == 1; }));
    thread.Start(); // already running: nothing
    // Two threads call Stop at the same time; both must return, and only after the run has ended.
    std::thread other([&]() { thread.Stop(); });
    thread.Stop(); // two stoppers: both return once the thread has ended
    other.join();
    EXPECT_FALSE(thread.IsRunning());
    // A stopped thread can be started again; its new run does another Sleep(0) and raises the
    // count to 2.
    thread.Start(); // may run again
    ASSERT_TRUE(WaitUntil([&]() { return thread.mWoken.load() == 2; }));
}

} // namespace
