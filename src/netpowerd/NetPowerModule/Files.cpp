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

const int gscCannotOpen = -1;
const int gscNotRegular = -2;

// Opens a board file without blocking and without taking a controlling terminal
// (the daemon leads its session): a FIFO without writer or a terminal in a file's
// place must not stop the loop. Any other kind than a regular file (sysfs and
// procfs attributes are) is closed again, with errno as a read of it would say:
// EISDIR for a folder, EINVAL for the rest. ENXIO is a file that is there but no
// regular one too: a socket, or a FIFO opened for writing without a reader.
int OpenBoardFile(const std::string& arPath, int aFlags)
{
    int wFd = ::open(arPath.c_str(), aFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (wFd < 0)
    {
        return errno == ENXIO ? gscNotRegular : gscCannotOpen;
    }
    struct stat wStat;
    if (::fstat(wFd, &wStat) != 0)
    {
        wStat.st_mode = 0;
    }
    if (S_ISREG(wStat.st_mode))
    {
        return wFd;
    }
    int wErrno = S_ISDIR(wStat.st_mode) ? EISDIR : EINVAL;
    ::close(wFd);
    errno = wErrno;
    return gscNotRegular;
}

} // namespace

Files::Files(std::string aRoot) : mRoot(std::move(aRoot)) {}

std::string Files::Path(const std::string& arPath) const { return mRoot + arPath; }

bool Files::CanOpen(const std::string& arPath) const
{
    int wFd = OpenBoardFile(Path(arPath), O_RDONLY);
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
    int wFd = OpenBoardFile(Path(arPath), O_RDONLY);
    if (wFd == gscCannotOpen)
    {
        return false;
    }
    if (wFd == gscNotRegular)
    {
        return true; // a failed read: nothing, errno says why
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
    // A FIFO without reader fails to open (ENXIO) rather than blocking.
    int wFd = OpenBoardFile(Path(arPath), O_WRONLY | O_CREAT | O_TRUNC);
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
