/*
 * Hub of the controller's message links: one server proxy per peer. A timer notifier calls
 * TimeElapsed, which drains each link in turn within a frame and byte budget. Each received
 * message is dispatched to the handlers registered under its identifier, in registration order. A
 * handler may unregister during a dispatch: its entry is only marked, and the marks are purged
 * when the outermost dispatch ends. The hub registers itself for authorization messages and
 * acknowledges each request on the link that carried it. Initialize must receive the timer
 * notifier, or no link is ever read.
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
// Compared with the message identifier and type in ProcessNewMessage; both must match.
const char* const gscAuthorization = "AUTHORIZATION";
const char* const gscRequest = "ACK_REQUESTED";
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_COMMUNICATION_MODULE;
} // namespace

// Endpoints used when no set is passed to the constructor.
const InterprocessCommunicationManager::sEndpoints InterprocessCommunicationManager::mscBoardEndpoints = {
    "ipc:///tmp/ct-be.ipc", "ipc:///tmp/ct-me.ipc", "ipc:///tmp/ct-hi.ipc", "ipc:///tmp/ct-ms.ipc"};

InterprocessCommunicationManager::InterprocessCommunicationManager()
    : InterprocessCommunicationManager(mscBoardEndpoints)
{
}

InterprocessCommunicationManager::InterprocessCommunicationManager(const sEndpoints& endpoints)
    : mBackendProxy(IPC_TYPE_SERVER, "Backend"), mMiddleEndProxy(IPC_TYPE_SERVER, "MiddleEnd"),
      mHistorianProxy(IPC_TYPE_SERVER, "Historian"), mMaintenanceShellProxy(IPC_TYPE_SERVER, "MaintenanceShell"),
      mEndpoints(endpoints), mpTimerNotifier(nullptr), mDispatchDepth(0), mPurgePending(false)
{
    // Registered in the constructor, so authorization requests are handled from the first
    // dispatch. The client name is the type name of this pointer, and the destructor unregisters
    // with the same string.
    RegisterToMessage(gscAuthorization, typeid(this).name(),
                      [this](eIpcActor actor, InterprocessMessage& message) { ProcessNewMessage(actor, message); });
}

InterprocessCommunicationManager::~InterprocessCommunicationManager()
{
    UnregisterFromMessage(gscAuthorization, typeid(this).name());
    if (mpTimerNotifier != nullptr)
    {
        // mpTimerNotifier is set only when Initialize got a notifier. Unregistering stops
        // TimeElapsed calls on an object that is going away.
        mpTimerNotifier->UnregisterListener(this);
    }
    // The links go in the order MaintenanceShell, Historian, MiddleEnd, Backend
    // (reverse of declaration), each sending "RESET" to its peer.
}

bool InterprocessCommunicationManager::Initialize(UtilitiesModule::ITimerNotifier* notifier)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    LoggerManager::LogInformationMessage(gscModule, where, std::string());
    // Binds each proxy to its endpoint and error text, so all four are initialized even when an
    // earlier one fails. result is false if any of them failed.
    struct sLink
    {
        InterprocessProxy& mProxy;
        const std::string& mEndpoint;
        const char* mFailure;
    };
    const sLink links[] = {
        {mBackendProxy, mEndpoints.mBackend, "Failed to initialize backend proxy."},
        {mMiddleEndProxy, mEndpoints.mMiddleEnd, "Failed to initialize middleend proxy."},
        {mHistorianProxy, mEndpoints.mHistorian, "Failed to initialize historian proxy."},
        {mMaintenanceShellProxy, mEndpoints.mMaintenanceShell, "Failed to initialize maintenanceshell proxy."}};
    bool result = true;
    for (const sLink& link : links)
    {
        if (!link.mProxy.Initialize(link.mEndpoint, -1, -1, -1, false))
        {
            LoggerManager::LogErrorMessage(gscModule, where, link.mFailure);
            result = false;
        }
    }
    // Checked after the proxies are initialized. With a null notifier nothing is registered and
    // the method returns false even if every proxy succeeded.
    if (notifier == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "null controller scheduler pointer.");
        return false;
    }
    mpTimerNotifier = notifier;
    notifier->RegisterListener(this);
    return result;
}

void InterprocessCommunicationManager::RegisterToMessage(
    const std::string& id, const std::string& client,
    const std::function<void(eIpcActor, InterprocessMessage&)>& handler)
{
    // No duplicate check: a client registering twice under one id is called twice per message, and
    // one UnregisterFromMessage removes both entries.
    mRegistry[id].push_back(sHandlerEntry{client, handler, false});
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "RegisterToMessage"),
                                   "Client '" + client + "' registered to message id '" + id + "'.");
}

void InterprocessCommunicationManager::UnregisterFromMessage(const std::string& id, const std::string& client)
{
    // An unknown id is ignored apart from the debug log.
    std::map<std::string, HandlerList>::iterator entry = mRegistry.find(id);
    if (entry == mRegistry.end())
    {
        return;
    }
    // A depth above zero means a DispatchMessage is running further up the stack, for instance a
    // handler unregistering itself.
    if (mDispatchDepth > 0)
    {
        // A dispatch may be walking this list: mark, erase when it ends.
        for (sHandlerEntry& handler : entry->second)
        {
            if (handler.mClient == client)
            {
                handler.mRemoved = true;
                mPurgePending = true;
            }
        }
    }
    else
    {
        entry->second.remove_if([&client](const sHandlerEntry& handler) { return handler.mClient == client; });
        // An emptied list also removes its map key, so a later dispatch of that id logs that no
        // one is registered.
        if (entry->second.empty())
        {
            mRegistry.erase(entry);
        }
    }
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "UnregisterFromMessage"),
                                   "Client '" + client + "' unregistered from message id '" + id + "'.");
}

// Runs only at dispatch depth zero. It clears the flag first and walks every id, because marks may
// sit in any list.
void InterprocessCommunicationManager::PurgeRemovedEntries()
{
    mPurgePending = false;
    for (std::map<std::string, HandlerList>::iterator entry = mRegistry.begin(); entry != mRegistry.end();)
    {
        entry->second.remove_if([](const sHandlerEntry& handler) { return handler.mRemoved; });
        // erase returns the next entry, so the walk goes on after removing an empty list.
        entry = entry->second.empty() ? mRegistry.erase(entry) : std::next(entry);
    }
}

InterprocessProxy* InterprocessCommunicationManager::GetProxy(eIpcActor actor)
{
    switch (actor)
    {
    case IPC_ACTOR_BACKEND: return &mBackendProxy;
    case IPC_ACTOR_MIDDLEEND: return &mMiddleEndProxy;
    case IPC_ACTOR_MAINTENANCESHELL: return &mMaintenanceShellProxy;
    case IPC_ACTOR_HISTORIAN: return &mHistorianProxy;
    // An unknown actor has no proxy: SendMessage then drops the message and TrySendMessage returns
    // false.
    default: return nullptr;
    }
}

void InterprocessCommunicationManager::SendMessage(eIpcActor actor, InterprocessMessage& message)
{
    InterprocessProxy* const proxy = GetProxy(actor);
    if (proxy != nullptr)
    {
        proxy->SendMessage(message, false);
    }
}

bool InterprocessCommunicationManager::TrySendMessage(eIpcActor actor, InterprocessMessage& message)
{
    InterprocessProxy* const proxy = GetProxy(actor);
    return proxy != nullptr && proxy->TrySendMessage(message);
}

void InterprocessCommunicationManager::ProcessNewMessage(eIpcActor actor, InterprocessMessage& message)
{
    // Any other type under the authorization identifier is ignored.
    if (message.GetIpcIdentifier() != gscAuthorization || message.GetIpcType() != gscRequest)
    {
        return;
    }
    const char* text = nullptr;
    switch (actor)
    {
    case IPC_ACTOR_BACKEND: text = "Acknowledge authorization request from backend."; break;
    case IPC_ACTOR_MIDDLEEND: text = "Acknowledge authorization request from middleend."; break;
    case IPC_ACTOR_HISTORIAN: text = "Acknowledge authorization request from historian."; break;
    case IPC_ACTOR_MAINTENANCESHELL: text = "Acknowledge authorization request from maintenance shell."; break;
    // The actors accepted here are exactly those GetProxy maps, so the pointer used below is never
    // null.
    default: return;
    }
    LoggerManager::LogInformationMessage(gscModule, LoggingModule::LogLabel(this, "ProcessNewMessage"), text);
    GetProxy(actor)->AckAuthentication(true);
}

void InterprocessCommunicationManager::DispatchMessage(eIpcActor actor, InterprocessMessage& message)
{
    // Copied before any handler runs: handlers receive the message by non-const reference, and a
    // failure log still names the id that was looked up.
    const std::string identifier = message.GetIpcIdentifier();
    const std::string where = LoggingModule::LogLabel(this, "DispatchMessage");
    std::map<std::string, HandlerList>::iterator entry = mRegistry.find(identifier);
    if (entry == mRegistry.end())
    {
        LoggerManager::LogDebugMessage(gscModule, where,
                                       "No one registered to message id " + LoggingModule::QuotedText(identifier));
        return;
    }
    // The list is walked live: entries are only marked while a dispatch runs, so
    // neither the list nor the map entry goes away under the walk.
    ++mDispatchDepth;
    // Safe to hold across handler calls, because neither the list nor its map entry is erased
    // while the depth is above zero.
    HandlerList& handlers = entry->second;
    for (HandlerList::iterator handler = handlers.begin(); handler != handlers.end(); ++handler)
    {
        // Also skips entries marked earlier in this same dispatch, so a handler unregistered by an
        // earlier one is not called.
        if (handler->mRemoved)
        {
            continue;
        }
        std::string failure;
        try
        {
            // An exception from one handler is logged and the remaining handlers still run.
            handler->mHandler(actor, message);
        }
        catch (const std::exception& error)
        {
            failure = error.what();
        }
        catch (...)
        {
            failure = "unknown exception";
        }
        if (!failure.empty())
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Handler of client '" + handler->mClient + "' failed on message '" +
                                               LoggingModule::QuotedText(identifier) + "'/'" +
                                               LoggingModule::QuotedText(message.GetIpcType()) + "' from actor " +
                                               std::to_string(actor) + ": " + LoggingModule::QuotedText(failure));
        }
    }
    // Nested dispatches each raise the depth. Example: an inner dispatch ending at depth 2 leaves
    // depth 1 and does not purge; only the outer one, reaching 0, does.
    --mDispatchDepth;
    if (mDispatchDepth == 0 && mPurgePending)
    {
        PurgeRemovedEntries();
    }
}

// A frame that is not delivered (not a message, or dropped before authentication)
// counts against the budget but does not end the reading: the messages behind it
// are not held back a tick each.
void InterprocessCommunicationManager::Drain(InterprocessProxy& proxy, eIpcActor actor)
{
    // The proxy counters are cumulative; subtracting these starting values gives what this tick
    // has read so far.
    const std::uint64_t firstFrame = proxy.GetReceivedFrames();
    const std::uint64_t firstByte = proxy.GetReceivedBytes();
    int refills = 0;
    while (proxy.GetReceivedFrames() - firstFrame < static_cast<std::uint64_t>(mscMaxMessagesPerLinkAndTick) &&
           proxy.GetReceivedBytes() - firstByte < mscMaxBytesPerLinkAndTick)
    {
        // A fresh message on each pass, so nothing from the previous frame carries over.
        InterprocessMessage message;
        const std::uint64_t before = proxy.GetReceivedFrames();
        if (proxy.ReceiveMessage(message, false))
        {
            DispatchMessage(actor, message);
        }
        else if (proxy.GetReceivedFrames() == before &&
                 (proxy.GetReceivedFrames() - firstFrame <
                      static_cast<std::uint64_t>(InterprocessDevice::mscMaxQueuedFrames) ||
                  refills++ == mscMaxRefillsPerLinkAndTick || !proxy.WaitForFrame(mscRefillWaitMs)))
        {
            // Returns when no frame was read. Reading fewer frames than the device queue holds
            // means the queue was drained. Otherwise more may have arrived, so the method waits
            // for a frame up to mscMaxRefillsPerLinkAndTick times. refills++ compares the old
            // value, so with a limit of 2 the counts 0 and 1 wait and 2 returns. A wait that times
            // out also returns.
            return; // nothing to read
        }
    }
}

// One wrapper per peer, pairing each proxy with the actor its messages are reported as.
void InterprocessCommunicationManager::ReceiveBackendMessages() { Drain(mBackendProxy, IPC_ACTOR_BACKEND); }
void InterprocessCommunicationManager::ReceiveMiddleEndMessages() { Drain(mMiddleEndProxy, IPC_ACTOR_MIDDLEEND); }
void InterprocessCommunicationManager::ReceiveHistorianMessages() { Drain(mHistorianProxy, IPC_ACTOR_HISTORIAN); }
void InterprocessCommunicationManager::ReceiveMaintenanceShellMessages()
{
    Drain(mMaintenanceShellProxy, IPC_ACTOR_MAINTENANCESHELL);
}

// The links are read in a fixed order, and each one is bounded by its budget, so a busy link
// delays the later ones by at most that budget plus its refill waits.
void InterprocessCommunicationManager::TimeElapsed()
{
    ReceiveBackendMessages();
    ReceiveMiddleEndMessages();
    ReceiveHistorianMessages();
    ReceiveMaintenanceShellMessages();
}

} // namespace CommunicationModule
