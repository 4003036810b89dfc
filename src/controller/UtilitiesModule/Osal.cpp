#include "UtilitiesModule/Osal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace UtilitiesModule
{

namespace
{
const char* const gscCpuLinePrefix = "cpu";
const int gscCpuCounterCount = 8;
const int gscCpuIdleIndex = 3;
const int gscCpuIowaitIndex = 4;

// An unsigned decimal number after optional blanks, as "%llu" reads it (no sign,
// no overflow). Advances the position past it.
bool ReadCounter(const std::string& text, std::size_t& position, unsigned long long& value)
{
    std::size_t at = position;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
    {
        ++at;
    }
    if (at >= text.size() || text[at] < '0' || text[at] > '9')
    {
        return false;
    }
    unsigned long long result = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        if (result > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
        {
            return false;
        }
        result = result * 10 + digit;
        ++at;
    }
    value = result;
    position = at;
    return true;
}

// "MemTotal:" and the like: the key, then the number of kB.
bool ReadMeminfoValue(const std::string& line, const char* key, unsigned long long& value)
{
    const std::string prefix(key);
    if (line.compare(0, prefix.size(), prefix) != 0)
    {
        return false;
    }
    std::size_t position = prefix.size();
    return ReadCounter(line, position, value);
}

// A board file opened without blocking and without taking a controlling terminal,
// kept only when it is a regular file (as sysfs and procfs attributes are): a FIFO
// without writer, a terminal or a device in its place would stop the timer thread,
// the power-fail watch with it. -1 when it cannot be opened or is not regular.
int OpenBoardFile(const std::string& path, int flags)
{
    const int descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (descriptor < 0)
    {
        return -1;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// The lines of a file that end within its first page, and its last line when the
// page holds the whole file: a line cut by the page is not read. False when the
// file cannot be read.
bool ReadPageLines(const std::string& path, std::vector<std::string>& lines)
{
    std::string page;
    bool whole = false;
    if (!Osal::ReadFirstPage(path, page, whole))
    {
        return false;
    }
    std::size_t start = 0;
    for (std::size_t end = page.find('\n'); end != std::string::npos; end = page.find('\n', start))
    {
        lines.push_back(page.substr(start, end - start));
        start = end + 1;
    }
    if (whole && start < page.size())
    {
        lines.push_back(page.substr(start));
    }
    return true;
}
} // namespace

const std::string Osal::mscInitScriptDirectory = "/etc/init.d/";
const std::string Osal::mscThermalZoneDirectory = "/sys/devices/virtual/thermal/thermal_zone0";
const std::string Osal::mscTemperatureFile = "temp";
const std::string Osal::mscHotTripPointFile = "trip_point_1_temp";
const std::string Osal::mscCriticalTripPointFile = "trip_point_0_temp";
const std::string Osal::mscProcStatPath = "/proc/stat";
const std::string Osal::mscProcMeminfoPath = "/proc/meminfo";
const std::string Osal::mscTestFileName = "/test_fs";
const std::string Osal::mscTestFileContent = "it is a test to write FS";

Osal::Osal() {}

Osal::~Osal() {}

bool Osal::IsServiceWord(const std::string& word)
{
    if (word.empty() || word[0] == '-')
    {
        return false;
    }
    for (char c : word)
    {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed)
        {
            return false;
        }
    }
    return true;
}

bool Osal::RunCommand(const std::string& command)
{
    if (command.empty())
    {
        return false;
    }
    return std::system(command.c_str()) == 0;
}

bool Osal::RunService(const std::string& name, const std::string& action)
{
    // Only known words reach the shell: no text can change what the command does.
    if (!IsServiceWord(name))
    {
        return false;
    }
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t blank = action.find(' ', start);
        if (!IsServiceWord(action.substr(start, blank == std::string::npos ? std::string::npos : blank - start)))
        {
            return false;
        }
        if (blank == std::string::npos)
        {
            break;
        }
        start = blank + 1;
    }
    return RunCommand(mscInitScriptDirectory + name + " " + action);
}

bool Osal::StartService(const std::string& name) { return RunService(name, "start"); }

bool Osal::ReadFirstPage(const std::string& path, std::string& content, bool& whole)
{
    const int descriptor = OpenBoardFile(path, O_RDONLY);
    if (descriptor < 0)
    {
        return false;
    }
    // One byte past the page tells a full page from a longer file.
    char buffer[mscMaxFileSize + 1];
    std::size_t done = 0;
    bool failed = false;
    while (done < sizeof(buffer))
    {
        const ssize_t count = ::read(descriptor, buffer + done, sizeof(buffer) - done);
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            failed = true;
            break;
        }
        if (count == 0)
        {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    if (failed)
    {
        return false;
    }
    whole = done <= mscMaxFileSize;
    content.assign(buffer, whole ? done : mscMaxFileSize);
    return true;
}

namespace
{
bool ReadWholeText(const std::string& path, std::string* output)
{
    if (output == nullptr)
    {
        return false;
    }
    std::string content;
    bool whole = false;
    if (!Osal::ReadFirstPage(path, content, whole) || !whole)
    {
        return false;
    }
    *output = std::move(content);
    return true;
}
} // namespace

bool Osal::ReadFile(const std::string& directory, const std::string& fileName, std::string* output)
{
    if (!ReadWholeText(directory + "/" + fileName, output))
    {
        return false;
    }
    output->erase(std::remove(output->begin(), output->end(), '\n'), output->end());
    return true;
}

bool Osal::ReadFileText(const std::string& directory, const std::string& fileName, std::string* output)
{
    return ReadWholeText(directory + "/" + fileName, output);
}

bool Osal::WriteFile(const std::string& directory, const std::string& fileName, const std::string& value)
{
    const std::string path = directory + fileName;
    // A FIFO without reader fails here (ENXIO) rather than blocking.
    const int descriptor = OpenBoardFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (descriptor < 0)
    {
        return false;
    }
    // A sysfs attribute refuses a bad value at write time: that is a failure too.
    bool written = true;
    std::size_t done = 0;
    while (done < value.size())
    {
        const ssize_t count = ::write(descriptor, value.data() + done, value.size() - done);
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count <= 0)
        {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    if (::close(descriptor) != 0 && errno != EINTR)
    {
        written = false;
    }
    return written;
}

bool Osal::CheckDirectoryIsWritable(const std::string& directory)
{
    struct stat status;
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        return false;
    }
    return WriteFile(directory, mscTestFileName, mscTestFileContent);
}

bool Osal::TestDBConnection(const std::string& host, int port)
{
    if (port <= 0 || port > 65535)
    {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    {
        return false;
    }
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
    {
        return false;
    }
    int result;
    do
    {
        result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    ::close(descriptor);
    return result == 0;
}

bool Osal::GetCpuLoadPercent(double& output) { return CpuLoadPercentFromFile(mscProcStatPath, output); }

bool Osal::GetRamFreePercent(double& output) { return RamFreePercentFromFile(mscProcMeminfoPath, output); }

bool Osal::GetFreeSpacePercent(const std::string& path, double& output)
{
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0)
    {
        return false;
    }
    return FreeSpacePercentFromBlocks(status.f_bfree, status.f_blocks, output);
}

bool Osal::GetCpuTemperature(double& output)
{
    std::string text;
    if (!ReadFile(mscThermalZoneDirectory, mscTemperatureFile, &text))
    {
        return false;
    }
    return TemperatureFromText(text, output);
}

bool Osal::GetCpuTemperatureRange(double* hot, double* critical)
{
    if (hot == nullptr || critical == nullptr)
    {
        return false;
    }
    std::string text;
    if (!ReadFile(mscThermalZoneDirectory, mscHotTripPointFile, &text) || !TemperatureFromText(text, *hot))
    {
        return false;
    }
    text.clear();
    return ReadFile(mscThermalZoneDirectory, mscCriticalTripPointFile, &text) && TemperatureFromText(text, *critical);
}

bool Osal::CpuLoadPercentFromFile(const std::string& path, double& output)
{
    // Only the first line counts; it must end within the first page (the rest of
    // the file, its interrupt line above all, may be far longer).
    std::vector<std::string> lines;
    if (!ReadPageLines(path, lines) || lines.empty())
    {
        return false;
    }
    const std::string& line = lines.front();
    if (line.compare(0, 3, gscCpuLinePrefix) != 0)
    {
        return false;
    }
    // Counters the line does not carry count as 0.
    unsigned long long counters[gscCpuCounterCount] = {};
    std::size_t position = 3;
    int parsed = 0;
    while (parsed < gscCpuCounterCount && ReadCounter(line, position, counters[parsed]))
    {
        ++parsed;
    }
    if (parsed < 4)
    {
        return false;
    }
    unsigned long long total = 0;
    for (unsigned long long counter : counters)
    {
        if (__builtin_add_overflow(total, counter, &total))
        {
            return false;
        }
    }
    if (total == 0)
    {
        return false;
    }
    const unsigned long long busy = total - counters[gscCpuIdleIndex] - counters[gscCpuIowaitIndex];
    output = static_cast<double>(busy) * 100.0 / static_cast<double>(total);
    return true;
}

bool Osal::RamFreePercentFromFile(const std::string& path, double& output)
{
    // The four lines come first: only the complete lines of the first page are read.
    std::vector<std::string> lines;
    if (!ReadPageLines(path, lines))
    {
        return false;
    }
    unsigned long long total = 0;
    unsigned long long free = 0;
    unsigned long long buffers = 0;
    unsigned long long cached = 0;
    for (const std::string& line : lines)
    {
        if (!ReadMeminfoValue(line, "MemTotal:", total) && !ReadMeminfoValue(line, "MemFree:", free) &&
            !ReadMeminfoValue(line, "Buffers:", buffers))
        {
            ReadMeminfoValue(line, "Cached:", cached);
        }
    }
    if (total == 0)
    {
        return false;
    }
    output = (static_cast<double>(free) + static_cast<double>(cached) + static_cast<double>(buffers)) * 100.0 /
             static_cast<double>(total);
    return true;
}

bool Osal::FreeSpacePercentFromBlocks(unsigned long long freeBlocks, unsigned long long totalBlocks, double& output)
{
    if (totalBlocks == 0)
    {
        return false;
    }
    // A whole percentage, truncated, as the integer division gives it.
    if (freeBlocks <= std::numeric_limits<unsigned long long>::max() / 100)
    {
        output = static_cast<double>(freeBlocks * 100 / totalBlocks);
    }
    else
    {
        output = std::floor(static_cast<double>(freeBlocks) / static_cast<double>(totalBlocks) * 100.0);
    }
    return true;
}

bool Osal::TemperatureFromText(const std::string& text, double& output)
{
    const char* const begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(value))
    {
        return false;
    }
    // Only blanks may follow the number (an embedded NUL byte is not one).
    for (std::size_t at = static_cast<std::size_t>(end - begin); at < text.size(); ++at)
    {
        const char c = text[at];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
        {
            return false;
        }
    }
    output = value;
    return true;
}

} // namespace UtilitiesModule
