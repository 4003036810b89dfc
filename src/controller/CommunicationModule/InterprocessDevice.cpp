/*
 * Adapts LinkDoor::Link to the controller. The constructor gives the base two things: a sink into
 * the communication module's logger that labels each entry with this device and the method name,
 * and the steady clock. Both initializers pass Open the same frame, queue and send-byte bounds,
 * and differ only in its boolean, which is true for the server.
 */
#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

zmq::context_t& InterprocessDevice::msZmqContext = LinkDoor::Link::Context();

InterprocessDevice::InterprocessDevice()
    : LinkDoor::Link(LinkDoor::SinkOf<LoggerManager>(
                         LoggerManager::LOG_COMMUNICATION_MODULE,
                         [this](const char* method) { return LoggingModule::LogLabel(this, method); }),
                     &UtilitiesModule::Clock::SteadyNow)
{
}

InterprocessDevice::~InterprocessDevice() {}

bool InterprocessDevice::InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger)
{
    return Open(endpoint, true, sendTimeout, receiveTimeout, linger,
                {mscMaxFrameBytes, mscMaxQueuedFrames, mscMaxQueuedSendBytes}, "InitializeServer");
}

bool InterprocessDevice::InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger)
{
    return Open(endpoint, false, sendTimeout, receiveTimeout, linger,
                {mscMaxFrameBytes, mscMaxQueuedFrames, mscMaxQueuedSendBytes}, "InitializeClient");
}

// 0 lets the ZeroMQ call wait; ZMQ_DONTWAIT makes it return at once when nothing can be done.
int InterprocessDevice::GetFlags(bool blocking) { return blocking ? 0 : ZMQ_DONTWAIT; }

bool InterprocessDevice::Receive(std::string& text, bool blocking)
{
    std::uint64_t connection = 0;
    // The connection number reported by the wider Receive is dropped here.
    return Receive(text, blocking, connection);
}

} // namespace CommunicationModule
