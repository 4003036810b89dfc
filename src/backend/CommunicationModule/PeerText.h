#ifndef COMMUNICATIONMODULE_PEERTEXT_H
#define COMMUNICATIONMODULE_PEERTEXT_H

#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/IpcActor.h"
#include "ExtensionModule/PrintableText.h"

#include <string>

namespace CommunicationModule
{

// A peer's text quoted in a log line: printable, cut after mscLoggedTextLimit bytes.
inline std::string QuotedPeerText(const std::string& text)
{
    return ExtensionModule::QuotedText(text, InterprocessMessage::mscLoggedTextLimit);
}

// "Message '<id>'/'<type>' from actor N": how the message interfaces name a
// message they drop or refuse.
inline std::string DescribePeerMessage(InterprocessMessage& message, eIpcActor sender)
{
    return "Message '" + QuotedPeerText(message.GetIpcIdentifier()) + "'/'" + QuotedPeerText(message.GetIpcType()) +
           "' from actor " + std::to_string(static_cast<int>(sender));
}

} // namespace CommunicationModule

#endif
