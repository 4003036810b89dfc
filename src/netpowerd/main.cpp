// netpowerd: shows the power-fail line or one Ethernet port on the board's LEDs.
// One invocation watches one thing; it turns itself into a daemon.

#include "NetPowerModule/Program.h"

#include <cstdio>
#include <cstdlib>

using namespace NetPowerModule;

int main(int argc, char* argv[])
{
    switch (ParseCommandLine(argc, argv))
    {
    case WATCH_POWER: std::printf("Start power management\n"); return watch_power_fail();
    case WATCH_ETH1: std::printf("Start ethernet 1 management\n"); return watch_ethernet_port(WATCH_ETH1);
    case WATCH_ETH2: std::printf("Start ethernet 2 management\n"); return watch_ethernet_port(WATCH_ETH2);
    default: print_usage(argc > 0 ? argv[0] : nullptr); return EXIT_FAILURE;
    }
}
