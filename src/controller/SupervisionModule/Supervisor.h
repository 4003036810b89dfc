#ifndef SUPERVISIONMODULE_SUPERVISOR_H
#define SUPERVISIONMODULE_SUPERVISOR_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "SupervisionModule/PeerApplications.h"
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace UtilitiesModule
{
class Osal;
}

namespace EventModule
{
class BinaryTrigger;
class Event;
class HighTrigger;
class LowTrigger;
} // namespace EventModule

namespace SupervisionModule
{

// The controller's supervision state machine. It starts the board's applications
// in order (database server, middle end, historian, backend), each through its
// init script once the one before it has answered (the database by a TCP probe of
// its port, the others by "START_ACK"); then pings them every 600 s, restarts one
// that stays silent and gives it up when the restart brings no answer; watches the
// board's health through the alarm triggers; runs the power-fail, reboot and
// return-to-factory sequences; and keeps the power LED in step with what runs.
//
// Times are whole seconds of the wall clock (UtilitiesModule::Clock::Now), and
// every deadline is an absolute time, 0 meaning none is pending. A clock set
// forward makes pending deadlines expire at once; a clock set back cannot hold
// one longer than its own span (each tick pulls a deadline that lies further
// ahead than its span back to now + span).
//
// Threads: no lock. Initialize runs on the main thread before the timer starts;
// afterwards the tick, the "SUPERVISION" handler (dispatched by the hub from its
// own tick) and TrigPowerFail (from the power-fail line's tick) all run on the
// timer thread. A TrigPowerFail that comes before Initialize has completed (the
// line's first read is made while the I/O manager is initialised) is not run: the
// line reports the fail level again on its next periodic read, which then starts
// the sequence.
class Supervisor : public UtilitiesModule::ITimerListener
{
public:
    enum eSupervisorState : int32_t
    {
        SUPERVISOR_STATE_MONITOR_IDLE = 0,
        SUPERVISOR_STATE_START = 1,
        SUPERVISOR_STATE_POWER_FAIL = 2,
        SUPERVISOR_STATE_MONITOR_PING = 3,
        SUPERVISOR_STATE_REBOOT = 4,
        SUPERVISOR_STATE_RETURN_FACTORY = 5
    };

    static const std::string mscRebootCmd;         // "reboot"
    static const std::string mscStateParameterKey; // "state"
    static const std::string mscStateOn;           // "on"
    static const std::string mscStateOff;          // "off"

    // Time allowed to answer a start, a restart or a PING.
    static constexpr long mscAnswerTimeout = 30;
    static constexpr long mscMonitorPeriod = 600;
    // Restarts of a silent process in the start state; the next expiry gives it up.
    static constexpr int mscMaxStartRetries = 3;
    // Wait after POWER_FAIL before a forced stop.
    static constexpr long mscStopTimeout = 5;
    static constexpr long mscReturnFactoryTimeout = 60;
    // First monitoring cycle after a power fail.
    static constexpr long mscPowerFailCheckDelay = 30;
    // A reboot command that failed (or did not take the board down) is tried again
    // this long after.
    static constexpr long mscRebootRetryPeriod = 10;
    static const char* const mscSdCardDirectory; // "/media/sd-mmcblk1p1"
    static const char* const mscRootDirectory;   // "/root"

    // Restart bits (mRetries while monitoring) and power-fail step bits.
    static constexpr int mscBackendBit = 1;
    static constexpr int mscMiddleEndBit = 2;
    static constexpr int mscMaintenanceShellBit = 4;
    static constexpr int mscHistorianBit = 8;
    static constexpr int mscAllPowerFailSteps = 15;

    Supervisor();
    ~Supervisor() override;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Registers for "SUPERVISION" and with the timer, makes the alarm triggers and
    // begins the start chain with the database server. False on a missing
    // argument, or when the database can be neither started nor reached.
    bool Initialize(UtilitiesModule::ITimerNotifier* notifier,
                    CommunicationModule::IInterprocessCommunicationServer* server, UtilitiesModule::Osal* osal,
                    std::function<void(int)> ledCallback);
    void TimeElapsed() override;
    void ProcessNewMessage(CommunicationModule::eIpcActor sender, CommunicationModule::InterprocessMessage& message);
    // The power-fail line reports the fail level.
    void TrigPowerFail();

    eSupervisorState GetState() { return mState; }
    long GetNextCheckTime() { return mNextCheckTime; }

private:
    // Start chain.
    void ProcessDatabaseStart(long now);
    void StartMiddleEnd(long now);
    void StartHistorian(long now);
    void StartBackEnd(long now);
    // The historian's and the backend's start, which differ only in names.
    void StartApplication(const sPeerApplication& application, long& deadline, long now, const char* method,
                          const char* notStartedText, const char* tryText, const char* failText);
    void RestartBackEnd(long now);
    void TimeElapseStartState(long now);
    // To monitoring, the first cycle 600 s on, the power LED set.
    void EndStartChain(long now);
    bool ProcessStartAck(CommunicationModule::eIpcActor sender, long now);
    std::string DefineDegradedMode();
    void SendDegradedModeMessage();
    void RestoreLedState();

    // Monitoring and health.
    void StartMonitorCycle(long now);
    void TimeElapseMonitorState(long now);
    // The backend's and the historian's watch (they differ only in names).
    struct sWatchedProcess;
    void MonitorProcess(const sWatchedProcess& process, long now);
    bool ProcessPingAck(CommunicationModule::eIpcActor sender, long now);
    void EndMonitorCycle(long now, const char* method);
    void GeneratePingIssueEvent(const std::string& name);
    void CheckTrigger();
    void CheckCpu();
    void CheckRamFreeSpace();
    void CheckFsFreeSpace();
    bool ProcessCpuTempRequest(CommunicationModule::eIpcActor sender);

    // Power fail, reboot, return to factory.
    bool TimeElapsePowerFailState(long now);
    bool ProcessStopAck(CommunicationModule::eIpcActor sender, long now);
    void ProcessReboot(long now);
    void TerminateReboot();
    void ProcessReturnFactory(long now, CommunicationModule::InterprocessMessage& message);

    // An init script whose failure the sequence does not report otherwise: logged.
    bool RunService(const sPeerApplication& application, const std::string& action, const char* method);
    bool StartService(const sPeerApplication& application, const char* method);
    void RunSync(const char* method);
    void SendMessage(CommunicationModule::eIpcActor actor, const std::string& type);
    void PullBackDeadlines(long now);

    UtilitiesModule::ITimerNotifier* mpTimerNotifier;
    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer;
    UtilitiesModule::Osal* mpOsal;
    std::function<void(int)> mLedCallback;
    eSupervisorState mState;
    long mNextCheckTime;
    long mReturnFactoryDeadline;
    int32_t mRetries;
    long mDatabaseDeadline;
    long mBackendDeadline;
    long mMiddleEndDeadline;
    long mHistorianDeadline;
    bool mIsDatabaseMonitored;
    bool mIsBackendMonitored;
    bool mIsMiddleEndMonitored;
    bool mIsHistorianMonitored;
    bool mIsSdCardAvailable;
    int32_t mPowerFailDone;
    std::unique_ptr<EventModule::HighTrigger> mpCpuLoadTrigger;
    std::unique_ptr<EventModule::HighTrigger> mpCpuTemperatureTrigger;
    std::unique_ptr<EventModule::LowTrigger> mpRamTrigger;
    std::unique_ptr<EventModule::LowTrigger> mpSdSpaceTrigger;
    std::unique_ptr<EventModule::LowTrigger> mpSdSpaceHistorianTrigger;
    std::unique_ptr<EventModule::LowTrigger> mpRootSpaceTrigger;
    std::unique_ptr<EventModule::BinaryTrigger> mpSdPresenceTrigger;
    std::unique_ptr<EventModule::Event> mpPingIssueEvent;
    // Set once every pointer is stored and the triggers exist: until then ticks,
    // messages and power-fail reports are not acted on.
    bool mIsInitialized;
    bool mIsPowerFailDeferred;
    long mNextRebootAttempt;
};

} // namespace SupervisionModule

#endif
