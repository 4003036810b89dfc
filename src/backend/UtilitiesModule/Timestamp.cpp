#include "UtilitiesModule/Timestamp.h"

namespace UtilitiesModule
{

Timestamp::Timestamp() : mTime(time(nullptr)) {}
Timestamp::Timestamp(const long& seconds) : mTime(static_cast<time_t>(seconds)) {}
Timestamp::Timestamp(const Timestamp& other) : mTime(other.mTime) {}
Timestamp& Timestamp::operator=(const Timestamp& other)
{
    mTime = other.mTime;
    return *this;
}
Timestamp::~Timestamp() {}

void Timestamp::TimeStampedYouNow() { mTime = time(nullptr); }

time_t Timestamp::ExportInTime_t() const { return mTime; }

} // namespace UtilitiesModule
