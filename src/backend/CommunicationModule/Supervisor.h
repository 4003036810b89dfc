#ifndef COMMUNICATIONMODULE_SUPERVISOR_H
#define COMMUNICATIONMODULE_SUPERVISOR_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"

namespace UtilitiesModule
{
class Thread;
}

namespace CommunicationModule
{

// The backend's end of the supervision dialogue with the controller: reports
// the start, answers pings, and on power fail stops the fieldbus server thread
// (which lets main shut down) before answering "STOP_ACK".
// Runs on the hub thread. Requests are taken from the controller link only.
class Supervisor
{
public:
    // fieldbusServer: the thread stopped on power fail (the fieldbus server); may be null.
    Supervisor(IInterprocessCommunicationServer* server, UtilitiesModule::Thread* fieldbusServer);
    virtual ~Supervisor();

    void NotifyStart();
    void ProcessNewMessage(eIpcActor actor, InterprocessMessage& message);

private:
    IInterprocessCommunicationServer* mpIpcServer;
    UtilitiesModule::Thread* mpFieldbusServer;
};

} // namespace CommunicationModule

#endif
