#ifndef COMMUNICATIONMODULE_INTERPROCESSDEVICE_H
#define COMMUNICATIONMODULE_INTERPROCESSDEVICE_H

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace CommunicationModule
{

// One ZeroMQ PAIR socket: one text per frame. Every socket access is serialised
// by mMutex, so one thread may send while another receives; the socket's
// connection events (read from its monitor) and what they tell are guarded by
// the same lock.
//
// What a peer can make it hold is bounded (sReceiveBounds): a larger frame closes
// the peer's connection, and ZeroMQ does not connect again after that:
// WatchConnections tells, the owner reopens.
class InterprocessDevice
{
public:
    // What one link may hold of what its peer sent: frames of at most
    // mMaxFrameBytes (ZMQ_MAXMSGSIZE), at most mMaxQueuedFrames of them waiting
    // to be read (ZMQ_RCVHWM; the peer's side keeps the rest), and the one being
    // decoded: (mMaxQueuedFrames + 1) x mMaxFrameBytes at most.
    struct sReceiveBounds
    {
        int64_t mMaxFrameBytes;
        int mMaxQueuedFrames;
    };

    // What the connection events read by WatchConnections tell.
    struct sConnectionEvents
    {
        bool clientsChanged = false; // bound socket: a client connected or left
        bool closedForGood = false;  // connecting socket: closed, no new attempt follows
    };

    InterprocessDevice();
    virtual ~InterprocessDevice();

    // Times in milliseconds, -1 for no limit.
    bool InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    bool InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    // Before InitializeServer or InitializeClient: every connection takes them.
    void SetReceiveBounds(const sReceiveBounds& bounds);
    int64_t GetMaxFrameBytes();
    void SetTimeouts(int sendTimeout, int receiveTimeout);
    int GetFlags(bool blocking);
    bool Send(const std::string& text, bool blocking);
    bool Receive(std::string& text, bool blocking);

    // Reads the socket's connection events without waiting.
    sConnectionEvents WatchConnections();
    // The socket holds a peer it can send to now.
    bool HasPeer();
    // Bound socket: a client is connected, yet the socket holds no peer. A PAIR
    // socket refuses for good a client that connects while it holds another.
    bool RefusesConnectedClient();
    // Closes the endpoint and opens it again, dropping the connections made
    // through it (a bound socket's clients connect again by themselves).
    bool Reopen();

    // The one context of the process, with one I/O thread. It is ended at exit,
    // after the frames still queued had their linger, but within at most
    // mscContextEndMs: a stuck end must not keep the process alive.
    static zmq::context_t& msZmqContext;
    static constexpr int mscContextEndMs = 3000;
    // Time the frames still queued are given to reach the peer, at close or when
    // a connection drops, when the link was opened with an unbounded linger (-1).
    static constexpr int mscCloseLingerMs = 1000;
    // Longest time a blocking call keeps the socket to itself at once.
    static constexpr int mscWaitSliceMs = 20;
    // Bounds of a link that is given none: frames far above the largest message
    // of the system (a "DATA_INIT" of 65,535 values takes about 7 MB).
    static constexpr int64_t mscFrameSizeLimit = 8 * 1024 * 1024;
    static constexpr sReceiveBounds mscDefaultReceiveBounds = {mscFrameSizeLimit, 4};
    // A connection closed without a new attempt (ZeroMQ makes none after a
    // protocol error) is reported this long after it closed: the peer's socket
    // may keep it, with the frames it had queued for it, for its linger (1 s
    // in this system), and a PAIR socket refuses a new connection meanwhile.
    static constexpr int mscReconnectDelayMs = 1500;

private:
    bool Open(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger, bool bind);
    bool WaitSlice(short events, int timeoutMs, int elapsedMs, int& sliceMs);
    // One send or receive: tried at once, then (blocking) again after each wait
    // slice until the time-out, read under mMutex, has run out. A ZeroMQ error is
    // logged as the method's failure.
    template <typename Attempt>
    bool Transfer(short events, const int& timeoutMs, bool blocking, const char* method, const char* failureText,
                  Attempt attempt);
    // These three with mMutex held.
    void StartMonitor();
    void OpenEndpoint();
    bool HasPeerLocked();
    void RestrictSocketFile(const std::string& endpoint, const std::string& where);

    std::mutex mMutex;
    zmq::socket_t mSocket;
    int mSendTimeout;
    int mReceiveTimeout;
    int mLinger;
    sReceiveBounds mReceiveBounds;
    zmq::socket_t mMonitor; // the socket's connection events
    std::string mEndpoint;
    bool mBound;
    int mClients;         // bound socket: clients connected, by the events
    bool mConnectionLost; // connecting socket: closed, no new attempt seen yet
    std::chrono::steady_clock::time_point mConnectionLostTime;
};

} // namespace CommunicationModule

#endif
