/*
 * Hub between this process and its four peers: Controller, MiddleEnd and Historian through client
 * proxies, MaintenanceShell through a server proxy. Run visits the links in a fixed order, and
 * Drain reads a bounded number of frames from each. DispatchMessage hands every message to the
 * handlers subscribed to its identifier; the list is copied under mSubscriptionsMutex and the
 * handlers are called outside it. The manager subscribes itself to AUTHORIZATION so it can
 * acknowledge the maintenance shell's authentication request.
 */
#include "CommunicationModule/InterprocessCommunicationManager.h"

#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <typeinfo>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{
const char* const gscAuthorization = "AUTHORIZATION";
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_COMMUNICATION_MODULE;
} // namespace

InterprocessCommunicationManager::InterprocessCommunicationManager()
    : mControllerProxy(IPC_TYPE_CLIENT, "Controller"), mMiddleEndProxy(IPC_TYPE_CLIENT, "MiddleEnd"),
      mHistorianProxy(IPC_TYPE_CLIENT, "Historian"), mMaintenanceShellProxy(IPC_TYPE_SERVER, "MaintenanceShell")
{
    // The client string must equal the one the destructor passes to UnregisterFromMessage, which
    // also uses typeid(this).name().
    RegisterToMessage(gscAuthorization, typeid(this).name(),
                      [this](eIpcActor actor, InterprocessMessage& message) { ProcessNewMessage(actor, message); });
}

InterprocessCommunicationManager::~InterprocessCommunicationManager()
{
    Stop();
    UnregisterFromMessage(gscAuthorization, typeid(this).name());
    // The links go in the order MaintenanceShell, Historian, MiddleEnd, Controller
    // (reverse of declaration), each sending "RESET" to its peer.
}

bool InterprocessCommunicationManager::Initialize(bool skipAuthentication, const std::string& middleEndEndpoint,
                                                  const std::string& controllerEndpoint,
                                                  const std::string& maintenanceShellEndpoint,
                                                  const std::string& historianEndpoint, int linger)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    LoggerManager::LogInformationObjectMethod(gscModule, where);
    // Bounds are set on every link before any link is initialized; the Historian link gets bounds
    // of its own.
    mControllerProxy.SetBounds(mscLinkBounds);
    mMiddleEndProxy.SetBounds(mscLinkBounds);
    mHistorianProxy.SetBounds(mscHistorianLinkBounds);
    mMaintenanceShellProxy.SetBounds(mscLinkBounds);
    // Every link is initialized even after an earlier one fails. The result is false when any of
    // them failed, with one error logged per failure.
    bool result = true;
    if (!mControllerProxy.Initialize(controllerEndpoint, -1, -1, linger, skipAuthentication))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize controller proxy.");
        result = false;
    }
    if (!mMiddleEndProxy.Initialize(middleEndEndpoint, -1, -1, linger, skipAuthentication))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize middleend proxy.");
        result = false;
    }
    if (!mHistorianProxy.Initialize(historianEndpoint, -1, -1, linger, skipAuthentication))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize historian proxy.");
        result = false;
    }
    if (!mMaintenanceShellProxy.Initialize(maintenanceShellEndpoint, -1, -1, linger, skipAuthentication))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize maintenanceshell proxy.");
        result = false;
    }
    return result;
}

void InterprocessCommunicationManager::RegisterToMessage(
    const std::string& id, const std::string& client,
    const std::function<void(eIpcActor, InterprocessMessage&)>& handler)
{
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        // operator[] creates the list on first use. A client that registers twice for one id is
        // called twice per message, and one UnregisterFromMessage removes both entries.
        mSubscriptions[id].push_back(std::make_pair(client, handler));
    }
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "RegisterToMessage"),
                                   "Client '" + client + "' registered to message id '" + id + "'.");
}

void InterprocessCommunicationManager::UnregisterFromMessage(const std::string& id, const std::string& client)
{
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        std::map<std::string, HandlerList>::iterator entry = mSubscriptions.find(id);
        if (entry == mSubscriptions.end())
        {
            return;
        }
        // Every entry of this client for the id is removed. An emptied list is erased, so
        // DispatchMessage then logs that no one is registered.
        entry->second.remove_if(
            [&client](const std::pair<std::string, IpcMessageHandler>& item) { return item.first == client; });
        if (entry->second.empty())
        {
            mSubscriptions.erase(entry);
        }
    }
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "UnregisterFromMessage"),
                                   "Client '" + client + "' unregistered from message id '" + id + "'.");
}

InterprocessProxy* InterprocessCommunicationManager::GetProxy(eIpcActor actor)
{
    switch (actor)
    {
    case IPC_ACTOR_CONTROLLER: return &mControllerProxy;
    case IPC_ACTOR_MIDDLEEND: return &mMiddleEndProxy;
    case IPC_ACTOR_MAINTENANCESHELL: return &mMaintenanceShellProxy;
    case IPC_ACTOR_HISTORIAN: return &mHistorianProxy;
    // An unknown actor yields nullptr, and SendMessage then drops the message without logging.
    default: return nullptr;
    }
}

void InterprocessCommunicationManager::SendMessage(eIpcActor actor, InterprocessMessage& message)
{
    InterprocessProxy* proxy = GetProxy(actor);
    if (proxy != nullptr)
    {
        proxy->SendMessage(message, false);
    }
}

void InterprocessCommunicationManager::ProcessNewMessage(eIpcActor actor, InterprocessMessage& message)
{
    // Only ACK_REQUESTED from the maintenance shell is acted on; the same type from any other
    // peer, and every other type, is ignored.
    if (message.GetIpcType() == "ACK_REQUESTED" && actor == IPC_ACTOR_MAINTENANCESHELL)
    {
        LoggerManager::LogInformationMessage(gscModule, LoggingModule::LogLabel(this, "ProcessNewMessage"),
                                             "Acknowledge authorization request from maintenance shell.");
        mMaintenanceShellProxy.AckAuthentication(true);
    }
}

void InterprocessCommunicationManager::DispatchMessage(eIpcActor actor, InterprocessMessage& message)
{
    const std::string identifier = message.GetIpcIdentifier();
    // The handlers are copied under the lock and called after it is released, so a handler may
    // register or unregister without deadlocking. Such a change applies from the next message on.
    std::vector<std::pair<std::string, IpcMessageHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(mSubscriptionsMutex);
        std::map<std::string, HandlerList>::const_iterator entry = mSubscriptions.find(identifier);
        if (entry != mSubscriptions.end())
        {
            handlers.assign(entry->second.begin(), entry->second.end());
        }
    }
    const std::string where = LoggingModule::LogLabel(this, "DispatchMessage");
    if (handlers.empty())
    {
        LoggerManager::LogDebugMessage(
            gscModule, where, "No one registered to message id " + InterprocessMessage::LoggedText(identifier));
        return;
    }
    const std::string type = message.GetIpcType();
    // Handlers run in registration order. One that throws is logged, and the handlers after it
    // still run.
    for (const std::pair<std::string, IpcMessageHandler>& handler : handlers)
    {
        // A peer's unexpected input (a parameter of another JSON kind, ...) ends
        // the handling of this message by this handler only.
        bool failed = false;
        std::string failure;
        try
        {
            handler.second(actor, message);
        }
        catch (const std::exception& error)
        {
            failed = true;
            failure = error.what();
        }
        catch (...)
        {
            failed = true;
            failure = "unknown exception";
        }
        if (failed)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Handler of client '" + handler.first + "' failed on message '" +
                                               InterprocessMessage::LoggedText(identifier) + "'/'" +
                                               InterprocessMessage::LoggedText(type) + "' from actor " +
                                               std::to_string(actor) + ": " + InterprocessMessage::LoggedText(failure));
        }
    }
}

// A frame that is not delivered (not a message, or dropped before authentication)
// does not end the draining: the messages behind it are not held back a pass each.
void InterprocessCommunicationManager::Drain(InterprocessProxy& proxy, eIpcActor actor)
{
    // The cap counts frames read, delivered or not. One busy link therefore yields after
    // mscMaxFramesPerLinkAndPass frames, and the other links are still served in the same pass.
    const std::uint64_t first = proxy.GetReceivedFrames();
    while (!IsStopRequested() && proxy.GetReceivedFrames() - first < mscMaxFramesPerLinkAndPass)
    {
        InterprocessMessage message("NONE", "NONE");
        const std::uint64_t before = proxy.GetReceivedFrames();
        // A false result with a grown frame count means a frame was consumed but not delivered,
        // and the loop goes on. A false result with the count unchanged means the link is empty.
        if (proxy.ReceiveMessage(message, false))
        {
            DispatchMessage(actor, message);
        }
        else if (proxy.GetReceivedFrames() == before)
        {
            return; // nothing to read
        }
    }
}

void InterprocessCommunicationManager::Run()
{
    while (!IsStopRequested())
    {
        Drain(mControllerProxy, IPC_ACTOR_CONTROLLER);
        Drain(mMiddleEndProxy, IPC_ACTOR_MIDDLEEND);
        Drain(mHistorianProxy, IPC_ACTOR_HISTORIAN);
        Drain(mMaintenanceShellProxy, IPC_ACTOR_MAINTENANCESHELL);
        // Sleeping only after a full pass lets a backlog on any link be worked off pass by pass; a
        // frame that arrives during the sleep waits for the next pass.
        Sleep(mscPollPeriodSeconds);
    }
}

} // namespace CommunicationModule
