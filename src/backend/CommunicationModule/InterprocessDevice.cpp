/*
 * Adapts LinkDoor::Link to the backend. The constructor gives it a log sink that writes to the
 * communication module's logger, labelled with this object and the calling method, and gives it
 * the steady clock. Both Initialize methods open the link with the bounds held at that moment,
 * passing true for the server side and false for the client.
 */
#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"

#include <chrono>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

zmq::context_t& InterprocessDevice::msZmqContext = LinkDoor::Link::Context();

InterprocessDevice::InterprocessDevice()
    : LinkDoor::Link(LinkDoor::SinkOf<LoggerManager>(
                         LoggerManager::LOG_COMMUNICATION_MODULE,
                         [this](const char* method) { return LoggingModule::LogLabel(this, method); }),
                     &std::chrono::steady_clock::now),
      mBounds(mscDefaultBounds)
{
}

InterprocessDevice::~InterprocessDevice() {}

bool InterprocessDevice::InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger)
{
    return Open(endpoint, true, sendTimeout, receiveTimeout, linger, mBounds, "InitializeServer");
}

bool InterprocessDevice::InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger)
{
    return Open(endpoint, false, sendTimeout, receiveTimeout, linger, mBounds, "InitializeClient");
}

void InterprocessDevice::SetBounds(const sLinkBounds& bounds) { mBounds = bounds; }

// Zero makes a ZeroMQ call wait; ZMQ_DONTWAIT makes it return at once when nothing can be sent or
// received.
int InterprocessDevice::GetFlags(bool blocking) { return blocking ? 0 : ZMQ_DONTWAIT; }

bool InterprocessDevice::Receive(std::string& text, bool blocking)
{
    // The connection the text came from is read into this local and dropped.
    std::uint64_t connection = 0;
    return Receive(text, blocking, connection);
}

} // namespace CommunicationModule
