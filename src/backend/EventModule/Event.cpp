/*
 * Stores an event's identifier, scope and notifier. The default constructor leaves the identifier
 * and scope at zero and sets no notifier.
 */
#include "EventModule/Event.h"

namespace EventModule
{

Event::Event() : mEventIdentifier(0), mScope(0), mpEventNotifier(nullptr) {}

// The notifier is kept as given.
Event::Event(EventNotifier* notifier, int identifier, int scope)
    : mEventIdentifier(identifier), mScope(scope), mpEventNotifier(notifier)
{
}

Event::~Event() {}

int Event::GetEventIdentifier() const { return mEventIdentifier; }

void Event::SetEventIdentifier(int identifier) { mEventIdentifier = identifier; }

int Event::GetScope() const { return mScope; }

void Event::SetScope(int scope) { mScope = scope; }

} // namespace EventModule
