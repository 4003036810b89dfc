/*
 * Checks ParseCommandLine: the watch type comes only from exactly one argument equal to --power,
 * --eth1 or --eth2. No argument, two arguments, near misses and empty text all give WATCH_NONE.
 */
#include "NetPowerModule/Program.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NetPowerModule;

TEST(ProgramTest, CommandLineIsExactlyOneOfTheThreeOptions)
{
    struct sCase
    {
        std::vector<const char*> mArgs;
        eWatchType mWatch;
    };
    const sCase wCases[] = {
        {{"--power"}, WATCH_POWER},
        {{"--eth1"}, WATCH_ETH1},
        {{"--eth2"}, WATCH_ETH2},
        {{}, WATCH_NONE},
        {{"--power", "--eth1"}, WATCH_NONE},
        {{"--power", ""}, WATCH_NONE},
        {{"--powerx"}, WATCH_NONE},
        {{"--powe"}, WATCH_NONE},
        {{"-power"}, WATCH_NONE},
        {{"--eth3"}, WATCH_NONE},
        {{""}, WATCH_NONE},
    };
    for (const sCase& wCase : wCases)
    {
        std::vector<const char*> wArgv = {"netpowerd"};
        wArgv.insert(wArgv.end(), wCase.mArgs.begin(), wCase.mArgs.end());
        int wArgc = static_cast<int>(wArgv.size());
        // argv ends with a null pointer as a real one does; argc counts the program name but not
        // that null.
        wArgv.push_back(nullptr);
        EXPECT_EQ(ParseCommandLine(wArgc, wArgv.data()), wCase.mWatch) << wArgc;
    }
    // A zero count with no vector at all must also give WATCH_NONE.
    EXPECT_EQ(ParseCommandLine(0, nullptr), WATCH_NONE);
}
