#ifndef COMMUNICATIONMODULE_LOGPACE_H
#define COMMUNICATIONMODULE_LOGPACE_H

#include <chrono>
#include <cstdint>

namespace CommunicationModule
{

// At most one log line a second for an event that may repeat without end (a peer
// that floods). Not locked: its owner guards it.
class LogPace
{
public:
    static constexpr int mscIntervalMs = 1000;

    // Counts one occurrence; true when a line is due now.
    bool Due()
    {
        ++mCount;
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (mLogged && now - mLastLine < std::chrono::milliseconds(mscIntervalMs))
        {
            return false;
        }
        mLogged = true;
        mLastLine = now;
        mCovered = mCount;
        mCount = 0;
        return true;
    }
    // The occurrences the line due last covers: this one and those since the line before.
    std::uint64_t Covered() const { return mCovered; }

private:
    bool mLogged = false;
    std::chrono::steady_clock::time_point mLastLine;
    std::uint64_t mCount = 0;
    std::uint64_t mCovered = 0;
};

} // namespace CommunicationModule

#endif
