#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/stat.h>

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
} // namespace

zmq::context_t& InterprocessDevice::msZmqContext = *gspZmqContext;

InterprocessDevice::InterprocessDevice()
    : mSocket(msZmqContext, zmq::socket_type::pair), mSendTimeout(-1), mReceiveTimeout(-1), mLinger(-1),
      mReceiveBounds(mscDefaultReceiveBounds), mMonitor(), mEndpoint(), mBound(false), mClients(0),
      mConnectionLost(false), mConnectionLostTime()
{
}

InterprocessDevice::~InterprocessDevice()
{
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
            mSocket.set(zmq::sockopt::maxmsgsize, mReceiveBounds.mMaxFrameBytes);
            mSocket.set(zmq::sockopt::rcvhwm, mReceiveBounds.mMaxQueuedFrames);
            mEndpoint = endpoint;
            mBound = bind;
            StartMonitor();
            OpenEndpoint();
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
    if (bind)
    {
        RestrictSocketFile(endpoint, where);
    }
    return true;
}

void InterprocessDevice::SetReceiveBounds(const sReceiveBounds& bounds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReceiveBounds = bounds;
}

int64_t InterprocessDevice::GetMaxFrameBytes()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceiveBounds.mMaxFrameBytes;
}

// With mMutex held. Connection events come in pairs of frames on an inproc
// socket; a link whose monitor cannot start still works, only unwatched.
void InterprocessDevice::StartMonitor()
{
    static std::atomic<unsigned> gsMonitorCount(0);
    const std::string address = "inproc://ipc-link-monitor-" + std::to_string(gsMonitorCount++);
    if (zmq_socket_monitor(mSocket.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECTED |
                               ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CONNECT_RETRIED) != 0)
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
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where,
                                       "Failed to restrict ZMQ socket file " + path + ": " + std::strerror(errno));
    }
}

InterprocessDevice::sConnectionEvents InterprocessDevice::WatchConnections()
{
    sConnectionEvents events;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mMonitor)
        {
            return events;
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
                uint16_t kind = 0;
                if (event.size() >= sizeof(kind))
                {
                    std::memcpy(&kind, event.data(), sizeof(kind));
                }
                if (mBound && (kind == ZMQ_EVENT_ACCEPTED || kind == ZMQ_EVENT_DISCONNECTED))
                {
                    mClients = kind == ZMQ_EVENT_ACCEPTED ? mClients + 1 : std::max(mClients - 1, 0);
                    events.clientsChanged = true;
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
            // A connection closed on a protocol error (a frame above the size
            // limit) is not made again: no attempt follows its close. It is
            // reported once this socket let go of it too (asking for the
            // socket's events moves that on).
            if (mConnectionLost && ElapsedMs(mConnectionLostTime) >= mscReconnectDelayMs && !HasPeerLocked())
            {
                mConnectionLost = false;
                events.closedForGood = true;
            }
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    if (!failure.empty())
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "WatchConnections"),
                                       "Failed to watch ZMQ connections: " + failure);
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
    return mBound && mClients > 0 && !HasPeerLocked();
}

bool InterprocessDevice::Reopen()
{
    std::string failure;
    std::string endpoint;
    bool bound = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        endpoint = mEndpoint;
        bound = mBound;
        try
        {
            // Closing the endpoint closes every connection made through it,
            // without events for them. An endpoint that is not open is opened.
            try
            {
                if (bound)
                {
                    mSocket.unbind(mEndpoint);
                }
                else
                {
                    mSocket.disconnect(mEndpoint);
                }
            }
            catch (const zmq::error_t&)
            {
            }
            mClients = 0;
            mConnectionLost = false;
            OpenEndpoint();
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    const std::string where = LoggingModule::LogLabel(this, "Reopen");
    if (!failure.empty())
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE, where,
                                       "Failed to reopen ZMQ endpoint " + endpoint + ": " + failure);
        return false;
    }
    if (bound)
    {
        RestrictSocketFile(endpoint, where);
    }
    return true;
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
    return Transfer(ZMQ_POLLOUT, mSendTimeout, blocking, "Send", "Failed to send to ZMQ: ", [&]() {
        return mSocket.send(zmq::const_buffer(text.data(), text.size()), zmq::send_flags::dontwait).has_value();
    });
}

bool InterprocessDevice::Receive(std::string& text, bool blocking)
{
    zmq::message_t frame;
    return Transfer(ZMQ_POLLIN, mReceiveTimeout, blocking, "Receive", "Failed to receive from ZMQ: ", [&]() {
        if (!mSocket.recv(frame, zmq::recv_flags::dontwait))
        {
            return false;
        }
        text.assign(frame.data<char>(), frame.size());
        return true;
    });
}

} // namespace CommunicationModule
