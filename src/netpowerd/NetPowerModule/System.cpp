/*
 * Real versions of the three system interfaces. SpawnCommandRunner starts a command with
 * posix_spawnp, sends its standard output to /dev/null, and waits for its wait status.
 * IoctlNetworkInterfaces asks the kernel for an interface's IPv4 address. SystemSleeper blocks the
 * calling thread.
 */
#include "NetPowerModule/System.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace NetPowerModule
{

int SpawnCommandRunner::Run(const std::vector<std::string>& arArgv)
{
    // This is the wait status of an exit with code 127, so a caller testing for non-zero, or
    // reading the exit code, sees a failure.
    const int wNotStarted = 127 << 8; // what a shell reports for a command it cannot run
    if (arArgv.empty())
    {
        return wNotStarted;
    }
    std::vector<char*> wArgv;
    for (const std::string& wArg : arArgv)
    {
        // The pointers point into arArgv's strings, which live until the child has been waited
        // for. The array ends with nullptr, as posix_spawnp needs.
        wArgv.push_back(const_cast<char*>(wArg.c_str()));
    }
    wArgv.push_back(nullptr);

    posix_spawn_file_actions_t wActions;
    if (posix_spawn_file_actions_init(&wActions) != 0)
    {
        return wNotStarted;
    }
    pid_t wPid = -1;
    // Only standard output is redirected; standard error stays the daemon's.
    int wError = posix_spawn_file_actions_addopen(&wActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (wError == 0)
    {
        wError = posix_spawnp(&wPid, wArgv[0], &wActions, nullptr, wArgv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&wActions);
    if (wError != 0)
    {
        return wNotStarted;
    }
    int wStatus = 0;
    // waitpid is retried when a signal interrupts it. Any other error gives the not-started
    // status, and the child's real status is lost.
    while (::waitpid(wPid, &wStatus, 0) < 0)
    {
        if (errno != EINTR)
        {
            return wNotStarted;
        }
    }
    return wStatus;
}

std::string IoctlNetworkInterfaces::Ipv4Address(const std::string& arInterface)
{
    struct ifreq wRequest;
    std::memset(&wRequest, 0, sizeof(wRequest));
    // After the memset, at most the buffer size minus one bytes are copied, so the name always
    // ends with a NUL. A longer name is cut short.
    std::memcpy(wRequest.ifr_name, arInterface.data(), std::min(arInterface.size(), sizeof(wRequest.ifr_name) - 1));
    wRequest.ifr_addr.sa_family = AF_INET;
    // A failed request leaves the address 0.0.0.0.
    int wSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (wSocket >= 0)
    {
        ::ioctl(wSocket, SIOCGIFADDR, &wRequest);
        ::close(wSocket);
    }
    struct sockaddr_in wAddress;
    std::memcpy(&wAddress, &wRequest.ifr_addr, sizeof(wAddress));
    char wText[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &wAddress.sin_addr, wText, sizeof(wText));
    return wText;
}

void SystemSleeper::Sleep(unsigned aSeconds) { std::this_thread::sleep_for(std::chrono::seconds(aSeconds)); }

} // namespace NetPowerModule
