#ifndef CONTROLLER_TESTS_SUPPORT_BLOCKING_H
#define CONTROLLER_TESTS_SUPPORT_BLOCKING_H

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace TestSupport
{

// Ends the test program when its scope is not left within the limit: a call that
// blocks (a read of a FIFO without writer) fails the test instead of hanging it.
// One guard at a time; the limit is far above what the call needs.
class BlockingGuard
{
public:
    explicit BlockingGuard(const char* what, unsigned seconds = 60)
    {
        What() = what;
        std::signal(SIGALRM, &Expired);
        ::alarm(seconds);
    }
    ~BlockingGuard() { ::alarm(0); }
    BlockingGuard(const BlockingGuard&) = delete;
    BlockingGuard& operator=(const BlockingGuard&) = delete;

private:
    static const char*& What()
    {
        static const char* what = "";
        return what;
    }
    static void Expired(int)
    {
        const char prefix[] = "\nStill blocked, the test is ended: ";
        ssize_t ignored = ::write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
        ignored = ::write(STDERR_FILENO, What(), std::strlen(What()));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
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
        char name[128];
        if (mMaster < 0 || ::grantpt(mMaster) != 0 || ::unlockpt(mMaster) != 0 ||
            ::ptsname_r(mMaster, name, sizeof(name)) != 0)
        {
            throw std::runtime_error("no pseudo-terminal");
        }
        mSlavePath = name;
    }
    ~PseudoTerminal() { ::close(mMaster); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return mSlavePath; }

private:
    int mMaster;
    std::string mSlavePath;
};

} // namespace TestSupport

#endif
