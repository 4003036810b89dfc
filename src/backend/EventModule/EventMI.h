#ifndef EVENTMODULE_EVENTMI_H
#define EVENTMODULE_EVENTMI_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/IpcActor.h"
#include "ConfigurationModule/IConfigurationService.h"

#include <memory>

namespace ProductModule
{
class IProductMI;
}

namespace EventModule
{

class EventManager;
class EventNotifier;

// The event module's message interface and owner: reads the events at start-up,
// owns the event manager and the notifier, and handles the middle end's "EVENT"
// configuration changes.
//
// Threads: Initialize and destruction on the main thread; ProcessNewMessage on
// the hub thread. The manager and the notifier are created by Initialize, before
// the hub thread runs, and live until destruction, after it stopped.
class EventMI
{
public:
    EventMI();
    virtual ~EventMI();

    bool Initialize(CommunicationModule::IInterprocessCommunicationServer* server,
                    std::weak_ptr<ConfigurationModule::IConfigurationService> configuration,
                    ProductModule::IProductMI* productMI);

    virtual void ProcessNewMessage(CommunicationModule::eIpcActor sender,
                                   CommunicationModule::InterprocessMessage& message);

    // Null before a successful Initialize; for tests.
    EventManager* GetEventManager() { return mpEventManager; }

private:
    EventMI(const EventMI&) = delete;
    EventMI& operator=(const EventMI&) = delete;

    void HandleMessage(CommunicationModule::eIpcActor sender, CommunicationModule::InterprocessMessage& message);
    void CreateEvent(int identifier);

    CommunicationModule::IInterprocessCommunicationServer* mpServer;
    std::weak_ptr<ConfigurationModule::IConfigurationService> wspConfiguration;
    ProductModule::IProductMI* mpProductMI;
    EventManager* mpEventManager;   // owned
    EventNotifier* mpEventNotifier; // owned
};

} // namespace EventModule

#endif
