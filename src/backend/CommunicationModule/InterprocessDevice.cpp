#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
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

// The process at the other end of a local connection: ZeroMQ ends its address
// ("Peer-Address", or a ZAP request's address) with it; 0 when not known.
long PeerProcess(const std::string& address)
{
    const std::string::size_type colon = address.rfind(':');
    return colon != std::string::npos ? std::strtol(address.c_str() + colon + 1, nullptr, 10) : 0;
}

// The door of the bound links: the one ZAP handler of the context. ZeroMQ asks it
// about each connection to a socket with a ZAP domain, during the handshake, and
// waits for the answer: it asks the device registered for the domain at once.
// Threads: its own, which alone uses its socket once started; Register,
// Unregister and Stop on any thread. mMutex guards the registry and the start;
// it is taken before a device's locks.
class Door
{
public:
    // Before the device's socket binds. The failure's text, or "".
    std::string Register(const std::string& domain, InterprocessDevice* device)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped)
        {
            return "Connection door closed";
        }
        mDevices[domain] = device;
        if (mThread.joinable())
        {
            return std::string();
        }
        try
        {
            zmq::socket_t socket(InterprocessDevice::msZmqContext, zmq::socket_type::rep);
            socket.set(zmq::sockopt::linger, 0);
            socket.bind(gscZapEndpoint);
            mStop = ::eventfd(0, EFD_CLOEXEC);
            if (mStop < 0)
            {
                return std::string("Failed to start the connection door: ") + std::strerror(errno);
            }
            mThread = std::thread(&Door::Serve, this, std::move(socket));
        }
        catch (const zmq::error_t& error)
        {
            return std::string("Failed to start the connection door: ") + error.what();
        }
        catch (const std::system_error& error)
        {
            return std::string("Failed to start the connection door: ") + error.what();
        }
        return std::string();
    }

    // Before the device goes: the door asks it no more.
    void Unregister(const std::string& domain, InterprocessDevice* device)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::map<std::string, InterprocessDevice*>::iterator found = mDevices.find(domain);
        if (found != mDevices.end() && found->second == device)
        {
            mDevices.erase(found);
        }
    }

    // Before the context ends.
    void Stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
            thread.swap(mThread);
        }
        if (thread.joinable())
        {
            const uint64_t one = 1;
            while (::write(mStop, &one, sizeof(one)) < 0 && errno == EINTR)
            {
            }
            thread.join();
        }
        if (mStop >= 0)
        {
            ::close(mStop);
            mStop = -1;
        }
    }

private:
    static constexpr const char* gscZapEndpoint = "inproc://zeromq.zap.01";

    // A request (RFC 27): version, request id, domain, address, identity,
    // mechanism, credentials; the answer: version, request id, status code and
    // text, user id, metadata.
    void Serve(zmq::socket_t socket)
    {
        zmq_pollitem_t items[2] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, mStop, ZMQ_POLLIN, 0}};
        try
        {
            while (zmq::poll(items, 2, std::chrono::milliseconds(-1)) >= 0 && items[1].revents == 0)
            {
                std::vector<zmq::message_t> request;
                zmq::message_t part;
                while (socket.recv(part, zmq::recv_flags::dontwait))
                {
                    const bool more = part.more();
                    request.push_back(std::move(part));
                    if (!more)
                    {
                        break;
                    }
                }
                if (request.empty())
                {
                    continue;
                }
                const bool admitted =
                    request.size() < 4 || Admits(request[2].to_string(), PeerProcess(request[3].to_string()));
                socket.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
                socket.send(request.size() > 1 ? zmq::const_buffer(request[1].data(), request[1].size())
                                               : zmq::const_buffer(),
                            zmq::send_flags::sndmore);
                socket.send(admitted ? zmq::str_buffer("200") : zmq::str_buffer("400"), zmq::send_flags::sndmore);
                socket.send(admitted ? zmq::str_buffer("OK") : zmq::str_buffer("Link holds its client"),
                            zmq::send_flags::sndmore);
                socket.send(zmq::const_buffer(), zmq::send_flags::sndmore);
                socket.send(zmq::const_buffer(), zmq::send_flags::none);
            }
        }
        catch (const zmq::error_t&)
        {
            // The context ends: nothing more is asked.
        }
    }

    // An unknown domain is let in.
    bool Admits(const std::string& domain, long process)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::map<std::string, InterprocessDevice*>::iterator found = mDevices.find(domain);
        return found == mDevices.end() || found->second->AdmitsNewcomer(process);
    }

    std::mutex mMutex;
    std::map<std::string, InterprocessDevice*> mDevices;
    std::thread mThread;
    int mStop = -1;
    bool mStopped = false;
};

// Ends the context at process exit, the door first. zmq_ctx_term waits until
// every socket has sent what it still holds, within its linger; it has been seen
// to wait for ever after a peer went away at the moment of closing, so the wait
// is bounded and the process exits anyway. The context object itself is never
// deleted (its destructor would end it a second time).
class ContextEnd
{
public:
    ContextEnd(zmq::context_t* context, Door* door) : mpContext(context), mpDoor(door) {}
    ~ContextEnd()
    {
        mpDoor->Stop();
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
    Door* mpDoor;
};

zmq::context_t* const gspZmqContext = new zmq::context_t(1);
Door gsDoor;
const ContextEnd gsZmqContextEnd(gspZmqContext, &gsDoor);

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
      mBounds(mscDefaultBounds), mEndpoint(), mBound(false), mEndpointOpen(true), mOpenAttemptTime(),
      mOpenFailureLines(), mpOutgoingBytes(std::make_shared<std::atomic<int64_t>>(0)), mDropLines(), mMonitor(),
      mConnections(), mLastConnection(0), mHeldConnection(0), mHeldProcess(0), mReadyClients(0), mListener(-1),
      mClosingListeners(), mClientsChanged(false), mClientReady(false), mReopenedWith(0), mEventFailure(),
      mRefusalLines(), mConnectionLost(false), mConnectionLostTime(), mWatcherWake(-1), mWatcherStopping(false),
      mWatcher()
{
}

InterprocessDevice::~InterprocessDevice()
{
    // Neither the door nor the watcher looks at the device once these return;
    // the watcher takes the locks, so it ends before they are taken here.
    if (mBound)
    {
        // (Registered before it bound: a link is opened once.)
        gsDoor.Unregister(mEndpoint, this);
    }
    if (mWatcher.joinable())
    {
        mWatcherStopping = true;
        WakeWatcher();
        mWatcher.join();
    }
    if (mWatcherWake >= 0)
    {
        ::close(mWatcherWake);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    std::lock_guard<std::mutex> watch(mWatchMutex);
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
        mEndpoint = endpoint;
        mBound = bind;
    }
    // The door is open before the first bound link binds.
    const std::string door = bind ? gsDoor.Register(endpoint, this) : std::string();
    if (!door.empty())
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where, door);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::lock_guard<std::mutex> watch(mWatchMutex);
        try
        {
            if (bind)
            {
                // Each connection's handshake asks the door, which knows the link by it.
                mSocket.set(zmq::sockopt::zap_domain, endpoint);
            }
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

// With both locks held. Connection events come in pairs of frames on an inproc
// socket; a link whose monitor cannot start still works, only unwatched.
void InterprocessDevice::StartMonitor()
{
    static std::atomic<unsigned> gsMonitorCount(0);
    const std::string address = "inproc://ipc-link-monitor-" + std::to_string(gsMonitorCount++);
    // A bound socket tells its endpoint's descriptor when it listens and when it
    // is closed (by a reopen, or a bind that failed).
    if (zmq_socket_monitor(mSocket.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CONNECT_RETRIED |
                               (mBound ? ZMQ_EVENT_LISTENING | ZMQ_EVENT_CLOSED : 0)) != 0)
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

// With both locks held. Without a watcher the events are read only when the
// owner looks.
void InterprocessDevice::StartWatcher()
{
    if (!mMonitor || mWatcher.joinable())
    {
        return;
    }
    const int events = mMonitor.get(zmq::sockopt::fd);
    mWatcherWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWatcherWake < 0)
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

void InterprocessDevice::WakeWatcher()
{
    const uint64_t one = 1;
    while (mWatcherWake >= 0 && ::write(mWatcherWake, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
}

// The watcher thread. The monitor's descriptor is readable while ZeroMQ has told
// it something not yet read; whichever thread reads the events applies the
// connection bound (the door wakes the watcher when it read them). While the
// endpoint cannot be opened again, it looks at the pace of the attempts.
void InterprocessDevice::Watch(int events)
{
    pollfd items[2] = {{events, POLLIN, 0}, {mWatcherWake, POLLIN, 0}};
    int timeoutMs = -1;
    while (true)
    {
        items[0].revents = 0;
        items[1].revents = 0;
        if (::poll(items, 2, timeoutMs) < 0 && errno != EINTR)
        {
            return;
        }
        if (items[1].revents != 0)
        {
            uint64_t count = 0;
            while (::read(mWatcherWake, &count, sizeof(count)) < 0 && errno == EINTR)
            {
            }
        }
        if (mWatcherStopping)
        {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (!ReadEvents())
        {
            return; // the monitor cannot be read: it would wake for ever (the owner's looks go on)
        }
        timeoutMs = mEndpointOpen ? -1 : mscReopenRetryMs;
    }
}

// With both locks held.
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
    std::lock_guard<std::mutex> watch(mWatchMutex);
    const std::string watchFailure = DrainEvents();
    std::string failure = watchFailure;
    const int open = static_cast<int>(mConnections.size());
    if (watchFailure.empty() && mBound && open > mscMaxConnections)
    {
        mReopenedWith = std::max(mReopenedWith, open);
        ReopenLocked(failure);
    }
    else if (mBound && !mEndpointOpen && ElapsedMs(mOpenAttemptTime) >= mscReopenRetryMs)
    {
        ReopenLocked(failure);
    }
    if (!failure.empty() && mEventFailure.empty())
    {
        mEventFailure = failure;
    }
    return watchFailure.empty();
}

// With mWatchMutex held.
std::string InterprocessDevice::DrainEvents()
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
                // The endpoint's address, sent with the event.
                zmq::message_t address;
                (void)mMonitor.recv(address, zmq::recv_flags::dontwait);
            }
            // The event's kind, then its value (a descriptor).
            uint16_t kind = 0;
            uint32_t value = 0;
            if (event.size() >= sizeof(kind) + sizeof(value))
            {
                std::memcpy(&kind, event.data(), sizeof(kind));
                std::memcpy(&value, event.data<char>() + sizeof(kind), sizeof(value));
            }
            const int descriptor = static_cast<int>(value);
            if (kind == ZMQ_EVENT_LISTENING)
            {
                mListener = descriptor;
            }
            else if (kind == ZMQ_EVENT_CLOSED)
            {
                // A closed endpoint's events all come before its close.
                mClosingListeners.erase(descriptor);
            }
            else if (mBound && !mClosingListeners.empty())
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
                mClientReady = true;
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
            else if (!mBound)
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
        std::lock_guard<std::mutex> watch(mWatchMutex);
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
        events.clientReady = mClientReady;
        mClientReady = false;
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

// With mWatchMutex held. The connection's descriptor, -1 when it is not open.
int InterprocessDevice::OpenDescriptor(std::uint64_t connection) const
{
    for (const std::pair<const int, std::uint64_t>& open : mConnections)
    {
        if (open.second == connection)
        {
            return open.first;
        }
    }
    return -1;
}

void InterprocessDevice::HoldConnection(const sFrameSource& source)
{
    std::lock_guard<std::mutex> watch(mWatchMutex);
    mHeldConnection = source.connection;
    mHeldProcess = source.process;
}

bool InterprocessDevice::AdmitsNewcomer(long process)
{
    bool admitted = true;
    bool wake = false;
    bool logRefusal = false;
    std::uint64_t refusals = 0;
    {
        std::lock_guard<std::mutex> watch(mWatchMutex);
        // The events that wait tell whether the held client left: ZeroMQ tells
        // ZMQ_EVENT_DISCONNECTED before it closes the descriptor. It may not have
        // seen the end of a client that has just gone, so the connection itself
        // is looked at too (without reading it): its descriptor is still the
        // held client's.
        DrainEvents();
        const int held = mHeldConnection != 0 ? OpenDescriptor(mHeldConnection) : -1;
        pollfd item = {held, POLLRDHUP, 0};
        // A program that closes its socket and makes a new one at once asks while
        // ZeroMQ has not closed its old connection yet: refused, it would never
        // come back.
        admitted = held < 0 || (process != 0 && process == mHeldProcess) || ::poll(&item, 1, 0) != 0;
        // The bound on connections needs the socket: the watcher applies it.
        wake = static_cast<int>(mConnections.size()) > mscMaxConnections;
        if (!admitted)
        {
            logRefusal = mRefusalLines.Due();
            refusals = mRefusalLines.Covered();
        }
    }
    if (wake)
    {
        WakeWatcher();
    }
    if (logRefusal)
    {
        LoggerManager::LogInformationMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                             LoggingModule::LogLabel(this, "AdmitsNewcomer"),
                                             "Newcomer refused on " + mEndpoint + ": the link holds its client (" +
                                                 std::to_string(refusals) + " refused since the last line).");
    }
    return admitted;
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
    bool ready = false;
    {
        std::lock_guard<std::mutex> watch(mWatchMutex);
        ready = mBound && mReadyClients > 0;
    }
    return ready && !HasPeerLocked();
}

bool InterprocessDevice::IsConnected(std::uint64_t connection)
{
    std::lock_guard<std::mutex> watch(mWatchMutex);
    if (connection == 0)
    {
        return true;
    }
    DrainEvents();
    return OpenDescriptor(connection) >= 0;
}

// With both locks held. Closing the endpoint closes every connection made through
// it, without events for them: those that wait are read first, the connections
// forgotten after. An endpoint that is not open is opened. One that cannot be
// opened again (no descriptor left during a storm, a folder in the socket file's
// place...) is tried again at its pace, its failure told at most once a second.
bool InterprocessDevice::ReopenLocked(std::string& failure)
{
    if (mEndpointOpen)
    {
        DrainEvents();
        try
        {
            if (mBound)
            {
                mSocket.unbind(mEndpoint);
                if (mMonitor && mListener >= 0)
                {
                    mClosingListeners.insert(mListener);
                }
                mListener = -1;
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
    mOpenAttemptTime = std::chrono::steady_clock::now();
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
        std::lock_guard<std::mutex> watch(mWatchMutex);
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
        if (mBound)
        {
            // The connection's ZMQ_EVENT_ACCEPTED came before any of its frames; one
            // that is not known any more was let go of with the endpoint: it gets a
            // number of its own, never connected.
            source.descriptor = zmq_msg_get(frame.handle(), ZMQ_SRCFD);
            const char* const peer = zmq_msg_gets(frame.handle(), "Peer-Address");
            source.process = peer != nullptr ? PeerProcess(peer) : 0;
            ReadEvents();
            std::lock_guard<std::mutex> watch(mWatchMutex);
            if (mMonitor)
            {
                const std::map<int, std::uint64_t>::const_iterator open = mConnections.find(source.descriptor);
                source.connection = open != mConnections.end() ? open->second : ++mLastConnection;
            }
        }
        return true;
    });
}

} // namespace CommunicationModule
