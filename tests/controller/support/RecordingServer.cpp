/*
 * Stands in for the message hub. Handlers sit in a multimap keyed by message identifier, each with
 * its client name. Sends are serialized and appended to mSent, and Deliver runs one identifier's
 * handlers on the caller's thread.
 */
#include "support/RecordingServer.h"

namespace TestSupport
{

void RecordingServer::RegisterToMessage(
    const std::string& id, const std::string& client,
    const std::function<void(CommunicationModule::eIpcActor, CommunicationModule::InterprocessMessage&)>& handler)
{
    // Duplicates are kept, so a handler registered twice is called twice.
    mHandlers.emplace(id, std::make_pair(client, handler));
}

void RecordingServer::UnregisterFromMessage(const std::string& id, const std::string& client)
{
    for (auto entry = mHandlers.lower_bound(id); entry != mHandlers.upper_bound(id);)
    {
        // erase returns the next entry, so the iterator advances only past entries that are kept.
        entry = entry->second.first == client ? mHandlers.erase(entry) : std::next(entry);
    }
}

void RecordingServer::SendMessage(CommunicationModule::eIpcActor actor,
                                  CommunicationModule::InterprocessMessage& message)
{
    std::string text;
    message.Serialize(text);
    mSent.push_back(sSent{actor, text});
}

bool RecordingServer::TrySendMessage(CommunicationModule::eIpcActor actor,
                                     CommunicationModule::InterprocessMessage& message)
{
    if (!mDelivering)
    {
        ++mRefused;
        return false;
    }
    SendMessage(actor, message);
    return true;
}

void RecordingServer::Deliver(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message)
{
    const auto range = mHandlers.equal_range(message.GetIpcIdentifier());
    // Copied out first, so a handler may register or unregister while the rest are still being
    // called.
    std::vector<CommunicationModule::IpcMessageHandler> handlers;
    for (auto entry = range.first; entry != range.second; ++entry)
    {
        handlers.push_back(entry->second.second);
    }
    for (CommunicationModule::IpcMessageHandler& handler : handlers)
    {
        handler(actor, message);
    }
}

} // namespace TestSupport
