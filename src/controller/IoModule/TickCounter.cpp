/*
 * Implements the pulse counter as a timer listener. Initialize hands the pin to the counter device
 * and joins the timer. InitializeIpcCommunication sets the hub and report type and makes the first
 * report. Each tick reads the count, adds the difference to mPendingPulses and offers the backlog
 * to the backend. Pulses leave mPendingPulses only when TrySendMessage accepts the report, so a
 * refused send is retried on the next tick.
 */
#include "IoModule/TickCounter.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <limits>

using LoggingModule::LoggerManager;

namespace IoModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_IO_MODULE;
// Default report type. InitializeIpcCommunication refuses it, so a counter reports only after it
// has been given an explicit type.
const char* const gscNone = "NONE";
const char* const gscNotANumber = "NAN";
} // namespace

const std::string TickCounter::gscGpioEdge = "edge";
const std::string TickCounter::gscGpioEdgeNone = "none";
const std::string TickCounter::gscInputCounterMode = "mode";
const std::string TickCounter::gscInputCounterModeCounter = "counter";
const std::string TickCounter::gscInputCounterThreshold = "threshold";
const std::string TickCounter::gscInputCounterCount = "count";

TickCounter::TickCounter(eIoType type, const std::string& counterSysfsPath, const std::string& gpioSysfsPath)
    : Io(type, counterSysfsPath), mpTimerNotifier(nullptr), mpServer(nullptr), mGpioSysfsPath(gpioSysfsPath),
      mLastCount(0), mMessageType(gscNone), mPendingPulses(0)
{
}

// Only a counter that registered with the timer leaves it.
TickCounter::~TickCounter()
{
    if (mpTimerNotifier != nullptr)
    {
        mpTimerNotifier->UnregisterListener(this);
    }
}

bool TickCounter::Initialize(UtilitiesModule::Osal* osal, UtilitiesModule::ITimerNotifier* notifier,
                             std::string startCount)
{
    const std::string where = Label("Initialize");
    LoggerManager::LogInformationMessage(gscModule, where, std::string());
    mpOsal = osal;
    if (mpOsal == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize because osal is null");
        return false;
    }
    struct sStep
    {
        const std::string& mAttribute;
        const std::string& mValue;
        const std::string& mDirectory;
        const char* mFailure;
    };
    const std::string ownDirectory;
    const std::string threshold("1");
    // The steps run in order and stop at the first failure. Edge "none" is written in the switch
    // directory first, then counter mode, threshold "1" and the start count in the counter's own
    // directory.
    const sStep steps[] = {
        {gscGpioEdge, gscGpioEdgeNone, mGpioSysfsPath, "Failed to initialize because edge is not configured"},
        {gscInputCounterMode, gscInputCounterModeCounter, ownDirectory,
         "Failed to initialize because mode is not configured"},
        {gscInputCounterThreshold, threshold, ownDirectory, "Failed to initialize because threshold is not configured"},
        {gscInputCounterCount, startCount, ownDirectory, "Failed to initialize because counter is not configured"}};
    for (const sStep& step : steps)
    {
        if (!Configure(step.mAttribute, step.mValue, step.mDirectory))
        {
            LoggerManager::LogErrorMessage(gscModule, where, step.mFailure);
            return false;
        }
    }
    // The notifier is checked only after the device is configured. A null notifier therefore
    // leaves the hardware set up but the counter off the timer.
    if (notifier == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize because notifier is null.");
        return false;
    }
    mpTimerNotifier = notifier;
    // From here on, ticks call ReadValue. Until InitializeIpcCommunication sets mpServer,
    // NotifyValue returns false, so pulses counted in the meantime stay pending.
    mpTimerNotifier->RegisterListener(this);
    return true;
}

bool TickCounter::InitializeIpcCommunication(CommunicationModule::IInterprocessCommunicationServer* server,
                                             std::string messageType)
{
    if (server == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, Label("InitializeIpcCommunication"),
                                       "Failed to initialize because Ipc server is null.");
        return false;
    }
    if (messageType == gscNone)
    {
        LoggerManager::LogErrorMessage(gscModule, Label("InitializeIpcCommunication"),
                                       "Failed to initilize with none ipctype");
        return false;
    }
    mpServer = server;
    mMessageType = std::move(messageType);
    // The forced read reports the backlog, which is "0" when nothing is pending.
    ReadValue(true);
    return true;
}

void TickCounter::ReadValue(bool force)
{
    std::string text;
    uint32_t count = 0;
    // An empty text, one that is not a count and a negative one are failed reads
    // like a missing file: none of them may turn into pulses.
    if (mpOsal == nullptr || !mpOsal->ReadFileText(mSysfsPath, gscInputCounterCount, &text) ||
        !ParseSysfsCount(text, count))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("ReadValue"), "Failed to read counter value !");
        // mLastCount and mPendingPulses are left unchanged, so the next good read picks up every
        // pulse since the last good one.
        NotifyValue(gscNotANumber);
        return;
    }
    // Below the last count the device was reset: it counted from 0 since.
    const uint32_t pulses = count >= mLastCount ? count - mLastCount : count;
    mLastCount = count;
    // The 64-bit backlog can exceed what a single 32-bit report carries.
    mPendingPulses += pulses;
    // Pulses that wait, new or refused before, are offered on every tick.
    if (force || mPendingPulses != 0)
    {
        mUnchangedReadCount = 0;
        ReportPendingPulses();
        return;
    }
    if (HeartbeatDue())
    {
        NotifyValue("0");
    }
}

void TickCounter::ReportPendingPulses()
{
    // The backend takes an increment of 32 bits: a larger backlog goes in parts.
    const uint64_t reported = std::min<uint64_t>(mPendingPulses, std::numeric_limits<uint32_t>::max());
    if (NotifyValue(std::to_string(reported)))
    {
        // Only an accepted report reduces the backlog. A refused one leaves it for the next tick's
        // retry.
        mPendingPulses -= reported;
    }
}

bool TickCounter::NotifyValue(const std::string& text)
{
    if (mpServer == nullptr)
    {
        return false;
    }
    // Never held back by the link: a held report flushed later would count its
    // pulses twice, once in it and once in the report that replaced it.
    CommunicationModule::InterprocessMessage message = TextReport(mMessageType, text);
    return mpServer->TrySendMessage(CommunicationModule::IPC_ACTOR_BACKEND, message);
}

void TickCounter::TimeElapsed() { ReadValue(false); }

} // namespace IoModule
