#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{
const char* const gscIpcScheme = "ipc://";
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_COMMUNICATION_MODULE;

// Ends the context at process exit. zmq_ctx_term waits until every socket has sent
// what it still holds, within its linger; it has been seen to wait for ever after a
// peer went away at the moment of closing, so the wait is bounded and the process
// exits anyway. The context object itself is never deleted (its destructor would
// end it a second time).
class ContextEnd
{
public:
    explicit ContextEnd(zmq::context_t* context) : mpContext(context) {}
    ~ContextEnd()
    {
        struct Shared
        {
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
        };
        std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        void* const handle = mpContext->handle();
        try
        {
            std::thread ender([shared, handle]() {
                zmq_ctx_term(handle);
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->done = true;
                shared->ended.notify_all();
            });
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->ended.wait_for(lock, std::chrono::milliseconds(InterprocessDevice::mscContextEndMs),
                                       [&shared]() { return shared->done; }))
            {
                lock.unlock();
                ender.join();
            }
            else
            {
                ender.detach();
            }
        }
        catch (const std::system_error&)
        {
        }
    }

private:
    zmq::context_t* mpContext;
};

zmq::context_t* const gspZmqContext = new zmq::context_t(1);
const ContextEnd gsZmqContextEnd(gspZmqContext);
} // namespace

zmq::context_t& InterprocessDevice::msZmqContext = *gspZmqContext;

InterprocessDevice::InterprocessDevice()
    : mSocket(msZmqContext, zmq::socket_type::pair), mLinger(-1), mMonitor(), mEndpoint(), mBound(false),
      mConnections(), mReadyClients(0), mClosesAwaited(0), mFollowed(-1), mEvents(), mWatcher(), mWakeFd(-1),
      mEndpointOpen(true), mTooManyLines(), mOpenFailureLines(),
      mpQueuedSendBytes(std::make_shared<std::atomic<std::size_t>>(0)), mDropLines()
{
}

InterprocessDevice::~InterprocessDevice()
{
    StopWatcher();
    std::lock_guard<std::mutex> lock(mMutex);
    // A frame queued just before closing (the closing "RESET") is given time to
    // reach the peer; an unbounded linger would hold the process at exit for a
    // peer that is gone.
    const int linger = mLinger >= 0 ? mLinger : mscCloseLingerMs;
    try
    {
        if (mMonitor)
        {
            zmq_socket_monitor(mSocket.handle(), nullptr, 0);
            mMonitor.set(zmq::sockopt::linger, 0);
            mMonitor.close();
        }
        mSocket.set(zmq::sockopt::linger, linger);
        mSocket.close();
    }
    catch (const zmq::error_t&)
    {
    }
}

bool InterprocessDevice::InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger)
{
    return Open(endpoint, sendTimeout, receiveTimeout, linger, true);
}

bool InterprocessDevice::InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger)
{
    return Open(endpoint, sendTimeout, receiveTimeout, linger, false);
}

bool InterprocessDevice::Open(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger, bool bind)
{
    const std::string where = LoggingModule::LogLabel(this, bind ? "InitializeServer" : "InitializeClient");
    std::string failure;
    try
    {
        SetTimeouts(sendTimeout, receiveTimeout);
        std::lock_guard<std::mutex> lock(mMutex);
        mSocket.set(zmq::sockopt::linger, linger);
        mLinger = linger;
        // Taken by every connection the endpoint makes: set before it opens.
        mSocket.set(zmq::sockopt::maxmsgsize, mscMaxFrameBytes);
        mSocket.set(zmq::sockopt::rcvhwm, mscMaxQueuedFrames);
        mSocket.set(zmq::sockopt::sndhwm, mscSendHighWaterMark);
    }
    catch (const zmq::error_t& error)
    {
        failure = error.what();
    }
    if (failure.empty())
    {
        LoggerManager::LogDebugMessage(
            gscModule, where, (bind ? "Bind ZMQ socket server: " : "Connect to ZMQ socket server: ") + endpoint);
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            mEndpoint = endpoint;
            mBound = bind;
            if (bind)
            {
                StartMonitor();
            }
            OpenEndpoint();
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    if (!failure.empty())
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, (bind ? "Failed to bind ZMQ server: " : "Failed to connect to ZMQ server: ") + failure);
        return false;
    }
    if (bind)
    {
        RestrictSocketFile(endpoint, where);
        StartWatcher();
    }
    return true;
}

// The watcher waits on the monitor's descriptor, which tells that its socket may
// have something (ZeroMQ's edge-triggered ZMQ_FD): the events are then read under
// mMutex like any socket access, by whichever thread comes first.
void InterprocessDevice::StartWatcher()
{
    int monitor = -1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mMonitor)
        {
            return;
        }
        try
        {
            monitor = mMonitor.get(zmq::sockopt::fd);
        }
        catch (const zmq::error_t&)
        {
            return;
        }
    }
    mWakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (mWakeFd < 0)
    {
        return;
    }
    try
    {
        mWatcher = std::thread([this, monitor]() { Watch(monitor); });
    }
    catch (const std::system_error&)
    {
        ::close(mWakeFd);
        mWakeFd = -1;
    }
}

void InterprocessDevice::StopWatcher()
{
    if (mWatcher.joinable())
    {
        const uint64_t one = 1;
        (void)!::write(mWakeFd, &one, sizeof(one));
        mWatcher.join();
    }
    if (mWakeFd >= 0)
    {
        ::close(mWakeFd);
        mWakeFd = -1;
    }
}

void InterprocessDevice::Watch(int monitor)
{
    for (;;)
    {
        pollfd items[2] = {{monitor, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        if (::poll(items, 2, -1) < 0 && errno != EINTR)
        {
            return;
        }
        if (items[1].revents != 0)
        {
            return;
        }
        if (items[0].revents == 0)
        {
            continue;
        }
        sAfterLock after;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            TakeEvents(after);
        }
        Finish(after, "WatchConnections");
        if (after.mWatchFailed)
        {
            return; // it would wake for ever: the owner's looks go on
        }
    }
}

// With mMutex held. Connection events come as pairs of frames on an inproc
// socket; a link whose monitor cannot start still works, only unwatched.
void InterprocessDevice::StartMonitor()
{
    static std::atomic<unsigned> gsMonitorCount(0);
    const std::string address = "inproc://controller-link-monitor-" + std::to_string(gsMonitorCount++);
    if (zmq_socket_monitor(mSocket.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_CLOSED) != 0)
    {
        return;
    }
    zmq::socket_t monitor(msZmqContext, zmq::socket_type::pair);
    monitor.connect(address);
    mMonitor = std::move(monitor);
}

// With mMutex held.
void InterprocessDevice::OpenEndpoint()
{
    if (mBound)
    {
        mSocket.bind(mEndpoint);
    }
    else
    {
        mSocket.connect(mEndpoint);
    }
}

// Only the owner and its group may talk to a bound socket file.
void InterprocessDevice::RestrictSocketFile(const std::string& endpoint, const std::string& where)
{
    if (endpoint.compare(0, std::strlen(gscIpcScheme), gscIpcScheme) != 0)
    {
        return;
    }
    const std::string path = endpoint.substr(std::strlen(gscIpcScheme));
    if (!path.empty() && path[0] != '@' && ::chmod(path.c_str(), 0660) != 0)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to restrict ZMQ socket file " + path + ": " + std::strerror(errno));
    }
}

// With mMutex held. Reads every event that came; drops all connections when there
// are too many.
void InterprocessDevice::TakeEvents(sAfterLock& after)
{
    if (!mMonitor)
    {
        return;
    }
    bool newcomers = false;
    try
    {
        zmq::message_t event;
        while (mMonitor.recv(event, zmq::recv_flags::dontwait))
        {
            if (event.more())
            {
                // The peer's address, sent with the event.
                zmq::message_t address;
                (void)mMonitor.recv(address, zmq::recv_flags::dontwait);
            }
            // A 16-bit kind, then the 32-bit value: the connection's descriptor.
            uint16_t kind = 0;
            uint32_t value = 0;
            if (event.size() >= sizeof(kind) + sizeof(value))
            {
                std::memcpy(&kind, event.data(), sizeof(kind));
                std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof(kind), sizeof(value));
            }
            const int descriptor = static_cast<int>(value);
            if (kind == ZMQ_EVENT_CLOSED)
            {
                // A closed endpoint's events all come before its close.
                mClosesAwaited = std::max(mClosesAwaited - 1, 0);
            }
            else if (mClosesAwaited > 0)
            {
                // Of a connection dropped with the endpoint.
            }
            // The handshake's event does not tell which connection completed it: a
            // client that leaves may be one that had not, so the count of ready
            // clients is only ever bounded by the connected ones.
            else if (kind == ZMQ_EVENT_ACCEPTED)
            {
                mConnections.insert(descriptor);
                mEvents.mClientConnected = true;
            }
            else if (kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
            {
                mReadyClients = std::min(mReadyClients + 1, mConnections.size());
                mEvents.mClientReady = true;
                newcomers = true;
            }
            else if (kind == ZMQ_EVENT_DISCONNECTED)
            {
                mConnections.erase(descriptor);
                mReadyClients = std::min(mReadyClients, mConnections.size());
                if (descriptor == mFollowed)
                {
                    mFollowed = -1;
                    mEvents.mFollowedLeft = true;
                }
            }
        }
    }
    catch (const zmq::error_t& error)
    {
        after.mErrors.push_back(std::string("Failed to watch ZMQ connections: ") + error.what());
        after.mWatchFailed = true;
        return;
    }
    if (mConnections.size() > mscMaxConnections)
    {
        const std::size_t count = mConnections.size();
        ReopenLocked(after);
        mEvents.mDroppedAll = true;
        if (mTooManyLines.Due())
        {
            after.mWarnings.push_back("Too many connections to " + mEndpoint + " (" + std::to_string(count) +
                                      ", at most " + std::to_string(mscMaxConnections) + "): endpoint opened again.");
        }
    }
    else if (!mEndpointOpen)
    {
        ReopenLocked(after);
    }
    else if (newcomers)
    {
        // The PAIR socket refuses a connection that came while it holds another
        // once it looks at its commands: until then that connection fills a queue
        // of its own with frames (up to mscMaxQueuedFrames).
        HasPeerLocked();
    }
}

InterprocessDevice::sConnectionEvents InterprocessDevice::WatchConnections()
{
    sConnectionEvents events;
    sAfterLock after;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        TakeEvents(after);
        events = mEvents;
        mEvents = sConnectionEvents();
    }
    Finish(after, "WatchConnections");
    return events;
}

void InterprocessDevice::Follow(int descriptor)
{
    sAfterLock after;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        TakeEvents(after);
        mFollowed = descriptor;
        // A connection's acceptance comes before its frames: one that is not open
        // any more has left already. (One that left, its descriptor then taken by a
        // newcomer, cannot be told from the newcomer: followed in its place.)
        if (descriptor >= 0 && mMonitor && mConnections.count(descriptor) == 0)
        {
            mFollowed = -1;
            mEvents.mFollowedLeft = true;
        }
    }
    Finish(after, "WatchConnections");
}

void InterprocessDevice::Finish(const sAfterLock& after, const char* method)
{
    if (after.mErrors.empty() && after.mWarnings.empty() && !after.mReopened)
    {
        return;
    }
    const std::string where = LoggingModule::LogLabel(this, method);
    for (const std::string& line : after.mErrors)
    {
        LoggerManager::LogErrorMessage(gscModule, where, line);
    }
    for (const std::string& line : after.mWarnings)
    {
        LoggerManager::LogWarnMessage(gscModule, where, line);
    }
    if (after.mReopened && mBound)
    {
        RestrictSocketFile(mEndpoint, where);
    }
}

// Asking for the socket's events also lets it take in a connection that was
// made or let go of one that ended.
bool InterprocessDevice::HasPeerLocked()
{
    try
    {
        return (mSocket.get(zmq::sockopt::events) & (ZMQ_POLLIN | ZMQ_POLLOUT)) != 0;
    }
    catch (const zmq::error_t&)
    {
        return false;
    }
}

bool InterprocessDevice::HoldsClient()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBound && !mConnections.empty() && HasPeerLocked();
}

bool InterprocessDevice::RefusesConnectedClient()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBound && mReadyClients > 0 && !HasPeerLocked();
}

// With mMutex held. Closing the endpoint closes every connection made through
// it, without events for them. An endpoint that is not open is opened. One that
// cannot be opened again (no descriptor left during a storm...) is tried again at
// the next look, its failure logged at most once a second.
void InterprocessDevice::ReopenLocked(sAfterLock& after)
{
    if (mEndpointOpen)
    {
        try
        {
            if (mBound)
            {
                mSocket.unbind(mEndpoint);
                if (mMonitor)
                {
                    ++mClosesAwaited;
                }
            }
            else
            {
                mSocket.disconnect(mEndpoint);
            }
        }
        catch (const zmq::error_t&)
        {
        }
        mConnections.clear();
        mReadyClients = 0;
        mFollowed = -1;
    }
    try
    {
        OpenEndpoint();
        mEndpointOpen = true;
        after.mReopened = true;
    }
    catch (const zmq::error_t& error)
    {
        mEndpointOpen = false;
        if (mOpenFailureLines.Due())
        {
            after.mErrors.push_back("Failed to reopen ZMQ endpoint " + mEndpoint + ": " + error.what());
        }
    }
}

bool InterprocessDevice::Reopen()
{
    sAfterLock after;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ReopenLocked(after);
    }
    Finish(after, "Reopen");
    return after.mReopened;
}

void InterprocessDevice::SetTimeouts(int sendTimeout, int receiveTimeout)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSocket.set(zmq::sockopt::sndtimeo, sendTimeout);
    mSocket.set(zmq::sockopt::rcvtimeo, receiveTimeout);
}

int InterprocessDevice::GetFlags(bool blocking) { return blocking ? 0 : ZMQ_DONTWAIT; }

namespace
{
// A frame handed to ZeroMQ: its text, and the count it is part of until ZeroMQ
// frees it (from its I/O thread once the peer's connection took it, or when the
// connection goes).
struct sOutgoingFrame
{
    std::shared_ptr<std::atomic<std::size_t>> mpQueuedBytes;
    std::size_t mCost;
    std::string mText;
};

void FreeOutgoingFrame(void*, void* hint)
{
    sOutgoingFrame* const frame = static_cast<sOutgoingFrame*>(hint);
    frame->mpQueuedBytes->fetch_sub(frame->mCost);
    delete frame;
}
} // namespace

std::size_t InterprocessDevice::GetQueuedSendBytes() { return mpQueuedSendBytes->load(); }

// With mMutex held.
bool InterprocessDevice::SendCounted(const std::string& text, bool blocking)
{
    std::unique_ptr<sOutgoingFrame> outgoing(
        new sOutgoingFrame{mpQueuedSendBytes, text.size() + mscSendOverheadBytes, text});
    zmq::message_t frame(&outgoing->mText[0], outgoing->mText.size(), &FreeOutgoingFrame, outgoing.get());
    // From here the frame owns it, and frees it also when it is not sent.
    mpQueuedSendBytes->fetch_add(outgoing->mCost);
    outgoing.release();
    return mSocket.send(frame, static_cast<zmq::send_flags>(GetFlags(blocking))).has_value();
}

bool InterprocessDevice::Send(const std::string& text, bool blocking)
{
    std::string failure;
    std::string endpoint;
    std::size_t waiting = 0;
    unsigned dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            waiting = mpQueuedSendBytes->load();
            if (waiting == 0 || waiting + text.size() + mscSendOverheadBytes <= mscMaxQueuedSendBytes)
            {
                return SendCounted(text, blocking);
            }
            // The peer does not take what it is sent: what it did not take yet
            // stays bounded. One line a second at most tells of the drops.
            if (!mDropLines.Due())
            {
                return false;
            }
            dropped = mDropLines.Covered();
            endpoint = mEndpoint;
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    if (failure.empty())
    {
        LoggerManager::LogWarnMessage(gscModule, LoggingModule::LogLabel(this, "Send"),
                                      "Outgoing queue to " + endpoint + " full (" + std::to_string(waiting) +
                                          " bytes waiting): message of " + std::to_string(text.size()) +
                                          " bytes dropped (" + std::to_string(dropped) +
                                          " dropped since the last line).");
        return false;
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Send"),
                                   "Failed to send to ZMQ: " + failure);
    return false;
}

bool InterprocessDevice::WaitForFrame(int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mMutex);
    zmq_pollitem_t item = {mSocket.handle(), 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, timeoutMs) > 0;
}

bool InterprocessDevice::Receive(std::string& text, bool blocking, sFrameSource* source)
{
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            zmq::message_t frame;
            if (!mSocket.recv(frame, static_cast<zmq::recv_flags>(GetFlags(blocking))).has_value())
            {
                return false;
            }
            text.assign(frame.data<char>(), frame.size());
            if (source != nullptr)
            {
                source->mDescriptor = zmq_msg_get(frame.handle(), ZMQ_SRCFD);
                const char* const peer = zmq_msg_gets(frame.handle(), "Peer-Address");
                const char* const process = peer != nullptr ? std::strrchr(peer, ':') : nullptr;
                source->mProcess = process != nullptr ? std::strtol(process + 1, nullptr, 10) : 0;
            }
            return true;
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Receive"),
                                   "Failed to receive from ZMQ: " + failure);
    return false;
}

} // namespace CommunicationModule
