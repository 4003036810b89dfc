#ifndef COMMUNICATIONMODULE_INTERPROCESSDEVICE_H
#define COMMUNICATIONMODULE_INTERPROCESSDEVICE_H

#include <zmq.hpp>

#include <mutex>
#include <string>

namespace CommunicationModule
{

// One ZeroMQ PAIR socket: one text per frame. Every socket access is serialised
// by mMutex, so one thread may send while another receives.
class InterprocessDevice
{
public:
    InterprocessDevice();
    virtual ~InterprocessDevice();

    // Times in milliseconds, -1 for no limit.
    bool InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    bool InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    void SetTimeouts(int sendTimeout, int receiveTimeout);
    int GetFlags(bool blocking);
    bool Send(const std::string& text, bool blocking);
    bool Receive(std::string& text, bool blocking);

    // The one context of the process, with one I/O thread. It is ended at exit,
    // after the frames still queued had their linger, but within at most
    // mscContextEndMs: a stuck end must not keep the process alive.
    static zmq::context_t& msZmqContext;
    static constexpr int mscContextEndMs = 3000;
    // Time the frames still queued at close are given to reach the peer when the
    // link was opened with an unbounded linger (-1).
    static constexpr int mscCloseLingerMs = 1000;
    // Longest time a blocking call keeps the socket to itself at once.
    static constexpr int mscWaitSliceMs = 20;

private:
    bool Open(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger, bool bind);
    bool WaitSlice(short events, int timeoutMs, int elapsedMs, int& sliceMs);
    // One send or receive: tried at once, then (blocking) again after each wait
    // slice until the time-out, read under mMutex, has run out. A ZeroMQ error is
    // logged as the method's failure.
    template <typename Attempt>
    bool Transfer(short events, const int& timeoutMs, bool blocking, const char* method, const char* failureText,
                  Attempt attempt);

    std::mutex mMutex;
    zmq::socket_t mSocket;
    int mSendTimeout;
    int mReceiveTimeout;
    int mLinger;
};

} // namespace CommunicationModule

#endif
