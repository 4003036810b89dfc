#ifndef EVENTMODULE_EVENT_H
#define EVENTMODULE_EVENT_H

namespace EventModule
{

class EventNotifier;

// What every event shares: its identifier (the event document's "_id", or a
// fixed number for the backend's own alarms), its scope and where its
// occurrences are sent. Set at construction; read on any thread afterwards.
class Event
{
public:
    Event();
    Event(EventNotifier* notifier, int identifier, int scope);
    virtual ~Event();

    int GetEventIdentifier() const;
    void SetEventIdentifier(int identifier);
    int GetScope() const;
    void SetScope(int scope);

protected:
    int mEventIdentifier;
    int mScope;
    EventNotifier* mpEventNotifier; // not owned
};

} // namespace EventModule

#endif
