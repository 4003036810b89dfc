/*
 * Connects the event module to the hub and the configuration service. Initialize subscribes
 * ProcessNewMessage to "EVENT" messages, reads every configured event, and passes them to a new
 * EventManager along with a new EventNotifier that sends over the same hub. Later, each middle-end
 * message naming an event id makes the manager drop or rebuild that one alarm, re-reading its
 * definition from the configuration service.
 */
#include "EventModule/EventMI.h"

#include "CommunicationModule/PeerText.h"
#include "EventModule/EventManager.h"
#include "EventModule/EventNotifier.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <list>
#include <string>
#include <typeinfo>

using CommunicationModule::DescribePeerMessage;
using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using CommunicationModule::QuotedPeerText;
using LoggingModule::LoggerManager;

namespace EventModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_EVENT_MODULE;
const char* const gscEvent = "EVENT";
} // namespace

EventMI::EventMI()
    : mpServer(nullptr), wspConfiguration(), mpProductMI(nullptr), mpEventManager(nullptr), mpEventNotifier(nullptr)
{
}

// Unregistering first stops the hub from calling into this object. The manager is deleted before
// the notifier because its alarms, and the timer it stops, hold the notifier pointer; the reverse
// order could let a firing alarm reach a freed notifier.
EventMI::~EventMI()
{
    if (mpServer != nullptr)
    {
        // The key is the name of the static pointer type, the same string Initialize registered
        // with, so the pair matches.
        mpServer->UnregisterFromMessage(gscEvent, typeid(this).name());
    }
    wspConfiguration.reset();
    mpProductMI = nullptr;
    delete mpEventManager;
    mpEventManager = nullptr;
    delete mpEventNotifier;
    mpEventNotifier = nullptr;
}

// Returns false on a repeat call once the manager exists, when the configuration service has
// expired, or when it cannot list the events.
bool EventMI::Initialize(CommunicationModule::IInterprocessCommunicationServer* server,
                         std::weak_ptr<ConfigurationModule::IConfigurationService> configuration,
                         ProductModule::IProductMI* productMI)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    if (mpEventManager != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Event module already initialized.");
        return false;
    }
    if (server != nullptr && mpServer == nullptr)
    {
        mpServer = server;
        mpServer->RegisterToMessage(
            gscEvent, typeid(this).name(),
            [this](eIpcActor sender, InterprocessMessage& message) { ProcessNewMessage(sender, message); });
    }
    wspConfiguration = configuration;
    mpProductMI = productMI;

    std::shared_ptr<ConfigurationModule::IConfigurationService> service = wspConfiguration.lock();
    if (!service)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Configuration module not available.");
        return false;
    }
    std::list<ConfigurationModule::sEventConfigurationType> events;
    if (!service->GetEvents(events))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to get events from configuration.");
        return false;
    }
    mpEventNotifier = new EventNotifier(mpServer);
    mpEventManager = new EventManager();
    if (!mpEventManager->Initialize(mpEventNotifier, mpProductMI, events))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize event manager.");
        return false;
    }
    return true;
}

// The hub's entry point. Anything derived from std::exception that escapes HandleMessage is logged
// with the message's description and swallowed, so that message is dropped and the hub thread
// carries on.
void EventMI::ProcessNewMessage(eIpcActor sender, InterprocessMessage& message)
{
    try
    {
        HandleMessage(sender, message);
    }
    catch (const std::exception& error)
    {
        // A parameter of another JSON kind: the message is dropped, the hub goes on.
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessNewMessage"),
                                       DescribePeerMessage(message, sender) +
                                           " dropped: " + QuotedPeerText(error.what()));
    }
}

// Checks in order: identifier "EVENT", sender the middle end, an "id" parameter, an existing
// manager; then the type picks the action. Example: UPDATE_EVENT for id 7 whose configuration is
// now deactivated removes the alarm, CreateEvent logs a failure, and no alarm for 7 remains.
void EventMI::HandleMessage(eIpcActor sender, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    const std::string id = message.GetIpcIdentifier();
    if (id != gscEvent)
    {
        LoggerManager::LogInformationMessage(gscModule, where,
                                             "Message id (" + QuotedPeerText(id) + ") not yet handled.");
        return;
    }
    // The middle end owns the configuration: only it announces changes.
    if (sender != CommunicationModule::IPC_ACTOR_MIDDLEEND)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, DescribePeerMessage(message, sender) + " dropped: accepted only from the middle end");
        return;
    }
    int identifier = 0;
    if (!message.GetValueFor("id", &identifier))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Missing parameter 'id'");
        return;
    }
    if (mpEventManager == nullptr)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, DescribePeerMessage(message, sender) + " dropped: the event module is not initialized");
        return;
    }
    const std::string type = message.GetIpcType();
    // RemoveEventFromList drops only the first alarm with this id, so NEW_EVENT sent twice for one
    // id leaves two alarms and one DELETE_EVENT removes just one of them.
    if (type == "DELETE_EVENT")
    {
        mpEventManager->RemoveEventFromList(identifier);
    }
    else if (type == "NEW_EVENT")
    {
        CreateEvent(identifier);
    }
    else if (type == "UPDATE_EVENT")
    {
        // Removal comes first so the rebuilt alarm does not sit beside the old one; if rebuilding
        // fails, the event simply has no alarm.
        mpEventManager->RemoveEventFromList(identifier);
        CreateEvent(identifier);
    }
    else
    {
        LoggerManager::LogInformationMessage(gscModule, where,
                                             "Message type (" + QuotedPeerText(type) + ") not yet handled.");
    }
}

void EventMI::CreateEvent(int identifier)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    std::shared_ptr<ConfigurationModule::IConfigurationService> service = wspConfiguration.lock();
    if (!service)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Configuration module not available.");
        return;
    }
    ConfigurationModule::sEventConfigurationType event = ConfigurationModule::sEventConfigurationType();
    if (!service->GetEvent(identifier, event))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to get event " + std::to_string(identifier) + " from configuration.");
        return;
    }
    if (!mpEventManager->InitializeEvent(event))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to instantiate event " + std::to_string(identifier) + ".");
    }
}

} // namespace EventModule
