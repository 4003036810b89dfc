#ifndef COMMUNICATIONMODULE_INTERPROCESSCOMMUNICATIONMANAGER_H
#define COMMUNICATIONMODULE_INTERPROCESSCOMMUNICATIONMANAGER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessProxy.h"
#include "UtilitiesModule/Thread.h"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace CommunicationModule
{

// The message hub: one link per peer, polled on the hub thread, which runs every
// message handler. A handler that throws is logged and does not end the thread.
class InterprocessCommunicationManager : public IInterprocessCommunicationServer, public UtilitiesModule::Thread
{
public:
    typedef std::list<std::pair<std::string, IpcMessageHandler>> HandlerList;

    InterprocessCommunicationManager();
    ~InterprocessCommunicationManager() override;

    void RegisterToMessage(const std::string& id, const std::string& client,
                           const std::function<void(eIpcActor, InterprocessMessage&)>& handler) override;
    void UnregisterFromMessage(const std::string& id, const std::string& client) override;
    void SendMessage(eIpcActor actor, InterprocessMessage& message) override;
    virtual void ProcessNewMessage(eIpcActor actor, InterprocessMessage& message);
    void Run() override;

    // Note the argument order: middle end, controller, maintenance shell, historian.
    bool Initialize(bool skipAuthentication, const std::string& middleEndEndpoint,
                    const std::string& controllerEndpoint, const std::string& maintenanceShellEndpoint,
                    const std::string& historianEndpoint, int linger);
    void DispatchMessage(eIpcActor actor, InterprocessMessage& message);

    // Link of a peer, or null for an actor without one.
    InterprocessProxy* GetProxy(eIpcActor actor);

    // Wait of the hub thread between two polling passes.
    static constexpr double mscPollPeriodSeconds = 0.1;
    // Frames read from one link in one pass at most: a peer that floods its link
    // does not keep the others waiting.
    static constexpr std::uint64_t mscMaxFramesPerLinkAndPass = 100;
    // What each link may hold of what its peer sent (see InterprocessDevice). The
    // historian's starting values ("DATA_INIT", taken from it alone) reach about
    // 7 MB; no other message a peer sends the backend needs more than a few
    // kilobytes. A pass reads at least mMaxQueuedFrames from a link even when the
    // I/O thread cannot refill the socket meanwhile (a single-core board): 64 a
    // pass takes a burst of 50 in one pass, and 640 a second is far above the
    // controller's input reports (eight inputs, each at most 20 a second); the
    // historian answers one request for starting values a second at most.
    // What each link may hold for a peer that does not read: the historian's
    // "DATA_INIT" requests and "DATA_UPDATE" of every measurement take a few MB;
    // the others' messages a few KB (a "REJECTED" echo of a request at the frame
    // bound fits eight times).
    static constexpr InterprocessDevice::sLinkBounds mscLinkBounds = {256 * 1024, 64, 2 * 1024 * 1024};
    static constexpr InterprocessDevice::sLinkBounds mscHistorianLinkBounds = {InterprocessDevice::mscFrameSizeLimit, 2,
                                                                               8 * 1024 * 1024};

private:
    void Drain(InterprocessProxy& proxy, eIpcActor actor);

    std::map<std::string, HandlerList> mSubscriptions;
    InterprocessProxy mControllerProxy;
    InterprocessProxy mMiddleEndProxy;
    InterprocessProxy mHistorianProxy;
    InterprocessProxy mMaintenanceShellProxy;

    // Registrations may come from any thread while the hub dispatches: the
    // registry is guarded, and handlers run on a copy taken under the lock so
    // that a handler may (un)register without invalidating the loop.
    std::mutex mSubscriptionsMutex;
};

} // namespace CommunicationModule

#endif
