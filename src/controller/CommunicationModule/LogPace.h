#ifndef COMMUNICATIONMODULE_LOGPACE_H
#define COMMUNICATIONMODULE_LOGPACE_H

#include "UtilitiesModule/Clock.h"

#include <chrono>

namespace CommunicationModule
{

// At most one log line a second for something a peer can make happen without end
// (a flood, a storm of connections), on the controller's clock. Not locked: its
// owner guards it.
class LogPace
{
public:
    // Counts one occurrence; true when a line is due now.
    bool Due()
    {
        ++mCount;
        const std::chrono::steady_clock::time_point now = UtilitiesModule::Clock::SteadyNow();
        if (now < mLastLine + std::chrono::seconds(1))
        {
            return false;
        }
        mLastLine = now;
        mCovered = mCount;
        mCount = 0;
        return true;
    }
    // The occurrences the line due last covers: that one and those since the line before.
    unsigned Covered() const { return mCovered; }

private:
    std::chrono::steady_clock::time_point mLastLine = std::chrono::steady_clock::time_point::min();
    unsigned mCount = 0;
    unsigned mCovered = 0;
};

} // namespace CommunicationModule

#endif
