#ifndef COMMUNICATIONMODULE_IPCACTOR_H
#define COMMUNICATIONMODULE_IPCACTOR_H

namespace CommunicationModule
{

// Peers of the message links; the same numbers in every program of the system.
enum eIpcActor
{
    IPC_ACTOR_BACKEND = 1,
    IPC_ACTOR_CONTROLLER = 2,
    IPC_ACTOR_MIDDLEEND = 3,
    IPC_ACTOR_MAINTENANCESHELL = 4,
    IPC_ACTOR_HISTORIAN = 5
};

} // namespace CommunicationModule

#endif
