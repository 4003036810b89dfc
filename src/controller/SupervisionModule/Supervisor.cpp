/*
 * Runs the controller's supervision state machine, driven by timer ticks through TimeElapsed and
 * by "SUPERVISION" messages from peer applications through ProcessNewMessage. Initialize starts a
 * chain that brings up the database server, then the middle end, the historian and the backend.
 * Each step waits on a deadline that a START_ACK clears, or that a later tick finds expired and
 * then retries or gives up on. A deadline of zero means nothing is awaited, and every tick first
 * pulls all deadlines back in case the clock went back. The degraded-mode word sent to the middle
 * end and the LED state passed to the callback both follow from which peers are monitored and
 * whether the SD card is writable.
 */
#include "SupervisionModule/Supervisor.h"

#include "EventModule/BinaryTrigger.h"
#include "EventModule/Event.h"
#include "EventModule/HighTrigger.h"
#include "EventModule/LowTrigger.h"
#include "LedModule/Led.h"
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
// The module of every log line written in this file.
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_SUPERVISION_MODULE;
const char* const gscSupervisionIdentifier = "SUPERVISION";
const char* const gscDegradedModeType = "DEGRADED_MODE";
// Parameter key that holds the word in a DEGRADED_MODE message.
const char* const gscDegradedModeValueKey = "value";

// A deadline further ahead than the span it was set with (the clock went back)
// is pulled back, so it still expires within that span.
void PullBack(long& deadline, long now, long span)
{
    // Zero deadlines are left alone, since zero means unset. Example: with now 1000 and span 30, a
    // deadline of 5000 becomes 1030, while a deadline of 1020 is kept.
    if (deadline != 0 && deadline > now + span)
    {
        deadline = now + span;
    }
}
} // namespace

const std::string Supervisor::mscRebootCmd = "reboot";
const std::string Supervisor::mscStateParameterKey = "state";
const std::string Supervisor::mscStateOn = "on";
const std::string Supervisor::mscStateOff = "off";
const char* const Supervisor::mscSdCardDirectory = "/media/sd-mmcblk1p1";
const char* const Supervisor::mscRootDirectory = "/root";

// mIsSdCardAvailable starts true, so the first DefineDegradedMode call probes the directory.
// Initialize replaces the idle state with START.
Supervisor::Supervisor()
    : mpTimerNotifier(nullptr), mpIpcServer(nullptr), mpOsal(nullptr), mState(SUPERVISOR_STATE_MONITOR_IDLE),
      mNextCheckTime(0), mReturnFactoryDeadline(0), mRetries(0), mDatabaseDeadline(0), mBackendDeadline(0),
      mMiddleEndDeadline(0), mHistorianDeadline(0), mIsDatabaseMonitored(false), mIsBackendMonitored(false),
      mIsMiddleEndMonitored(false), mIsHistorianMonitored(false), mIsSdCardAvailable(true), mPowerFailDone(0),
      mIsInitialized(false), mIsPowerFailDeferred(false), mNextRebootAttempt(0)
{
}

Supervisor::~Supervisor()
{
    // Leave the timer's set and the hub before the members go.
    if (mpTimerNotifier != nullptr)
    {
        mpTimerNotifier->UnregisterListener(this);
    }
    if (mpIpcServer != nullptr)
    {
        mpIpcServer->UnregisterFromMessage(gscSupervisionIdentifier, typeid(this).name());
    }
    mLedCallback = nullptr;
}

bool Supervisor::Initialize(UtilitiesModule::ITimerNotifier* notifier,
                            CommunicationModule::IInterprocessCommunicationServer* server, UtilitiesModule::Osal* osal,
                            std::function<void(int)> ledCallback)
{
    const std::string label = LoggingModule::LogLabel(this, "Initialize");
    LoggerManager::LogInformationMessage(gscModule, label, "");
    // Each null argument ends Initialize with false. Whatever was already stored or registered
    // stays, and mIsInitialized stays false, so ticks and messages are ignored.
    if (server == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, label, "IpcServer: Null pointer received");
        return false;
    }
    mpIpcServer = server;
    mpIpcServer->RegisterToMessage(
        gscSupervisionIdentifier, typeid(this).name(),
        [this](eIpcActor sender, InterprocessMessage& message) { ProcessNewMessage(sender, message); });
    if (notifier == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, label, "TimerNotifier: Null pointer received");
        return false;
    }
    mpTimerNotifier = notifier;
    mpTimerNotifier->RegisterListener(this);
    if (osal == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, label, "Osal: Null pointer received");
        return false;
    }
    mpOsal = osal;
    if (!ledCallback)
    {
        LoggerManager::LogErrorMessage(gscModule, label, "LedCallback: Null pointer received");
        return false;
    }
    mLedCallback = ledCallback;

    // One period shared by every trigger below.
    const int period = 21600;
    // Every trigger reports to the middle end except the historian's SD-space trigger, which has
    // its own thresholds.
    mpCpuLoadTrigger.reset(new EventModule::HighTrigger(mpIpcServer, gscMiddleEnd.mActor));
    mpCpuLoadTrigger->Initialize(1, 3, 4, 3, 40.0, 50.0, period);
    mpCpuTemperatureTrigger.reset(new EventModule::HighTrigger(mpIpcServer, gscMiddleEnd.mActor));
    mpCpuTemperatureTrigger->Initialize(6, 3, 4, 4, 90.0, 100.0, period);
    mpRamTrigger.reset(new EventModule::LowTrigger(mpIpcServer, gscMiddleEnd.mActor));
    mpRamTrigger->Initialize(2, 3, 4, 4, 35.0, 25.0, period);
    mpSdSpaceTrigger.reset(new EventModule::LowTrigger(mpIpcServer, gscMiddleEnd.mActor));
    mpSdSpaceTrigger->Initialize(3, 3, 4, 4, 15.0, 10.0, period);
    mpSdSpaceHistorianTrigger.reset(new EventModule::LowTrigger(mpIpcServer, gscHistorian.mActor));
    mpSdSpaceHistorianTrigger->Initialize(3, 3, 4, 4, 100.0, 50.0, period);
    mpRootSpaceTrigger.reset(new EventModule::LowTrigger(mpIpcServer, gscMiddleEnd.mActor));
    mpRootSpaceTrigger->Initialize(4, 3, 4, 4, 15.0, 10.0, period);
    mpSdPresenceTrigger.reset(new EventModule::BinaryTrigger(mpIpcServer, gscMiddleEnd.mActor));
    mpSdPresenceTrigger->Initialize(5, 3, 4, 4, false, period);
    // Set before the start sequence, so messages and ticks arriving from now on are processed.
    mpPingIssueEvent.reset(new EventModule::Event(7, 3, 4, 4));
    mIsInitialized = true;

    mState = SUPERVISOR_STATE_START;
    const long now = UtilitiesModule::Clock::Now();
    // When the database script starts, reachability is checked later, by ProcessDatabaseStart once
    // mDatabaseDeadline passes.
    if (mpOsal->StartService(gscDatabaseServer.mInitScript))
    {
        LoggerManager::LogDebugMessage(gscModule, label, "Supervisor start: start database service");
        mDatabaseDeadline = now + mscAnswerTimeout;
        return true;
    }
    // The script failed but the port answers, so the database is taken as running and the chain
    // goes straight to the middle end.
    if (mpOsal->TestDBConnection(gscDatabaseHost, gscDatabasePort))
    {
        mDatabaseDeadline = 0;
        mRetries = 0;
        mIsDatabaseMonitored = true;
        StartMiddleEnd(now);
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, label, "Supervisor start: Fails to start database service");
    // Nothing is monitored yet, so RestoreLedState selects red.
    RestoreLedState();
    return false;
}

void Supervisor::TimeElapsed()
{
    if (!mIsInitialized)
    {
        return;
    }
    const long now = UtilitiesModule::Clock::Now();
    // Done before dispatch, so each handler compares now against deadlines no further ahead than
    // their span.
    PullBackDeadlines(now);
    switch (mState)
    {
    case SUPERVISOR_STATE_START: TimeElapseStartState(now); break;
    case SUPERVISOR_STATE_MONITOR_PING: TimeElapseMonitorState(now); break;
    case SUPERVISOR_STATE_POWER_FAIL: TimeElapsePowerFailState(now); break;
    case SUPERVISOR_STATE_REBOOT:
        // For any non-negative now, a zero deadline is already passed, so this waits only for
        // peers that are still awaited.
        if (now >= mBackendDeadline && now >= mMiddleEndDeadline && now >= mHistorianDeadline &&
            now >= mNextRebootAttempt)
        {
            // Until the board goes down; a reboot that fails is tried again at a bounded pace.
            mNextRebootAttempt = now + mscRebootRetryPeriod;
            TerminateReboot();
        }
        break;
    case SUPERVISOR_STATE_RETURN_FACTORY:
        // The backend is started once, with no deadline. The idle state runs its next cycle when
        // mNextCheckTime is reached.
        if (now >= mReturnFactoryDeadline)
        {
            LoggerManager::LogInformationMessage(gscModule, LoggingModule::LogLabel(this, "TimeElapsed"),
                                                 "Supervisor: restart Backend because return factory expires");
            StartService(gscBackend, "TimeElapsed");
            mReturnFactoryDeadline = 0;
            mState = SUPERVISOR_STATE_MONITOR_IDLE;
        }
        break;
    case SUPERVISOR_STATE_MONITOR_IDLE:
        if (now >= mNextCheckTime)
        {
            StartMonitorCycle(now);
        }
        break;
    }
}

void Supervisor::PullBackDeadlines(long now)
{
    PullBack(mDatabaseDeadline, now, mscAnswerTimeout);
    PullBack(mMiddleEndDeadline, now, mscAnswerTimeout);
    PullBack(mHistorianDeadline, now, mscAnswerTimeout);
    PullBack(mBackendDeadline, now, mscAnswerTimeout);
    PullBack(mNextCheckTime, now, mscMonitorPeriod);
    PullBack(mReturnFactoryDeadline, now, mscReturnFactoryTimeout);
    PullBack(mNextRebootAttempt, now, mscRebootRetryPeriod);
}

void Supervisor::ProcessNewMessage(eIpcActor sender, InterprocessMessage& message)
{
    const std::string label = LoggingModule::LogLabel(this, "ProcessNewMessage");
    // Messages that arrive before a complete Initialize are dropped without a log line.
    if (!mIsInitialized)
    {
        return;
    }
    const std::string identifier = message.GetIpcIdentifier();
    const std::string type = message.GetIpcType();
    const long now = UtilitiesModule::Clock::Now();
    if (identifier != gscSupervisionIdentifier)
    {
        LoggerManager::LogErrorMessage(gscModule, label, "IPC message ID not yet handled");
    }
    else if (type == "START_ACK")
    {
        ProcessStartAck(sender, now);
    }
    else if (type == "PING_ACK")
    {
        ProcessPingAck(sender, now);
    }
    else if (type == "STOP_ACK")
    {
        ProcessStopAck(sender, now);
    }
    else if (type == "REBOOT")
    {
        ProcessReboot(now);
    }
    else if (type == "RETURN_TO_FACTORY")
    {
        ProcessReturnFactory(now, message);
    }
    else if (type == "CPU_TEMP")
    {
        ProcessCpuTempRequest(sender);
    }
    else
    {
        LoggerManager::LogErrorMessage(gscModule, label, "IPC message Type not yet handled");
    }
}

void Supervisor::ProcessDatabaseStart(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "ProcessDatabaseStart");
    // Reached when mDatabaseDeadline expires in the start state; this TCP probe is the only check
    // made on the database.
    if (mpOsal->TestDBConnection(gscDatabaseHost, gscDatabasePort))
    {
        mDatabaseDeadline = 0;
        mRetries = 0;
        mIsDatabaseMonitored = true;
        StartMiddleEnd(now);
        return;
    }
    LoggerManager::LogErrorMessage(gscModule, label, "Database: Process is unreachable with socket");
    // mRetries counts the attempts of the current step of the chain; each success or give-up
    // resets it to zero.
    ++mRetries;
    if (mRetries <= mscMaxStartRetries)
    {
        LoggerManager::LogInformationMessage(gscModule, label,
                                             "Database: timeout is expired, try to restart the service");
        // Retries use the restart action and wait another answer timeout.
        RunService(gscDatabaseServer, gscRestartAction, "ProcessDatabaseStart");
        mDatabaseDeadline = now + mscAnswerTimeout;
        return;
    }
    LoggerManager::LogErrorMessage(gscModule, label, "Database can not be started, will no be monitored");
    mRetries = 0;
    mDatabaseDeadline = 0;
    // After a give-up mIsDatabaseMonitored stays false, so the middle end is started with a
    // degraded word such as "no-bd".
    StartMiddleEnd(now);
}

void Supervisor::StartMiddleEnd(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "StartMiddleEnd");
    // Example: the first call finds no deadline and nothing monitored, so it runs "start". A retry
    // from TimeElapseStartState finds the deadline still set and runs "restart". With the database
    // unmonitored during start and the SD card writable, the action becomes "start no-bd".
    std::string action = (mMiddleEndDeadline != 0 || mIsMiddleEndMonitored) ? gscRestartAction : gscStartAction;
    const std::string word = DefineDegradedMode();
    if (!word.empty())
    {
        action += " " + word;
    }
    LoggerManager::LogDebugMessage(gscModule, label, "Supervisor start: " + action + " middleend service");
    if (!mpOsal->RunService(gscMiddleEnd.mInitScript, action))
    {
        // Retried as a silent middle end would be, at the pace of its deadline.
        LoggerManager::LogErrorMessage(gscModule, label, "Supervisor start: Fails to start middleend service");
    }
    mMiddleEndDeadline = now + mscAnswerTimeout;
}

void Supervisor::StartHistorian(long now)
{
    StartApplication(gscHistorian, mHistorianDeadline, now, "StartHistorian",
                     "Historian is not started because the SD card is not available", "Try to start historian",
                     "Supervisor start: Fails to start historian service");
}

void Supervisor::StartBackEnd(long now)
{
    StartApplication(gscBackend, mBackendDeadline, now, "StartBackEnd",
                     "Backend is not started because the SD card is not available", "Try to start backend",
                     "Supervisor start: Fails to start backend service");
}

void Supervisor::StartApplication(const sPeerApplication& application, long& deadline, long now, const char* method,
                                  const char* notStartedText, const char* tryText, const char* failText)
{
    const std::string label = LoggingModule::LogLabel(this, method);
    // Only the cached flag is read here; DefineDegradedMode is what clears it.
    if (!mIsSdCardAvailable)
    {
        // Neither the historian nor the backend run without the SD card: the chain ends here.
        LoggerManager::LogDebugMessage(gscModule, label, notStartedText);
        EndStartChain(now);
        return;
    }
    LoggerManager::LogDebugMessage(gscModule, label, tryText);
    if (!mpOsal->StartService(application.mInitScript))
    {
        LoggerManager::LogErrorMessage(gscModule, label, failText);
    }
    // Set even when the script failed, so TimeElapseStartState later retries this step or gives up
    // on it.
    deadline = now + mscAnswerTimeout;
}

void Supervisor::RestartBackEnd(long now)
{
    // Backend retries use restart, while the first attempt in StartBackEnd uses start.
    RunService(gscBackend, gscRestartAction, "TimeElapseStartState");
    mBackendDeadline = now + mscAnswerTimeout;
}

// Returns whether the ack was expected. In the start state an ack counts only from the application
// whose deadline is set. It marks that application monitored, resets mRetries and calls the next
// step: middle end leads to historian, historian to backend, and backend to EndStartChain. A
// duplicate ack finds the deadline at zero and is ignored.
bool Supervisor::ProcessStartAck(eIpcActor sender, long now)
{
    const std::string label = LoggingModule::LogLabel(this, "ProcessStartAck");
    if (mState == SUPERVISOR_STATE_START)
    {
        struct sStarted
        {
            const sPeerApplication& mApplication;
            long& mDeadline;
            bool& mMonitored;
            const char* mText;
            void (Supervisor::*mNext)(long);
        };
        const sStarted started[] = {
            {gscBackend, mBackendDeadline, mIsBackendMonitored, "BackEnd: start is done with success",
             &Supervisor::EndStartChain},
            {gscHistorian, mHistorianDeadline, mIsHistorianMonitored,
             "Historian: start is done with success, Backend will be started", &Supervisor::StartBackEnd},
            {gscMiddleEnd, mMiddleEndDeadline, mIsMiddleEndMonitored,
             "MiddleEnd: start is done with success, Historian will be started", &Supervisor::StartHistorian},
        };
        for (const sStarted& start : started)
        {
            if (sender == start.mApplication.mActor && start.mDeadline != 0)
            {
                start.mMonitored = true;
                start.mDeadline = 0;
                mRetries = 0;
                LoggerManager::LogDebugMessage(gscModule, label, start.mText);
                (this->*start.mNext)(now);
                return true;
            }
        }
    }
    else if (mState == SUPERVISOR_STATE_MONITOR_PING)
    {
        // In the ping-monitoring state mRetries holds one bit per application being restarted.
        // Example: with the backend and middle end bits set, a middle end ack clears only
        // mscMiddleEndBit and keeps the backend's bit.
        struct sRestart
        {
            const sPeerApplication& mApplication;
            long& mDeadline;
            bool& mMonitored;
            int mBit;
            const char* mText;
        };
        const sRestart restarts[] = {
            {gscBackend, mBackendDeadline, mIsBackendMonitored, mscBackendBit, "Monitor BackEnd: restart is well done"},
            {gscHistorian, mHistorianDeadline, mIsHistorianMonitored, mscHistorianBit,
             "Monitor Historian: restart is well done"},
            {gscMiddleEnd, mMiddleEndDeadline, mIsMiddleEndMonitored, mscMiddleEndBit,
             "Monitor MiddleEnd: restart is well done"},
        };
        for (const sRestart& restart : restarts)
        {
            if (sender == restart.mApplication.mActor && restart.mDeadline != 0 && (mRetries & restart.mBit) != 0)
            {
                LoggerManager::LogDebugMessage(gscModule, label, restart.mText);
                restart.mMonitored = true;
                restart.mDeadline = 0;
                mRetries &= ~restart.mBit;
                return true;
            }
        }
    }
    // Acks in any other state, and acks that match no entry, end here.
    LoggerManager::LogDebugMessage(gscModule, label, "START_ACK Message unexepected: ignored");
    return false;
}

void Supervisor::TimeElapseStartState(long now)
{
    const std::string label = LoggingModule::LogLabel(this, "TimeElapseStartState");
    // After the database, the first deadline reached is handled; a later one waits for a later tick.
    struct sStartWait
    {
        long& mDeadline;
        const char* mRetryText;
        const char* mGiveUpText;
        void (Supervisor::*mRetry)(long);
        bool mDegradedOnGiveUp;
    };
    // The order follows the chain: middle end, historian, backend. Only the historian and backend
    // give-ups send DEGRADED_MODE to the middle end.
    const sStartWait waits[] = {
        {mMiddleEndDeadline, "Middleend: timeout is expired, try to restart the service",
         "MiddleEnd can not be started, will no be monitored", &Supervisor::StartMiddleEnd, false},
        {mHistorianDeadline, "Historian: timeout is expired, try to restart the service",
         "Historian can not be started, will no be monitored", &Supervisor::StartHistorian, true},
        {mBackendDeadline, "Backend: timeout is expired, try to restart the service",
         "BackEnd can not be started, will no be monitored", &Supervisor::RestartBackEnd, true},
    };
    // An expired database deadline is handled alone on its tick.
    if (mDatabaseDeadline != 0 && now >= mDatabaseDeadline)
    {
        ProcessDatabaseStart(now);
    }
    else
    {
        for (const sStartWait& wait : waits)
        {
            if (wait.mDeadline == 0 || now < wait.mDeadline)
            {
                continue;
            }
            // A retry re-runs the step's start method, which sets a fresh deadline. Giving up only
            // zeroes the deadline and does not call the next step.
            if (++mRetries <= mscMaxStartRetries)
            {
                LoggerManager::LogInformationMessage(gscModule, label, wait.mRetryText);
                (this->*wait.mRetry)(now);
            }
            else
            {
                LoggerManager::LogErrorMessage(gscModule, label, wait.mGiveUpText);
                mRetries = 0;
                wait.mDeadline = 0;
                if (wait.mDegradedOnGiveUp)
                {
                    SendDegradedModeMessage();
                }
            }
            break;
        }
    }
    // The state check matters because a step may already have ended the chain; for example,
    // StartApplication with no SD card sets the idle state.
    if (mState == SUPERVISOR_STATE_START && mDatabaseDeadline == 0 && mMiddleEndDeadline == 0 &&
        mHistorianDeadline == 0 && mBackendDeadline == 0)
    {
        EndStartChain(now);
    }
}

void Supervisor::EndStartChain(long now)
{
    mState = SUPERVISOR_STATE_MONITOR_IDLE;
    // The first monitoring cycle runs one mscMonitorPeriod later, from TimeElapsed in the idle
    // state.
    mNextCheckTime = now + mscMonitorPeriod;
    RestoreLedState();
}

std::string Supervisor::DefineDegradedMode()
{
    // True only while the first start of the middle end is still awaited.
    const bool starting = !mIsMiddleEndMonitored && mState == SUPERVISOR_STATE_START;
    std::string word;
    if (!mIsDatabaseMonitored)
    {
        // Example: with no database and nothing else monitored outside the start, the word is
        // "alone". Any monitored historian or backend, or the start itself, gives "no-bd". With
        // the database monitored after start, a missing historian gives "no-hi", and otherwise a
        // missing backend gives "no-be".
        word = (starting || mIsBackendMonitored || mIsHistorianMonitored) ? gscNoDatabaseWord : gscAloneWord;
    }
    else if (!starting)
    {
        if (!mIsHistorianMonitored)
        {
            word = gscNoHistorianWord;
        }
        else if (!mIsBackendMonitored)
        {
            word = gscNoBackendWord;
        }
    }
    // Once the flag is false the directory is not probed again here. Each later call notifies the
    // presence trigger and refreshes the LED once more.
    if (mIsSdCardAvailable && mpOsal->CheckDirectoryIsWritable(mscSdCardDirectory))
    {
        return word;
    }
    mIsSdCardAvailable = false;
    mpSdPresenceTrigger->NotifyValue(false);
    // Example: "no-hi" becomes "no-hi-no-sd", and an empty word becomes "no-sd".
    word = word.empty() ? std::string(gscNoSdWord) : word + gscNoSdSuffix;
    RestoreLedState();
    return word;
}

void Supervisor::SendDegradedModeMessage()
{
    // Computed at send time, so this call may also mark the SD card unavailable and update the
    // LED.
    const std::string word = DefineDegradedMode();
    InterprocessMessage message;
    message.SetIpcIdentifier(gscSupervisionIdentifier);
    message.SetIpcType(gscDegradedModeType);
    message.SetIpcParameters(gscDegradedModeValueKey, word);
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "SendDegradedModeMessage"),
                                   "Send degraded mode message to middle end : " + word);
    mpIpcServer->SendMessage(gscMiddleEnd.mActor, message);
}

void Supervisor::RestoreLedState()
{
    int state = -1; // unchanged
    // Outside power fail and reboot, with database, historian and backend all monitored: orange
    // without the SD card, green with the middle end, otherwise no change. With fewer than three:
    // orange when the middle end is monitored. Otherwise a monitored backend gives orange without
    // the SD card and no change with it. Red when neither is monitored. Example: database and
    // backend monitored, historian not, middle end monitored gives orange.
    const bool allThree = mIsBackendMonitored && mIsDatabaseMonitored && mIsHistorianMonitored;
    if (mState == SUPERVISOR_STATE_POWER_FAIL || mState == SUPERVISOR_STATE_REBOOT)
    {
        state = LedModule::LED_STATE_RED_BLINK;
    }
    else if (allThree)
    {
        if (!mIsSdCardAvailable)
        {
            state = LedModule::LED_STATE_ORANGE;
        }
        else if (mIsMiddleEndMonitored)
        {
            state = LedModule::LED_STATE_GREEN;
        }
    }
    else if (mIsMiddleEndMonitored)
    {
        state = LedModule::LED_STATE_ORANGE;
    }
    else if (mIsBackendMonitored)
    {
        if (!mIsSdCardAvailable)
        {
            state = LedModule::LED_STATE_ORANGE;
        }
    }
    else
    {
        state = LedModule::LED_STATE_RED;
    }
    // The callback is empty only before Initialize stores it or after the destructor clears it.
    if (state >= 0 && mLedCallback)
    {
        mLedCallback(state);
    }
}

bool Supervisor::RunService(const sPeerApplication& application, const std::string& action, const char* method)
{
    if (mpOsal->RunService(application.mInitScript, action))
    {
        return true;
    }
    // The logged line names the full script path and the action, for example the init-script
    // directory followed by "backend restart".
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                   std::string("Init script failed: ") + UtilitiesModule::Osal::mscInitScriptDirectory +
                                       application.mInitScript + " " + action);
    return false;
}

// Same as RunService but through the Osal's start call; the logged action is always "start".
bool Supervisor::StartService(const sPeerApplication& application, const char* method)
{
    if (mpOsal->StartService(application.mInitScript))
    {
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                   std::string("Init script failed: ") + UtilitiesModule::Osal::mscInitScriptDirectory +
                                       application.mInitScript + " " + gscStartAction);
    return false;
}

void Supervisor::RunSync(const char* method)
{
    // The result is only logged; RunSync returns nothing, so its callers cannot react to a
    // failure.
    if (!mpOsal->RunCommand("sync"))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method), "Command failed: sync");
    }
}

void Supervisor::SendMessage(eIpcActor actor, const std::string& type)
{
    // Carries only the identifier and the type, with no parameters.
    InterprocessMessage message;
    message.SetIpcIdentifier(gscSupervisionIdentifier);
    message.SetIpcType(type);
    mpIpcServer->SendMessage(actor, message);
}

} // namespace SupervisionModule
