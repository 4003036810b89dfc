#ifndef CONTROLLER_TESTS_SUPPORT_FAKECLOCK_H
#define CONTROLLER_TESTS_SUPPORT_FAKECLOCK_H

#include "UtilitiesModule/Clock.h"

#include <atomic>
#include <chrono>

namespace TestSupport
{

// Replaces the controller's wall and steady clocks while it lives; they move
// together, and only when the test says so. One at a time.
class FakeClock
{
public:
    explicit FakeClock(long wallSeconds = 1700000000)
    {
        ElapsedNs().store(0);
        WallBase().store(wallSeconds);
        UtilitiesModule::Clock::SetWallSource([]() { return WallBase().load() + Seconds(ElapsedNs().load()); });
        UtilitiesModule::Clock::SetSteadySource([]() {
            return std::chrono::steady_clock::time_point(std::chrono::hours(1) +
                                                         std::chrono::nanoseconds(ElapsedNs().load()));
        });
    }
    ~FakeClock()
    {
        UtilitiesModule::Clock::SetWallSource(nullptr);
        UtilitiesModule::Clock::SetSteadySource(nullptr);
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    long Now() const { return UtilitiesModule::Clock::Now(); }
    // Sets the wall clock only (a clock set forward or back).
    void SetNow(long wallSeconds) { WallBase().store(wallSeconds - Seconds(ElapsedNs().load())); }
    void Advance(std::chrono::nanoseconds step) { ElapsedNs().fetch_add(step.count()); }

private:
    static long Seconds(long long nanoseconds) { return static_cast<long>(nanoseconds / 1000000000LL); }
    static std::atomic<long>& WallBase()
    {
        static std::atomic<long> value(0);
        return value;
    }
    static std::atomic<long long>& ElapsedNs()
    {
        static std::atomic<long long> value(0);
        return value;
    }
};

} // namespace TestSupport

#endif
