/*
 * Wraps one sysfs GPIO line. Initialize configures the line and, for a polled input, registers it
 * with the timer. InitializeIpcCommunication and InitializeCallback attach an IPC destination or a
 * level callback, and each forces a first report. Each tick then runs ReadValue, which reports
 * through NotifyValue on a change, a forced read or the heartbeat; NotifyValue sends the level
 * message and calls the callback. An output uses only UpdateValue.
 */
#include "IoModule/BinaryState.h"

#include "LoggingModule/LoggerManager.h"

using LoggingModule::LoggerManager;

namespace IoModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_IO_MODULE;
const char* const gscNone = "NONE";
} // namespace

const std::string BinaryState::gscInputMode = "mode";
const std::string BinaryState::gscInputModeGpio = "gpio";
const std::string BinaryState::gscGpioEdge = "edge";
const std::string BinaryState::gscGpioEdgeBoth = "both";
const std::string BinaryState::gscGpioActiveLow = "active_low";
const std::string BinaryState::gscGpioValue = "value";

// Until InitializeIpcCommunication the message texts are "NONE", the destination is 0 (unset) and
// there is no server. The line is assumed high, so a first low read counts as a change.
BinaryState::BinaryState(eIoType type, const std::string& sysfsPath, const std::string& secondSysfsPath)
    : Io(type, sysfsPath), mpTimerNotifier(nullptr), mpServer(nullptr), mSecondSysfsPath(secondSysfsPath),
      mpTypeLevelHigh(gscNone), mpTypeLevelLow(gscNone), mpIdentifier(gscNone), mLastValue(true), mCallbackLevel(true),
      mNotifyOnChangeOnly(false), mDestination(static_cast<CommunicationModule::eIpcActor>(0))
{
}

BinaryState::~BinaryState()
{
    // Only a line that Initialize registered with the timer is unregistered.
    if (mpTimerNotifier != nullptr)
    {
        mpTimerNotifier->UnregisterListener(this);
    }
}

bool BinaryState::Initialize(bool setMode, bool readEveryTick, UtilitiesModule::ITimerNotifier* notifier,
                             UtilitiesModule::Osal* osal, std::string activeLow)
{
    const std::string where = Label("Initialize");
    LoggerManager::LogInformationMessage(gscModule, where, std::string());
    mpOsal = osal;
    if (mpOsal == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to configure because Osal is null.");
        return false;
    }
    // The counter device hands the pin over before the line's edge is set.
    if (setMode && !Configure(gscInputMode, gscInputModeGpio, mSecondSysfsPath))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to configure gpio edge.");
        return false;
    }
    if (!Configure(gscGpioEdge, gscGpioEdgeBoth, std::string()))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to configure gpio edge.");
        return false;
    }
    if (!Configure(gscGpioActiveLow, activeLow, std::string()))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to configure gpio actuve_low.");
        return false;
    }
    // A line that is written on request, or read only when asked, stops here and needs no
    // notifier.
    if (!readEveryTick)
    {
        return true;
    }
    if (notifier == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize scheduler notifier.");
        return false;
    }
    mpTimerNotifier = notifier;
    mpTimerNotifier->RegisterListener(this);
    return true;
}

bool BinaryState::InitializeIpcCommunication(CommunicationModule::IInterprocessCommunicationServer* server,
                                             const char* identifier, const char* typeLevelHigh,
                                             const char* typeLevelLow, CommunicationModule::eIpcActor destination)
{
    if (server == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, Label("InitializeIpcCommunication"),
                                       "Failed to initialize because Ipc server pointer is null");
        return false;
    }
    // Destination 0 is the unset value the constructor gives.
    if (destination == 0)
    {
        LoggerManager::LogErrorMessage(gscModule, Label("InitializeIpcCommunication"),
                                       "Failed to initialize because Ipc dest is not set");
        return false;
    }
    mpIdentifier = identifier;
    mpTypeLevelHigh = typeLevelHigh;
    mpTypeLevelLow = typeLevelLow;
    mDestination = destination;
    mpServer = server;
    // The read is forced so the current level is reported now, not only at the next change; a
    // callback already set also runs if the level matches.
    ReadValue(true);
    return true;
}

bool BinaryState::InitializeCallback(bool level, std::function<void()> callback)
{
    if (!callback)
    {
        LoggerManager::LogErrorMessage(gscModule, Label("InitializeCallback"),
                                       "Failed to initialize because callback is null");
        return false;
    }
    mCallbackLevel = level;
    mCallback = std::move(callback);
    // The forced read also sends the level message when a server is already set.
    ReadValue(true);
    return true;
}

void BinaryState::SetStateOfNotificationOnChangeOnly(bool onChangeOnly) { mNotifyOnChangeOnly = onChangeOnly; }

void BinaryState::UpdateValue(bool level)
{
    if (mpOsal != nullptr)
    {
        // Writes "1" for high and "0" for low; before Initialize nothing is written.
        mpOsal->WriteFile(mSysfsPath, gscGpioValue, level ? "1" : "0");
    }
}

void BinaryState::ReadValue(bool force)
{
    std::string text;
    int32_t number = 0;
    // A text that is not a number is a failed read like a missing file: no
    // level is made up from it.
    if (mpOsal == nullptr || !mpOsal->ReadFile(mSysfsPath, gscGpioValue, &text) || text.empty() ||
        !ParseSysfsInteger(text, number))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("ReadValue"), "Failed reading new status.");
        return;
    }
    // Any nonzero number is high: "1\n" parses as 1, since the parse stops at the line end.
    const bool level = number != 0;
    if (force || level != mLastValue)
    {
        // A report starts the heartbeat count again.
        mUnchangedReadCount = 0;
        NotifyValue(level);
        return;
    }
    // With mscHeartbeatReads at 6, reads one to six after a report only count, and the seventh
    // reports the unchanged level again. With change-only reporting the count is not touched.
    if (!mNotifyOnChangeOnly && HeartbeatDue())
    {
        NotifyValue(mLastValue);
    }
}

void BinaryState::NotifyValue(bool level)
{
    // The level is stored first, so the next read compares against the level just reported, even
    // when there is no server.
    mLastValue = level;
    if (mpServer != nullptr)
    {
        CommunicationModule::InterprocessMessage message;
        message.SetIpcIdentifier(mpIdentifier);
        message.SetIpcType(level ? mpTypeLevelHigh : mpTypeLevelLow);
        message.SetIpcParameters("value", level);
        mpServer->SendMessage(mDestination, message);
    }
    // Runs on every report of that level, heartbeats included, not only on the change to it.
    if (level == mCallbackLevel && mCallback)
    {
        mCallback();
    }
}

// Each tick reads without forcing, so only a change or a due heartbeat makes a report.
void BinaryState::TimeElapsed() { ReadValue(false); }

} // namespace IoModule
