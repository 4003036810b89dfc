/*
 * Shared machinery of the on-board inputs and outputs: the log label of the derived class, and the
 * heartbeat counter the inputs call on each unchanged read. It also builds the backend text report
 * and writes one sysfs attribute through the OS services set by the derived Initialize. Two
 * parsers turn sysfs texts into a level or a count.
 */
#include "IoModule/Io.h"

#include "LoggingModule/LoggerManager.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <typeinfo>

using LoggingModule::LoggerManager;

namespace IoModule
{

Io::Io(eIoType type, const std::string& sysfsPath)
    : mType(type), mSysfsPath(sysfsPath), mUnchangedReadCount(0), mpOsal(nullptr)
{
}

Io::~Io() {}

std::string Io::GetSysfsPath() { return mSysfsPath; }

// typeid of *this names the most derived class, so a label made in a base method still shows the
// derived type.
std::string Io::Label(const char* method) { return std::string("P") + typeid(*this).name() + "::" + method; }

bool Io::HeartbeatDue()
{
    // Below 6 it counts and returns false; at 6 it returns true and restarts at 0, so every
    // seventh call is due.
    if (mUnchangedReadCount < mscHeartbeatReads)
    {
        ++mUnchangedReadCount;
        return false;
    }
    mUnchangedReadCount = 0;
    return true;
}

CommunicationModule::InterprocessMessage Io::TextReport(const std::string& type, const std::string& text)
{
    CommunicationModule::InterprocessMessage message;
    message.SetIpcIdentifier("IO");
    message.SetIpcType(type);
    message.SetIpcParameters("value", text);
    return message;
}

void Io::SendTextReport(CommunicationModule::IInterprocessCommunicationServer* server, const std::string& type,
                        const std::string& text)
{
    if (server == nullptr)
    {
        return;
    }
    CommunicationModule::InterprocessMessage message = TextReport(type, text);
    // Text reports always go to the backend actor.
    server->SendMessage(CommunicationModule::IPC_ACTOR_BACKEND, message);
}

bool Io::Configure(const std::string& attribute, const std::string& value, std::string directory)
{
    if (mpOsal == nullptr)
    {
        return false;
    }
    // The directory is taken by value so that an empty one can be replaced by the object's own.
    if (directory.empty())
    {
        directory = mSysfsPath;
    }
    if (!mpOsal->WriteFile(directory, attribute, value))
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_IO_MODULE, Label("Configure"),
                                       "Error opening configuration file: " + attribute);
        return false;
    }
    return true;
}

namespace
{
bool ParseSysfsNumber(const std::string& text, long long least, long long most, long long& value)
{
    const char* const begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so errno is cleared first to tell a real ERANGE from an
    // old one.
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    // When no digit comes, end stays at begin; " -12abc" gives -12.
    if (end == begin || errno == ERANGE || number < least || number > most)
    {
        return false;
    }
    value = number;
    return true;
}
} // namespace

bool ParseSysfsInteger(const std::string& text, int32_t& value)
{
    long long number = 0;
    // These bounds make the cast below exact: "3000000000" is refused rather than wrapped.
    if (!ParseSysfsNumber(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), number))
    {
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

bool ParseSysfsCount(const std::string& text, uint32_t& value)
{
    // Digits alone: what strtoll would stop early on ("0x1f", " 7 junk") must not
    // pass for the count 0 (a reset) or 7.
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n')
    {
        --end;
    }
    if (end == 0)
    {
        return false;
    }
    uint64_t number = 0;
    for (std::size_t at = 0; at < end; ++at)
    {
        if (text[at] < '0' || text[at] > '9')
        {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(text[at] - '0');
        // The value is checked after each digit, so the 64-bit number never overflows;
        // "4294967296" fails on its last digit.
        if (number > std::numeric_limits<uint32_t>::max())
        {
            return false;
        }
    }
    value = static_cast<uint32_t>(number);
    return true;
}

} // namespace IoModule
