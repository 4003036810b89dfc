// The monitoring cycle, the restart of a silent process and the board's health checks.
#include "SupervisionModule/Supervisor.h"

#include "EventModule/BinaryTrigger.h"
#include "EventModule/Event.h"
#include "EventModule/HighTrigger.h"
#include "EventModule/LowTrigger.h"
#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"
#include "UtilitiesModule/Osal.h"

using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using LoggingModule::LoggerManager;

namespace SupervisionModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_SUPERVISION_MODULE;
const char* const gscPingType = "PING";
} // namespace

// References into the Supervisor's own deadline and monitored fields, so that MonitorProcess
// updates the real members. Instances are built as temporaries in the call to MonitorProcess and
// must not outlive it. mBit selects this process's restart flag in mRetries.
struct Supervisor::sWatchedProcess
{
    const sPeerApplication& mApplication;
    long& mDeadline;
    bool& mMonitored;
    int mBit;
    const char* mUnableText;
    const char* mNoReplyText;
};

// Opens a cycle: it clears every restart flag, probes the database, sends PING to each monitored
// process and gives each an answer deadline of now + 30 (at now = 1000, 1030). It then calls
// TimeElapseMonitorState at once, so a cycle with no process watched closes on this same tick.
void Supervisor::StartMonitorCycle(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "TimeElapsed");
    mRetries = 0;
    mState = SUPERVISOR_STATE_MONITOR_PING;
    // The database gets no PING. Its liveness is a TCP connection to its port, and a failed probe
    // restarts it and arms mDatabaseDeadline for a second probe.
    if (mIsDatabaseMonitored && !mpOsal->TestDBConnection(gscDatabaseHost, gscDatabasePort))
    {
        GeneratePingIssueEvent(gscDatabaseServer.mInitScript);
        LoggerManager::LogErrorMessage(gscModule, label,
                                       "Monitor Database: Process is unreachable with socket. Will be restarted");
        RunService(gscDatabaseServer, gscRestartAction, "TimeElapsed");
        mDatabaseDeadline = now + mscAnswerTimeout;
    }
    if (mIsBackendMonitored)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "Send PING to BackEnd");
        SendMessage(gscBackend.mActor, gscPingType);
        mBackendDeadline = now + mscAnswerTimeout;
    }
    if (mIsHistorianMonitored)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "Send PING to Historian");
        SendMessage(gscHistorian.mActor, gscPingType);
        mHistorianDeadline = now + mscAnswerTimeout;
    }
    if (mIsMiddleEndMonitored)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "Send PING to MiddleEnd");
        SendMessage(gscMiddleEnd.mActor, gscPingType);
        mMiddleEndDeadline = now + mscAnswerTimeout;
    }
    // Runs only while the middle end is watched and the card is still thought usable. Clearing
    // mIsSdCardAvailable makes the degraded-mode message go out once, not every cycle.
    if (mIsMiddleEndMonitored && mIsSdCardAvailable && !mpOsal->CheckDirectoryIsWritable(mscSdCardDirectory))
    {
        mIsSdCardAvailable = false;
        SendDegradedModeMessage();
    }
    // With nothing to wait for, the cycle ends on this same tick.
    TimeElapseMonitorState(now);
}

// Handles expired deadlines. The database gets a second TCP probe and is disabled if that also
// fails. Each of the three PINGed processes goes through MonitorProcess. The cycle closes only
// when all three of their deadlines are zero.
void Supervisor::TimeElapseMonitorState(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "TimeElapseMonitorState");
    if (mIsDatabaseMonitored && mDatabaseDeadline != 0 && now >= mDatabaseDeadline)
    {
        if (!mpOsal->TestDBConnection(gscDatabaseHost, gscDatabasePort))
        {
            LoggerManager::LogErrorMessage(gscModule, label,
                                           "Monitor Database: Process is unreachable with socket, will be disabled");
            mIsDatabaseMonitored = false;
            mDatabaseDeadline = 0;
            SendDegradedModeMessage();
            RestoreLedState();
        }
        else
        {
            LoggerManager::LogDebugMessage(gscModule, label, "Monitor Database: Process is well restarted");
            mDatabaseDeadline = 0;
        }
    }
    MonitorProcess({gscBackend, mBackendDeadline, mIsBackendMonitored, mscBackendBit,
                    "Monitor Backend: Unable to restart it, will be disabled",
                    "Monitor Backend: Process has not reply to ping, will be restarted"},
                   now);
    MonitorProcess({gscMiddleEnd, mMiddleEndDeadline, mIsMiddleEndMonitored, mscMiddleEndBit,
                    "Monitor Middleend: Unable to restart it, will be disabled",
                    "Monitor Middleend: Process has not reply to ping, will be restarted"},
                   now);
    MonitorProcess({gscHistorian, mHistorianDeadline, mIsHistorianMonitored, mscHistorianBit,
                    "Monitor Historian: Unable to restart it, will be disabled",
                    "Monitor Historian: Process has not reply to ping, will be restarted"},
                   now);
    // mDatabaseDeadline is not part of this test, so a pending database re-probe does not hold the
    // cycle open.
    if (mMiddleEndDeadline == 0 && mBackendDeadline == 0 && mHistorianDeadline == 0)
    {
        EndMonitorCycle(now, "TimeElapseMonitorState");
        // A non-zero mPowerFailDone means the power-fail sequence ran. The first cycle to close
        // afterwards clears it, which re-enables ping-issue events and sets the LED again.
        if (mPowerFailDone != 0)
        {
            mPowerFailDone = 0;
            RestoreLedState();
        }
    }
}

// Two-stage handling of an expired deadline. On the first expiry it raises the ping-issue event,
// sets the process's bit, re-arms the deadline and restarts the process. For example, a PING sent
// at 1000 that is still unanswered at the 1030 tick gives a new deadline of 1060. If the bit is
// still set when that deadline expires, the process is given up.
void Supervisor::MonitorProcess(const sWatchedProcess& process, long now)
{
    if (!process.mMonitored || process.mDeadline == 0 || now < process.mDeadline)
    {
        return;
    }
    const std::string label = LoggingModule::LogLabel(this, "TimeElapseMonitorState");
    // The middle end is recognised by the address of gscMiddleEnd, so the struct must refer to
    // that very object.
    const bool isMiddleEnd = &process.mApplication == &gscMiddleEnd;
    if ((mRetries & process.mBit) != 0)
    {
        // The restart brought no START_ACK.
        LoggerManager::LogErrorMessage(gscModule, label, process.mUnableText);
        process.mDeadline = 0;
        process.mMonitored = false;
        // The bit is cleared along with the monitored flag, so a later cycle starts this process
        // from a clean state.
        mRetries &= ~process.mBit;
        // Losing the middle end changes the LED but sends no degraded-mode message. The backend
        // and the historian send both.
        if (!isMiddleEnd)
        {
            SendDegradedModeMessage();
        }
        RestoreLedState();
        return;
    }
    GeneratePingIssueEvent(process.mApplication.mInitScript);
    LoggerManager::LogErrorMessage(gscModule, label, process.mNoReplyText);
    mRetries |= process.mBit;
    process.mDeadline = now + mscAnswerTimeout;
    // The middle end is restarted through StartMiddleEnd, the others through their init script's
    // restart action.
    if (isMiddleEnd)
    {
        StartMiddleEnd(now);
    }
    else
    {
        RunService(process.mApplication, gscRestartAction, "TimeElapseMonitorState");
    }
}

// Accepted only in MONITOR_PING. An acknowledgement clears a deadline only for a watched process
// that has a pending deadline and no restart bit. The senders are tried in the order backend,
// middle end, historian, and one message clears at most one deadline. Returns whether it matched.
bool Supervisor::ProcessPingAck(eIpcActor sender, long now)
{
    if (mState != SUPERVISOR_STATE_MONITOR_PING)
    {
        return false;
    }
    const std::string label = LoggingModule::LogLabel(this, "ProcessPingAck");
    bool matched = true;
    if (mIsBackendMonitored && mBackendDeadline != 0 && sender == gscBackend.mActor && (mRetries & mscBackendBit) == 0)
    {
        mBackendDeadline = 0;
        LoggerManager::LogDebugMessage(gscModule, label, "BackEnd: ping ack is received");
    }
    else if (mIsMiddleEndMonitored && mMiddleEndDeadline != 0 && sender == gscMiddleEnd.mActor &&
             (mRetries & mscMiddleEndBit) == 0)
    {
        mMiddleEndDeadline = 0;
        LoggerManager::LogDebugMessage(gscModule, label, "MiddleEnd: ping ack is received");
    }
    else if (mIsHistorianMonitored && mHistorianDeadline != 0 && sender == gscHistorian.mActor &&
             (mRetries & mscHistorianBit) == 0)
    {
        mHistorianDeadline = 0;
        LoggerManager::LogDebugMessage(gscModule, label, "Historian: ping ack is received");
    }
    else
    {
        matched = false;
        LoggerManager::LogDebugMessage(gscModule, label, "PING_ACK Message unexepected: ignored ()");
    }
    // This test also runs for an unmatched message, so the cycle still closes if the deadlines
    // were already cleared elsewhere.
    if (mMiddleEndDeadline == 0 && mBackendDeadline == 0 && mHistorianDeadline == 0)
    {
        EndMonitorCycle(now, "ProcessPingAck");
    }
    return matched;
}

// Moves to idle with the next cycle at now + 600 (an ack at 1012 gives 1612). It then feeds the
// health triggers, so they are sampled once per cycle, at its end.
void Supervisor::EndMonitorCycle(long now, const char* method)
{
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, method),
                                   "Monitor: process is done, next check is scheduled");
    mState = SUPERVISOR_STATE_MONITOR_IDLE;
    mNextCheckTime = now + mscMonitorPeriod;
    CheckTrigger();
}

// Suppressed while mPowerFailDone is non-zero. The alarm goes to the middle end, with the init
// script's name as its only value.
void Supervisor::GeneratePingIssueEvent(const std::string& name)
{
    if (mPowerFailDone != 0)
    {
        return;
    }
    InterprocessMessage message;
    message.SetIpcIdentifier("EVENT");
    message.SetIpcType("ALARM");
    CommunicationModule::JsonArray values;
    message.AddValueToArray(values, name);
    // The occurrence is stamped with the wall clock at send time, not with the tick's now.
    mpPingIssueEvent->SerializeOccurrence(EventModule::ALARM_STATUS_ACTIVE, UtilitiesModule::Clock::Now(), &values,
                                          nullptr, message);
    mpIpcServer->SendMessage(gscMiddleEnd.mActor, message);
}

void Supervisor::CheckTrigger()
{
    CheckCpu();
    CheckRamFreeSpace();
    CheckFsFreeSpace();
}

// Load and temperature are read independently. A failed read is logged and that trigger gets no
// value, rather than a 0.
void Supervisor::CheckCpu()
{
    const std::string label = LoggingModule::LogLabel(this, "CheckCpu");
    double load = 0.0;
    if (!mpOsal->GetCpuLoadPercent(load))
    {
        LoggerManager::LogErrorMessage(gscModule, label, "CPU load average is not available");
    }
    else
    {
        mpCpuLoadTrigger->NotifyValue(load);
    }
    double temperature = 0.0;
    if (!mpOsal->GetCpuTemperature(temperature))
    {
        LoggerManager::LogErrorMessage(gscModule, label, "CPU temperature is not available");
    }
    else
    {
        mpCpuTemperatureTrigger->NotifyValue(temperature);
    }
}

void Supervisor::CheckRamFreeSpace()
{
    double freeRam = 0.0;
    // On failure it returns before notifying, so the 0.0 placeholder never reaches the RAM
    // trigger.
    if (!mpOsal->GetRamFreePercent(freeRam))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "CheckRamFreeSpace"),
                                       "RAM free space is not available");
        return;
    }
    mpRamTrigger->NotifyValue(freeRam);
}

// The root and SD reads are independent, so a root failure does not skip the SD check.
void Supervisor::CheckFsFreeSpace()
{
    const std::string label = LoggingModule::LogLabel(this, "CheckFsFreeSpace");
    double freeSpace = 0.0;
    if (!mpOsal->GetFreeSpacePercent(mscRootDirectory, freeSpace))
    {
        LoggerManager::LogErrorMessage(gscModule, label, "MMC stats are not available");
    }
    else
    {
        mpRootSpaceTrigger->NotifyValue(freeSpace);
    }
    // freeSpace is reused. The early return on an SD read failure keeps the root figure from being
    // fed to the SD triggers.
    if (!mpOsal->GetFreeSpacePercent(mscSdCardDirectory, freeSpace))
    {
        LoggerManager::LogErrorMessage(gscModule, label, "Sd stats are not available");
        return;
    }
    mpSdSpaceTrigger->NotifyValue(freeSpace);
    // The historian's SD threshold is evaluated only while the historian is still watched.
    if (mIsHistorianMonitored)
    {
        mpSdSpaceHistorianTrigger->NotifyValue(freeSpace);
    }
}

// Replies to the asking actor with a CPU_TEMP message. "success" is true only when both the
// temperature and its hot/critical range were read, and only then are the values included.
bool Supervisor::ProcessCpuTempRequest(eIpcActor sender)
{
    InterprocessMessage message;
    message.SetIpcIdentifier("SUPERVISION");
    message.SetIpcType("CPU_TEMP");
    double temperature = 0.0;
    const bool temperatureRead = mpOsal->GetCpuTemperature(temperature);
    double hot = 0.0;
    double critical = 0.0;
    const bool rangeRead = mpOsal->GetCpuTemperatureRange(&hot, &critical);
    // A temperature that could not be read is not reported as a success.
    if (rangeRead && temperatureRead)
    {
        message.SetIpcParameters("success", true);
        message.SetIpcParameters("value", temperature);
        message.SetIpcParameters("hot", hot);
        message.SetIpcParameters("critical", critical);
    }
    else
    {
        message.SetIpcParameters("success", false);
    }
    mpIpcServer->SendMessage(sender, message);
    // The return value follows only the range read. It is true when the range was read even if the
    // reply says success false because the temperature could not be read.
    return rangeRead;
}

} // namespace SupervisionModule
