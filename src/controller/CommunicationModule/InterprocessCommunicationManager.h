#ifndef COMMUNICATIONMODULE_INTERPROCESSCOMMUNICATIONMANAGER_H
#define COMMUNICATIONMODULE_INTERPROCESSCOMMUNICATIONMANAGER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessProxy.h"
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace CommunicationModule
{

// The controller's message hub: the server side of the four links (backend,
// middle end, historian, maintenance shell). It has no thread: on every tick of
// the controller's timer it reads what each link holds, in that order, and calls
// the handlers registered for each message's identifier, in registration order.
// It accepts every peer's authentication request.
//
// Threads: no lock. The main thread uses it before the timer starts, the timer
// thread afterwards (ticks, handlers, and the modules' sends from their ticks).
// A handler may register or unregister handlers, itself included, while it runs:
// an entry unregistered during a dispatch is not called again, one registered
// for the identifier being dispatched is called for that same message.
// A handler that throws (a parameter of another JSON kind, ...) is logged; the
// other handlers and the tick go on. The hub leaves its timer's set when it is
// destroyed: destroy it before the timer, and not while the timer runs.
class InterprocessCommunicationManager : public IInterprocessCommunicationServer, public UtilitiesModule::ITimerListener
{
public:
    struct sEndpoints
    {
        std::string mBackend;
        std::string mMiddleEnd;
        std::string mHistorian;
        std::string mMaintenanceShell;
    };
    // The board's endpoints, bound by the controller.
    static const sEndpoints mscBoardEndpoints;
    // What one tick reads from one link at most: a peer that floods its link
    // cannot hold the timer thread, which also watches the power-fail line. A
    // link is read until it has given this many frames, messages or not, or frames
    // of this many bytes (the frame that crosses the bound is read whole): with
    // frames of at most mscMaxFrameBytes, a tick reads under 2 x 16 KiB per link.
    static constexpr int mscMaxMessagesPerLinkAndTick = 100;
    static constexpr std::uint64_t mscMaxBytesPerLinkAndTick = InterprocessDevice::mscMaxFrameBytes;
    // A tick that has read a socketful of a link and finds it empty waits this
    // long at most for ZeroMQ's I/O thread to refill it from what the peer sent,
    // as often as it takes socketfuls to read the budget: a flood is read at the
    // budget's pace, not the pace of the refills, and a trickle costs a tick a few
    // milliseconds at most.
    static constexpr int mscRefillWaitMs = 1;
    static constexpr int mscMaxRefillsPerLinkAndTick =
        mscMaxMessagesPerLinkAndTick / InterprocessDevice::mscMaxQueuedFrames;

    InterprocessCommunicationManager();
    // Other endpoints, for tests.
    explicit InterprocessCommunicationManager(const sEndpoints& endpoints);
    ~InterprocessCommunicationManager() override;

    void RegisterToMessage(const std::string& id, const std::string& client,
                           const std::function<void(eIpcActor, InterprocessMessage&)>& handler) override;
    void UnregisterFromMessage(const std::string& id, const std::string& client) override;
    void SendMessage(eIpcActor actor, InterprocessMessage& message) override;
    bool TrySendMessage(eIpcActor actor, InterprocessMessage& message) override;
    virtual void ProcessNewMessage(eIpcActor actor, InterprocessMessage& message);
    void TimeElapsed() override;

    // Binds the four links (each tried, even after a failure) and joins the timer.
    bool Initialize(UtilitiesModule::ITimerNotifier* notifier);
    void DispatchMessage(eIpcActor actor, InterprocessMessage& message);
    void ReceiveBackendMessages();
    void ReceiveMiddleEndMessages();
    void ReceiveHistorianMessages();
    void ReceiveMaintenanceShellMessages();

private:
    struct sHandlerEntry
    {
        std::string mClient;
        IpcMessageHandler mHandler;
        bool mRemoved; // unregistered during a dispatch; erased once it ends
    };
    typedef std::list<sHandlerEntry> HandlerList;

    // The link of a peer, or null for an actor without one.
    InterprocessProxy* GetProxy(eIpcActor actor);
    void Drain(InterprocessProxy& proxy, eIpcActor actor);
    void PurgeRemovedEntries();

    std::map<std::string, HandlerList> mRegistry;
    InterprocessProxy mBackendProxy;
    InterprocessProxy mMiddleEndProxy;
    InterprocessProxy mHistorianProxy;
    InterprocessProxy mMaintenanceShellProxy;
    sEndpoints mEndpoints;
    UtilitiesModule::ITimerNotifier* mpTimerNotifier;
    int mDispatchDepth;
    bool mPurgePending;
};

} // namespace CommunicationModule

#endif
