#ifndef SUPERVISIONMODULE_PEERAPPLICATIONS_H
#define SUPERVISIONMODULE_PEERAPPLICATIONS_H

#include "CommunicationModule/IpcActor.h"

namespace SupervisionModule
{

// The programs the controller starts, watches and stops: the database server,
// the middle end, the historian and the maintenance shell (outside this system)
// and the backend. Each is started through "/etc/init.d/" + its script + " " +
// action (UtilitiesModule::Osal::RunService) and, but the database server, talks
// to the controller over its link, where it must complete the "AUTHORIZATION"
// handshake before its messages count.
//
// What the controller relies on:
// - database server: accepts TCP connections on gscDatabaseHost:gscDatabasePort
//   once it runs (its only sign of life);
// - middle end: START_ACK within 30 s of "start"/"restart" (which may carry a
//   degraded-mode word), PING_ACK within 30 s of a PING, STOP_ACK after
//   POWER_FAIL, else its "stop" script runs after 5 s;
// - historian: START_ACK and PING_ACK as the middle end; never stopped by script;
// - backend: START_ACK once started, PING_ACK, STOP_ACK after POWER_FAIL;
// - maintenance shell: sends nothing; receives POWER_FAIL.
struct sPeerApplication
{
    const char* mInitScript;               // name under "/etc/init.d/", null for none
    CommunicationModule::eIpcActor mActor; // its link, 0 for none
    bool mStoppedByScript;                 // its "stop" action is used
};

const sPeerApplication gscDatabaseServer = {"mongodb", static_cast<CommunicationModule::eIpcActor>(0), true};
const sPeerApplication gscMiddleEnd = {"middleend", CommunicationModule::IPC_ACTOR_MIDDLEEND, true};
const sPeerApplication gscHistorian = {"historian", CommunicationModule::IPC_ACTOR_HISTORIAN, false};
const sPeerApplication gscBackend = {"backend", CommunicationModule::IPC_ACTOR_BACKEND, true};
const sPeerApplication gscMaintenanceShell = {nullptr, CommunicationModule::IPC_ACTOR_MAINTENANCESHELL, false};

// Init-script actions.
const char* const gscStartAction = "start";
const char* const gscRestartAction = "restart";
const char* const gscStopAction = "stop";

// The database server's port, probed over TCP.
const char* const gscDatabaseHost = "127.0.0.1";
const int gscDatabasePort = 27017;

// Degraded-mode words given to the middle end's "start" and "restart" (and sent
// in "DEGRADED_MODE"): one of the four, optionally followed by gscNoSdSuffix, or
// gscNoSdWord alone.
const char* const gscNoDatabaseWord = "no-bd";
const char* const gscAloneWord = "alone";
const char* const gscNoHistorianWord = "no-hi";
const char* const gscNoBackendWord = "no-be";
const char* const gscNoSdWord = "no-sd";
const char* const gscNoSdSuffix = "-no-sd";

} // namespace SupervisionModule

#endif
