#include "LinkDoor/Link.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LinkDoor
{

namespace
{
const char* const gscIpcScheme = "ipc://";
const char* const gscZapEndpoint = "inproc://zeromq.zap.01";

void Wake(int eventFd)
{
    const uint64_t one = 1;
    while (eventFd >= 0 && ::write(eventFd, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
}

// Wakes a thread that waits on the eventfd, waits for its end, closes the eventfd.
void EndThread(std::thread& thread, int& eventFd)
{
    if (thread.joinable())
    {
        Wake(eventFd);
        thread.join();
    }
    if (eventFd >= 0)
    {
        ::close(eventFd);
        eventFd = -1;
    }
}

// The door of the bound links: the one ZAP handler of the context, on a thread of
// its own, started before the first bound link binds and stopped before the
// context ends. ZeroMQ asks it about each connection to a socket with a ZAP domain
// and waits for its answer; it asks the link registered for the domain. A domain
// that no link owns is let in.
//
// A refusal is "300" with metadata ZeroMQ cannot read. A "300" alone leaves the
// connection open until its client closes it or its handshake interval ends (a
// client closed with a frame still to send keeps making it for its linger):
// newcomers that come and go would pile up. Unreadable metadata ends the handshake
// at once, still without an ERROR, so the client sees its connection closed and
// makes it again; but only when the answer comes once ZeroMQ waits for it: read at
// once after the request, the same answer leaves the connection waiting for the
// handshake interval. So each refusal is answered a moment after it came (a ROUTER
// socket keeps the return addresses): long enough for a loaded board's I/O thread to
// reach its wait, short beside the handshake interval. A connection let in is
// answered at once.
//
// Threads: its own, which alone uses its socket once started; Enter, Leave and
// Stop on any thread. mMutex guards the registry and the start and stop; the
// door's thread holds it while it asks a link (which then takes its own lock), so
// a link that leaves is not asked any more once Leave returns.
class Door
{
public:
    // Time a refusal waits before it is answered.
    static constexpr int mscRefusalDelayMs = 20;

    // Before the link's socket binds. The failure's text, or "".
    std::string Enter(const std::string& domain, Link* link, const LogSink& sink)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped)
        {
            return "the process is ending";
        }
        mLinks[domain] = {link, sink};
        if (mThread.joinable())
        {
            return std::string();
        }
        std::string failure;
        try
        {
            zmq::socket_t handler(Link::Context(), zmq::socket_type::router);
            handler.set(zmq::sockopt::linger, 0);
            handler.bind(gscZapEndpoint);
            mWakeFd = ::eventfd(0, EFD_CLOEXEC);
            if (mWakeFd < 0)
            {
                failure = std::strerror(errno);
            }
            else
            {
                mThread = std::thread(&Door::Serve, this, std::move(handler));
                return std::string();
            }
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
        catch (const std::system_error& error)
        {
            failure = error.what();
        }
        mLinks.erase(domain);
        if (mWakeFd >= 0)
        {
            ::close(mWakeFd);
            mWakeFd = -1;
        }
        return failure;
    }

    void Leave(const std::string& domain, Link* link)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mLinks.find(domain);
        if (found != mLinks.end() && found->second.mpLink == link)
        {
            mLinks.erase(found);
        }
    }

    // Before the context ends: its end waits for every socket to be closed.
    void Stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
            thread.swap(mThread);
        }
        EndThread(thread, mWakeFd);
    }

private:
    struct sEntry
    {
        Link* mpLink;
        LogSink mSink;
    };
    // A request (RFC 27) behind its return address and the empty delimiter:
    // version, request id, domain, address, identity, mechanism, credentials.
    typedef std::vector<zmq::message_t> Request;
    static constexpr std::size_t mscEnvelope = 2;
    typedef std::chrono::steady_clock Clock;
    // Refusals not answered yet, oldest first, with the time each is due.
    typedef std::deque<std::pair<Clock::time_point, Request>> Refusals;

    static void AnswerDue(zmq::socket_t& handler, Refusals& refused)
    {
        const Clock::time_point now = Clock::now();
        while (!refused.empty() && refused.front().first <= now)
        {
            Answer(handler, refused.front().second, false, std::string());
            refused.pop_front();
        }
    }

    void Serve(zmq::socket_t handler)
    {
        std::string failure;
        try
        {
            zmq_pollitem_t items[2] = {{handler.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, mWakeFd, ZMQ_POLLIN, 0}};
            Refusals refused;
            for (;;)
            {
                int waitMs = -1;
                if (!refused.empty())
                {
                    const auto left = refused.front().first - Clock::now();
                    waitMs = static_cast<int>(std::max<Clock::rep>(
                        0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
                }
                if (zmq::poll(items, 2, std::chrono::milliseconds(waitMs)) < 0 || items[1].revents != 0)
                {
                    return;
                }
                for (Request request = Receive(handler); !request.empty(); request = Receive(handler))
                {
                    // Due from when it was read: asking the links takes time of its own.
                    const Clock::time_point read = Clock::now();
                    std::string userId;
                    if (Admits(request, userId))
                    {
                        Answer(handler, request, true, userId);
                    }
                    else
                    {
                        refused.emplace_back(read + std::chrono::milliseconds(mscRefusalDelayMs), std::move(request));
                    }
                    AnswerDue(handler, refused);
                }
                AnswerDue(handler, refused);
            }
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
        // A handshake would wait for ever on a handler that no longer answers:
        // without one bound, ZeroMQ lets every client in.
        handler.close();
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped)
        {
            return; // the context ends
        }
        for (const auto& link : mLinks)
        {
            link.second.mSink(LEVEL_ERROR, "LetsIn", "Door of the links closed, every client let in: " + failure);
        }
    }

    static Request Receive(zmq::socket_t& handler)
    {
        Request request;
        zmq::message_t part;
        while (handler.recv(part, zmq::recv_flags::dontwait))
        {
            const bool more = part.more();
            request.push_back(std::move(part));
            if (!more)
            {
                break;
            }
        }
        return request;
    }

    bool Admits(const Request& request, std::string& userId)
    {
        if (request.size() < mscEnvelope + 3)
        {
            return true;
        }
        // The peer's address tells its process (over ipc: "host:uid:gid:pid"); a pid
        // of 0, a process outside the program's pid namespace, tells none.
        std::string peer = request.size() > mscEnvelope + 3 ? request[mscEnvelope + 3].to_string() : "";
        if (peer.size() >= 2 && peer.compare(peer.size() - 2, 2, ":0") == 0)
        {
            peer.clear();
        }
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mLinks.find(request[mscEnvelope + 2].to_string());
        return found == mLinks.end() || found->second.mpLink->LetsIn(peer, userId);
    }

    // The answer: version, request id, status code and text, user id, metadata.
    static void Answer(zmq::socket_t& handler, Request& request, bool admitted, const std::string& userId)
    {
        for (std::size_t part = 0; part < mscEnvelope && part < request.size(); ++part)
        {
            handler.send(request[part], zmq::send_flags::sndmore);
        }
        handler.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
        handler.send(request.size() > mscEnvelope + 1
                         ? zmq::const_buffer(request[mscEnvelope + 1].data(), request[mscEnvelope + 1].size())
                         : zmq::const_buffer(),
                     zmq::send_flags::sndmore);
        handler.send(admitted ? zmq::str_buffer("200") : zmq::str_buffer("300"), zmq::send_flags::sndmore);
        handler.send(admitted ? zmq::str_buffer("OK") : zmq::str_buffer("Another connection is let in"),
                     zmq::send_flags::sndmore);
        handler.send(zmq::buffer(userId), zmq::send_flags::sndmore);
        handler.send(admitted ? zmq::const_buffer() : zmq::str_buffer("\xff"), zmq::send_flags::none);
    }

    std::mutex mMutex;
    std::map<std::string, sEntry> mLinks;
    std::thread mThread;
    int mWakeFd = -1;
    bool mStopped = false;
};

// Never deleted: links may be closed by other static objects' destructors.
Door& TheDoor()
{
    static Door* const door = new Door();
    return *door;
}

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
        TheDoor().Stop();
        struct Shared
        {
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
        };
        const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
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
            if (shared->ended.wait_for(lock, std::chrono::milliseconds(Link::mscContextEndMs),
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

int ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A message handed to ZeroMQ without a copy: its bytes count against the link's
// outgoing bound until ZeroMQ frees it (written to the peer's connection, or
// dropped with it, on its I/O thread) or the sender does (not taken).
struct sOutgoing
{
    std::string mText;
    std::shared_ptr<std::atomic<std::int64_t>> mpCounter;
    std::int64_t mCounted;

    static void Free(void*, void* hint)
    {
        sOutgoing* const message = static_cast<sOutgoing*>(hint);
        message->mpCounter->fetch_sub(message->mCounted);
        delete message;
    }
};

zmq::message_t CountedFrame(const std::string& text, std::int64_t counted,
                            const std::shared_ptr<std::atomic<std::int64_t>>& counter)
{
    std::unique_ptr<sOutgoing> message(new sOutgoing{text, counter, counted});
    zmq::message_t frame(&message->mText[0], message->mText.size(), &sOutgoing::Free, message.get());
    counter->fetch_add(message->mCounted);
    message.release();
    return frame;
}

// A 16-bit kind, then a 32-bit value (a descriptor or a code).
void EventOf(const zmq::message_t& event, uint16_t& kind, uint32_t& value)
{
    kind = 0;
    value = 0;
    if (event.size() >= sizeof(kind) + sizeof(value))
    {
        std::memcpy(&kind, event.data(), sizeof(kind));
        std::memcpy(&value, event.data<char>() + sizeof(kind), sizeof(value));
    }
}
} // namespace

zmq::context_t& Link::Context()
{
    static zmq::context_t* const context = new zmq::context_t(1);
    static const ContextEnd end(context);
    return *context;
}

Link::Link(const LogSink& sink, SteadyClock clock)
    : mSink(sink), mClock(clock), mMutex(), mSocket(Context(), zmq::socket_type::pair), mMonitor(), mEndpoint(),
      mBound(false), mAtDoor(false), mSendTimeout(-1), mReceiveTimeout(-1), mLinger(-1), mBounds(),
      mpOutgoingBytes(std::make_shared<std::atomic<std::int64_t>>(0)), mDropLines(clock), mConnections(),
      mListener(-1), mClosingListeners(), mEndpointOpen(true), mOpenAttemptTime(), mReopenedWith(0),
      mTooManyLines(clock), mOpenFailureLines(clock), mRefusalLines(clock), mFree(true), mFreeSince(),
      mAdmission(clock, mscHandshakeMs), mMaxConnections(mscFewestConnections), mHeld(0), mHeldDropped(false),
      mConnectionLost(false), mConnectionLostTime(), mHandshakeFailure(), mLostCause(), mWatcher(), mWatcherWake(-1),
      mSocketFd(mSocket.get(zmq::sockopt::fd))
{
}

Link::~Link()
{
    // Neither the door nor the watcher looks at the link once these return.
    if (mAtDoor)
    {
        TheDoor().Leave(mEndpoint, this);
    }
    StopWatcher();
    std::lock_guard<std::mutex> lock(mMutex);
    // A frame queued just before closing ("STOP_ACK", the closing "RESET") is
    // given time to reach the peer; an unbounded linger would hold the process at
    // exit for a peer that is gone.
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
        mSocket.set(zmq::sockopt::linger, mLinger >= 0 ? mLinger : mscCloseLingerMs);
        mSocket.close();
    }
    catch (const zmq::error_t&)
    {
    }
}

bool Link::Open(const std::string& endpoint, bool bind, int sendTimeout, int receiveTimeout, int linger,
                const sBounds& bounds, const char* method)
{
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEndpoint = endpoint;
        mBound = bind;
        mBounds = bounds;
        try
        {
            mSocket.set(zmq::sockopt::sndtimeo, sendTimeout);
            mSocket.set(zmq::sockopt::rcvtimeo, receiveTimeout);
            mSendTimeout = sendTimeout;
            mReceiveTimeout = receiveTimeout;
            // A connection that drops holds the socket until what was queued for
            // it is sent or given up: never for ever.
            mSocket.set(zmq::sockopt::linger, linger == -1 ? mscCloseLingerMs : linger);
            mLinger = linger;
            // Taken by every connection the endpoint makes: set before it opens.
            mSocket.set(zmq::sockopt::maxmsgsize, bounds.mMaxFrameBytes);
            mSocket.set(zmq::sockopt::rcvhwm, bounds.mMaxQueuedFrames);
            mSocket.set(zmq::sockopt::sndhwm, SendHighWaterMark(bounds));
            mSocket.set(zmq::sockopt::handshake_ivl, mscHandshakeMs);
            if (bind)
            {
                mSocket.set(zmq::sockopt::backlog, mscBacklog);
                mMaxConnections = ConnectionBound();
            }
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    // The door is open before the first bound link binds.
    if (failure.empty() && bind)
    {
        const std::string door = TheDoor().Enter(endpoint, this, mSink);
        mAtDoor = door.empty();
        if (!mAtDoor)
        {
            mSink(LEVEL_ERROR, method, "Failed to open the door of " + endpoint + ": " + door);
        }
    }
    if (failure.empty())
    {
        mSink(LEVEL_DEBUG, method, (bind ? "Bind ZMQ socket server: " : "Connect to ZMQ socket server: ") + endpoint);
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            if (mAtDoor)
            {
                mSocket.set(zmq::sockopt::zap_domain, endpoint);
            }
            StartMonitor();
            OpenEndpoint();
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    if (!failure.empty())
    {
        mSink(LEVEL_ERROR, method,
              (bind ? "Failed to bind ZMQ server: " : "Failed to connect to ZMQ server: ") + failure);
        return false;
    }
    const std::string restriction = bind ? RestrictSocketFile(endpoint) : std::string();
    if (!restriction.empty())
    {
        mSink(LEVEL_ERROR, method, restriction);
    }
    if (bind)
    {
        StartWatcher();
    }
    return true;
}

// ZeroMQ's own bound on the messages waiting (ZMQ_SNDHWM) must never refuse one
// before the bound in bytes does: it learns what the connection took only every
// half of its count, so it is twice the messages the bytes let wait. So the socket
// can always send to a peer that is there, which the door relies on.
int Link::SendHighWaterMark(const sBounds& bounds)
{
    const std::int64_t messages = bounds.mMaxOutgoingBytes / mscMessageOverheadBytes;
    return static_cast<int>(std::min<std::int64_t>(2 * messages + 2, std::numeric_limits<int>::max()));
}

// A bound socket's share of the open files the process may have now (its program
// raises its limit before it opens its links).
int Link::ConnectionBound()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return mscFewestConnections;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
    {
        return mscMostConnections;
    }
    const rlim_t share = limit.rlim_cur / mscOpenFilesPerConnection;
    return static_cast<int>(std::max<rlim_t>(mscFewestConnections, std::min<rlim_t>(mscMostConnections, share)));
}

// With mMutex held. Connection events come in pairs of frames on an inproc
// socket; a link whose monitor cannot start still works, only unwatched.
void Link::StartMonitor()
{
    static std::atomic<unsigned> gsMonitorCount(0);
    const std::string address = "inproc://link-monitor-" + std::to_string(gsMonitorCount++);
    const int events = mBound ? ZMQ_EVENT_LISTENING | ZMQ_EVENT_CLOSED | ZMQ_EVENT_ACCEPTED |
                                    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED
                              : ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CONNECT_RETRIED |
                                    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;
    if (zmq_socket_monitor(mSocket.handle(), address.c_str(), events) != 0)
    {
        return;
    }
    zmq::socket_t monitor(Context(), zmq::socket_type::pair);
    monitor.connect(address);
    mMonitor = std::move(monitor);
}

// With mMutex held.
void Link::OpenEndpoint()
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
std::string Link::RestrictSocketFile(const std::string& endpoint)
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

void Link::StartWatcher()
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
    mWatcherWake = ::eventfd(0, EFD_CLOEXEC);
    if (mWatcherWake < 0)
    {
        return;
    }
    try
    {
        mWatcher = std::thread(&Link::Watcher, this, monitor);
    }
    catch (const std::system_error&)
    {
        ::close(mWatcherWake);
        mWatcherWake = -1;
    }
}

void Link::StopWatcher() { EndThread(mWatcher, mWatcherWake); }

// The watcher thread. The monitor's descriptor tells that new events came
// (ZeroMQ's edge-triggered ZMQ_FD): those left unread (a storm's, read in part)
// are looked at without waiting. While the endpoint cannot be opened again it
// looks at the pace of the attempts.
void Link::Watcher(int monitor)
{
    for (;;)
    {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mEndpointOpen)
            {
                timeoutMs = std::max(mscReopenRetryMs - ElapsedMs(mOpenAttemptTime), 0);
            }
            try
            {
                if ((mMonitor.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0)
                {
                    timeoutMs = 0;
                }
            }
            catch (const zmq::error_t&)
            {
            }
        }
        pollfd items[2] = {{monitor, POLLIN, 0}, {mWatcherWake, POLLIN, 0}};
        if ((::poll(items, 2, timeoutMs) < 0 && errno != EINTR) || items[1].revents != 0)
        {
            return;
        }
        Lines lines(mSink);
        std::lock_guard<std::mutex> lock(mMutex);
        if (!TakeEvents(lines))
        {
            return; // it would wake for ever: the owner's looks go on
        }
    }
}

// With mMutex held.
bool Link::TakeEvents(Lines& lines)
{
    if (!mMonitor)
    {
        return true;
    }
    try
    {
        zmq::message_t event;
        while (mMonitor.recv(event, zmq::recv_flags::dontwait))
        {
            if (event.more())
            {
                // The endpoint, sent with the event.
                zmq::message_t address;
                (void)mMonitor.recv(address, zmq::recv_flags::dontwait);
            }
            uint16_t kind = 0;
            uint32_t value = 0;
            EventOf(event, kind, value);
            const int descriptor = static_cast<int>(value);
            if (!mBound)
            {
                // A connecting socket: a closed connection is made again unless a
                // protocol error ended its session (no attempt follows then).
                switch (kind)
                {
                case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
                    mHandshakeFailure = "its handshake refused with status " + std::to_string(value);
                    break;
                case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
                    mHandshakeFailure = "a protocol error in its handshake, code " + std::to_string(value);
                    break;
                case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: mHandshakeFailure.clear(); break;
                case ZMQ_EVENT_DISCONNECTED:
                    mConnectionLost = true;
                    mConnectionLostTime = std::chrono::steady_clock::now();
                    mLostCause = mHandshakeFailure.empty()
                                     ? "a frame above " + std::to_string(mBounds.mMaxFrameBytes) +
                                           " bytes or another protocol error after its handshake"
                                     : mHandshakeFailure;
                    mHandshakeFailure.clear();
                    break;
                default: mConnectionLost = false; break;
                }
            }
            else if (kind == ZMQ_EVENT_LISTENING)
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
            else if (kind == ZMQ_EVENT_ACCEPTED)
            {
                mConnections.insert(descriptor);
                if (static_cast<int>(mConnections.size()) > 3 * mMaxConnections + (mAdmission.LetIn() != 0 ? 1 : 0))
                {
                    // A storm: acted on at once, not once ZeroMQ's I/O thread, which
                    // accepts as fast as it tells, lets the events run dry.
                    break;
                }
            }
            else if (kind == ZMQ_EVENT_DISCONNECTED)
            {
                mConnections.erase(descriptor);
            }
            else if (kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && mAdmission.LetIn() != 0)
            {
                // Only the connection let in completes its handshake; its pipe is on
                // its way to the socket (sent before this event).
                mAdmission.HandshakeCompleted();
                mFree = false;
            }
        }
    }
    catch (const zmq::error_t& error)
    {
        lines.Add(LEVEL_ERROR, "WatchConnections", std::string("Failed to watch ZMQ connections: ") + error.what());
        return false;
    }
    const int open = static_cast<int>(mConnections.size());
    if (mBound && open > mMaxConnections + (mAdmission.LetIn() != 0 ? 1 : 0))
    {
        ReopenLocked(lines);
        mReopenedWith = std::max(mReopenedWith, open);
        if (mTooManyLines.Due())
        {
            lines.Add(LEVEL_WARNING, "WatchConnections",
                      "Too many connections to " + mEndpoint + " (" + std::to_string(open) + ", at most " +
                          std::to_string(mMaxConnections) + "): endpoint opened again.");
        }
    }
    else if (mBound && !mEndpointOpen && ElapsedMs(mOpenAttemptTime) >= mscReopenRetryMs)
    {
        ReopenLocked(lines);
    }
    return true;
}

// With mMutex held. Closing the endpoint closes every connection made through it,
// without events for them; the one let in and the held one go with them. An
// endpoint that is not open is opened. One that cannot be opened again (no
// descriptor left during a storm, a folder in the socket file's place...) is tried
// again every mscReopenRetryMs, its failure logged at most once a second.
void Link::ReopenLocked(Lines& lines)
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
        mAdmission.DroppedAll();
        mFree = false;
        mHeldDropped = mHeld != 0;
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
            lines.Add(LEVEL_ERROR, "Reopen", "Failed to reopen ZMQ endpoint " + mEndpoint + ": " + error.what());
        }
        return;
    }
    mEndpointOpen = true;
    const std::string restriction = mBound ? RestrictSocketFile(mEndpoint) : std::string();
    if (!restriction.empty())
    {
        lines.Add(LEVEL_ERROR, "Reopen", restriction);
    }
}

bool Link::Reopen()
{
    Lines lines(mSink);
    std::lock_guard<std::mutex> lock(mMutex);
    // The listening descriptor's event first: the close awaited is that one's.
    TakeEvents(lines);
    ReopenLocked(lines);
    return mEndpointOpen;
}

sChanges Link::Watch()
{
    sChanges changes;
    Lines lines(mSink);
    std::lock_guard<std::mutex> lock(mMutex);
    TakeEvents(lines);
    changes.mReopenedWith = mReopenedWith;
    mReopenedWith = 0;
    // Reported once the socket let go of it too (asking for its events moves that on).
    if (mConnectionLost && ElapsedMs(mConnectionLostTime) >= mscReconnectDelayMs &&
        (SocketEvents() & ZMQ_POLLOUT) == 0)
    {
        mConnectionLost = false;
        changes.mClosedForGood = true;
        changes.mCause = mLostCause;
    }
    return changes;
}

// With mMutex held. Asking for the socket's events also makes it take in what
// ZeroMQ's I/O thread told it: a pipe attached or ended, frames arrived.
int Link::SocketEvents()
{
    int events = 0;
    try
    {
        events = mSocket.get(zmq::sockopt::events);
    }
    catch (const zmq::error_t&)
    {
        return 0;
    }
    if (events != 0)
    {
        mAdmission.Reached();
    }
    return events;
}

// With mMutex held. The socket reads from and sends to no peer: the last one's
// pipe has been read to its end and let go of. ZeroMQ tells the socket to end a
// pipe before its I/O thread writes the pipe's last item: a socket that has just
// taken the first may look done with a pipe whose end it has not acknowledged
// yet, and a new pipe that comes before then is refused by the socket. So it has
// to look done for mscSettleMs, seen at two looks at least.
bool Link::IsFree()
{
    if (!mEndpointOpen || !mClosingListeners.empty() || SocketEvents() != 0)
    {
        mFree = false;
        return false;
    }
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (!mFree)
    {
        mFree = true;
        mFreeSince = now;
    }
    return now - mFreeSince >= std::chrono::milliseconds(mscSettleMs);
}

// With mMutex held. A peer the socket holds can always be sent to (the outgoing
// bound in bytes refuses first): one that cannot has gone, or is not attached yet.
bool Link::IsThereLocked(std::uint64_t connection)
{
    return (connection == 0 || connection == mAdmission.LetIn()) && (SocketEvents() & ZMQ_POLLOUT) != 0;
}

bool Link::LetsIn(const std::string& peer, std::string& userId)
{
    bool admitted = false;
    Lines lines(mSink);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        TakeEvents(lines);
        const bool free = IsFree();
        if (DropUnreachableLocked(free, lines))
        {
            return false; // this newcomer went with the others; it connects again
        }
        std::uint64_t connection = 0;
        admitted = mAdmission.Admit(peer, free, connection);
        if (admitted)
        {
            userId = std::to_string(connection);
            lines.Debug("LetsIn", "Connection " + userId + " of " + (peer.empty() ? "an unknown process" : peer) +
                                      " let in on " + mEndpoint + ".");
        }
        else if (mRefusalLines.Due())
        {
            lines.Add(LEVEL_INFO, "LetsIn",
                      "Newcomer on " + mEndpoint + " refused for now: another connection is let in (" +
                          std::to_string(mRefusalLines.Covered()) + " refused since the last line).");
        }
    }
    return admitted;
}

bool Link::Hold(std::uint64_t connection)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!IsThereLocked(connection))
    {
        return false;
    }
    mHeld = connection;
    mHeldDropped = false;
    mAdmission.Asked(connection);
    return true;
}

bool Link::HeldThere()
{
    Lines lines(mSink);
    std::lock_guard<std::mutex> lock(mMutex);
    TakeEvents(lines);
    return mHeld == 0 || (!mHeldDropped && IsThereLocked(mHeld));
}

bool Link::Departed(std::uint64_t connection)
{
    Lines lines(mSink);
    std::lock_guard<std::mutex> lock(mMutex);
    TakeEvents(lines);
    if (mHeld == 0 || (connection == mHeld && !mHeldDropped))
    {
        return false;
    }
    mHeld = 0;
    mHeldDropped = false;
    mAdmission.HeldGone();
    return true;
}

std::uint64_t Link::NoRequest(std::uint64_t connection)
{
    Lines lines(mSink);
    std::lock_guard<std::mutex> lock(mMutex);
    TakeEvents(lines);
    if (connection == 0 || connection != mAdmission.LetIn())
    {
        return 0;
    }
    if (mAdmission.SilentAtFrame())
    {
        DropSilentLocked(lines);
        return 0;
    }
    return PromptLocked();
}

Link::sFollow Link::Follow()
{
    sFollow follow;
    Lines lines(mSink);
    std::lock_guard<std::mutex> lock(mMutex);
    TakeEvents(lines);
    // A look at the socket that the door's next one may count on.
    DropUnreachableLocked(IsFree(), lines);
    if (mHeld != 0 && (mHeldDropped || !IsThereLocked(mHeld)))
    {
        mHeld = 0;
        mHeldDropped = false;
        mAdmission.HeldGone();
        follow.mHeldGone = true;
    }
    // A frame that came since the owner looked may be its request.
    if (mAdmission.SilentDropDue() && (SocketEvents() & ZMQ_POLLIN) == 0)
    {
        DropSilentLocked(lines);
        return follow;
    }
    follow.mPrompt = PromptLocked();
    return follow;
}

// With mMutex held.
std::uint64_t Link::PromptLocked()
{
    const std::uint64_t due = mAdmission.PromptDue();
    return due != 0 && IsThereLocked(due) ? due : 0;
}

// With mMutex held.
void Link::DropSilentLocked(Lines& lines)
{
    lines.Add(LEVEL_WARNING, "WatchConnections",
              "Connection let in on " + mEndpoint + " did not ask to authenticate within " +
                  std::to_string(Admission::mscSilentMs / 1000) + " s while another waited: endpoint opened again.");
    mAdmission.DroppingSilent();
    ReopenLocked(lines);
}

// With mMutex held.
bool Link::DropUnreachableLocked(bool free, Lines& lines)
{
    if (!mAdmission.UnreachableDropDue(free))
    {
        return false;
    }
    lines.Add(LEVEL_WARNING, "WatchConnections",
              "Connection let in on " + mEndpoint +
                  " completed its handshake but the socket did not take it: endpoint opened again.");
    ReopenLocked(lines);
    return true;
}

void Link::Prompted(std::uint64_t connection)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAdmission.Prompted(connection);
}

void Link::SetAskRequired(bool required)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAdmission.SetAskRequired(required);
}

bool Link::SetTimeouts(int sendTimeout, int receiveTimeout)
{
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            mSocket.set(zmq::sockopt::sndtimeo, sendTimeout);
            mSocket.set(zmq::sockopt::rcvtimeo, receiveTimeout);
            mSendTimeout = sendTimeout;
            mReceiveTimeout = receiveTimeout;
            return true;
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    mSink(LEVEL_ERROR, "SetTimeouts", "Failed to set ZMQ time-outs: " + failure);
    return false;
}

std::int64_t Link::GetOutgoingBytes() { return mpOutgoingBytes->load(); }

// One send or receive: tried at once, then (blocking) again whenever the socket
// may have changed (its ZMQ_FD), at least every wait slice, until the time-out,
// read under mMutex, has run out. The wait itself is made without mMutex: the
// door and the watcher are never kept waiting behind a blocking call (the mutex is
// not fair: one that is taken back at once shuts them out). A ZeroMQ error is
// logged as the method's failure.
template <typename Attempt>
bool Link::Transfer(const int& timeoutMs, bool blocking, const char* method, const char* failureText, Attempt attempt)
{
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string failure;
    for (;;)
    {
        int sliceMs = mscWaitSliceMs;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            try
            {
                if (attempt())
                {
                    return true;
                }
            }
            catch (const zmq::error_t& error)
            {
                failure = error.what();
                break;
            }
            if (timeoutMs >= 0)
            {
                sliceMs = std::min(sliceMs, timeoutMs - ElapsedMs(start));
            }
            if (!blocking || sliceMs <= 0)
            {
                return false;
            }
        }
        pollfd item = {mSocketFd, POLLIN, 0};
        (void)::poll(&item, 1, sliceMs);
    }
    mSink(LEVEL_ERROR, method, failureText + failure);
    return false;
}

bool Link::Send(const std::string& text, bool blocking)
{
    // The message is counted once it is made, and judged against the bound then:
    // one that does not fit ends the call at once, even a blocking one.
    const std::int64_t counted = static_cast<std::int64_t>(text.size()) + mscMessageOverheadBytes;
    zmq::message_t frame;
    bool made = false;
    bool dropped = false;
    bool logDrop = false;
    std::int64_t waiting = 0;
    std::uint64_t droppedCount = 0;
    const bool sent = Transfer(mSendTimeout, blocking, "Send", "Failed to send to ZMQ: ", [&]() {
        if (!made)
        {
            waiting = mpOutgoingBytes->load();
            if (waiting > 0 && waiting + counted > mBounds.mMaxOutgoingBytes)
            {
                dropped = true;
                logDrop = mDropLines.Due();
                droppedCount = mDropLines.Covered();
                return true;
            }
            frame = CountedFrame(text, counted, mpOutgoingBytes);
            made = true;
        }
        return mSocket.send(frame, zmq::send_flags::dontwait).has_value();
    });
    if (logDrop)
    {
        mSink(LEVEL_WARNING, "Send",
              "Outgoing queue to " + mEndpoint + " full (" + std::to_string(waiting) + " bytes waiting): message of " +
                  std::to_string(text.size()) + " bytes dropped (" + std::to_string(droppedCount) +
                  " dropped since the last line).");
    }
    return sent && !dropped;
}

bool Link::Receive(std::string& text, bool blocking, std::uint64_t& connection)
{
    zmq::message_t frame;
    return Transfer(mReceiveTimeout, blocking, "Receive", "Failed to receive from ZMQ: ", [&]() {
        if (!mSocket.recv(frame, zmq::recv_flags::dontwait))
        {
            return false;
        }
        text.assign(frame.data<char>(), frame.size());
        // The number the door gave the frame's connection.
        const char* const userId = zmq_msg_gets(frame.handle(), "User-Id");
        connection = userId != nullptr ? std::strtoull(userId, nullptr, 10) : 0;
        return true;
    });
}

bool Link::WaitForFrame(int timeoutMs)
{
    // As a blocking receive waits: the door may have to let the frame's client in.
    return Transfer(timeoutMs, true, "WaitForFrame", "Failed to poll ZMQ: ",
                    [this]() { return (SocketEvents() & ZMQ_POLLIN) != 0; });
}

} // namespace LinkDoor
