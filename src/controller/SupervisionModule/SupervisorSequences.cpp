// The sequences that stop or pause the applications: power fail, reboot, return to factory.
#include "SupervisionModule/Supervisor.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"
#include "UtilitiesModule/Osal.h"

#include <exception>

using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using LoggingModule::LoggerManager;

namespace SupervisionModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_SUPERVISION_MODULE;
const char* const gscPowerFailType = "POWER_FAIL";
const char* const gscReturnFactoryType = "RETURN_TO_FACTORY";
} // namespace

// Starts or re-enters the power-fail sequence: it syncs, sets POWER_FAIL, sets the next check to
// now plus mscPowerFailCheckDelay and runs a first pass at once. If the state is already
// POWER_FAIL, the pending deadlines and the retry count are kept.
void Supervisor::TrigPowerFail()
{
    if (!mIsInitialized)
    {
        // Nothing to run commands or send with yet: the line's next report starts the sequence.
        if (!mIsPowerFailDeferred)
        {
            LoggerManager::LogWarnMessage(gscModule, LoggingModule::LogLabel(this, "TrigPowerFail"),
                                          "Supervisor: POWER_FAIL before initialization, deferred to the next report");
            // The flag is set only once, so repeated calls before initialization log a single
            // warning.
            mIsPowerFailDeferred = true;
        }
        return;
    }
    const long now = UtilitiesModule::Clock::Now();
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "TrigPowerFail"),
                                   "Supervisor: POWER_FAIL is activated, all process will be stoped");
    RunSync("TrigPowerFail");
    if (mState != SUPERVISOR_STATE_POWER_FAIL)
    {
        // A start, ping, restart or reboot deadline pending now would hold a step
        // for good (only a STOP_ACK clears a deadline in this state): the power
        // fail replaces them, and each monitored process gets its stop step.
        mMiddleEndDeadline = 0;
        mHistorianDeadline = 0;
        mBackendDeadline = 0;
        mRetries = 0;
    }
    // The result of the first pass is dropped here. The state stays POWER_FAIL until a later pass
    // or STOP_ACK finds every step bit set.
    mState = SUPERVISOR_STATE_POWER_FAIL;
    mNextCheckTime = now + mscPowerFailCheckDelay;
    RestoreLedState();
    TimeElapsePowerFailState(now);
}

// One pass of the power-fail sequence. Each step whose bit in mPowerFailDone is clear advances at
// most one stage. It returns true only when mPowerFailDone equals mscAllPowerFailSteps; that pass
// also stops the database and returns to MONITOR_IDLE.
bool Supervisor::TimeElapsePowerFailState(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "TimeElapsePowerFailState");
    if ((mPowerFailDone & mscMiddleEndBit) == 0)
    {
        // The middle end has two stages: first the POWER_FAIL message and a deadline, then a
        // forced service stop once the deadline passes. A STOP_ACK before that sets the bit
        // through ProcessStopAck instead.
        if (mIsMiddleEndMonitored && mMiddleEndDeadline == 0)
        {
            LoggerManager::LogDebugMessage(gscModule, label, "PowerFail MiddleEnd will be stopped, force stop daemon");
            SendMessage(gscMiddleEnd.mActor, gscPowerFailType);
            mMiddleEndDeadline = now + mscStopTimeout;
        }
        else if (mMiddleEndDeadline != 0 && now >= mMiddleEndDeadline)
        {
            LoggerManager::LogDebugMessage(gscModule, label, "PowerFail MiddleEnd: timeout expired");
            RunService(gscMiddleEnd, gscStopAction, "TimeElapsePowerFailState");
            mMiddleEndDeadline = 0;
            mPowerFailDone |= mscMiddleEndBit;
        }
        else if (!mIsMiddleEndMonitored && mMiddleEndDeadline == 0)
        {
            mPowerFailDone |= mscMiddleEndBit;
        }
    }
    if ((mPowerFailDone & mscHistorianBit) == 0)
    {
        if (mIsHistorianMonitored && mHistorianDeadline == 0)
        {
            LoggerManager::LogDebugMessage(gscModule, label,
                                           "PowerFail Historian will be stopped, no force stop to avoid database "
                                           "corruption");
            // The bit is set at once, but the deadline stays armed so ProcessStopAck can still
            // match the historian's acknowledgement.
            SendMessage(gscHistorian.mActor, gscPowerFailType);
            mHistorianDeadline = now + mscStopTimeout;
            mPowerFailDone |= mscHistorianBit;
        }
        else if (!mIsHistorianMonitored && mHistorianDeadline == 0)
        {
            mPowerFailDone |= mscHistorianBit;
        }
    }
    if ((mPowerFailDone & mscBackendBit) == 0)
    {
        if (mIsBackendMonitored && mBackendDeadline == 0)
        {
            LoggerManager::LogDebugMessage(gscModule, label, "PowerFail BackEnd: force stop daemon");
            // The backend is stopped through its service, not by message; the deadline is kept
            // only to match a later STOP_ACK.
            RunService(gscBackend, gscStopAction, "TimeElapsePowerFailState");
            mBackendDeadline = now + mscStopTimeout;
            mPowerFailDone |= mscBackendBit;
        }
        else if (!mIsBackendMonitored && mBackendDeadline == 0)
        {
            mPowerFailDone |= mscBackendBit;
        }
    }
    // The maintenance shell is told whether or not anything is monitored, and gets no deadline.
    if ((mPowerFailDone & mscMaintenanceShellBit) == 0)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "PowerFail Maintenance will be stopped, no wait for it.");
        SendMessage(gscMaintenanceShell.mActor, gscPowerFailType);
        mPowerFailDone |= mscMaintenanceShellBit;
    }
    if (mPowerFailDone != mscAllPowerFailSteps)
    {
        return false;
    }
    // The database is stopped last, only in the pass that finds all other steps done.
    if (mIsDatabaseMonitored)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "PowerFail Database will be stopped");
        RunService(gscDatabaseServer, gscStopAction, "TimeElapsePowerFailState");
        mDatabaseDeadline = 0;
    }
    mState = SUPERVISOR_STATE_MONITOR_IDLE;
    // The historian and backend deadlines may still be armed when this point is reached; once the
    // state is MONITOR_IDLE, ProcessStopAck refuses any late acknowledgement at its state check.
    mBackendDeadline = 0;
    mHistorianDeadline = 0;
    return true;
}

// Handles a STOP_ACK only in POWER_FAIL or REBOOT. The sender is matched against applications
// whose deadline is armed, and that deadline is cleared. In POWER_FAIL the step bit is also set
// and a pass runs at once; the result is that pass's value, else false.
bool Supervisor::ProcessStopAck(eIpcActor sender, long now)
{
    if (mState != SUPERVISOR_STATE_POWER_FAIL && mState != SUPERVISOR_STATE_REBOOT)
    {
        return false;
    }
    const std::string label = LoggingModule::LogLabel(this, "ProcessStopAck");
    const bool powerFail = mState == SUPERVISOR_STATE_POWER_FAIL;
    // The entries hold references, so clearing mDeadline through a const entry clears the
    // Supervisor's own member.
    struct sStop
    {
        const sPeerApplication& mApplication;
        long& mDeadline;
        int mBit;
        const char* mText;
    };
    const sStop stops[] = {
        {gscBackend, mBackendDeadline, mscBackendBit, "Power Fail: Backend is stopped"},
        {gscMiddleEnd, mMiddleEndDeadline, mscMiddleEndBit, "Power Fail: Middleend is stopped"},
        {gscHistorian, mHistorianDeadline, mscHistorianBit, "Power Fail: Historian is stopped"},
    };
    bool result = false;
    bool matched = false;
    for (const sStop& stop : stops)
    {
        // Requiring an armed deadline makes a duplicate acknowledgement, or one from an
        // application never asked to stop, fall through to the unexpected case.
        if (sender == stop.mApplication.mActor && stop.mDeadline != 0)
        {
            LoggerManager::LogDebugMessage(gscModule, label, stop.mText);
            stop.mDeadline = 0;
            if (powerFail)
            {
                mPowerFailDone |= stop.mBit;
                result = TimeElapsePowerFailState(now);
            }
            matched = true;
            break;
        }
    }
    if (!matched)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "STOP_ACK Message unexepected: ignored ()");
    }
    // Runs on every acknowledgement in POWER_FAIL once both the historian and middle-end deadlines
    // are clear, unmatched ones included. The backend deadline is not checked.
    if (powerFail && mHistorianDeadline == 0 && mMiddleEndDeadline == 0)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "Stop process ended with sync command");
        RunSync("ProcessStopAck");
    }
    return result;
}

// Asks each monitored application without an armed deadline, and the maintenance shell, to stop,
// and stops the database at once. mPowerFailDone is reset, but in REBOOT ProcessStopAck only
// clears deadlines and sets no bits.
void Supervisor::ProcessReboot(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "ProcessReboot");
    LoggerManager::LogInformationMessage(gscModule, label, "Supervisor: Reboot requested by ipc message");
    mState = SUPERVISOR_STATE_REBOOT;
    RestoreLedState();
    mPowerFailDone = 0;
    mNextRebootAttempt = 0;
    if (mIsMiddleEndMonitored && mMiddleEndDeadline == 0)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "PowerFail MiddleEnd will be stopped, force stop daemon");
        SendMessage(gscMiddleEnd.mActor, gscPowerFailType);
        mMiddleEndDeadline = now + mscStopTimeout;
    }
    if (mIsHistorianMonitored && mHistorianDeadline == 0)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "PowerFail Historian will be stopped, force stop daemon");
        SendMessage(gscHistorian.mActor, gscPowerFailType);
        mHistorianDeadline = now + mscStopTimeout;
    }
    if (mIsBackendMonitored && mBackendDeadline == 0)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "PowerFail BackEnd will be stopped");
        // Unlike the power fail, the backend is sent a message here rather than a service stop,
        // and gets a deadline.
        SendMessage(gscBackend.mActor, gscPowerFailType);
        mBackendDeadline = now + mscStopTimeout;
    }
    LoggerManager::LogDebugMessage(gscModule, label, "PowerFail Maintenance will be stopped, no wait for it.");
    SendMessage(gscMaintenanceShell.mActor, gscPowerFailType);
    if (mIsDatabaseMonitored)
    {
        LoggerManager::LogDebugMessage(gscModule, label, "PowerFail Database will be stopped");
        RunService(gscDatabaseServer, gscStopAction, "ProcessReboot");
    }
}

// Runs the reboot command once. On failure it only logs; this method does not retry.
void Supervisor::TerminateReboot()
{
    if (!mpOsal->RunCommand(mscRebootCmd))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "TerminateReboot"),
                                       "Command failed: reboot, tried again in " +
                                           std::to_string(mscRebootRetryPeriod) + " s");
    }
}

// Acts only on a state change. ON outside RETURN_FACTORY stops the monitored backend, forwards the
// request to the monitored historian and arms a deadline. OFF inside RETURN_FACTORY restarts the
// backend and returns to MONITOR_IDLE. A repeated ON, a stray OFF or a missing value only logs.
void Supervisor::ProcessReturnFactory(long now, InterprocessMessage& message)
{
    const std::string label = LoggingModule::LogLabel(this, "ProcessReturnFactory");
    std::string value;
    try
    {
        message.GetValueFor(mscStateParameterKey, &value);
    }
    catch (const std::exception&)
    {
        value.clear(); // not a string: as if missing
    }
    if (value == mscStateOn && mState != SUPERVISOR_STATE_RETURN_FACTORY)
    {
        if (mIsBackendMonitored)
        {
            LoggerManager::LogInformationMessage(gscModule, label,
                                                 "Supervisor: Stop Backend during return to factory process");
            RunService(gscBackend, gscStopAction, "ProcessReturnFactory");
        }
        if (mIsHistorianMonitored)
        {
            LoggerManager::LogInformationMessage(gscModule, label,
                                                 "Supervision forward Return factory instruction to historian");
            SendMessage(gscHistorian.mActor, gscReturnFactoryType);
        }
        mState = SUPERVISOR_STATE_RETURN_FACTORY;
        mReturnFactoryDeadline = now + mscReturnFactoryTimeout;
    }
    else if (value == mscStateOff && mState == SUPERVISOR_STATE_RETURN_FACTORY)
    {
        LoggerManager::LogInformationMessage(gscModule, label,
                                             "Supervisor: restart Backend after return to factory process");
        // StartService is called here without checking mIsBackendMonitored.
        StartService(gscBackend, "ProcessReturnFactory");
        mReturnFactoryDeadline = 0;
        mState = SUPERVISOR_STATE_MONITOR_IDLE;
    }
    else
    {
        LoggerManager::LogDebugMessage(gscModule, label, "Supervisor: Unexpected Return to factory message");
    }
}

} // namespace SupervisionModule
