/*
 * Implements one analogue converter channel as a timer listener. Initialize stores the channel
 * words, hub and report type, joins the timer and makes a forced first read. Each tick then
 * reselects the channel, reads the value text and reports it when it has changed or a heartbeat is
 * due.
 */
#include "IoModule/LevelInput.h"

#include "LoggingModule/LoggerManager.h"

using LoggingModule::LoggerManager;

namespace IoModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_IO_MODULE;
} // namespace

const std::string LevelInput::gscGpioEnd = "ending";
const std::string LevelInput::gscGpioModeSingle = "single";
const std::string LevelInput::gscGpioModeDifferential = "differential";
const std::string LevelInput::gscGpioConfiguration = "configuration";
const std::string LevelInput::gscLevelInputValue = "value";
const std::string LevelInput::gscGpioConfigAnalog1 = "0xb080";
const std::string LevelInput::gscGpioConfigAnalog2 = "0xb880";
const std::string LevelInput::gscGpioConfigExternalTemp = "0xa185";
const std::string LevelInput::gscGpioConfigInternalTemp = "0xa0c0";

LevelInput::LevelInput(eIoType type, const std::string& sysfsPath)
    : Io(type, sysfsPath), mpServer(nullptr), mpTimerNotifier(nullptr)
{
}

// mpTimerNotifier is set only by a successful Initialize, so a channel that never joined the timer
// does not try to leave it.
LevelInput::~LevelInput()
{
    if (mpTimerNotifier != nullptr)
    {
        mpTimerNotifier->UnregisterListener(this);
    }
}

bool LevelInput::Initialize(std::string ending, std::string configuration, UtilitiesModule::Osal* osal,
                            CommunicationModule::IInterprocessCommunicationServer* server, std::string messageType,
                            UtilitiesModule::ITimerNotifier* notifier)
{
    const std::string where = Label("Initialize");
    LoggerManager::LogInformationMessage(gscModule, where, std::string());
    // The checks run in order and only the first problem is logged. Nothing is stored on failure.
    const char* failure = nullptr;
    if (osal == nullptr)
    {
        failure = "Init failed : Osal is NULL.";
    }
    else if (notifier == nullptr)
    {
        failure = "Init failed : Notifier is NULL.";
    }
    else if (server == nullptr)
    {
        failure = "Init failed : IpcServer is NULL.";
    }
    else if (messageType == "NONE")
    {
        failure = "Init failed : Ipc message type is not set";
    }
    if (failure != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, failure);
        return false;
    }
    mpOsal = osal;
    mEnding = std::move(ending);
    mConfiguration = std::move(configuration);
    mpServer = server;
    mMessageType = std::move(messageType);
    mpTimerNotifier = notifier;
    // Joins the timer only after every field is set, because TimeElapsed reads them. The forced
    // read reports the current value even though mLastValue starts empty.
    mpTimerNotifier->RegisterListener(this);
    ReadValue(true);
    return true;
}

bool LevelInput::SetChannelAndConfig()
{
    // The ending word is written before the configuration word, and either failure stops the read.
    if (!Configure(gscGpioEnd, mEnding, std::string()))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("SetChannelAndConfig"), "Fail to configure analog input mode.");
        return false;
    }
    if (!Configure(gscGpioConfiguration, mConfiguration, std::string()))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("SetChannelAndConfig"),
                                       "Failt to configure analog input identifier.");
        return false;
    }
    return true;
}

void LevelInput::ReadValue(bool force)
{
    // A failed selection or read sends nothing and leaves mLastValue alone. The next good read is
    // then compared with the last reported text.
    if (!SetChannelAndConfig())
    {
        LoggerManager::LogErrorMessage(gscModule, Label("ReadValue"), "Fail to configure analog input.");
        return;
    }
    std::string text;
    if (!mpOsal->ReadFile(mSysfsPath, gscLevelInputValue, &text))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("ReadValue"), "Fail to read analog input value.");
        return;
    }
    // Texts are compared exactly as read: "512" followed by "513" is a change. A change resets the
    // unchanged-read count that HeartbeatDue uses.
    if (force || text != mLastValue)
    {
        mLastValue = text;
        mUnchangedReadCount = 0;
        NotifyValue(mLastValue);
        return;
    }
    if (HeartbeatDue())
    {
        NotifyValue(mLastValue);
    }
}

void LevelInput::NotifyValue(const std::string& text) { SendTextReport(mpServer, mMessageType, text); }

void LevelInput::TimeElapsed() { ReadValue(false); }

} // namespace IoModule
