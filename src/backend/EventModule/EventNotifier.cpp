/*
 * Routes an event message to the middle end over the hub, stamping it "EVENT" with type "ALARM"
 * for kind 4 and "MESSAGE" for any other kind.
 */
#include "EventModule/EventNotifier.h"

#include "LoggingModule/LoggerManager.h"

using LoggingModule::LoggerManager;

namespace EventModule
{

constexpr int EventNotifier::mscAlarmKind;

EventNotifier::EventNotifier(CommunicationModule::IInterprocessCommunicationServer* server) : mpIpcServer(server) {}

EventNotifier::~EventNotifier() { mpIpcServer = nullptr; }

// The message is changed in place, so the caller's object keeps the stamped identifier and type.
bool EventNotifier::Notify(int kind, CommunicationModule::InterprocessMessage& message)
{
    if (mpIpcServer == nullptr)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_EVENT_MODULE, LoggingModule::LogLabel(this, "Notify"),
                                       "Unable to send event notification");
        return false;
    }
    message.SetIpcIdentifier("EVENT");
    message.SetIpcType(kind == mscAlarmKind ? "ALARM" : "MESSAGE");
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_MIDDLEEND, message);
    return true;
}

} // namespace EventModule
