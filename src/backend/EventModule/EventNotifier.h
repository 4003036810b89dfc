#ifndef EVENTMODULE_EVENTNOTIFIER_H
#define EVENTMODULE_EVENTNOTIFIER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"

namespace EventModule
{

// Stamps an event message with its family and type and sends it to the middle
// end. Notify runs on whichever thread raised the event (the hub's SendMessage
// takes any thread); the hub pointer is only written by the constructor and the
// destructor.
class EventNotifier
{
public:
    // The kind of an alarm occurrence; any other kind is sent as a plain message.
    static constexpr int mscAlarmKind = 4;

    explicit EventNotifier(CommunicationModule::IInterprocessCommunicationServer* server);
    virtual ~EventNotifier();

    // False only when there is no hub; what the hub does with it is not seen here.
    virtual bool Notify(int kind, CommunicationModule::InterprocessMessage& message);

private:
    EventNotifier(const EventNotifier&) = delete;
    EventNotifier& operator=(const EventNotifier&) = delete;

    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer; // not owned
};

} // namespace EventModule

#endif
