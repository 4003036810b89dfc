#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

zmq::context_t* const gspZmqContext = new zmq::context_t(1);

// The door of the bound links: ZeroMQ's authentication hook (ZAP). A connection to
// a socket that has a ZAP domain waits, during its handshake, for the answer of the
// handler bound at "inproc://zeromq.zap.01" in the same context: "200" lets it in,
// "400" refuses it, and ZeroMQ then closes it. One handler for the process, on a
// thread of its own, started by the first bound link before it binds and stopped
// before the context ends. A domain that no link owns is let in.
//
// Threads: the door's thread answers; any thread lets links in and out. mMutex
// guards the links and the handler's start and stop; the door's thread holds it
// while it asks a link (which takes its own lock then, never the other way round),
// so a link is not destroyed while it is asked.
class Door
{
public:
    ~Door() { Stop(); }

    // False when the door could not be opened (the link then admits everyone).
    bool Enter(const std::string& domain, InterprocessDevice* device, std::string& failure)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mpHandler && !Start(failure))
        {
            return false;
        }
        mLinks[domain] = device;
        return true;
    }

    void Leave(const std::string& domain, InterprocessDevice* device)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto link = mLinks.find(domain);
        if (link != mLinks.end() && link->second == device)
        {
            mLinks.erase(link);
        }
    }

    // Before the context ends: its end waits for every socket to be closed.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
        }
        if (mThread.joinable())
        {
            const uint64_t one = 1;
            (void)!::write(mWakeFd, &one, sizeof(one));
            mThread.join();
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mpHandler.reset();
        if (mWakeFd >= 0)
        {
            ::close(mWakeFd);
            mWakeFd = -1;
        }
    }

private:
    // With mMutex held. The handler is bound here, so that the link that opens the
    // door binds only once it answers.
    bool Start(std::string& failure)
    {
        if (mStopped)
        {
            failure = "the process is ending";
            return false;
        }
        try
        {
            std::unique_ptr<zmq::socket_t> handler(new zmq::socket_t(*gspZmqContext, zmq::socket_type::rep));
            handler->set(zmq::sockopt::linger, 0);
            handler->bind("inproc://zeromq.zap.01");
            mWakeFd = ::eventfd(0, EFD_CLOEXEC);
            if (mWakeFd < 0)
            {
                failure = std::strerror(errno);
                return false;
            }
            mpHandler = std::move(handler);
            mThread = std::thread([this]() { Run(); });
            return true;
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
        catch (const std::system_error& error)
        {
            failure = error.what();
        }
        mpHandler.reset();
        if (mWakeFd >= 0)
        {
            ::close(mWakeFd);
            mWakeFd = -1;
        }
        return false;
    }

    void Run()
    {
        std::string failure;
        for (;;)
        {
            zmq_pollitem_t items[2] = {{mpHandler->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, mWakeFd, ZMQ_POLLIN, 0}};
            if (zmq_poll(items, 2, -1) < 0 && zmq_errno() != EINTR)
            {
                failure = zmq_strerror(zmq_errno());
                break;
            }
            if (items[1].revents != 0)
            {
                return;
            }
            if (items[0].revents != 0 && !Answer(failure))
            {
                break;
            }
        }
        // Handshakes would wait for ever on a handler that no longer answers: without
        // one bound, ZeroMQ lets every client in.
        mpHandler->close();
        LoggerManager::LogErrorMessage(gscModule,
                                       LoggingModule::LogLabel(static_cast<InterprocessDevice*>(nullptr), "Door"),
                                       "Door of the links closed, every client let in: " + failure);
    }

    // One request (RFC 27): version, request id, domain, address, routing id,
    // mechanism, credentials. The answer: version, request id, status code and
    // text, user id, metadata. False when the handler cannot go on.
    bool Answer(std::string& failure)
    {
        std::vector<zmq::message_t> request;
        try
        {
            zmq::message_t part;
            while (mpHandler->recv(part, zmq::recv_flags::dontwait))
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
                return true;
            }
            // An ipc peer's address ends with its process: "localhost:uid:gid:pid".
            const std::string address = request.size() >= 4 ? request[3].to_string() : std::string();
            const std::size_t colon = address.rfind(':');
            const long process = colon == std::string::npos ? 0 : std::strtol(address.c_str() + colon + 1, nullptr, 10);
            const bool admits = request.size() < 3 || Admits(request[2].to_string(), process);
            const std::string id = request.size() >= 2 ? request[1].to_string() : std::string();
            mpHandler->send(zmq::buffer(std::string("1.0")), zmq::send_flags::sndmore);
            mpHandler->send(zmq::buffer(id), zmq::send_flags::sndmore);
            mpHandler->send(zmq::buffer(std::string(admits ? "200" : "400")), zmq::send_flags::sndmore);
            mpHandler->send(zmq::buffer(std::string(admits ? "" : "The link holds its client")),
                            zmq::send_flags::sndmore);
            mpHandler->send(zmq::message_t(), zmq::send_flags::sndmore);
            mpHandler->send(zmq::message_t(), zmq::send_flags::none);
            return true;
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
            return false;
        }
    }

    bool Admits(const std::string& domain, long process)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto link = mLinks.find(domain);
        return link == mLinks.end() || link->second->AdmitsNewcomer(process);
    }

    std::mutex mMutex;
    std::map<std::string, InterprocessDevice*> mLinks;
    std::unique_ptr<zmq::socket_t> mpHandler;
    std::thread mThread;
    int mWakeFd = -1;
    bool mStopped = false;
};

Door gsDoor;

// Ends the context at process exit, once the door is closed. zmq_ctx_term waits
// until every socket has sent what it still holds, within its linger; it has been
// seen to wait for ever after a peer went away at the moment of closing, so the
// wait is bounded and the process exits anyway. The context object itself is never
// deleted (its destructor would end it a second time).
class ContextEnd
{
public:
    explicit ContextEnd(zmq::context_t* context) : mpContext(context) {}
    ~ContextEnd()
    {
        gsDoor.Stop();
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

const ContextEnd gsZmqContextEnd(gspZmqContext);
} // namespace

zmq::context_t& InterprocessDevice::msZmqContext = *gspZmqContext;

InterprocessDevice::InterprocessDevice()
    : mSocket(msZmqContext, zmq::socket_type::pair), mLinger(-1), mMonitor(), mEndpoint(), mBound(false),
      mAtDoor(false), mConnections(), mReadyClients(0), mHeld(-1), mHeldProcess(0), mListener(-1), mClosingListeners(),
      mEvents(), mWatcher(), mWakeFd(-1), mEndpointOpen(true), mNextOpenAttempt(), mTooManyLines(), mOpenFailureLines(),
      mpQueuedSendBytes(std::make_shared<std::atomic<std::size_t>>(0)), mDropLines()
{
}

InterprocessDevice::~InterprocessDevice()
{
    if (mAtDoor)
    {
        gsDoor.Leave(mEndpoint, this);
    }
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
    if (failure.empty() && bind)
    {
        // Before the bind: the first connection may come at once.
        std::string doorFailure;
        mAtDoor = gsDoor.Enter(endpoint, this, doorFailure);
        if (!mAtDoor)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Failed to open the door of " + endpoint + ": " + doorFailure);
        }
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
                if (mAtDoor)
                {
                    mSocket.set(zmq::sockopt::zap_domain, endpoint);
                }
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

// Wakes on events, and while the endpoint is not open at the pace of the attempts
// to open it again (a failed bind tells of itself too: no reason to try again).
void InterprocessDevice::Watch(int monitor)
{
    for (;;)
    {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            timeoutMs = ReopenDueInMs();
            // The monitor's descriptor tells only of new events: those left unread
            // (a storm's, read in part) are looked at without waiting.
            try
            {
                if (mMonitor && (mMonitor.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0)
                {
                    timeoutMs = 0;
                }
            }
            catch (const zmq::error_t&)
            {
            }
        }
        pollfd items[2] = {{monitor, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        if (::poll(items, 2, timeoutMs) < 0 && errno != EINTR)
        {
            return;
        }
        if (items[1].revents != 0)
        {
            return;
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
                           ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                               ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0)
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

// With mMutex held.
void InterprocessDevice::TakeEvents(sAfterLock& after)
{
    try
    {
        zmq::message_t event;
        while (mMonitor && mMonitor.recv(event, zmq::recv_flags::dontwait))
        {
            if (event.more())
            {
                // The endpoint, sent with the event.
                zmq::message_t address;
                (void)mMonitor.recv(address, zmq::recv_flags::dontwait);
            }
            // A 16-bit kind, then the 32-bit value: a descriptor for these kinds.
            uint16_t kind = 0;
            uint32_t value = 0;
            if (event.size() >= sizeof(kind) + sizeof(value))
            {
                std::memcpy(&kind, event.data(), sizeof(kind));
                std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof(kind), sizeof(value));
            }
            const int descriptor = static_cast<int>(value);
            if (kind == ZMQ_EVENT_LISTENING)
            {
                mListener = descriptor;
            }
            else if (kind == ZMQ_EVENT_CLOSED)
            {
                // A closed endpoint's events all come before its close; a failed
                // bind's close is of another descriptor.
                mClosingListeners.erase(descriptor);
            }
            else if (!mClosingListeners.empty())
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
                if (mConnections.size() > mscMaxConnections)
                {
                    // A storm: act at once, not once the I/O thread, accepting as fast
                    // as it reports, lets the events run dry. The rest are of
                    // connections the reopen drops.
                    break;
                }
            }
            else if (kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
            {
                mReadyClients = std::min(mReadyClients + 1, mConnections.size());
                mEvents.mClientReady = true;
            }
            else if (kind == ZMQ_EVENT_DISCONNECTED)
            {
                mConnections.erase(descriptor);
                mReadyClients = std::min(mReadyClients, mConnections.size());
                if (descriptor == mHeld)
                {
                    mHeld = -1;
                    mEvents.mHeldLeft = true;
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
    else if (ReopenDueInMs() == 0)
    {
        ReopenLocked(after);
    }
}

// With mMutex held.
int InterprocessDevice::ReopenDueInMs()
{
    if (mEndpointOpen)
    {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(mNextOpenAttempt - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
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

void InterprocessDevice::HoldConnection(const sFrameSource& source)
{
    sAfterLock after;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        TakeEvents(after);
        mHeld = source.mDescriptor;
        mHeldProcess = source.mProcess;
        // A connection's acceptance comes before its frames: one that is not open
        // has left already, or its descriptor is another's now.
        ucred peer = {};
        socklen_t size = sizeof(peer);
        if (mHeld >= 0 && mMonitor &&
            (mConnections.count(mHeld) == 0 ||
             (mHeldProcess > 0 && ::getsockopt(mHeld, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
              peer.pid != mHeldProcess)))
        {
            mHeld = -1;
            mEvents.mHeldLeft = true;
        }
    }
    Finish(after, "WatchConnections");
}

// With mMutex held. ZeroMQ may not have seen yet that the held connection ended
// (its I/O thread is busy, or stopped reading that connection while its frames
// wait): the connection itself tells, without reading anything.
bool InterprocessDevice::HeldConnectionOpen(sAfterLock& after)
{
    TakeEvents(after);
    if (mHeld < 0)
    {
        return false;
    }
    pollfd item = {mHeld, POLLRDHUP, 0};
    int ready = 0;
    do
    {
        ready = ::poll(&item, 1, 0);
    } while (ready < 0 && errno == EINTR);
    const bool ended = ready > 0 && (item.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    // ZeroMQ tells a departure before it closes the descriptor: one that was closed
    // and taken by another connection meanwhile shows in the events.
    TakeEvents(after);
    return mHeld >= 0 && !ended;
}

bool InterprocessDevice::AdmitsNewcomer(long process)
{
    bool admits = true;
    sAfterLock after;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (HeldConnectionOpen(after) && (process <= 0 || process != mHeldProcess))
        {
            admits = false;
        }
        else
        {
            // Lets the socket let go of a connection that ended before the
            // newcomer's comes: the PAIR socket takes no second one.
            HasPeerLocked();
        }
    }
    Finish(after, "WatchConnections");
    return admits;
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
    sAfterLock after;
    bool holds = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        TakeEvents(after);
        holds = mBound && mReadyClients > 0 && HasPeerLocked();
    }
    Finish(after, "WatchConnections");
    return holds;
}

bool InterprocessDevice::RefusesConnectedClient()
{
    sAfterLock after;
    bool refuses = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        TakeEvents(after);
        refuses = mBound && mReadyClients > 0 && !HasPeerLocked();
    }
    Finish(after, "WatchConnections");
    return refuses;
}

// With mMutex held. Closing the endpoint closes every connection made through
// it, without events for them. An endpoint that is not open is opened. One that
// cannot be opened again (no descriptor left during a storm, a folder in the
// socket file's place...) is tried again every mscReopenRetryMs, its failure
// logged at most once a second.
void InterprocessDevice::ReopenLocked(sAfterLock& after)
{
    if (mEndpointOpen)
    {
        try
        {
            if (mBound)
            {
                mSocket.unbind(mEndpoint);
                if (mMonitor && mListener >= 0)
                {
                    mClosingListeners.insert(mListener);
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
        mListener = -1;
        mConnections.clear();
        mReadyClients = 0;
        mHeld = -1;
    }
    mNextOpenAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(mscReopenRetryMs);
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
        // The listening descriptor's event first: the close awaited is that one's.
        TakeEvents(after);
        if (!after.mReopened)
        {
            ReopenLocked(after);
        }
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
