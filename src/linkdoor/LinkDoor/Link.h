#ifndef LINKDOOR_LINK_H
#define LINKDOOR_LINK_H

#include "LinkDoor/Admission.h"
#include "LinkDoor/Pace.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace LinkDoor
{

enum eLevel
{
    LEVEL_DEBUG,
    LEVEL_INFO,
    LEVEL_WARNING,
    LEVEL_ERROR
};

// Writes one line of a link through its owner's logger, the owner's label made
// with the method named.
typedef std::function<void(eLevel level, const char* method, const std::string& text)> LogSink;

// A sink over a program's logger (static LogErrorMessage, LogWarnMessage,
// LogInformationMessage and LogDebugMessage taking a module, a label and a text);
// label makes the label of a method.
template <typename Logger, typename Module, typename Label> LogSink SinkOf(Module module, Label label)
{
    return [module, label](eLevel level, const char* method, const std::string& text) {
        const std::string where = label(method);
        switch (level)
        {
        case LEVEL_ERROR: Logger::LogErrorMessage(module, where, text); break;
        case LEVEL_WARNING: Logger::LogWarnMessage(module, where, text); break;
        case LEVEL_INFO: Logger::LogInformationMessage(module, where, text); break;
        default: Logger::LogDebugMessage(module, where, text); break;
        }
    };
}

// Lines gathered in a locked section, written through the sink once it is left
// (declared before the lock, so destroyed after it): no lock is held while a
// logger runs.
class Lines
{
public:
    explicit Lines(const LogSink& sink) : mSink(sink) {}
    ~Lines()
    {
        for (const sLine& line : mLines)
        {
            mSink(line.mLevel, line.mMethod, line.mText);
        }
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    void Add(eLevel level, const char* method, const std::string& text) { mLines.push_back({level, method, text}); }
    void Debug(const char* method, const std::string& text) { Add(LEVEL_DEBUG, method, text); }
    void Info(const char* method, const std::string& text) { Add(LEVEL_INFO, method, text); }
    void Warning(const char* method, const std::string& text) { Add(LEVEL_WARNING, method, text); }
    void Error(const char* method, const std::string& text) { Add(LEVEL_ERROR, method, text); }

private:
    struct sLine
    {
        eLevel mLevel;
        const char* mMethod;
        std::string mText;
    };
    const LogSink& mSink;
    std::vector<sLine> mLines;
};

// What a link may hold. Of what its peer sent: frames of at most mMaxFrameBytes
// (ZMQ_MAXMSGSIZE: a larger one closes the connection), at most mMaxQueuedFrames
// of them waiting to be read (ZMQ_RCVHWM; the peer's side keeps the rest), and the
// one being decoded. Of what it sends: mMaxOutgoingBytes that ZeroMQ has not yet
// written to the peer's connection, each message counted with
// mscMessageOverheadBytes more (a message is taken whatever its size when nothing
// waits); one that does not fit is dropped, told at most once a second.
struct sBounds
{
    std::int64_t mMaxFrameBytes;
    int mMaxQueuedFrames;
    std::int64_t mMaxOutgoingBytes;
};

// What the connection events told since Watch was last called.
struct sChanges
{
    // Bound socket: too many connections, all dropped with the endpoint.
    int mReopenedWith = 0;
    // Connecting socket: ZeroMQ closed the connection and will not make it again
    // by itself (it makes no new attempt after a protocol error), and why.
    bool mClosedForGood = false;
    std::string mCause;
};

// One ZeroMQ PAIR socket of a program's link, one text per frame, and for a bound
// socket its door.
//
// The door. A bound socket lets one connection past the ZeroMQ handshake at a
// time. ZeroMQ's authentication hook (ZAP, the endpoint as its domain) asks the
// process's one handler about each connection once its greeting came; the handler
// asks the link that owns the domain (LetsIn), whose Admission decides who is let
// in, prompted and dropped. The connection let in gets "200" and a "User-Id" of
// its own (a serial number), which every frame read from it carries. Every other
// newcomer is refused for now ("300", made to end the handshake at once, see the
// handler): ZeroMQ closes it without an ERROR and its client connects again by
// itself ("400" would end a ZeroMQ client's session for good: a restarted peer
// would stay out). A PAIR socket holds one peer and terminates a second one that
// comes while it still holds a pipe (its client then talks to nobody), so the next
// connection is let in only once the one let in completed its handshake and the
// socket neither reads from nor sends to any peer, seen so for mscSettleMs: its
// pipe read to the end, the socket has acknowledged its end, which ZeroMQ's I/O
// thread handles before the new connection's handshake (one I/O thread, commands
// in order).
//
// The connection the owner reads a request from is held (Hold): it is there as
// long as it is the one let in and the socket can send to it. A frame of another
// connection tells that the held one has gone (Departed). The owner tells the link
// what it found: nothing left to read (Follow), a frame that is no request
// (NoRequest); the link then prompts or drops the connection let in as its
// Admission says. ZeroMQ cannot drop one connection alone, so a drop opens the
// endpoint again, which drops only connections still in their handshake besides it.
//
// Connections in their handshake are bounded by ZeroMQ's options: a handshake
// interval that leaves a loaded board room for a real client's, a small listen
// backlog; the door ends those that greet at once. The socket keeps at most
// ConnectionBound() besides the one let in, a share of the process's open files (a
// storm of plain connections: ZeroMQ accepts thousands a second and aborts the
// program when accepting finds no descriptor left): beyond, it opens its endpoint
// again at once, which drops them all, the held client too (told at most once a
// second). An endpoint that cannot be opened again is tried again every
// mscReopenRetryMs, never because an event came.
//
// A connecting socket tells when ZeroMQ closed its connection for good (Watch).
//
// Threads: the owner's (any thread may send; one polls), a bound socket's watcher
// thread, which reads the connection events as they come and acts on a storm at
// once, and the door's thread (LetsIn). ZeroMQ's I/O thread frees what was sent.
// mMutex guards the socket, its monitor, the admission and all the bookkeeping
// below; a blocking call waits without it, for the socket's descriptor or
// mscWaitSliceMs at most. The door takes its registry lock before mMutex; the link
// never calls the door with it held. Lines are written outside mMutex. The count
// of outgoing bytes is atomic.
class Link
{
public:
    Link(const LogSink& sink, SteadyClock clock);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Binds (bind) or connects; times in milliseconds, -1 for no limit. A bound
    // socket file gets the mode 0660. Failures are logged with the method named.
    bool Open(const std::string& endpoint, bool bind, int sendTimeout, int receiveTimeout, int linger,
              const sBounds& bounds, const char* method);
    // ZMQ_SNDTIMEO and ZMQ_RCVTIMEO (a blocking call waits that long); false when
    // they could not be set (logged).
    bool SetTimeouts(int sendTimeout, int receiveTimeout);
    // False when the socket would block, or the message did not fit the outgoing
    // bound (dropped).
    bool Send(const std::string& text, bool blocking);
    // connection: the "User-Id" the door gave the frame's connection, 0 when it
    // has none (a connecting socket, a link without door).
    bool Receive(std::string& text, bool blocking, std::uint64_t& connection);
    // Waits at most that long for a frame to read (without mMutex, as a blocking
    // call); true when one is there.
    bool WaitForFrame(int timeoutMs);
    std::int64_t GetOutgoingBytes();
    // Reads the connection events that wait (without waiting for more).
    sChanges Watch();
    // Closes the endpoint and opens it again, dropping every connection made
    // through it (a bound socket's clients connect again by themselves).
    bool Reopen();

    // Bound socket. The connection of a request: held while it is there. False
    // (not held) when it has gone already.
    bool Hold(std::uint64_t connection);
    // The held connection is there (true when none is held: nothing to follow).
    bool HeldThere();
    // A frame of that connection: true when the link held another one, which has
    // gone (or was dropped with the endpoint): the link no longer holds it.
    bool Departed(std::uint64_t connection);
    // A frame of that connection that is no request: the connection let in, when
    // it is that one, is dropped if it is to be as silent (one that talks without
    // asking keeps the socket from running empty, so Follow alone would never
    // drop it). The connection to prompt (Prompted once done), or 0, as Follow's.
    std::uint64_t NoRequest(std::uint64_t connection);
    // What the owner does when nothing is left to read.
    struct sFollow
    {
        // The held connection has gone: the link no longer holds it.
        bool mHeldGone = false;
        // The connection let in, to prompt (Prompted once done): the link dropped
        // the one before, or the held one went, so its client may not know it has
        // to ask.
        std::uint64_t mPrompt = 0;
    };
    // Also drops the connection let in if it is to be as silent, or if the socket
    // never took it.
    sFollow Follow();
    void Prompted(std::uint64_t connection);
    // A link opened without the authentication handshake: the connection let in
    // needs not ask (never prompted or dropped as silent). Before Open.
    void SetAskRequired(bool required);
    // Asked by the door during a newcomer's handshake (peer: ZeroMQ's address of
    // its process): true to let it in, with the "User-Id" it gets.
    bool LetsIn(const std::string& peer, std::string& userId);
    // Connections a socket bound now keeps in their handshake at most, besides the
    // one let in, counted once the events that came are read.
    static int ConnectionBound();

    // The one context of the process, with one I/O thread (the door relies on
    // it). It is ended at exit, the door first, within at most mscContextEndMs: a
    // stuck end must not keep the process alive.
    static zmq::context_t& Context();

    static constexpr int mscContextEndMs = 3000;
    // Time the frames still queued are given to reach the peer when the link was
    // opened with an unbounded linger (-1): at close (the closing "RESET"), and
    // when a connection is dropped.
    static constexpr int mscCloseLingerMs = 1000;
    // Longest a blocking call waits before it tries again (it tries at once when
    // the socket may have changed).
    static constexpr int mscWaitSliceMs = 20;
    // A bound socket's share of the process's open files for connections in their
    // handshake (a program binds four links at most; a storm is acted on at three
    // times the bound, a first burst may pass it by a few hundred before it is
    // seen, and the rest of the process needs its files): between these two. A
    // few dozen peers trying at once stay well within it.
    // Connections refused at the door are closed at once but may come in bursts (a
    // closed client whose request is still to go tries again until its linger
    // ends): a burst is acted on only when it passes three times the bound before
    // its connections are seen closed.
    static constexpr int mscFewestConnections = 64;
    static constexpr int mscMostConnections = 256;
    static constexpr int mscOpenFilesPerConnection = 24;
    // A connection's handshake ends within this (ZMQ_HANDSHAKE_IVL): one that sends
    // no greeting is closed then. A handshake on the board takes a few
    // milliseconds; a loaded, slow one (the door's thread and the I/O thread
    // waiting their turns) may take a second or more, and one that runs out closes
    // a real client's connection, which then tries again into the same wait.
    static constexpr int mscHandshakeMs = 5000;
    // Connections waiting to be accepted (ZMQ_BACKLOG): a connect beyond is refused
    // at once, and its client tries again later.
    static constexpr int mscBacklog = 16;
    // Time the socket must look done with its last peer before the next is let in.
    static constexpr int mscSettleMs = 50;
    // Pace of the attempts to open again an endpoint that could not be.
    static constexpr int mscReopenRetryMs = 100;
    // What ZeroMQ and the link spend on a queued message besides its bytes.
    static constexpr std::int64_t mscMessageOverheadBytes = 128;
    // A connecting socket's connection closed without a new attempt is reported
    // this long after it closed: the peer's socket may keep it, with the frames it
    // had queued for it, for its linger (1 s in this system), and a PAIR socket
    // does not take a new connection meanwhile.
    static constexpr int mscReconnectDelayMs = 1500;

private:
    // These with mMutex held.
    void StartMonitor();
    void OpenEndpoint();
    int SocketEvents();
    bool IsFree();
    bool IsThereLocked(std::uint64_t connection);
    // Drops the connection let in as silent.
    void DropSilentLocked(Lines& lines);
    // Drops the connection let in when the socket never took it; true when it did.
    bool DropUnreachableLocked(bool free, Lines& lines);
    // The connection let in when it is to be prompted and the socket holds it.
    std::uint64_t PromptLocked();
    // Reads every event that came; drops all connections when there are too
    // many, and opens again, at its pace, an endpoint that could not be. False when
    // the monitor could not be read.
    bool TakeEvents(Lines& lines);
    void ReopenLocked(Lines& lines);
    template <typename Attempt>
    bool Transfer(const int& timeoutMs, bool blocking, const char* method, const char* failureText, Attempt attempt);

    void StartWatcher();
    void StopWatcher();
    void Watcher(int monitor);
    static int SendHighWaterMark(const sBounds& bounds);
    static std::string RestrictSocketFile(const std::string& endpoint);

    LogSink mSink;
    SteadyClock mClock;
    std::mutex mMutex;
    zmq::socket_t mSocket;
    zmq::socket_t mMonitor;
    std::string mEndpoint; // set once opened, before the watcher and the door may look
    bool mBound;
    bool mAtDoor;
    int mSendTimeout;
    int mReceiveTimeout;
    int mLinger;
    sBounds mBounds;
    // Shared with every message ZeroMQ still holds, which may outlive the link.
    std::shared_ptr<std::atomic<std::int64_t>> mpOutgoingBytes;
    Pace mDropLines;

    // Bound socket: descriptors of the connections open (ZMQ_EVENT_ACCEPTED until
    // ZMQ_EVENT_DISCONNECTED); the open endpoint's listening descriptor
    // (ZMQ_EVENT_LISTENING), and those of endpoints closed by a reopen whose
    // ZMQ_EVENT_CLOSED has not come yet: the connection events read meanwhile are
    // of connections dropped with them (a bind that fails closes one of its own).
    std::set<int> mConnections;
    int mListener;
    std::set<int> mClosingListeners;
    bool mEndpointOpen; // false when opening it again failed: tried again at its pace
    std::chrono::steady_clock::time_point mOpenAttemptTime;
    int mReopenedWith; // not told yet: the most connections that made it reopen
    Pace mTooManyLines;
    Pace mOpenFailureLines;
    Pace mRefusalLines;

    // The socket was seen reading from and sending to no peer, since then.
    bool mFree;
    std::chrono::steady_clock::time_point mFreeSince;
    // The door's decisions, and the connection it let in.
    Admission mAdmission;
    int mMaxConnections;
    // The held connection (0: none), and whether it was dropped with the endpoint.
    std::uint64_t mHeld;
    bool mHeldDropped;

    // Connecting socket: its connection closed and no new attempt seen yet, since
    // when, and what ZeroMQ told of the handshake that failed, if one did.
    bool mConnectionLost;
    std::chrono::steady_clock::time_point mConnectionLostTime;
    std::string mHandshakeFailure;
    std::string mLostCause;

    std::thread mWatcher;
    int mWatcherWake; // an eventfd that ends the watcher
    // The socket's ZMQ_FD: readable when the socket may have changed (a blocking
    // call waits on it without mMutex).
    const int mSocketFd;
};

} // namespace LinkDoor

#endif
