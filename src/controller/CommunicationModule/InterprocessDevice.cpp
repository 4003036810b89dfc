#include "CommunicationModule/InterprocessDevice.h"

#include "LoggingModule/LoggerManager.h"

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

InterprocessDevice::InterprocessDevice() : mSocket(msZmqContext, zmq::socket_type::pair), mLinger(-1) {}

InterprocessDevice::~InterprocessDevice()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A frame queued just before closing (the closing "RESET") is given time to
    // reach the peer; an unbounded linger would hold the process at exit for a
    // peer that is gone.
    const int linger = mLinger >= 0 ? mLinger : mscCloseLingerMs;
    try
    {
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
        mSocket.set(zmq::sockopt::maxmsgsize, mscMaxFrameBytes);
    }
    catch (const zmq::error_t& error)
    {
        failure = error.what();
    }
    LoggerManager::LogDebugMessage(gscModule, where,
                                   (bind ? "Bind ZMQ socket server: " : "Connect to ZMQ socket server: ") + endpoint);
    if (failure.empty())
    {
        std::lock_guard<std::mutex> lock(mMutex);
        try
        {
            if (bind)
            {
                mSocket.bind(endpoint);
            }
            else
            {
                mSocket.connect(endpoint);
            }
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
    if (bind && endpoint.compare(0, std::strlen(gscIpcScheme), gscIpcScheme) == 0)
    {
        const std::string path = endpoint.substr(std::strlen(gscIpcScheme));
        if (!path.empty() && path[0] != '@' && ::chmod(path.c_str(), 0660) != 0)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Failed to restrict ZMQ socket file " + path + ": " + std::strerror(errno));
        }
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
