/*
 * Routes every time read through an optional function pointer. A null source falls back to time()
 * in whole seconds or steady_clock::now(). Each read loads the pointer once, so the null check and
 * the call always use the same source.
 */
#include "UtilitiesModule/Clock.h"

#include <atomic>
#include <ctime>

namespace UtilitiesModule
{

namespace
{
std::atomic<Clock::WallSource> gsWallSource(nullptr);
std::atomic<Clock::SteadySource> gsSteadySource(nullptr);
} // namespace

long Clock::Now()
{
    const WallSource source = gsWallSource.load();
    return source != nullptr ? source() : static_cast<long>(std::time(nullptr));
}

std::chrono::steady_clock::time_point Clock::SteadyNow()
{
    const SteadySource source = gsSteadySource.load();
    return source != nullptr ? source() : std::chrono::steady_clock::now();
}

void Clock::SetWallSource(WallSource source) { gsWallSource.store(source); }

void Clock::SetSteadySource(SteadySource source) { gsSteadySource.store(source); }

} // namespace UtilitiesModule
