#ifndef LINKDOOR_PACE_H
#define LINKDOOR_PACE_H

#include <chrono>
#include <cstdint>

namespace LinkDoor
{

// A program's steady clock (its tests may put another in).
typedef std::chrono::steady_clock::time_point (*SteadyClock)();

// At most one log line a second for something that may repeat without end (a
// flood, a storm of connections, a peer that keeps failing), on its owner's clock.
// Not locked: its owner guards it.
class Pace
{
public:
    explicit Pace(SteadyClock clock) : mClock(clock) {}

    // Counts one occurrence; true when a line is due now.
    bool Due()
    {
        ++mCount;
        const std::chrono::steady_clock::time_point now = mClock();
        if (mLogged && now - mLastLine < std::chrono::seconds(1))
        {
            return false;
        }
        mLogged = true;
        mLastLine = now;
        mCovered = mCount;
        mCount = 0;
        return true;
    }
    // The occurrences the line due last covers: that one and those since the line before.
    std::uint64_t Covered() const { return mCovered; }

private:
    SteadyClock mClock;
    bool mLogged = false;
    std::chrono::steady_clock::time_point mLastLine;
    std::uint64_t mCount = 0;
    std::uint64_t mCovered = 0;
};

} // namespace LinkDoor

#endif
