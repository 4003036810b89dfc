#include "CommunicationModule/InterprocessProxy.h"

#include "LoggingModule/LoggerManager.h"

#include <utility>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{
const char* const gscAuthorization = "AUTHORIZATION";
const char* const gscRequest = "ACK_REQUESTED";
const char* const gscAccepted = "ACK_ACCEPTED";
const char* const gscDenied = "ACK_DENIED";
const char* const gscReset = "RESET";
} // namespace

InterprocessProxy::LogList::~LogList()
{
    for (const Line& line : mLines)
    {
        mpProxy->WriteLog(line.level, line.method, line.text);
    }
}

void InterprocessProxy::WriteLog(LogList::eLevel level, const char* method, const std::string& text)
{
    const std::string where = LoggingModule::LogLabel(this, method);
    switch (level)
    {
    case LogList::LEVEL_ERROR:
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where, text);
        break;
    case LogList::LEVEL_WARNING:
        LoggerManager::LogWarnMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where, text);
        break;
    case LogList::LEVEL_INFO:
        LoggerManager::LogInformationMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where, text);
        break;
    default: LoggerManager::LogDebugMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where, text); break;
    }
}

InterprocessProxy::InterprocessProxy(eIpcType type, const std::string& name)
    : mType(type), mName(name), mState(IPC_STATE_NONE), mStateTime(), mResetSent(false), mConnectionChangeTime(),
      mPromptAtOnce(false), mPrompted(false), mHeld(), mHeldLeft(false), mConnectionWarnings(), mReceivedFrames(0)
{
}

InterprocessProxy::~InterprocessProxy()
{
    // The peer starts its side of the handshake again.
    LogList logs(this);
    std::lock_guard<std::mutex> lock(mStateMutex);
    SendAuthenticationReset(logs);
}

void InterprocessProxy::SetBounds(const InterprocessDevice::sLinkBounds& bounds) { mDevice.SetBounds(bounds); }

std::string InterprocessProxy::Tagged(const std::string& text) { return "[" + mName + "] " + text; }

bool InterprocessProxy::Initialize(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger,
                                   bool skipAuthentication)
{
    // Called once by the owner before the link is polled; the socket is opened
    // outside the state lock (the device logs).
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mState != IPC_STATE_NONE)
        {
            return false;
        }
    }
    const bool opened = mType == IPC_TYPE_CLIENT
                            ? mDevice.InitializeClient(endpoint, sendTimeout, receiveTimeout, linger)
                            : mDevice.InitializeServer(endpoint, sendTimeout, receiveTimeout, linger);
    LogList logs(this); // declared before the lock: written once it is released
    std::lock_guard<std::mutex> lock(mStateMutex);
    EnterState(mType == IPC_TYPE_CLIENT ? IPC_STATE_SEND_REQUEST : IPC_STATE_WAIT_REQUEST);
    if (opened && skipAuthentication)
    {
        EnterState(IPC_STATE_AUTHENTICATED);
        FlushBuffer(logs);
    }
    return opened;
}

void InterprocessProxy::EnterState(eIpcCommunicationState state)
{
    if (state == mState)
    {
        return;
    }
    mResetSent = false;
    mState = state;
    if (state == IPC_STATE_WAIT_REQUEST)
    {
        mStateTime = std::chrono::steady_clock::now();
    }
}

InterprocessProxy::eIpcCommunicationState InterprocessProxy::GetState()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mState;
}

std::uint64_t InterprocessProxy::GetReceivedFrames() { return mReceivedFrames; }

std::size_t InterprocessProxy::GetBufferedCount()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mBuffer.size();
}

bool InterprocessProxy::SendMessage(InterprocessMessage& message, bool blocking)
{
    LogList logs(this);
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (!IsAuthenticatedNow())
        {
            mBuffer.push_back(message);
            if (mBuffer.size() > mscBufferLimit)
            {
                mBuffer.pop_front();
                logs.Error("SendMessage", Tagged("Removed oldest buffered message."));
            }
            return false;
        }
    }
    // Sent outside the state lock: a blocking send must not stop the polling thread.
    return SendNow(message, blocking, logs);
}

bool InterprocessProxy::SendNow(InterprocessMessage& message, bool blocking, LogList& logs)
{
    if (message.GetIpcIdentifier() == "NONE")
    {
        logs.Error("SendMessage", Tagged("IPC message with NONE as ID is ignored"));
        return false;
    }
    std::string text;
    if (!message.Serialize(text))
    {
        logs.Error("SendMessage", Tagged("Failed to serialize message."));
        return false;
    }
    return mDevice.Send(text, blocking);
}

void InterprocessProxy::FlushBuffer(LogList& logs)
{
    // Oldest first; a message that cannot leave at this moment is lost.
    while (!mBuffer.empty())
    {
        InterprocessMessage message(std::move(mBuffer.front()));
        mBuffer.pop_front();
        SendNow(message, false, logs);
    }
}

void InterprocessProxy::SendAuthenticationRequest(LogList& logs)
{
    InterprocessMessage request(gscAuthorization, gscRequest);
    std::string text;
    if (!request.Serialize(text))
    {
        logs.Error("SendAuthenticationRequest", Tagged("Failed to serial ipc message"));
        return;
    }
    if (mDevice.Send(text, false))
    {
        EnterState(IPC_STATE_REQUEST_SENT);
        logs.Debug("SendAuthenticationRequest", Tagged("Authentication request sent."));
    }
    else
    {
        logs.Error("SendAuthenticationRequest", Tagged("Failed to send authentication request."));
    }
}

bool InterprocessProxy::SendAuthenticationReset(LogList& logs)
{
    InterprocessMessage reset(gscAuthorization, gscReset);
    std::string text;
    if (reset.Serialize(text) && mDevice.Send(text, false))
    {
        logs.Debug("SendAuthenticationReset", Tagged("Authentication reset sent."));
        return true;
    }
    logs.Debug("SendAuthenticationReset", Tagged("Failed to send authentication reset."));
    return false;
}

bool InterprocessProxy::HeldClientLeft()
{
    if (mHeld.connection != 0 && !mHeldLeft && !mDevice.IsConnected(mHeld.connection))
    {
        mHeldLeft = true;
    }
    return mHeldLeft;
}

bool InterprocessProxy::IsAuthenticatedNow() { return !HeldClientLeft() && mState == IPC_STATE_AUTHENTICATED; }

void InterprocessProxy::LeaveHeldConnection(LogList& logs)
{
    if (mHeld.connection != 0 && (mState == IPC_STATE_AUTHENTICATED || mState == IPC_STATE_REQUEST_RECEIVED))
    {
        logs.Info("ReceiveMessage", Tagged("Client connection closed: waiting for an authentication request."));
        EnterState(IPC_STATE_WAIT_REQUEST);
    }
    mHeld = InterprocessDevice::sFrameSource();
    mHeldLeft = false;
    mDevice.HoldConnection(InterprocessDevice::sFrameSource());
    mPromptAtOnce = true;
    mPrompted = false;
}

// The PAIR socket reads only the connection it holds, and takes another only once
// it has given every frame of the one that went: a frame of another descriptor
// means that the departed client's frames were all read.
bool InterprocessProxy::FromDepartedClient(const InterprocessDevice::sFrameSource& source, LogList& logs)
{
    if (!HeldClientLeft())
    {
        return false;
    }
    if (source.descriptor == mHeld.descriptor && source.process == mHeld.process)
    {
        // (The same process connecting again on the same descriptor is the same
        // program: its frames pass as the departed one's until the socket is empty.)
        return true;
    }
    LeaveHeldConnection(logs);
    return false;
}

// Server side, when nothing is waiting to be read. A departed held client's frames
// have all been read: the link lets go of it. A PAIR socket takes one client at a
// time and refuses one that connects while it still holds another: a client that
// reconnects at once can find the socket still holding its own previous
// connection, and is then refused for good, its request never read. The link
// opens its endpoint again so that the client connects anew, and prompts it with
// "RESET" as soon as the socket holds it (its request went with the refused
// connection). Refusals are looked for only while no client is authenticated: an
// authenticated client that stops reading fills its queue and looks refused.
void InterprocessProxy::CareForClients(LogList& logs)
{
    bool reopen = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (HeldClientLeft())
        {
            LeaveHeldConnection(logs);
        }
        // Right after a reopen the socket may still hold a connection that is being
        // dropped: a client that becomes ready afterwards is asked again.
        if (mPromptAtOnce && !mPrompted && mState == IPC_STATE_WAIT_REQUEST && mDevice.HasPeer() &&
            SendAuthenticationReset(logs))
        {
            mPrompted = true;
            mResetSent = true;
            mStateTime = now;
        }
        else if (mState != IPC_STATE_AUTHENTICATED &&
                 now - mConnectionChangeTime >= std::chrono::milliseconds(mscRefusalCheckDelayMs) &&
                 mDevice.RefusesConnectedClient())
        {
            logs.Info("ReceiveMessage", Tagged("Client refused by the socket still holding a previous one: "
                                               "endpoint opened again."));
            LeaveHeldConnection(logs);
            mConnectionChangeTime = now;
            reopen = true;
        }
    }
    if (reopen)
    {
        mDevice.Reopen();
    }
}

// Each connection ZeroMQ accepts takes a descriptor, and it aborts the program when
// accepting finds none left: beyond a few, the device let every connection go (the
// held client connects again by itself and is asked to authenticate).
void InterprocessProxy::NoteTooManyConnections(int connections, LogList& logs)
{
    if (mConnectionWarnings.Due())
    {
        logs.Warning("ReceiveMessage",
                     Tagged("Too many connections (" + std::to_string(connections) + ", at most " +
                            std::to_string(InterprocessDevice::mscMaxConnections) + "): endpoint opened again."));
    }
    LeaveHeldConnection(logs);
    mConnectionChangeTime = std::chrono::steady_clock::now();
}

bool InterprocessProxy::ReceiveMessage(InterprocessMessage& message, bool blocking)
{
    LogList logs(this);
    const InterprocessDevice::sConnectionEvents events = mDevice.WatchConnections();
    if (events.closedForGood)
    {
        // ZeroMQ does not connect again after a protocol error (a peer's frame
        // above the size limit). The peer is the same: the link keeps its state.
        logs.Warning("ReceiveMessage",
                     Tagged("Connection closed on a protocol error (such as a frame above " +
                            std::to_string(mDevice.GetMaxFrameBytes()) + " bytes): connecting again."));
        mDevice.Reopen();
    }
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (events.clientsChanged)
        {
            mConnectionChangeTime = std::chrono::steady_clock::now();
        }
        if (events.clientReady)
        {
            mPrompted = false;
        }
        if (events.reopenedWith > 0)
        {
            NoteTooManyConnections(events.reopenedWith, logs);
        }
        if (mState == IPC_STATE_WAIT_REQUEST && !mResetSent &&
            mStateTime + std::chrono::seconds(mscResetDelaySeconds) <= std::chrono::steady_clock::now())
        {
            SendAuthenticationReset(logs);
            mResetSent = true;
            mStateTime = std::chrono::steady_clock::now();
        }
        switch (mState)
        {
        case IPC_STATE_SEND_REQUEST: SendAuthenticationRequest(logs); return false;
        case IPC_STATE_NONE:
        case IPC_STATE_REQUEST_RECEIVED:
        case IPC_STATE_DENIED: return false;
        default: break;
        }
    }

    // Only the polling thread changes the state, so it still holds after the wait.
    std::string text;
    InterprocessDevice::sFrameSource source;
    if (!mDevice.Receive(text, blocking, source))
    {
        if (mType == IPC_TYPE_SERVER)
        {
            CareForClients(logs);
        }
        return false;
    }
    ++mReceivedFrames;
    bool departedClients = false;
    if (mType == IPC_TYPE_SERVER)
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        departedClients = FromDepartedClient(source, logs);
    }
    if (!message.Deserialize(text))
    {
        logs.Error("ReceiveMessage", Tagged("Failed to deserialize received message."));
        return false;
    }

    std::lock_guard<std::mutex> lock(mStateMutex);
    const bool handshake = message.GetIpcIdentifier() == gscAuthorization;
    const std::string type = handshake ? message.GetIpcType() : std::string();
    if (handshake && type == gscReset)
    {
        logs.Debug("ReceiveMessage", Tagged("Authentication is reset"));
        EnterState(mType == IPC_TYPE_CLIENT ? IPC_STATE_SEND_REQUEST : IPC_STATE_WAIT_REQUEST);
        return true;
    }
    if (mState == IPC_STATE_REQUEST_SENT)
    {
        if (handshake && type == gscAccepted)
        {
            logs.Debug("ReceiveMessage", Tagged("Server acknowledged authentication request"));
            EnterState(IPC_STATE_AUTHENTICATED);
            FlushBuffer(logs);
            return true;
        }
        if (handshake && type == gscDenied)
        {
            logs.Error("ReceiveMessage", Tagged("Server denied authentication request"));
            EnterState(IPC_STATE_DENIED);
            return true;
        }
        return false;
    }
    if (mType == IPC_TYPE_CLIENT)
    {
        return mState == IPC_STATE_AUTHENTICATED;
    }
    if (handshake && type == gscRequest)
    {
        if (departedClients || !mDevice.IsConnected(source.connection))
        {
            // Its client went: the next one is asked once these frames are read.
            mPromptAtOnce = true;
            mPrompted = false;
            return false;
        }
        mHeld = source;
        mHeldLeft = false;
        mDevice.HoldConnection(source);
        mPromptAtOnce = false;
        logs.Debug("ReceiveMessage", Tagged("Client sent authentication request"));
        EnterState(IPC_STATE_REQUEST_RECEIVED);
        return true;
    }
    return mState == IPC_STATE_AUTHENTICATED;
}

void InterprocessProxy::AckAuthentication(bool accept)
{
    LogList logs(this);
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mState != IPC_STATE_REQUEST_RECEIVED)
    {
        logs.Error("AckAuthentication", Tagged("Unexpected authentication ack."));
        return;
    }
    InterprocessMessage answer(gscAuthorization, accept ? gscAccepted : gscDenied);
    std::string text;
    const char* failure = nullptr;
    if (!answer.Serialize(text))
    {
        failure = accept ? "Unable to serialize acceptation msg." : "Unable to serialize rejection msg.";
    }
    else if (!mDevice.Send(text, false))
    {
        failure = accept ? "Unable to send acceptation msg." : "Unable to send rejection msg.";
    }
    if (accept && failure == nullptr)
    {
        EnterState(IPC_STATE_AUTHENTICATED);
        FlushBuffer(logs);
        return;
    }
    if (failure != nullptr)
    {
        logs.Error("AckAuthentication", Tagged(std::string("Failed to send authentication request: ") + failure));
    }
    EnterState(IPC_STATE_WAIT_REQUEST);
}

} // namespace CommunicationModule
