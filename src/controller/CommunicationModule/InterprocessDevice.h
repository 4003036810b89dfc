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
// What a peer can make it hold is bounded: a frame above mscMaxFrameBytes closes
// the peer's connection (a client connects again by itself), and at most
// mscMaxQueuedFrames frames wait in the socket, besides the one being decoded:
// (mscMaxQueuedFrames + 1) x mscMaxFrameBytes per link.
//
// A bound socket's connections are watched (a ZeroMQ socket monitor):
// WatchConnections tells when a client connected or left; RefusesConnectedClient
// tells that the PAIR socket refused a client that connected while it still held
// the previous one (it then never reads that client); Reopen mends that.
//
// Threads: each socket access holds mMutex, so the socket is never used by two
// threads at once (in the controller only one thread uses a link at a time); the
// connection events and the client count are guarded by it too. Log lines are
// written outside the lock.
class InterprocessDevice
{
public:
    // What the connection events read by WatchConnections tell (bound socket).
    struct sConnectionEvents
    {
        bool mClientConnected = false;
        bool mClientReady = false; // a client's connection completed its handshake
        bool mClientLeft = false;
    };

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

    // Reads the socket's connection events without waiting.
    sConnectionEvents WatchConnections();
    // The events count a connected client (always true for a socket whose
    // connections are not watched, such as a connecting one).
    bool HasClient();
    // Bound socket: a client is connected and the socket holds a peer, one it
    // can send to or one whose frames wait (a connection that has just ended may
    // look held a little longer).
    bool HoldsClient();
    // Bound socket: a client whose connection completed its handshake is
    // connected, yet the socket holds no peer. A held client that stops reading
    // looks the same once its queue is full: only meaningful while no client is
    // known to be held.
    bool RefusesConnectedClient();
    // Closes the endpoint and opens it again, dropping every connection made
    // through it (a bound socket's clients connect again by themselves).
    bool Reopen();

    // The one context of the process, with one I/O thread. It is ended at exit,
    // within at most mscContextEndMs: a stuck end must not keep the process alive.
    static zmq::context_t& msZmqContext;
    static constexpr int mscContextEndMs = 3000;
    // Time the frames still queued at close (the closing "RESET") are given to
    // reach the peer when the link was opened with an unbounded linger (-1).
    static constexpr int mscCloseLingerMs = 1000;
    // Largest frame accepted from a peer. Every message sent to the controller
    // is small: the largest it handles ("IO"/"IO_ANALOG_OUTPUT", "RETURN_TO_FACTORY"
    // with their one parameter) takes under 100 bytes. 16 KiB leaves room for a
    // peer's longer texts, and keeps what the costliest frame takes the single
    // timer thread to read (5,000 empty objects: half a millisecond on a PC, a few
    // on the board) far below its 50 ms period.
    static constexpr int64_t mscMaxFrameBytes = 16 * 1024;
    // Frames waiting in the socket at most (ZMQ_RCVHWM; the peer's side keeps
    // the rest). The hub reads up to this many per tick even when the I/O thread
    // cannot refill the socket meanwhile (a single-core board), far above what
    // the peers send.
    static constexpr int mscMaxQueuedFrames = 16;

private:
    bool Open(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger, bool bind);
    // These three with mMutex held.
    void StartMonitor();
    void OpenEndpoint();
    bool HasPeerLocked();

    void RestrictSocketFile(const std::string& endpoint, const std::string& where);

    std::mutex mMutex;
    zmq::socket_t mSocket;
    int mLinger;
    zmq::socket_t mMonitor; // the socket's connection events
    std::string mEndpoint;
    bool mBound;
    int mClients;      // bound socket: clients connected, by the events
    int mReadyClients; // of them, those whose handshake completed (at most)
};

} // namespace CommunicationModule

#endif
