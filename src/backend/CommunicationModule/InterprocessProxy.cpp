/*
 * Runs the "AUTHORIZATION" handshake over an InterprocessDevice and gates traffic by its state.
 * Initialize opens the socket and picks the first state. SendMessage buffers messages until the
 * link is authenticated, then sends them through SendNow. ReceiveMessage, on the polling thread,
 * watches the device, reopens a connection ZeroMQ closed for good, sends the timed "RESET" while
 * waiting, reads one frame and moves the state by the handshake messages it carries.
 * AckAuthentication answers a request the server has read. Each locked section collects its log
 * lines in a LogList declared before the lock guard, so they are written only after the lock is
 * released.
 */
#include "CommunicationModule/InterprocessProxy.h"

#include "LoggingModule/LoggerManager.h"

#include <utility>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{
// The handshake is an identifier plus one of the four types below, matched against
// GetIpcIdentifier and GetIpcType of every decoded frame.
const char* const gscAuthorization = "AUTHORIZATION";
const char* const gscRequest = "ACK_REQUESTED";
const char* const gscAccepted = "ACK_ACCEPTED";
const char* const gscDenied = "ACK_DENIED";
const char* const gscReset = "RESET";
} // namespace

// The link stays in IPC_STATE_NONE, where ReceiveMessage reads nothing, until Initialize runs;
// mConnectionWarnings paces by the steady clock it is handed.
InterprocessProxy::InterprocessProxy(eIpcType type, const std::string& name)
    : mType(type), mName(name), mState(IPC_STATE_NONE), mStateTime(), mResetSent(false),
      mConnectionWarnings(&std::chrono::steady_clock::now), mReceivedFrames(0),
      mSink(LinkDoor::SinkOf<LoggerManager>(LoggerManager::LOG_COMMUNICATION_MODULE,
                                            [this](const char* method) { return LoggingModule::LogLabel(this, method); }))
{
}

InterprocessProxy::~InterprocessProxy()
{
    // The peer starts its side of the handshake again.
    LogList logs(mSink);
    std::lock_guard<std::mutex> lock(mStateMutex);
    // A reset is sent whatever the state, even if authentication never began.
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
        // A second Initialize returns false without touching the device.
        if (mState != IPC_STATE_NONE)
        {
            return false;
        }
    }
    // Without the handshake, the client let in needs not ask.
    mDevice.SetAskRequired(!skipAuthentication);
    const bool opened = mType == IPC_TYPE_CLIENT
                            ? mDevice.InitializeClient(endpoint, sendTimeout, receiveTimeout, linger)
                            : mDevice.InitializeServer(endpoint, sendTimeout, receiveTimeout, linger);
    LogList logs(mSink); // declared before the lock: written once it is released
    std::lock_guard<std::mutex> lock(mStateMutex);
    // This is set even when opening failed, so a later Initialize is refused. A client starts in
    // SEND_REQUEST, so its next ReceiveMessage sends the request; a server starts in WAIT_REQUEST,
    // which also starts the reset timer.
    EnterState(mType == IPC_TYPE_CLIENT ? IPC_STATE_SEND_REQUEST : IPC_STATE_WAIT_REQUEST);
    // If opening failed, the link stays in its first handshake state and the buffer is kept.
    if (opened && skipAuthentication)
    {
        EnterState(IPC_STATE_AUTHENTICATED);
        FlushBuffer(logs);
    }
    return opened;
}

void InterprocessProxy::EnterState(eIpcCommunicationState state)
{
    // Re-entering the current state keeps mResetSent and mStateTime, so repeated calls never
    // restart the reset timer.
    if (state == mState)
    {
        return;
    }
    // Every real change clears the flag, so each new wait for a request gets its own timed
    // "RESET".
    mResetSent = false;
    mState = state;
    if (state == IPC_STATE_WAIT_REQUEST)
    {
        // Only a wait is timed. For example, a server entering WAIT_REQUEST at t=0 sends its
        // "RESET" on the first poll at or after t=5 s.
        mStateTime = std::chrono::steady_clock::now();
    }
}

InterprocessProxy::eIpcCommunicationState InterprocessProxy::GetState()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mState;
}

// No lock: only the polling thread reads and writes the counter.
std::uint64_t InterprocessProxy::GetReceivedFrames() { return mReceivedFrames; }

std::size_t InterprocessProxy::GetBufferedCount()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mBuffer.size();
}

bool InterprocessProxy::SendMessage(InterprocessMessage& message, bool blocking)
{
    LogList logs(mSink);
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (!IsAuthenticatedNow())
        {
            // The message is kept even though false is returned. An 11th message makes the size 11
            // > 10, so the oldest is dropped and the 10 most recent remain.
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
    // A message with the identifier "NONE" is refused before it is serialized.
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
        // This runs with the state lock held, so each send is non-blocking; a device failure is
        // dropped without a log line.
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
    // On a failed send the state stays SEND_REQUEST, so the next ReceiveMessage tries again.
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
    // A failure is logged only at debug level, because the destructor, the timer and Prompt all
    // send resets without needing the result.
    logs.Debug("SendAuthenticationReset", Tagged("Failed to send authentication reset."));
    return false;
}

bool InterprocessProxy::IsAuthenticatedNow()
{
    // A server also needs the device to still hold the client, so messages buffer as soon as that
    // client goes, before the state itself changes.
    return mState == IPC_STATE_AUTHENTICATED && (mType != IPC_TYPE_SERVER || mDevice.HeldThere());
}

void InterprocessProxy::LeaveAuthentication(LogList& logs)
{
    // Only these two states fall back, so repeated calls log once.
    if (mState == IPC_STATE_AUTHENTICATED || mState == IPC_STATE_REQUEST_RECEIVED)
    {
        logs.Info("ReceiveMessage", Tagged("Client connection closed: waiting for an authentication request."));
        EnterState(IPC_STATE_WAIT_REQUEST);
    }
}

// Server side, when nothing is waiting to be read: the held client's frames have
// all been read. The door's prompt goes besides the waiting rule's "RESET", which
// it leaves as it is (the rule's may then follow it closely: one more handshake).
void InterprocessProxy::CareForClients(LogList& logs)
{
    const LinkDoor::Link::sFollow follow = mDevice.Follow();
    if (follow.mHeldGone)
    {
        LeaveAuthentication(logs);
    }
    // The door reports 0 when no connection is to be prompted.
    Prompt(follow.mPrompt, logs);
}

void InterprocessProxy::Prompt(std::uint64_t connection, LogList& logs)
{
    // The door is told of the prompt only once the reset has actually gone out.
    if (connection != 0 && mState == IPC_STATE_WAIT_REQUEST && SendAuthenticationReset(logs))
    {
        mDevice.Prompted(connection);
    }
}

bool InterprocessProxy::ReceiveMessage(InterprocessMessage& message, bool blocking)
{
    LogList logs(mSink);
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        const LinkDoor::sChanges changes = mDevice.Watch();
        if (changes.mClosedForGood)
        {
            // The peer is the same: the link keeps its state.
            if (mConnectionWarnings.Due())
            {
                logs.Warning("ReceiveMessage",
                             Tagged("Connection closed for good by ZeroMQ (" + changes.mCause + "): connecting again (" +
                                    std::to_string(mConnectionWarnings.Covered()) + " since the last line)."));
            }
            // The state is not touched: the same peer resumes where the link was.
            mDevice.Reopen();
        }
        // There is one timed "RESET" per entry into WAIT_REQUEST, because mResetSent stays true
        // until EnterState changes the state.
        if (mState == IPC_STATE_WAIT_REQUEST && !mResetSent &&
            mStateTime + std::chrono::seconds(mscResetDelaySeconds) <= std::chrono::steady_clock::now())
        {
            SendAuthenticationReset(logs);
            mResetSent = true;
            mStateTime = std::chrono::steady_clock::now();
        }
        // A client still to ask sends its request instead of reading. In NONE, REQUEST_RECEIVED
        // (waiting for AckAuthentication) and DENIED nothing is read, and frames stay with the
        // device.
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
    std::uint64_t connection = 0;
    if (!mDevice.Receive(text, blocking, connection))
    {
        // Nothing was read, so a server checks whether its held client has gone and whether the
        // door wants a prompt.
        if (mType == IPC_TYPE_SERVER)
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            CareForClients(logs);
        }
        return false;
    }
    // Frames are counted before decoding, so undecodable ones count too.
    ++mReceivedFrames;
    if (mType == IPC_TYPE_SERVER)
    {
        // A frame of another connection, message or not: the held client has gone,
        // and all it sent was read.
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mDevice.Departed(connection))
        {
            LeaveAuthentication(logs);
        }
    }
    const bool decoded = message.Deserialize(text);
    std::lock_guard<std::mutex> lock(mStateMutex);
    const bool handshake = decoded && message.GetIpcIdentifier() == gscAuthorization;
    const std::string type = handshake ? message.GetIpcType() : std::string();
    // Every frame that is no valid request, undecodable ones included, is reported to the door.
    if (mType == IPC_TYPE_SERVER && !(handshake && type == gscRequest))
    {
        // Judged once the frame is known to be no request: a request waiting
        // behind a late read is never taken for silence.
        Prompt(mDevice.NoRequest(connection), logs);
    }
    if (!decoded)
    {
        logs.Error("ReceiveMessage", Tagged("Failed to deserialize received message."));
        return false;
    }
    // A peer's reset restarts the handshake from any state; true hands the reset message itself to
    // the caller.
    if (handshake && type == gscReset)
    {
        logs.Debug("ReceiveMessage", Tagged("Authentication is reset"));
        EnterState(mType == IPC_TYPE_CLIENT ? IPC_STATE_SEND_REQUEST : IPC_STATE_WAIT_REQUEST);
        return true;
    }
    // While a client waits for an answer, every frame other than ACCEPTED or DENIED is dropped.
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
        // An authenticated client delivers everything else, including stray handshake messages.
        return mState == IPC_STATE_AUTHENTICATED;
    }
    // A request restarts the handshake even on an authenticated server.
    if (handshake && type == gscRequest)
    {
        // Held while it is there; a request of a client that went is not answered.
        if (!mDevice.Hold(connection))
        {
            return false;
        }
        logs.Debug("ReceiveMessage", Tagged("Client sent authentication request"));
        EnterState(IPC_STATE_REQUEST_RECEIVED);
        return true;
    }
    // Any other frame reaches a server's caller only while authenticated.
    return mState == IPC_STATE_AUTHENTICATED;
}

void InterprocessProxy::AckAuthentication(bool accept)
{
    LogList logs(mSink);
    std::lock_guard<std::mutex> lock(mStateMutex);
    // An answer is only valid right after a request was read; any other state leaves everything
    // unchanged.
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
    // Only an accepted and sent answer authenticates the link. A denial or a failure returns to
    // WAIT_REQUEST, which restarts the reset timer; a denial that went out is not logged.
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
