#ifndef COMMUNICATIONMODULE_IINTERPROCESSCOMMUNICATIONSERVER_H
#define COMMUNICATIONMODULE_IINTERPROCESSCOMMUNICATIONSERVER_H

#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/IpcActor.h"

#include <functional>
#include <string>

namespace CommunicationModule
{

// Handler of received messages; the actor is the peer whose link delivered it.
// Handlers run on the hub thread, one message at a time.
typedef std::function<void(eIpcActor, InterprocessMessage&)> IpcMessageHandler;

// The message hub as seen by every message handler and sender.
class IInterprocessCommunicationServer
{
public:
    virtual ~IInterprocessCommunicationServer() {}

    // The client name is, by convention, the run-time type name of a pointer to
    // the registering class (typeid(this).name()).
    virtual void RegisterToMessage(const std::string& id, const std::string& client,
                                   const std::function<void(eIpcActor, InterprocessMessage&)>& handler) = 0;
    virtual void UnregisterFromMessage(const std::string& id, const std::string& client) = 0;
    // May be called from any thread; before the link is authenticated the message
    // waits in the link's buffer (at most 10, oldest dropped).
    virtual void SendMessage(eIpcActor actor, InterprocessMessage& message) = 0;
};

} // namespace CommunicationModule

#endif
