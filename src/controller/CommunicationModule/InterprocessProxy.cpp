#include "CommunicationModule/InterprocessProxy.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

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
const char* const gscNotSerialized = "serialize";
const char* const gscNotSent = "send";
} // namespace

InterprocessProxy::InterprocessProxy(eIpcType type, const std::string& name)
    : mType(type), mName(name), mState(IPC_STATE_NONE), mResetClock(), mReceivedFrames(0), mReceivedBytes(0)
{
}

InterprocessProxy::~InterprocessProxy()
{
    // The peer starts its side of the handshake again.
    SendAuthenticationReset();
}

void InterprocessProxy::LogDebug(const char* method, const std::string& text)
{
    LoggerManager::LogDebugMessage(LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, method),
                                   "[" + mName + "] " + text);
}

void InterprocessProxy::LogInfo(const char* method, const std::string& text)
{
    LoggerManager::LogInformationMessage(LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, method),
                                         "[" + mName + "] " + text);
}

void InterprocessProxy::LogError(const char* method, const std::string& text)
{
    LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, method),
                                   "[" + mName + "] " + text);
}

InterprocessProxy::eIpcCommunicationState InterprocessProxy::GetState() { return mState; }

std::size_t InterprocessProxy::GetBufferedCount() { return mBuffer.size(); }

std::uint64_t InterprocessProxy::GetReceivedFrames() { return mReceivedFrames; }

std::uint64_t InterprocessProxy::GetReceivedBytes() { return mReceivedBytes; }

bool InterprocessProxy::Initialize(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger,
                                   bool skipAuthentication)
{
    if (mState != IPC_STATE_NONE)
    {
        return false;
    }
    // Without the handshake, the client let in needs not ask.
    mDevice.SetAskRequired(!skipAuthentication);
    const bool opened = mType == IPC_TYPE_SERVER
                            ? mDevice.InitializeServer(endpoint, sendTimeout, receiveTimeout, linger)
                            : mDevice.InitializeClient(endpoint, sendTimeout, receiveTimeout, linger);
    SetState(mType == IPC_TYPE_SERVER ? IPC_STATE_WAIT_REQUEST : IPC_STATE_SEND_REQUEST);
    if (!opened)
    {
        return false;
    }
    if (skipAuthentication)
    {
        SetState(IPC_STATE_AUTHENTICATED);
        ProcessBuffer();
    }
    return true;
}

void InterprocessProxy::SetState(eIpcCommunicationState state)
{
    if (state == mState)
    {
        return;
    }
    mState = state;
    if (state == IPC_STATE_WAIT_REQUEST)
    {
        mResetClock = UtilitiesModule::Clock::SteadyNow();
    }
}

bool InterprocessProxy::SendHandshake(const char* type, std::string& failure)
{
    InterprocessMessage message;
    message.SetIpcIdentifier(gscAuthorization);
    message.SetIpcType(type);
    std::string text;
    if (!message.Serialize(text))
    {
        failure = gscNotSerialized;
        return false;
    }
    if (!mDevice.Send(text, false))
    {
        failure = gscNotSent;
        return false;
    }
    return true;
}

bool InterprocessProxy::SendMessage(InterprocessMessage& message, bool blocking)
{
    if (!IsAuthenticatedNow())
    {
        AddToBuffer(message);
        return false;
    }
    if (SendNow(message, blocking))
    {
        return true;
    }
    // The socket may have refused it because the client has just gone: then it
    // is kept for the next authenticated client.
    if (!IsAuthenticatedNow())
    {
        AddToBuffer(message);
    }
    return false;
}

bool InterprocessProxy::IsAuthenticatedNow()
{
    // An authenticated client that is gone gets nothing more (the link leaves the
    // state once what it sent before going has been read).
    return mState == IPC_STATE_AUTHENTICATED && (mType != IPC_TYPE_SERVER || mDevice.HeldThere());
}

bool InterprocessProxy::SendNow(InterprocessMessage& message, bool blocking)
{
    if (message.GetIpcIdentifier() == "NONE")
    {
        LogError("SendMessage", "IPC message with NONE as ID is ignored");
        return false;
    }
    std::string text;
    if (!message.Serialize(text))
    {
        LogError("SendMessage", "Failed to serialize message.");
        return false;
    }
    return mDevice.Send(text, blocking);
}

bool InterprocessProxy::TrySendMessage(InterprocessMessage& message)
{
    // Never into the buffer: the caller keeps what was not taken and offers it again.
    return IsAuthenticatedNow() && SendNow(message, false);
}

void InterprocessProxy::AddToBuffer(InterprocessMessage& message)
{
    mBuffer.push_back(message);
    if (mBuffer.size() > mscMaxIpcBufferSize)
    {
        mBuffer.pop_front();
        LogError("AddToBuffer", "Removed oldest buffered message.");
    }
}

void InterprocessProxy::ProcessBuffer()
{
    // Oldest first; a message that cannot leave now is lost.
    while (!mBuffer.empty())
    {
        InterprocessMessage message(mBuffer.front());
        mBuffer.pop_front();
        SendNow(message, false);
    }
}

bool InterprocessProxy::SendAuthenticationReset()
{
    std::string failure;
    if (SendHandshake(gscReset, failure))
    {
        LogDebug("SendAuthenticationReset", "Authentication reset sent.");
        return true;
    }
    LogDebug("SendAuthenticationReset", "Failed to send authentication reset.");
    return false;
}

void InterprocessProxy::SendAuthenticationRequest()
{
    std::string failure;
    if (SendHandshake(gscRequest, failure))
    {
        SetState(IPC_STATE_REQUEST_SENT);
        LogDebug("SendAuthenticationRequest", "Authentication request sent.");
        return;
    }
    LogError("SendAuthenticationRequest",
             failure == gscNotSerialized ? "Failed to serial ipc message" : "Failed to send authentication request.");
}

void InterprocessProxy::LeaveAuthentication(const char* why)
{
    if (mState != IPC_STATE_AUTHENTICATED && mState != IPC_STATE_REQUEST_RECEIVED)
    {
        return;
    }
    LogInfo("LeaveAuthentication", std::string(why) + ": waiting for an authentication request.");
    SetState(IPC_STATE_WAIT_REQUEST);
}

// Server role, when the socket has nothing to read: the held client's frames have
// all been read. The door's prompt goes besides the every-5-s "RESET", whose clock
// it leaves as it is (the rule's may then follow it closely: one more handshake).
void InterprocessProxy::CareForClients()
{
    const LinkDoor::Link::sFollow follow = mDevice.Follow();
    if (follow.mHeldGone)
    {
        LeaveAuthentication("Client connection closed");
    }
    Prompt(follow.mPrompt);
}

void InterprocessProxy::Prompt(std::uint64_t connection)
{
    if (connection != 0 && mState == IPC_STATE_WAIT_REQUEST && SendAuthenticationReset())
    {
        mDevice.Prompted(connection);
    }
}

bool InterprocessProxy::ReceiveMessage(InterprocessMessage& message, bool blocking)
{
    if (mState == IPC_STATE_WAIT_REQUEST)
    {
        // A peer that does not ask is asked to start again, every 5 s while it waits.
        const std::chrono::steady_clock::time_point now = UtilitiesModule::Clock::SteadyNow();
        if (mResetClock + std::chrono::seconds(mscAuthResetTimeoutInSecs) <= now)
        {
            SendAuthenticationReset();
            mResetClock = now;
        }
    }
    switch (mState)
    {
    case IPC_STATE_SEND_REQUEST: SendAuthenticationRequest(); return false;
    case IPC_STATE_AUTHENTICATED:
    case IPC_STATE_WAIT_REQUEST:
    case IPC_STATE_REQUEST_SENT: break;
    default: return false;
    }

    std::string text;
    std::uint64_t connection = 0;
    if (!mDevice.Receive(text, blocking, connection))
    {
        if (mType == IPC_TYPE_SERVER)
        {
            CareForClients();
        }
        return false;
    }
    ++mReceivedFrames;
    mReceivedBytes += text.size();
    // A frame of another connection: the held client has gone, and all it sent was read.
    if (mType == IPC_TYPE_SERVER && mDevice.Departed(connection))
    {
        LeaveAuthentication("Client connection closed");
    }
    const bool decoded = message.Deserialize(text);
    const bool handshake = decoded && message.GetIpcIdentifier() == gscAuthorization;
    const std::string type = handshake ? message.GetIpcType() : std::string();
    if (mType == IPC_TYPE_SERVER && !(handshake && type == gscRequest))
    {
        // Judged once the frame is known to be no request: a request waiting
        // behind a late read is never taken for silence.
        Prompt(mDevice.NoRequest(connection));
    }
    if (!decoded)
    {
        LogError("ReceiveMessage", "Failed to deserialize received message.");
        return false;
    }
    if (handshake && type == gscReset)
    {
        return ProcessAuthenticationReset();
    }
    if (mState == IPC_STATE_REQUEST_SENT)
    {
        return ProcessAuthenticationAck(message);
    }
    if (mType == IPC_TYPE_SERVER && handshake && type == gscRequest)
    {
        return ProcessAuthenticationRequest(connection);
    }
    // In the waiting state every other message is dropped.
    return mState == IPC_STATE_AUTHENTICATED;
}

bool InterprocessProxy::WaitForFrame(int timeoutMs) { return mDevice.WaitForFrame(timeoutMs); }

bool InterprocessProxy::ProcessAuthenticationReset()
{
    LogDebug("ProcessAuthenticationReset", "Authentication is reset");
    SetState(mType == IPC_TYPE_SERVER ? IPC_STATE_WAIT_REQUEST : IPC_STATE_SEND_REQUEST);
    return true;
}

bool InterprocessProxy::ProcessAuthenticationRequest(std::uint64_t connection)
{
    // Held while it is there; a request of a client that went is not answered.
    if (!mDevice.Hold(connection))
    {
        return false;
    }
    LogDebug("ProcessAuthenticationRequest", "Client sent authentication request");
    SetState(IPC_STATE_REQUEST_RECEIVED);
    return true;
}

bool InterprocessProxy::ProcessAuthenticationAck(InterprocessMessage& message)
{
    if (message.GetIpcIdentifier() != gscAuthorization)
    {
        return false;
    }
    const std::string type = message.GetIpcType();
    if (type == gscAccepted)
    {
        LogDebug("ProcessAuthenticationAck", "Server acknowledged authentication request");
        SetState(IPC_STATE_AUTHENTICATED);
        ProcessBuffer();
        return true;
    }
    if (type == gscDenied)
    {
        LogError("ProcessAuthenticationAck", "Server denied authentication request");
        SetState(IPC_STATE_DENIED);
        return true;
    }
    return false;
}

void InterprocessProxy::AckAuthentication(bool accept)
{
    if (mState != IPC_STATE_REQUEST_RECEIVED)
    {
        LogError("AckAuthentication", "Unexpected authentication ack.");
        return;
    }
    std::string failure;
    if (SendHandshake(accept ? gscAccepted : gscDenied, failure))
    {
        if (accept)
        {
            SetState(IPC_STATE_AUTHENTICATED);
            ProcessBuffer();
            return;
        }
    }
    else
    {
        const std::string what = accept ? (failure == gscNotSerialized ? "Unable to serialize acceptation msg."
                                                                       : "Unable to send acceptation msg.")
                                        : (failure == gscNotSerialized ? "Unable to serialize rejection msg."
                                                                       : "Unable to send rejection msg.");
        LogError("AckAuthentication", "Failed to send authentication request: " + what);
    }
    SetState(IPC_STATE_WAIT_REQUEST);
}

} // namespace CommunicationModule
