#ifndef CONTROLLER_TESTS_SUPPORT_RECORDINGSERVER_H
#define CONTROLLER_TESTS_SUPPORT_RECORDINGSERVER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport
{

// A message hub without links: keeps what is sent (actor and wire text) and the
// registrations, and hands a message to the registered handlers on request.
class RecordingServer : public CommunicationModule::IInterprocessCommunicationServer
{
public:
    struct sSent
    {
        CommunicationModule::eIpcActor mActor;
        std::string mText;
    };

    void RegisterToMessage(const std::string& id, const std::string& client,
                           const std::function<void(CommunicationModule::eIpcActor,
                                                    CommunicationModule::InterprocessMessage&)>& handler) override;
    void UnregisterFromMessage(const std::string& id, const std::string& client) override;
    void SendMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) override;
    // Kept in mSent like SendMessage while mDelivering holds; otherwise refused:
    // counted in mRefused and not kept.
    bool TrySendMessage(CommunicationModule::eIpcActor actor,
                        CommunicationModule::InterprocessMessage& message) override;

    // Calls the handlers of the message's identifier, as the hub would.
    void Deliver(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message);

    std::vector<sSent> mSent;
    bool mDelivering = true;
    int mRefused = 0;
    std::multimap<std::string, std::pair<std::string, CommunicationModule::IpcMessageHandler>> mHandlers;
};

} // namespace TestSupport

#endif
