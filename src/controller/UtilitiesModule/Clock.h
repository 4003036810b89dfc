#ifndef UTILITIESMODULE_CLOCK_H
#define UTILITIESMODULE_CLOCK_H

#include <chrono>

namespace UtilitiesModule
{

// Where the controller reads the time: the wall clock in whole seconds (time())
// for deadlines and event times, the steady clock for the links' reset waits.
// Tests put their own sources in (a null source is the system's clock); the
// sources are atomic, so a test may move its clock while a timer thread reads it.
class Clock
{
public:
    typedef long (*WallSource)();
    typedef std::chrono::steady_clock::time_point (*SteadySource)();

    static long Now();
    static std::chrono::steady_clock::time_point SteadyNow();

    static void SetWallSource(WallSource source);
    static void SetSteadySource(SteadySource source);
};

} // namespace UtilitiesModule

#endif
