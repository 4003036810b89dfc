#ifndef NETPOWERMODULE_SYSTEM_H
#define NETPOWERMODULE_SYSTEM_H

#include <string>
#include <vector>

namespace NetPowerModule
{

// Runs a command without a shell.
class ICommandRunner
{
public:
    virtual ~ICommandRunner() = default;
    // arArgv[0] is looked up on the PATH; returns its wait status: 0 when it
    // exited with 0, not 0 when it failed, was killed or could not be started.
    virtual int Run(const std::vector<std::string>& arArgv) = 0;
};

// The IPv4 address of a network interface.
class INetworkInterfaces
{
public:
    virtual ~INetworkInterfaces() = default;
    // Dotted form; "0.0.0.0" when the interface has none or does not exist.
    virtual std::string Ipv4Address(const std::string& arInterface) = 0;
};

// The pause between two polls.
class ISleeper
{
public:
    virtual ~ISleeper() = default;
    virtual void Sleep(unsigned aSeconds) = 0;
};

// posix_spawnp; the command's standard output goes to /dev/null.
class SpawnCommandRunner : public ICommandRunner
{
public:
    int Run(const std::vector<std::string>& arArgv) override;
};

// SIOCGIFADDR on a datagram socket.
class IoctlNetworkInterfaces : public INetworkInterfaces
{
public:
    std::string Ipv4Address(const std::string& arInterface) override;
};

class SystemSleeper : public ISleeper
{
public:
    void Sleep(unsigned aSeconds) override;
};

} // namespace NetPowerModule

#endif
