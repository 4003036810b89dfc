/*
 * Registers a handler for "SUPERVISION" messages with the interprocess server at construction and
 * removes it at destruction, using the same key both times. NotifyStart reports the start to the
 * controller. Incoming messages go through ProcessNewMessage, which filters them by identifier and
 * sender. It answers PING with PING_ACK, and answers POWER_FAIL by stopping the fieldbus thread
 * and then sending STOP_ACK. Both pointers are borrowed and may be null; each step that needs a
 * null pointer is skipped.
 */
#include "CommunicationModule/Supervisor.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Thread.h"

#include <typeinfo>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{
const char* const gscSupervision = "SUPERVISION";
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_COMMUNICATION_MODULE;
} // namespace

// With a null server nothing is registered, and the destructor skips the matching removal.
Supervisor::Supervisor(IInterprocessCommunicationServer* server, UtilitiesModule::Thread* fieldbusServer)
    : mpIpcServer(server), mpFieldbusServer(fieldbusServer)
{
    if (mpIpcServer != nullptr)
    {
        // The key typeid(this).name() names the type Supervisor*, so the destructor computes the
        // same key and removes this exact registration.
        mpIpcServer->RegisterToMessage(
            gscSupervision, typeid(this).name(),
            [this](eIpcActor actor, InterprocessMessage& message) { ProcessNewMessage(actor, message); });
    }
}

Supervisor::~Supervisor()
{
    if (mpIpcServer != nullptr)
    {
        // The registered lambda calls through this, so the handler is withdrawn before the
        // object's pointers are cleared.
        mpIpcServer->UnregisterFromMessage(gscSupervision, typeid(this).name());
    }
    mpIpcServer = nullptr;
    mpFieldbusServer = nullptr;
}

void Supervisor::NotifyStart()
{
    if (mpIpcServer == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "NotifyStart"),
                                       "Ipc Manager is not defined");
        return;
    }
    // The start report always goes to the controller, the only peer whose supervision requests are
    // served.
    InterprocessMessage start(gscSupervision, "START_ACK");
    mpIpcServer->SendMessage(IPC_ACTOR_CONTROLLER, start);
}

void Supervisor::ProcessNewMessage(eIpcActor actor, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    // Any other identifier that reaches this handler is logged and dropped, and no answer is sent.
    if (message.GetIpcIdentifier() != gscSupervision)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Message Id not yet handled");
        return;
    }
    const std::string type = message.GetIpcType();
    // Only the controller supervises the backend: a power-fail order from any
    // other peer must not stop it.
    if (actor != IPC_ACTOR_CONTROLLER)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "SUPERVISION message '" + InterprocessMessage::LoggedText(type) +
                                           "' from actor " + std::to_string(actor) +
                                           " dropped: only the controller may send it");
        return;
    }
    // The placeholder type "NONE" is replaced in each branch before the answer is sent; an unknown
    // type sends no answer at all.
    InterprocessMessage answer(gscSupervision, "NONE");
    if (type == "PING")
    {
        LoggerManager::LogDebugMessage(gscModule, where, "Ping message is received from Controller");
        answer.SetIpcType("PING_ACK");
        if (mpIpcServer != nullptr)
        {
            mpIpcServer->SendMessage(actor, answer);
        }
    }
    else if (type == "POWER_FAIL")
    {
        LoggerManager::LogDebugMessage(gscModule, where, "PowerFail message is received from Controller");
        if (mpFieldbusServer != nullptr)
        {
            // Stop is called before STOP_ACK is sent, so the acknowledgement follows the stop
            // request.
            mpFieldbusServer->Stop();
        }
        answer.SetIpcType("STOP_ACK");
        if (mpIpcServer != nullptr)
        {
            mpIpcServer->SendMessage(actor, answer);
        }
    }
    else
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Message Type not yet handled");
    }
}

} // namespace CommunicationModule
