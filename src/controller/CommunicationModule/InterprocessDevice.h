#ifndef COMMUNICATIONMODULE_INTERPROCESSDEVICE_H
#define COMMUNICATIONMODULE_INTERPROCESSDEVICE_H

#include <zmq.hpp>

#include <cstdint>
#include <mutex>
#include <string>

namespace CommunicationModule
{

// One ZeroMQ PAIR socket: one text per frame.
//
// Threads: each send and receive holds mMutex, so the socket is never used by two
// threads at once (in the controller only one thread uses a link at a time).
// Log lines are written outside the lock.
class InterprocessDevice
{
public:
    InterprocessDevice();
    virtual ~InterprocessDevice();

    // Times in milliseconds, -1 for no limit. A bound socket file gets the mode
    // 0660: only the owner and its group may talk to the controller.
    bool InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    bool InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    // Exceptions of the ZeroMQ binding reach the caller.
    void SetTimeouts(int sendTimeout, int receiveTimeout);
    int GetFlags(bool blocking);
    // False when the socket would block (nothing sent, nothing pending).
    bool Send(const std::string& text, bool blocking);
    bool Receive(std::string& text, bool blocking);

    // The one context of the process, with one I/O thread. It is ended at exit,
    // within at most mscContextEndMs: a stuck end must not keep the process alive.
    static zmq::context_t& msZmqContext;
    static constexpr int mscContextEndMs = 3000;
    // Time the frames still queued at close (the closing "RESET") are given to
    // reach the peer when the link was opened with an unbounded linger (-1).
    static constexpr int mscCloseLingerMs = 1000;
    // Largest frame accepted from a peer, the backend's bound too (far above any
    // message of the system); a larger one drops that peer's connection (the peer
    // may connect again).
    static constexpr int64_t mscMaxFrameBytes = 8 * 1024 * 1024;

private:
    bool Open(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger, bool bind);

    std::mutex mMutex;
    zmq::socket_t mSocket;
    int mLinger;
};

} // namespace CommunicationModule

#endif
