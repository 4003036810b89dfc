#ifndef IOMODULE_IO_H
#define IOMODULE_IO_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "UtilitiesModule/Osal.h"

#include <cstdint>
#include <string>

namespace IoModule
{

// Base of the controller's on-board inputs and outputs: the slot it fills, its
// sysfs directory, the count of unchanged reads since its last report (the
// inputs' heartbeat) and the writing of one sysfs attribute.
//
// Threads: no lock. Used on the main thread during start-up and on the timer
// thread afterwards, never on both at once.
class Io
{
public:
    // The I/O manager's slots; the numbers appear in log lines.
    enum eIoType
    {
        IO_TYPE_CI1 = 0,
        IO_TYPE_CI2 = 1,
        IO_TYPE_BI1 = 2,
        IO_TYPE_BI2 = 3,
        IO_TYPE_RELAY = 4,
        IO_TYPE_POWER_FAIL = 5,
        IO_TYPE_COM1 = 6,
        IO_TYPE_POE = 7,
        IO_TYPE_SPARE = 8,
        IO_TYPE_AIIN1 = 9,
        IO_TYPE_AIIN2 = 10,
        IO_TYPE_AIPT100 = 11,
        IO_TYPE_AITEMP = 12,
        IO_TYPE_ANALOG_OUTPUT1 = 13
    };
    static constexpr int mscIoTypeCount = 14;

    // The directory ends with "/".
    Io(eIoType type, const std::string& sysfsPath);
    virtual ~Io();
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    std::string GetSysfsPath();
    eIoType GetType() { return mType; }

    // Writes value to directory + attribute (the object's own directory when the
    // given one is empty). False, without a line, before the OS services are set.
    bool Configure(const std::string& attribute, const std::string& value, std::string directory);

protected:
    // Reads after a report that found the same value again before the next read
    // reports it again (the heartbeat): with the 50 ms tick, every 350 ms.
    static constexpr int32_t mscHeartbeatReads = 6;

    // The label of the most derived class: "PN8IoModule11BinaryStateE::Method".
    std::string Label(const char* method);
    // Counts one read that found the reported value again; true when that read is
    // due for the heartbeat, which starts the count again.
    bool HeartbeatDue();
    // A counter's or converter channel's report to the backend: "IO", the type, and
    // the text as "value". SendTextReport sends it; nothing without a hub.
    static CommunicationModule::InterprocessMessage TextReport(const std::string& type, const std::string& text);
    static void SendTextReport(CommunicationModule::IInterprocessCommunicationServer* server, const std::string& type,
                               const std::string& text);

    eIoType mType;
    std::string mSysfsPath;
    int32_t mUnchangedReadCount;
    UtilitiesModule::Osal* mpOsal; // borrowed
};

// The standard text-to-integer reading of a sysfs text: leading blanks and a
// sign, then decimal digits up to the first other character. False when no digit
// comes or the number leaves the signed 32-bit range.
bool ParseSysfsInteger(const std::string& text, int32_t& value);
// A device's count: decimal digits alone, one final line end allowed (no sign,
// blank or other text; not empty), 0 to 2^32 - 1. Anything else is no count.
bool ParseSysfsCount(const std::string& text, uint32_t& value);

} // namespace IoModule

#endif
