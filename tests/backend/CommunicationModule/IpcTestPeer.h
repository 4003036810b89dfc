#ifndef TESTS_COMMUNICATIONMODULE_IPCTESTPEER_H
#define TESTS_COMMUNICATIONMODULE_IPCTESTPEER_H

// A peer application on the far end of a link, for tests: a plain PAIR socket
// on its own context, a bare connection that says nothing, and a private folder
// for the ipc endpoints.

#include "CommunicationModule/InterprocessMessage.h"

#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport
{

// Exact frames of the handshake.
const char* const gscRequestFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"})";
const char* const gscAcceptedFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"ACK_ACCEPTED"})";
const char* const gscDeniedFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"ACK_DENIED"})";
const char* const gscResetFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"RESET"})";

inline std::string Frame(const std::string& id, const std::string& type)
{
    return R"({"id":")" + id + R"(","parameters":{},"type":")" + type + R"("})";
}

class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/tarvo-ipc-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        mPath = pattern;
    }
    ~TempFolder()
    {
        if (DIR* dir = opendir(mPath.c_str()))
        {
            while (dirent* entry = readdir(dir))
            {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                {
                    unlink((mPath + "/" + name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(mPath.c_str());
    }
    std::string Path(const std::string& name) const { return mPath + "/" + name; }
    std::string Endpoint(const std::string& name) const { return "ipc://" + Path(name + ".ipc"); }

private:
    std::string mPath;
};

class TestPeer
{
public:
    TestPeer() : mSocket(Context(), zmq::socket_type::pair) { mSocket.set(zmq::sockopt::linger, 0); }

    void Bind(const std::string& endpoint) { mSocket.bind(endpoint); }
    void Connect(const std::string& endpoint) { mSocket.connect(endpoint); }
    // Before Bind or Connect: frames it keeps unread (the rest wait on the sender's side).
    void SetReceiveQueue(int frames) { mSocket.set(zmq::sockopt::rcvhwm, frames); }
    // Gives what it still holds that long to leave, then closes.
    void Close(int lingerMs)
    {
        mSocket.set(zmq::sockopt::linger, lingerMs);
        mSocket.close();
    }

    void SendRaw(const std::string& text) { mSocket.send(zmq::buffer(text), zmq::send_flags::none); }
    // Without waiting: false when the socket has nowhere to queue it (refused).
    bool SendRawNow(const std::string& text)
    {
        return mSocket.send(zmq::buffer(text), zmq::send_flags::dontwait).has_value();
    }
    void Send(const std::string& id, const std::string& type) { SendRaw(Frame(id, type)); }
    void Send(CommunicationModule::InterprocessMessage& message)
    {
        std::string text;
        message.Serialize(text);
        SendRaw(text);
    }

    // Next frame, or "" when none came in time.
    std::string Next(int timeoutMs = 15000)
    {
        zmq_pollitem_t item = {mSocket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0)
        {
            return std::string();
        }
        zmq::message_t frame;
        if (!mSocket.recv(frame, zmq::recv_flags::dontwait))
        {
            return std::string();
        }
        return frame.to_string();
    }

    // Every frame that arrives within the window.
    std::vector<std::string> Collect(int windowMs)
    {
        std::vector<std::string> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
        while (true)
        {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0)
            {
                return frames;
            }
            std::string frame = Next(left);
            if (!frame.empty())
            {
                frames.push_back(frame);
            }
        }
    }

private:
    static zmq::context_t& Context()
    {
        static zmq::context_t context(1);
        return context;
    }

    zmq::socket_t mSocket;
};

// What a ZeroMQ PAIR client sends to open a connection (ZMTP 3.1, no security):
// its greeting, then, once it has the server's, its READY command and frames
// (libzmq 4.3 drops a connection whose greeting comes in one write with what
// follows it).
inline std::string ZmtpGreeting()
{
    return std::string("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x01", 12) + std::string("NULL", 4) + std::string(16 + 32, '\0');
}
inline std::string ZmtpReady()
{
    const std::string ready = std::string("\x05READY\x0bSocket-Type\0\0\0\x04PAIR", 26);
    return std::string("\x04", 1) + std::string(1, static_cast<char>(ready.size())) + ready;
}
// A frame of less than 256 bytes.
inline std::string ZmtpFrame(const std::string& text)
{
    return std::string("\0", 1) + std::string(1, static_cast<char>(text.size())) + text;
}

// A connection to a unix socket that says nothing: no ZeroMQ greeting, no frame
// (unless the test sends them).
class RawConnection
{
public:
    explicit RawConnection(const std::string& path) : mFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        mConnected = mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection()
    {
        if (mFd >= 0)
        {
            ::close(mFd);
        }
    }
    bool Connected() const { return mConnected; }
    bool Send(const std::string& bytes)
    {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // ZeroMQ sent its greeting: the connection was accepted.
    bool Greeted(int timeoutMs) { return Read(timeoutMs) > 0; }
    // The other side closed it, and none of what it sent since the connection was
    // made contains that text (what fits a page: no allocation, it may run in a
    // forked child).
    bool ClosedWithout(const char* text, int timeoutMs)
    {
        return Closed(timeoutMs) && ::memmem(mReceived, mReceivedSize, text, std::strlen(text)) == nullptr;
    }
    // The other side closed it (what it sent before is read first).
    bool Closed(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true)
        {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            const ssize_t got = Read(std::max(left, 0));
            if (got <= 0)
            {
                return got == 0 || (got < 0 && errno != EAGAIN);
            }
        }
    }

private:
    // Bytes read, 0 at the end, -1 with EAGAIN when nothing came in time.
    ssize_t Read(int timeoutMs)
    {
        pollfd item = {mFd, POLLIN, 0};
        if (::poll(&item, 1, timeoutMs) <= 0)
        {
            errno = EAGAIN;
            return -1;
        }
        char buffer[256];
        const ssize_t got = ::recv(mFd, buffer, sizeof(buffer), MSG_DONTWAIT);
        const std::size_t kept = got > 0 ? std::min(static_cast<std::size_t>(got), sizeof(mReceived) - mReceivedSize) : 0;
        std::memcpy(mReceived + mReceivedSize, buffer, kept);
        mReceivedSize += kept;
        return got;
    }

    int mFd;
    bool mConnected = false;
    char mReceived[4096]; // since the connection was made
    std::size_t mReceivedSize = 0;
};

// A body run in a child process of its own, for a peer that is another program
// than the test process, as a restarted peer or a second copy of one is. The
// child may only make system calls on what was made before the fork
// (RawConnection, texts built beforehand): the test process has threads.
class ChildProcess
{
public:
    explicit ChildProcess(const std::function<bool()>& body) : mPid(::fork())
    {
        if (mPid == 0)
        {
            ::_exit(body() ? 0 : 1);
        }
    }
    ~ChildProcess()
    {
        if (mPid > 0 && !mEnded)
        {
            ::kill(mPid, SIGKILL);
            Reap(0);
        }
    }
    // True once it ended; Succeeded() then tells whether the body returned true.
    bool Ended() { return mEnded || Reap(WNOHANG); }
    bool Succeeded() const { return mSucceeded; }

private:
    bool Reap(int options)
    {
        int status = 0;
        if (mPid <= 0 || ::waitpid(mPid, &status, options) != mPid)
        {
            return mPid <= 0;
        }
        mEnded = true;
        mSucceeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return true;
    }

    pid_t mPid;
    bool mEnded = false;
    bool mSucceeded = false;
};

} // namespace TestSupport

#endif
