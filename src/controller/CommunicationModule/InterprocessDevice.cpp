#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>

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
    : mSocket(msZmqContext, zmq::socket_type::pair), mLinger(-1), mMonitor(), mEndpoint(), mBound(false), mClients(0),
      mReadyClients(0)
{
}

InterprocessDevice::~InterprocessDevice()
{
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
    }
    return true;
}

// With mMutex held. Connection events come as pairs of frames on an inproc
// socket; a link whose monitor cannot start still works, only unwatched.
void InterprocessDevice::StartMonitor()
{
    static std::atomic<unsigned> gsMonitorCount(0);
    const std::string address = "inproc://controller-link-monitor-" + std::to_string(gsMonitorCount++);
    if (zmq_socket_monitor(mSocket.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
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
                // The events do not tell which connection completed its handshake:
                // a client that leaves may be one that had not, so the count of
                // ready clients is only ever bounded by the connected ones.
                if (kind == ZMQ_EVENT_ACCEPTED)
                {
                    ++mClients;
                    events.mClientConnected = true;
                }
                else if (kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
                {
                    mReadyClients = std::min(mReadyClients + 1, mClients);
                    events.mClientReady = true;
                }
                else if (kind == ZMQ_EVENT_DISCONNECTED)
                {
                    mClients = std::max(mClients - 1, 0);
                    mReadyClients = std::min(mReadyClients, mClients);
                    events.mClientLeft = true;
                }
            }
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    if (!failure.empty())
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "WatchConnections"),
                                       "Failed to watch ZMQ connections: " + failure);
    }
    return events;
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

bool InterprocessDevice::HasClient()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return !mMonitor || mClients > 0;
}

bool InterprocessDevice::HoldsClient()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBound && mClients > 0 && HasPeerLocked();
}

bool InterprocessDevice::RefusesConnectedClient()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBound && mReadyClients > 0 && !HasPeerLocked();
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
            mReadyClients = 0;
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
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to reopen ZMQ endpoint " + endpoint + ": " + failure);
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
    std::lock_guard<std::mutex> lock(mMutex);
    mSocket.set(zmq::sockopt::sndtimeo, sendTimeout);
    mSocket.set(zmq::sockopt::rcvtimeo, receiveTimeout);
}

int InterprocessDevice::GetFlags(bool blocking) { return blocking ? 0 : ZMQ_DONTWAIT; }

bool InterprocessDevice::Send(const std::string& text, bool blocking)
{
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            zmq::message_t frame(text.data(), text.size());
            return mSocket.send(frame, static_cast<zmq::send_flags>(GetFlags(blocking))).has_value();
        }
        catch (const zmq::error_t& error)
        {
            failure = error.what();
        }
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Send"),
                                   "Failed to send to ZMQ: " + failure);
    return false;
}

bool InterprocessDevice::Receive(std::string& text, bool blocking)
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
