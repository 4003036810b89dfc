#ifndef NETPOWERMODULE_PROGRAM_H
#define NETPOWERMODULE_PROGRAM_H

namespace NetPowerModule
{

enum eWatchType
{
    WATCH_NONE = 0, // the command line is not one of the three below
    WATCH_POWER,    // "--power"
    WATCH_ETH1,     // "--eth1"
    WATCH_ETH2      // "--eth2"
};

// Exactly one argument, equal over its whole text to one of the three options.
eWatchType ParseCommandLine(int aArgc, const char* const* apArgv);

void print_usage(const char* apProgram);

// Each turns the process into a daemon, then watches for ever on the board's own
// files. They return at once, with 0, when the parent process is init; the power
// watcher returns 1 when a file of the power-fail line cannot be opened.
int watch_power_fail();
int watch_ethernet_port(eWatchType aPort);

} // namespace NetPowerModule

#endif
