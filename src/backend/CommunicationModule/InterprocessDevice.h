#ifndef COMMUNICATIONMODULE_INTERPROCESSDEVICE_H
#define COMMUNICATIONMODULE_INTERPROCESSDEVICE_H

#include "CommunicationModule/LogPace.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace CommunicationModule
{

// One ZeroMQ PAIR socket: one text per frame.
//
// What a peer can make it hold is bounded (sLinkBounds): a larger frame closes
// the peer's connection, and ZeroMQ does not connect again after that:
// WatchConnections tells, the owner reopens. What it holds for a peer that does
// not read is bounded in bytes: a message that does not fit is dropped. A bound
// socket keeps at most mscMaxConnections connections: beyond, it opens its
// endpoint again at once (WatchConnections tells). An endpoint that cannot be
// opened again is tried again every mscReopenRetryMs, never because an event came.
//
// A bound socket has a door: ZeroMQ's authentication hook (ZAP) asks the
// process's one handler about each connection during its handshake, before the
// PAIR socket attaches it, and the handler asks the device that owns the
// connection's domain (its endpoint). While the owner holds a connection
// (HoldConnection) that has not left, a newcomer is refused and closed by
// ZeroMQ itself: nothing of it stays. A refused client makes no new attempt.
//
// A bound socket knows its connections by a number given at ZMQ_EVENT_ACCEPTED
// (descriptors are reused at once), mapped from the descriptor until
// ZMQ_EVENT_DISCONNECTED; a received frame tells its descriptor.
//
// Threads: any thread may call any method; a bound socket's watcher thread reads
// the connection events as they come, since ZeroMQ accepts thousands of
// connections a second between two looks of the owner; the door's thread asks
// AdmitsNewcomer. ZeroMQ's I/O thread frees what was sent. Locks: mMutex
// serialises every access to the socket and guards the state of the endpoint and
// the pace of the drop line; mWatchMutex guards the monitor, the connection
// events and what they tell, so that the door never waits behind a blocking call.
// Lock order: mMutex, then mWatchMutex; both are leaf locks for the rest of the
// program (nothing is logged while they are held). The count of outgoing bytes is
// atomic (the I/O thread lowers it).
class InterprocessDevice
{
public:
    // What one link may hold. Of what its peer sent: frames of at most
    // mMaxFrameBytes (ZMQ_MAXMSGSIZE), at most mMaxQueuedFrames of them waiting to
    // be read (ZMQ_RCVHWM; the peer's side keeps the rest), and the one being
    // decoded: (mMaxQueuedFrames + 1) x mMaxFrameBytes at most. Of what it sends:
    // mMaxOutgoingBytes that ZeroMQ has not yet written to the peer's connection,
    // each message counted with mscMessageOverheadBytes more (a message is taken
    // whatever its size when nothing is waiting).
    struct sLinkBounds
    {
        int64_t mMaxFrameBytes;
        int mMaxQueuedFrames;
        int64_t mMaxOutgoingBytes;
    };

    // What the connection events read by WatchConnections tell.
    struct sConnectionEvents
    {
        bool clientsChanged = false; // bound socket: a client connected, became ready or left
        bool clientReady = false;    // bound socket: a client completed its handshake
        bool closedForGood = false;  // connecting socket: closed, no new attempt follows
        int reopenedWith = 0;        // bound socket: the endpoint was opened again, with so many open
    };

    // Where a received frame came from (bound socket): its connection's descriptor
    // and number, and the peer process (ZeroMQ's "Peer-Address" of a local
    // connection ends with its pid); -1, 0 and 0 when not known. Descriptors are
    // reused at once: a connection that left and a newcomer can share one, not a
    // process.
    struct sFrameSource
    {
        int descriptor = -1;
        std::uint64_t connection = 0;
        long process = 0;
    };

    InterprocessDevice();
    virtual ~InterprocessDevice();

    // Times in milliseconds, -1 for no limit.
    bool InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    bool InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    // Before InitializeServer or InitializeClient: every connection takes them.
    void SetBounds(const sLinkBounds& bounds);
    int64_t GetMaxFrameBytes();
    void SetTimeouts(int sendTimeout, int receiveTimeout);
    int GetFlags(bool blocking);
    // False also when the message does not fit the outgoing bound (dropped, even
    // by a blocking call), logged at most once a second.
    bool Send(const std::string& text, bool blocking);
    bool Receive(std::string& text, bool blocking);
    bool Receive(std::string& text, bool blocking, sFrameSource& source);
    // Bytes of messages ZeroMQ still holds for the peer, as counted for the bound.
    int64_t GetOutgoingBytes();

    // Reads the socket's connection events without waiting.
    sConnectionEvents WatchConnections();
    // Bound socket: the connection the owner holds (connection 0: none); while it
    // has not left, the door refuses newcomers of other processes.
    void HoldConnection(const sFrameSource& source);
    // Bound socket, asked by the door during the handshake of a newcomer of that
    // process (0: not known): false while the held connection is there. Reads the
    // events that wait first and looks at the held connection itself, so a held
    // client that left and connects again is let in at once.
    bool AdmitsNewcomer(long process);
    // The socket holds a peer it can send to now.
    bool HasPeer();
    // Bound socket: a client whose handshake completed is connected, yet the
    // socket holds no peer. A PAIR socket refuses for good a client that connects
    // while it holds another.
    bool RefusesConnectedClient();
    // Bound socket: no ZMQ_EVENT_DISCONNECTED came for that connection (0, not
    // known, counts as connected). Reads the events that wait first.
    bool IsConnected(std::uint64_t connection);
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
    // Connections a bound socket keeps: its one peer needs one, a few more come and
    // go while it reconnects or are being refused at the door.
    static constexpr int mscMaxConnections = 32;
    // Pace of the attempts to open again an endpoint that could not be.
    static constexpr int mscReopenRetryMs = 100;
    // Bounds of a link that is given none: frames far above the largest message
    // of the system (a "DATA_INIT" of 65,535 values takes about 7 MB).
    static constexpr int64_t mscFrameSizeLimit = 8 * 1024 * 1024;
    static constexpr sLinkBounds mscDefaultBounds = {mscFrameSizeLimit, 4, mscFrameSizeLimit};
    // What ZeroMQ and this device spend on a queued message besides its bytes
    // (its content record, its pipe entry, the frame's owner).
    static constexpr int64_t mscMessageOverheadBytes = 128;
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
    // These with mMutex held.
    void StartMonitor();
    void StartWatcher();
    void OpenEndpoint();
    bool HasPeerLocked();
    // Reads the events that wait, applies the bound on connections and opens again,
    // at its pace, an endpoint that could not be; a failure is kept for
    // WatchConnections to log. False when the monitor could not be read.
    bool ReadEvents();
    // With mWatchMutex held too.
    bool ReopenLocked(std::string& failure);
    // With mWatchMutex held: reads the events that wait into the members below.
    std::string DrainEvents();
    int OpenDescriptor(std::uint64_t connection) const;

    void Watch(int events);
    void WakeWatcher();
    static int SendHighWaterMark(const sLinkBounds& bounds);
    static std::string RestrictSocketFile(const std::string& endpoint);

    std::mutex mMutex;
    zmq::socket_t mSocket;
    int mSendTimeout;
    int mReceiveTimeout;
    int mLinger;
    sLinkBounds mBounds;
    std::string mEndpoint; // set once opened, before the watcher and the door may look
    bool mBound;
    bool mEndpointOpen; // false when opening it again failed: tried again at its pace
    std::chrono::steady_clock::time_point mOpenAttemptTime;
    LogPace mOpenFailureLines;
    // Shared with every message ZeroMQ still holds, which may outlive the device.
    std::shared_ptr<std::atomic<int64_t>> mpOutgoingBytes;
    LogPace mDropLines;

    std::mutex mWatchMutex;
    zmq::socket_t mMonitor; // the socket's connection events
    // Bound socket: connections by descriptor, from ZMQ_EVENT_ACCEPTED until
    // ZMQ_EVENT_DISCONNECTED; the last number given; the held one and its
    // process; how many
    // completed their handshake (at most); a client connected, became ready or
    // left since WatchConnections last told.
    std::map<int, std::uint64_t> mConnections;
    std::uint64_t mLastConnection;
    std::uint64_t mHeldConnection;
    long mHeldProcess;
    int mReadyClients;
    // The open endpoint's listening descriptor (ZMQ_EVENT_LISTENING), and those of
    // endpoints closed by a reopen whose ZMQ_EVENT_CLOSED has not come yet: the
    // connection events read meanwhile are of connections dropped with them. A
    // bind that fails closes a descriptor of its own (ZMQ_EVENT_CLOSED too).
    int mListener;
    std::set<int> mClosingListeners;
    bool mClientsChanged;
    bool mClientReady;
    int mReopenedWith;         // not told yet: the most connections that made it reopen
    std::string mEventFailure; // not logged yet
    LogPace mRefusalLines;
    bool mConnectionLost; // connecting socket: closed, no new attempt seen yet
    std::chrono::steady_clock::time_point mConnectionLostTime;

    int mWatcherWake; // an eventfd written to wake the watcher
    std::atomic<bool> mWatcherStopping;
    std::thread mWatcher;
};

} // namespace CommunicationModule

#endif
