#include "NetPowerModule/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace NetPowerModule
{

namespace
{

bool WriteAll(int aFd, const std::string& arText)
{
    std::size_t wDone = 0;
    while (wDone < arText.size())
    {
        ssize_t wWritten = ::write(aFd, arText.data() + wDone, arText.size() - wDone);
        if (wWritten < 0 && errno == EINTR)
        {
            continue;
        }
        if (wWritten <= 0)
        {
            return false;
        }
        wDone += static_cast<std::size_t>(wWritten);
    }
    return true;
}

} // namespace

Files::Files(std::string aRoot) : mRoot(std::move(aRoot)) {}

std::string Files::Path(const std::string& arPath) const { return mRoot + arPath; }

bool Files::CanOpen(const std::string& arPath) const
{
    int wFd = ::open(Path(arPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (wFd < 0)
    {
        return false;
    }
    ::close(wFd);
    return true;
}

bool Files::Read(const std::string& arPath, std::size_t aMaxBytes, std::string& arText) const
{
    arText.clear();
    int wFd = ::open(Path(arPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (wFd < 0)
    {
        return false;
    }
    char wBuffer[4096];
    while (arText.size() < aMaxBytes)
    {
        std::size_t wWanted = std::min(sizeof(wBuffer), aMaxBytes - arText.size());
        ssize_t wRead = ::read(wFd, wBuffer, wWanted);
        if (wRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (wRead < 0)
        {
            arText.clear();
        }
        if (wRead <= 0)
        {
            break;
        }
        arText.append(wBuffer, static_cast<std::size_t>(wRead));
    }
    int wErrno = errno;
    ::close(wFd);
    errno = wErrno;
    return true;
}

bool Files::Write(const std::string& arPath, const std::string& arText) const
{
    int wFd = ::open(Path(arPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (wFd < 0)
    {
        return false;
    }
    bool wWritten = WriteAll(wFd, arText);
    return ::close(wFd) == 0 && wWritten;
}

bool Files::Replace(const std::string& arPath, const std::string& arText, mode_t aMode) const
{
    std::string wTarget = Path(arPath);
    std::string wTemporary = wTarget + ".XXXXXX";
    // mkstemp creates a new file (O_EXCL): nothing planted there is followed.
    int wFd = ::mkostemp(wTemporary.data(), O_CLOEXEC);
    if (wFd < 0)
    {
        return false;
    }
    bool wDone = WriteAll(wFd, arText) && ::fchmod(wFd, aMode) == 0;
    wDone = ::close(wFd) == 0 && wDone;
    wDone = wDone && ::rename(wTemporary.c_str(), wTarget.c_str()) == 0;
    if (!wDone)
    {
        ::unlink(wTemporary.c_str());
    }
    return wDone;
}

} // namespace NetPowerModule
