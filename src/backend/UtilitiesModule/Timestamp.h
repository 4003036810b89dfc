#ifndef UTILITIESMODULE_TIMESTAMP_H
#define UTILITIESMODULE_TIMESTAMP_H

#include <ctime>

namespace UtilitiesModule
{

// Whole seconds since the epoch, from the system clock.
class Timestamp
{
public:
    Timestamp();
    Timestamp(const long& seconds);
    Timestamp(const Timestamp& other);
    Timestamp& operator=(const Timestamp& other);
    virtual ~Timestamp();

    void TimeStampedYouNow();
    time_t ExportInTime_t() const;

private:
    time_t mTime;
};

} // namespace UtilitiesModule

#endif
