#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <limits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{
const char* const gscIpcScheme = "ipc://";

// Ends the context at process exit. zmq_ctx_term waits until every socket has
// sent what it still holds, within its linger; it has been seen to wait for
// ever after a peer went away at the moment of closing, so the wait is bounded
// and the process exits anyway. The context object itself is never deleted
// (its destructor would end it a second time).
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
        void* handle = mpContext->handle();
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

int ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A message handed to ZeroMQ without a copy: its bytes count against the link's
// outgoing bound until ZeroMQ frees it (written to the peer's connection, or
// dropped with it, on its I/O thread) or the sender does (not taken).
struct OutgoingMessage
{
    std::string text;
    std::shared_ptr<std::atomic<int64_t>> counter;
    int64_t counted;

    static void Free(void*, void* hint)
    {
        OutgoingMessage* message = static_cast<OutgoingMessage*>(hint);
        message->counter->fetch_sub(message->counted);
        delete message;
    }
};

zmq::message_t CountedFrame(const std::string& text, int64_t counted,
                            const std::shared_ptr<std::atomic<int64_t>>& counter)
{
    std::unique_ptr<OutgoingMessage> message(new OutgoingMessage{text, counter, counted});
    zmq::message_t frame(message->text.data(), message->text.size(), &OutgoingMessage::Free, message.get());
    counter->fetch_add(message->counted);
    message.release();
    return frame;
}
} // namespace

zmq::context_t& InterprocessDevice::msZmqContext = *gspZmqContext;

InterprocessDevice::InterprocessDevice()
    : mSocket(msZmqContext, zmq::socket_type::pair), mSendTimeout(-1), mReceiveTimeout(-1), mLinger(-1),
      mBounds(mscDefaultBounds), mMonitor(), mEndpoint(), mBound(false), mConnections(), mLastConnection(0),
      mReadyClients(0), mClosesAwaited(0), mClientsChanged(false), mReopenedWith(0), mEventFailure(),
      mEndpointOpen(true), mOpenFailureLines(), mConnectionLost(false), mConnectionLostTime(),
      mpOutgoingBytes(std::make_shared<std::atomic<int64_t>>(0)), mDropLines(), mWatcherStop(-1), mWatcher()
{
}

InterprocessDevice::~InterprocessDevice()
{
    // The watcher takes mMutex: it ends before the lock is taken here.
    if (mWatcher.joinable())
    {
        const uint64_t one = 1;
        while (::write(mWatcherStop, &one, sizeof(one)) < 0 && errno == EINTR)
        {
        }
        mWatcher.join();
    }
    if (mWatcherStop >= 0)
    {
        ::close(mWatcherStop);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // A frame queued just before closing ("STOP_ACK", the closing "RESET") is
    // given time to reach the peer; an unbounded linger would hold the process
    // at exit for a peer that is gone, so it is bounded.
    const int linger = mLinger >= 0 ? mLinger : mscCloseLingerMs;
    try
    {
        if (mMonitor)
        {
            zmq_socket_monitor(mSocket.handle(), nullptr, 0);
            mMonitor.set(zmq::sockopt::linger, 0);
            mMonitor.close();
        }
        mSocket.set(zmq::sockopt::sndtimeo, 0);
        mSocket.set(zmq::sockopt::rcvtimeo, 0);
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
    // Log lines are written outside mMutex: the socket lock stays a leaf lock.
    const std::string where = LoggingModule::LogLabel(this, bind ? "InitializeServer" : "InitializeClient");
    LoggerManager::LogDebugMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where,
                                   (bind ? "Bind ZMQ socket server: " : "Connect to ZMQ socket server: ") + endpoint);
    bool failed = false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            mSocket.set(zmq::sockopt::sndtimeo, sendTimeout);
            mSocket.set(zmq::sockopt::rcvtimeo, receiveTimeout);
            mSendTimeout = sendTimeout;
            mReceiveTimeout = receiveTimeout;
            // A connection that drops holds the socket until what was queued for
            // it is sent or given up: never for ever.
            mSocket.set(zmq::sockopt::linger, linger >= 0 ? linger : mscCloseLingerMs);
            mLinger = linger;
            mSocket.set(zmq::sockopt::maxmsgsize, mBounds.mMaxFrameBytes);
            mSocket.set(zmq::sockopt::rcvhwm, mBounds.mMaxQueuedFrames);
            mSocket.set(zmq::sockopt::sndhwm, SendHighWaterMark(mBounds));
            mEndpoint = endpoint;
            mBound = bind;
            StartMonitor();
            OpenEndpoint();
            if (bind)
            {
                StartWatcher();
            }
        }
        catch (const zmq::error_t& error)
        {
            failed = true;
            failure = error.what();
        }
    }
    if (failed)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where,
                                       (bind ? "Failed to bind ZMQ server: " : "Failed to connect to ZMQ server: ") +
                                           failure);
        return false;
    }
    const std::string restriction = bind ? RestrictSocketFile(endpoint) : std::string();
    if (!restriction.empty())
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where, restriction);
    }
    return true;
}

void InterprocessDevice::SetBounds(const sLinkBounds& bounds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBounds = bounds;
}

int64_t InterprocessDevice::GetMaxFrameBytes()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBounds.mMaxFrameBytes;
}

int64_t InterprocessDevice::GetOutgoingBytes() { return mpOutgoingBytes->load(); }

// With mMutex held. Connection events come in pairs of frames on an inproc
// socket; a link whose monitor cannot start still works, only unwatched.
void InterprocessDevice::StartMonitor()
{
    static std::atomic<unsigned> gsMonitorCount(0);
    const std::string address = "inproc://ipc-link-monitor-" + std::to_string(gsMonitorCount++);
    // A bound socket's endpoint closed by a reopen tells it (ZMQ_EVENT_CLOSED).
    if (zmq_socket_monitor(mSocket.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CONNECT_RETRIED |
                               (mBound ? ZMQ_EVENT_CLOSED : 0)) != 0)
    {
        return;
    }
    zmq::socket_t monitor(msZmqContext, zmq::socket_type::pair);
    monitor.connect(address);
    mMonitor = std::move(monitor);
}

// ZeroMQ's own bound on the messages waiting (ZMQ_SNDHWM) must never refuse one
// before the bound in bytes does: it learns what the connection took only every
// half of its count, so it is twice the messages the bytes let wait.
int InterprocessDevice::SendHighWaterMark(const sLinkBounds& bounds)
{
    const int64_t messages = bounds.mMaxOutgoingBytes / mscMessageOverheadBytes;
    return static_cast<int>(std::min<int64_t>(2 * messages + 2, std::numeric_limits<int>::max()));
}

// With mMutex held. Without a watcher the events are read only when the owner
// looks.
void InterprocessDevice::StartWatcher()
{
    if (!mMonitor || mWatcher.joinable())
    {
        return;
    }
    const int events = mMonitor.get(zmq::sockopt::fd);
    mWatcherStop = ::eventfd(0, EFD_CLOEXEC);
    if (mWatcherStop < 0)
    {
        return;
    }
    try
    {
        mWatcher = std::thread(&InterprocessDevice::Watch, this, events);
    }
    catch (const std::system_error&)
    {
    }
}

// The watcher thread. The monitor's descriptor is readable while ZeroMQ has told
// it something not yet read; whichever thread reads the events applies the
// connection bound.
void InterprocessDevice::Watch(int events)
{
    pollfd items[2] = {{events, POLLIN, 0}, {mWatcherStop, POLLIN, 0}};
    while (true)
    {
        items[0].revents = 0;
        items[1].revents = 0;
        if (::poll(items, 2, -1) < 0 && errno != EINTR)
        {
            return;
        }
        if (items[1].revents != 0)
        {
            return;
        }
        if (items[0].revents != 0)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!ReadEvents())
            {
                return; // the monitor cannot be read: it would wake for ever (the owner's looks go on)
            }
        }
    }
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

// Only the owner and its group may talk to a bound socket file. The failure's
// text, or "".
std::string InterprocessDevice::RestrictSocketFile(const std::string& endpoint)
{
    if (endpoint.compare(0, std::strlen(gscIpcScheme), gscIpcScheme) != 0)
    {
        return std::string();
    }
    const std::string path = endpoint.substr(std::strlen(gscIpcScheme));
    if (!path.empty() && path[0] != '@' && ::chmod(path.c_str(), 0660) != 0)
    {
        return "Failed to restrict ZMQ socket file " + path + ": " + std::strerror(errno);
    }
    return std::string();
}

// With mMutex held. ZeroMQ accepts thousands of connections a second, each on a
// descriptor of its own: beyond mscMaxConnections open, every one goes at once.
bool InterprocessDevice::ReadEvents()
{
    bool newcomers = false;
    const std::string watchFailure = DrainEvents(newcomers);
    std::string failure = watchFailure;
    const int open = static_cast<int>(mConnections.size());
    if (watchFailure.empty() && mBound && open > mscMaxConnections)
    {
        mReopenedWith = std::max(mReopenedWith, open);
        ReopenLocked(failure);
    }
    else if (mBound && !mEndpointOpen)
    {
        ReopenLocked(failure);
    }
    else if (newcomers)
    {
        // The PAIR socket refuses a connection that came while it holds another
        // once it looks at its commands: until then that connection fills a queue
        // of its own with frames (up to the link's mMaxQueuedFrames).
        HasPeerLocked();
    }
    if (!failure.empty() && mEventFailure.empty())
    {
        mEventFailure = failure;
    }
    return watchFailure.empty();
}

// With mMutex held.
std::string InterprocessDevice::DrainEvents(bool& newcomers)
{
    if (!mMonitor)
    {
        return std::string();
    }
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
            // The event's kind, then its value (a connection's descriptor).
            uint16_t kind = 0;
            uint32_t value = 0;
            if (event.size() >= sizeof(kind) + sizeof(value))
            {
                std::memcpy(&kind, event.data(), sizeof(kind));
                std::memcpy(&value, event.data<char>() + sizeof(kind), sizeof(value));
            }
            const int descriptor = static_cast<int>(value);
            if (mBound && kind == ZMQ_EVENT_CLOSED)
            {
                // A closed endpoint's events all come before its close.
                mClosesAwaited = std::max(mClosesAwaited - 1, 0);
            }
            else if (mBound && mClosesAwaited > 0)
            {
                // Of a connection dropped with the endpoint.
            }
            // A completed handshake does not tell its connection: a client that
            // leaves may be one that had not, so the count of ready clients is
            // only ever bounded by the open connections.
            else if (mBound && kind == ZMQ_EVENT_ACCEPTED)
            {
                mConnections[descriptor] = ++mLastConnection;
                mClientsChanged = true;
            }
            else if (mBound && kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
            {
                mReadyClients = std::min(mReadyClients + 1, static_cast<int>(mConnections.size()));
                mClientsChanged = true;
                newcomers = true;
            }
            else if (mBound && kind == ZMQ_EVENT_DISCONNECTED)
            {
                mConnections.erase(descriptor);
                mReadyClients = std::min(mReadyClients, static_cast<int>(mConnections.size()));
                mClientsChanged = true;
            }
            else if (kind == ZMQ_EVENT_DISCONNECTED)
            {
                mConnectionLost = true;
                mConnectionLostTime = std::chrono::steady_clock::now();
            }
            else
            {
                // ZeroMQ connects again by itself.
                mConnectionLost = false;
            }
        }
    }
    catch (const zmq::error_t& error)
    {
        return std::string("Failed to watch ZMQ connections: ") + error.what();
    }
    return std::string();
}

InterprocessDevice::sConnectionEvents InterprocessDevice::WatchConnections()
{
    sConnectionEvents events;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ReadEvents();
        // A connection closed on a protocol error (a frame above the size
        // limit) is not made again: no attempt follows its close. It is
        // reported once this socket let go of it too (asking for the
        // socket's events moves that on).
        if (mConnectionLost && ElapsedMs(mConnectionLostTime) >= mscReconnectDelayMs && !HasPeerLocked())
        {
            mConnectionLost = false;
            events.closedForGood = true;
        }
        events.clientsChanged = mClientsChanged;
        mClientsChanged = false;
        events.reopenedWith = mReopenedWith;
        mReopenedWith = 0;
        failure.swap(mEventFailure);
    }
    if (!failure.empty())
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "WatchConnections"), failure);
    }
    return events;
}

bool InterprocessDevice::HasPeerLocked()
{
    try
    {
        return (mSocket.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0;
    }
    catch (const zmq::error_t&)
    {
        return false;
    }
}

bool InterprocessDevice::HasPeer()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return HasPeerLocked();
}

bool InterprocessDevice::RefusesConnectedClient()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ReadEvents();
    return mBound && mReadyClients > 0 && !HasPeerLocked();
}

bool InterprocessDevice::IsConnected(std::uint64_t connection)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (connection == 0)
    {
        return true;
    }
    ReadEvents();
    for (const std::pair<const int, std::uint64_t>& open : mConnections)
    {
        if (open.second == connection)
        {
            return true;
        }
    }
    return false;
}

// With mMutex held. Closing the endpoint closes every connection made through
// it, without events for them: those that wait are read first, the connections
// forgotten after. An endpoint that is not open is opened. One that cannot be
// opened again (no descriptor left during a storm...) is tried again at the next
// look, its failure told at most once a second.
bool InterprocessDevice::ReopenLocked(std::string& failure)
{
    if (mEndpointOpen)
    {
        bool newcomers = false;
        DrainEvents(newcomers);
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
        mConnectionLost = false;
    }
    try
    {
        OpenEndpoint();
    }
    catch (const zmq::error_t& error)
    {
        mEndpointOpen = false;
        if (mOpenFailureLines.Due())
        {
            failure = "Failed to reopen ZMQ endpoint " + mEndpoint + ": " + error.what();
        }
        return false;
    }
    mEndpointOpen = true;
    failure = mBound ? RestrictSocketFile(mEndpoint) : std::string();
    return true;
}

bool InterprocessDevice::Reopen()
{
    std::string failure;
    bool reopened = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        reopened = ReopenLocked(failure);
    }
    if (!failure.empty())
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, "Reopen"),
                                       failure);
    }
    return reopened;
}

void InterprocessDevice::SetTimeouts(int sendTimeout, int receiveTimeout)
{
    bool failed = false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            mSocket.set(zmq::sockopt::sndtimeo, sendTimeout);
            mSocket.set(zmq::sockopt::rcvtimeo, receiveTimeout);
            mSendTimeout = sendTimeout;
            mReceiveTimeout = receiveTimeout;
        }
        catch (const zmq::error_t& error)
        {
            failed = true;
            failure = error.what();
        }
    }
    if (failed)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "SetTimeouts"),
                                       "Failed to set ZMQ time-outs: " + failure);
    }
}

int InterprocessDevice::GetFlags(bool blocking) { return blocking ? 0 : ZMQ_DONTWAIT; }

// Called with mMutex held. A blocking call waits in short slices and lets go of
// the socket between them, so a sender is never shut out by a waiting receiver
// (and the other way round). False when the caller's time-out has run out.
bool InterprocessDevice::WaitSlice(short events, int timeoutMs, int elapsedMs, int& sliceMs)
{
    sliceMs = mscWaitSliceMs;
    if (timeoutMs >= 0)
    {
        const int remaining = timeoutMs - elapsedMs;
        if (remaining <= 0)
        {
            return false;
        }
        if (remaining < sliceMs)
        {
            sliceMs = remaining;
        }
    }
    zmq_pollitem_t item = {mSocket.handle(), 0, events, 0};
    if (zmq_poll(&item, 1, sliceMs) < 0)
    {
        throw zmq::error_t();
    }
    return true;
}

template <typename Attempt>
bool InterprocessDevice::Transfer(short events, const int& timeoutMs, bool blocking, const char* method,
                                  const char* failureText, Attempt attempt)
{
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool failed = false;
    std::string failure;
    while (!failed)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            if (attempt())
            {
                return true;
            }
            int slice = 0;
            if (!blocking || !WaitSlice(events, timeoutMs, ElapsedMs(start), slice))
            {
                return false;
            }
            if (attempt())
            {
                return true;
            }
        }
        catch (const zmq::error_t& error)
        {
            failed = true;
            failure = error.what();
        }
    }
    LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, method),
                                   failureText + failure);
    return false;
}

bool InterprocessDevice::Send(const std::string& text, bool blocking)
{
    // The message is counted once it is made, and judged against the bound then:
    // one that does not fit ends the call at once, even a blocking one.
    const int64_t counted = static_cast<int64_t>(text.size()) + mscMessageOverheadBytes;
    zmq::message_t frame;
    bool made = false;
    bool dropped = false;
    bool logDrop = false;
    int64_t waiting = 0;
    std::uint64_t droppedCount = 0;
    std::string endpoint;
    const bool sent = Transfer(ZMQ_POLLOUT, mSendTimeout, blocking, "Send", "Failed to send to ZMQ: ", [&]() {
        if (!made)
        {
            waiting = mpOutgoingBytes->load();
            if (waiting > 0 && waiting + counted > mBounds.mMaxOutgoingBytes)
            {
                dropped = true;
                logDrop = mDropLines.Due();
                droppedCount = mDropLines.Covered();
                endpoint = mEndpoint;
                return true;
            }
            frame = CountedFrame(text, counted, mpOutgoingBytes);
            made = true;
        }
        return mSocket.send(frame, zmq::send_flags::dontwait).has_value();
    });
    if (logDrop)
    {
        LoggerManager::LogWarnMessage(LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, "Send"),
                                      "Outgoing queue to " + endpoint + " full (" + std::to_string(waiting) +
                                          " bytes waiting): message of " + std::to_string(text.size()) +
                                          " bytes dropped (" + std::to_string(droppedCount) +
                                          " dropped since the last line).");
    }
    return sent && !dropped;
}

bool InterprocessDevice::Receive(std::string& text, bool blocking)
{
    sFrameSource source;
    return Receive(text, blocking, source);
}

bool InterprocessDevice::Receive(std::string& text, bool blocking, sFrameSource& source)
{
    zmq::message_t frame;
    return Transfer(ZMQ_POLLIN, mReceiveTimeout, blocking, "Receive", "Failed to receive from ZMQ: ", [&]() {
        if (!mSocket.recv(frame, zmq::recv_flags::dontwait))
        {
            return false;
        }
        text.assign(frame.data<char>(), frame.size());
        source = sFrameSource();
        if (mBound && mMonitor)
        {
            // The connection's ZMQ_EVENT_ACCEPTED came before any of its frames; one
            // that is not known any more was let go of with the endpoint: it gets a
            // number of its own, never connected.
            source.descriptor = zmq_msg_get(frame.handle(), ZMQ_SRCFD);
            const char* const peer = zmq_msg_gets(frame.handle(), "Peer-Address");
            const char* const process = peer != nullptr ? std::strrchr(peer, ':') : nullptr;
            source.process = process != nullptr ? std::strtol(process + 1, nullptr, 10) : 0;
            ReadEvents();
            const std::map<int, std::uint64_t>::const_iterator open = mConnections.find(source.descriptor);
            source.connection = open != mConnections.end() ? open->second : ++mLastConnection;
        }
        return true;
    });
}

} // namespace CommunicationModule
