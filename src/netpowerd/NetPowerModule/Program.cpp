#include "NetPowerModule/Program.h"

#include "NetPowerModule/EthernetWatcher.h"
#include "NetPowerModule/Files.h"
#include "NetPowerModule/Leds.h"
#include "NetPowerModule/PowerWatcher.h"
#include "NetPowerModule/System.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace NetPowerModule
{

namespace
{

// False when the parent is init: there is nothing to watch. The invoking process
// exits here once the daemon is forked, and so does a process that fails to fork
// or to start a session.
bool Daemonize()
{
    if (::getppid() == 1)
    {
        return false;
    }
    // What is buffered belongs to the invoking process only: the daemon must not print it again.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t wPid = ::fork();
    if (wPid < 0)
    {
        int wErrno = errno;
        std::printf("'Fork()' failed, errno = %d (%s).\n", wErrno, std::strerror(wErrno));
        std::exit(EXIT_FAILURE);
    }
    if (wPid > 0)
    {
        std::exit(EXIT_SUCCESS);
    }
    ::umask(0222);
    if (::setsid() < 0)
    {
        int wErrno = errno;
        std::printf("'Setsid()' failed, errno = %d (%s).\n", wErrno, std::strerror(wErrno));
        std::exit(EXIT_FAILURE);
    }
    return true;
}

} // namespace

eWatchType ParseCommandLine(int aArgc, const char* const* apArgv)
{
    if (aArgc != 2 || apArgv == nullptr || apArgv[1] == nullptr)
    {
        return WATCH_NONE;
    }
    if (std::strcmp(apArgv[1], "--power") == 0)
    {
        return WATCH_POWER;
    }
    if (std::strcmp(apArgv[1], "--eth1") == 0)
    {
        return WATCH_ETH1;
    }
    if (std::strcmp(apArgv[1], "--eth2") == 0)
    {
        return WATCH_ETH2;
    }
    return WATCH_NONE;
}

void print_usage(const char* apProgram)
{
    std::printf("Usage : %s\n", apProgram != nullptr ? apProgram : "netpowerd");
    std::printf("\t--power   to manager power\n");
    std::printf("\t--eth1    to manager ethernet 1\n");
    std::printf("\t--eth2    to manager ethernet 2\n");
}

int watch_power_fail()
{
    if (!Daemonize())
    {
        return EXIT_SUCCESS;
    }
    Files wFiles;
    Leds wLeds(wFiles);
    SystemSleeper wSleeper;
    PowerWatcher(wFiles, wLeds, wSleeper).Run();
    return EXIT_FAILURE;
}

int watch_ethernet_port(eWatchType aPort)
{
    if (!Daemonize())
    {
        return EXIT_SUCCESS;
    }
    Files wFiles;
    Leds wLeds(wFiles);
    IoctlNetworkInterfaces wInterfaces;
    SpawnCommandRunner wRunner;
    SystemSleeper wSleeper;
    EthernetWatcher(aPort == WATCH_ETH1 ? gscEth1Port : gscEth2Port, wFiles, wLeds, wInterfaces, wRunner, wSleeper)
        .Run();
    return EXIT_SUCCESS;
}

} // namespace NetPowerModule
