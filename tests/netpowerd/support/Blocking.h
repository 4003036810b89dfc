#ifndef NETPOWERD_TESTS_BLOCKING_H
#define NETPOWERD_TESTS_BLOCKING_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

// Ends the test program when its scope is not left within the limit: a call that
// blocks (an open of a FIFO without writer) fails the test instead of hanging it.
// One guard at a time; the limit is far above what the call needs.
class BlockingGuard
{
public:
    explicit BlockingGuard(const char* apWhat, unsigned aSeconds = 60)
    {
        What() = apWhat;
        std::signal(SIGALRM, &Expired);
        ::alarm(aSeconds);
    }
    ~BlockingGuard() { ::alarm(0); }
    BlockingGuard(const BlockingGuard&) = delete;
    BlockingGuard& operator=(const BlockingGuard&) = delete;

private:
    static const char*& What()
    {
        static const char* wWhat = "";
        return wWhat;
    }
    static void Expired(int)
    {
        const char wPrefix[] = "\nStill blocked, the test is ended: ";
        ssize_t wIgnored = ::write(STDERR_FILENO, wPrefix, sizeof(wPrefix) - 1);
        wIgnored = ::write(STDERR_FILENO, What(), std::strlen(What()));
        wIgnored = ::write(STDERR_FILENO, "\n", 1);
        (void)wIgnored;
        ::_exit(EXIT_FAILURE);
    }
};

// A pseudo-terminal pair held open: a read of its slave waits for input that
// never comes.
class PseudoTerminal
{
public:
    PseudoTerminal() : mMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        char wName[128];
        if (mMaster < 0 || ::grantpt(mMaster) != 0 || ::unlockpt(mMaster) != 0 ||
            ::ptsname_r(mMaster, wName, sizeof(wName)) != 0)
        {
            throw std::runtime_error("no pseudo-terminal");
        }
        mSlavePath = wName;
    }
    ~PseudoTerminal() { ::close(mMaster); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return mSlavePath; }

private:
    int mMaster;
    std::string mSlavePath;
};

#endif
