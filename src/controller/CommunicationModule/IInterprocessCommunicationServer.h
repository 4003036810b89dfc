#ifndef COMMUNICATIONMODULE_IINTERPROCESSCOMMUNICATIONSERVER_H
#define COMMUNICATIONMODULE_IINTERPROCESSCOMMUNICATIONSERVER_H

#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/IpcActor.h"

#include <functional>
#include <string>

namespace CommunicationModule
{

// Handler of received messages: the actor is the peer whose link delivered the
// message; the message lives for this one dispatch (keep a copy of what is needed).
typedef std::function<void(eIpcActor, InterprocessMessage&)> IpcMessageHandler;

// The message hub as every controller module sees it.
class IInterprocessCommunicationServer
{
public:
    virtual ~IInterprocessCommunicationServer() {}

    // The client name is, by convention, the run-time type name of a pointer to
    // the registering class.
    virtual void RegisterToMessage(const std::string& id, const std::string& client,
                                   const std::function<void(eIpcActor, InterprocessMessage&)>& handler) = 0;
    virtual void UnregisterFromMessage(const std::string& id, const std::string& client) = 0;
    // Before its peer is authenticated a message waits in the link's buffer (the
    // ten most recent); the caller is not told whether it went out.
    virtual void SendMessage(eIpcActor actor, InterprocessMessage& message) = 0;
    // Never held back: true only when the actor's link is authenticated and its
    // socket took the frame now; otherwise nothing is kept and the caller may
    // send the same content again later.
    virtual bool TrySendMessage(eIpcActor actor, InterprocessMessage& message) = 0;
};

} // namespace CommunicationModule

#endif
