#ifndef COMMUNICATIONMODULE_INTERPROCESSDEVICE_H
#define COMMUNICATIONMODULE_INTERPROCESSDEVICE_H

#include "CommunicationModule/LogPace.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace CommunicationModule
{

// One ZeroMQ PAIR socket: one text per frame.
//
// What a peer can make it hold is bounded: a frame above mscMaxFrameBytes closes
// the peer's connection (a client connects again by itself), and at most
// mscMaxQueuedFrames frames wait in the socket, besides the one being decoded:
// (mscMaxQueuedFrames + 1) x mscMaxFrameBytes per link. What is sent and not yet
// taken by the peer is bounded too: a frame that finds mscMaxQueuedSendBytes
// waiting is dropped (logged at most once a second).
//
// A bound socket has a door: ZeroMQ's authentication hook (ZAP, the endpoint as
// its domain) asks the process's one handler about each connection during its
// handshake, before the PAIR socket attaches it, and the handler asks the device
// that owns the domain (AdmitsNewcomer). While the connection the owner holds
// (HoldConnection) is open, another program's newcomer is refused: ZeroMQ closes
// it itself and nothing of it stays. A refused ZeroMQ client makes no new attempt,
// so the door looks at the held connection itself, not only at its events: a
// client that leaves and connects again at once is let in.
//
// Its connections are watched (a ZeroMQ socket monitor): each is known by its
// descriptor from its acceptance to its departure; WatchConnections tells what
// came since it was last called, among which the departure of the held
// connection. More than mscMaxConnections connections (plain ones that never
// finish a handshake: the door sees only those that do) are dropped by opening
// the endpoint again at once (logged at most once a second); an endpoint that
// cannot be opened again is tried again every mscReopenRetryMs, never because an
// event came. The PAIR socket still refuses a client the door let in while it held
// the pipe of the one that had just left (its frames not all read yet):
// RefusesConnectedClient tells it, Reopen mends it.
//
// Threads: the owner's thread (in the controller one thread uses a link at a
// time); for a bound socket a watcher thread of its own, which waits for the
// connection events and acts on them at once (a storm of connections is cut short
// whatever the owner is doing) and tries a failed reopen again at its pace; and
// the door's thread, in AdmitsNewcomer. mMutex guards every socket access (the
// link's socket and its monitor's: never used by two threads at once), the
// connections, the events gathered for the owner and the log lines' pace; it is
// held only for one socket call or short bookkeeping (the controller makes no
// blocking call on a link). The door takes it after its own registry lock; the
// device never calls the door with it held. The count of bytes waiting is atomic:
// ZeroMQ's I/O thread lowers it as the peer takes them. Log lines are written
// outside the lock.
class InterprocessDevice
{
public:
    // What the connection events told since WatchConnections was last called
    // (bound socket).
    struct sConnectionEvents
    {
        bool mClientConnected = false;
        bool mClientReady = false; // a client's connection completed its handshake
        bool mHeldLeft = false;    // the connection given to HoldConnection left
        bool mDroppedAll = false;  // too many connections: all dropped (the endpoint was opened again)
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
    // False when the socket would block or its peer has not taken what was sent
    // before (nothing sent, nothing pending).
    bool Send(const std::string& text, bool blocking);
    // Where a received frame came from: its connection's descriptor and the peer
    // process (ZeroMQ's "Peer-Address" of a local connection ends with its pid),
    // -1 and 0 when unknown.
    struct sFrameSource
    {
        int mDescriptor = -1;
        long mProcess = 0;
    };
    bool Receive(std::string& text, bool blocking, sFrameSource* source = nullptr);
    // Waits at most that long for a frame to read; true when one is there.
    bool WaitForFrame(int timeoutMs);

    // What the connection events told since the last call (without waiting).
    sConnectionEvents WatchConnections();
    // Bound socket: the connection a frame came from (Receive; none: -1) that the
    // owner holds: while it is open the door refuses newcomers, and
    // WatchConnections tells its departure. One that left already is told as left
    // at once, also when another process's connection took its descriptor since
    // (its frames are read after its departure; descriptors are reused at once).
    void HoldConnection(const sFrameSource& source);
    // Bound socket, asked by the door during a newcomer's handshake (its process, 0
    // when unknown): false while the held connection is open, unless the newcomer
    // comes from the same process, which is that program connecting anew (its
    // previous connection may end a little after the new one is made).
    bool AdmitsNewcomer(long process);
    // Bound socket: a client that completed its handshake is connected and the
    // socket holds a peer, one it can send to or one whose frames wait (a
    // connection that has just ended may look held a little longer).
    bool HoldsClient();
    // Bound socket: a client that completed its handshake is connected, yet the
    // socket holds no peer. A held client that stops reading looks the same once
    // its queue is full: only meaningful while no client is known to be held.
    bool RefusesConnectedClient();
    // Closes the endpoint and opens it again, dropping every connection made
    // through it (a bound socket's clients connect again by themselves).
    bool Reopen();
    // Bytes sent and not yet taken by the peer, with each frame's bookkeeping.
    std::size_t GetQueuedSendBytes();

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
    // Connections a bound link keeps at most (its peer needs one; a client that
    // connects again may briefly hold two): each one takes a descriptor and up to a
    // frame, and ZeroMQ aborts the process when accepting finds no descriptor left.
    static constexpr std::size_t mscMaxConnections = 32;
    // Pace of the attempts to open again an endpoint that could not be.
    static constexpr int mscReopenRetryMs = 100;
    // Bytes sent and not yet taken by the peer, at most: the peers' messages take
    // under a few hundred bytes, so a peer that stops reading holds a thousand of
    // them and no more. A frame is always taken when nothing waits.
    static constexpr std::size_t mscMaxQueuedSendBytes = 256 * 1024;
    // What each waiting frame counts besides its text: ZeroMQ's and our own
    // bookkeeping of it.
    static constexpr std::size_t mscSendOverheadBytes = 128;
    // ZeroMQ's own bound on the frames waiting (ZMQ_SNDHWM) must never refuse a
    // frame before the bound in bytes does: it learns what the connection took only
    // every half of its count, so it is twice the frames the bytes let wait.
    static constexpr int mscSendHighWaterMark = 2 * (mscMaxQueuedSendBytes / mscSendOverheadBytes) + 2;

private:
    // What to do once mMutex is released: log lines, and restrict the socket file
    // of an endpoint opened again.
    struct sAfterLock
    {
        std::vector<std::string> mErrors;
        std::vector<std::string> mWarnings;
        bool mReopened = false;
        bool mWatchFailed = false; // the events could not be read
    };

    bool Open(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger, bool bind);
    void StartWatcher();
    void StopWatcher();
    void Watch(int monitor);
    // These with mMutex held.
    void StartMonitor();
    void OpenEndpoint();
    bool HasPeerLocked();
    // Reads every event that came; drops all connections when there are too many,
    // and opens again, at its pace, an endpoint that could not be.
    void TakeEvents(sAfterLock& after);
    void ReopenLocked(sAfterLock& after); // after.mReopened tells
    bool HeldConnectionOpen(sAfterLock& after);
    // Milliseconds until the next attempt to open the endpoint (-1: it is open).
    int ReopenDueInMs();
    // Sends one frame whose bytes count as waiting until ZeroMQ is done with them.
    bool SendCounted(const std::string& text, bool blocking);

    void RestrictSocketFile(const std::string& endpoint, const std::string& where);
    void Finish(const sAfterLock& after, const char* method);

    std::mutex mMutex;
    zmq::socket_t mSocket;
    int mLinger;
    zmq::socket_t mMonitor; // the socket's connection events
    std::string mEndpoint;
    bool mBound;
    bool mAtDoor;               // registered with the process's door
    std::set<int> mConnections; // bound socket: descriptors of the connections open, by the events
    std::size_t mReadyClients;  // of them, those whose handshake completed (at most)
    int mHeld;                  // the descriptor given to HoldConnection, until it leaves
    long mHeldProcess;          // the process at its other end (0: unknown)
    // The open endpoint's listening descriptor (ZMQ_EVENT_LISTENING), and those of
    // endpoints closed by a reopen whose ZMQ_EVENT_CLOSED has not come yet: the
    // connection events read meanwhile are of connections dropped with them. A bind
    // that fails closes a descriptor of its own, told by a ZMQ_EVENT_CLOSED too.
    int mListener;
    std::set<int> mClosingListeners;
    sConnectionEvents mEvents; // gathered for the next WatchConnections
    std::thread mWatcher;      // bound socket with a monitor
    int mWakeFd;               // an eventfd that ends the watcher
    bool mEndpointOpen;        // false when opening it again failed: tried again at its pace
    std::chrono::steady_clock::time_point mNextOpenAttempt;
    LogPace mTooManyLines;
    LogPace mOpenFailureLines;
    // Bytes ZeroMQ holds for the peer; shared with the frames, which may be freed
    // after the device is gone.
    std::shared_ptr<std::atomic<std::size_t>> mpQueuedSendBytes;
    LogPace mDropLines;
};

} // namespace CommunicationModule

#endif
