#ifndef LINKDOOR_ADMISSION_H
#define LINKDOOR_ADMISSION_H

#include "LinkDoor/Pace.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace LinkDoor
{

// The rules of a bound link's door: which newcomer is let in, when the connection
// let in is prompted ("RESET"), and when it is dropped. Every rule is decided from
// what happened (who knocked, who asked, what the link did, what the socket
// holds), on the owner's clock; the link carries the decisions out on its socket.
//
// Let in: one connection at a time. When none is let in and the socket let go of
// its last peer, a newcomer is let in and gets a number of its own; every other is
// refused for now (its client connects again by itself). The connection let in
// has gone once its handshake completed and the socket let go of it again, or once
// its handshake interval has surely ended without it completing (ZeroMQ closed
// it); one whose handshake completed but that the socket never held is dropped at
// once (its client talks to nobody, unaware). A process whose connection was
// dropped as silent waits behind the others: its newcomers are refused while
// another process knocked within mscWaitingMs (that one is let in at its next
// attempt), so one that connects again faster than a peer cannot keep it out.
//
// Prompted: once the link itself dropped the connection it had let in (a reopen),
// or the held connection went (closed by ZeroMQ, say, for a frame above the bound),
// its client may come back unaware that it has to ask: each connection let in
// until one asks is prompted, once the socket holds it. Any other prompt is the
// handshake's own rule, its owner's.
//
// Dropped: a connection let in that has not asked (on a link that asks), only
// while another waits: a newcomer was refused since it was let in, within
// mscWaitingMs; and only once its handshake completed mscSilentMs ago, and its
// prompt, if one is owed to it, went out mscSilentMs ago. It is judged when all it
// sent has been read (the socket is empty), or at a frame of its own that is no
// request once more such frames came while it was due than it could have queued
// before its request (mscFramesBeforeRequest): so a connection whose request waits
// in the socket is never dropped, however late its owner reads.
//
// Not locked: its link guards it.
class Admission
{
public:
    // handshakeMs: the handshake interval of the socket's connections.
    Admission(SteadyClock clock, int handshakeMs);

    // A link opened without the authentication handshake: its connection needs
    // not ask, and is never prompted or dropped.
    void SetAskRequired(bool required);

    // A newcomer from peer (its process: ZeroMQ's address of it, "" when unknown)
    // at the door; free: the socket has let go of its last peer. True to let it in,
    // with its number.
    bool Admit(const std::string& peer, bool free, std::uint64_t& connection);
    // The handshake of the connection let in completed: the socket will hold it.
    void HandshakeCompleted();
    // The socket was seen with a peer (a frame or room to send): the connection
    // let in, since the socket had none when it was let in.
    void Reached();
    // The connection let in asked (its request was read).
    void Asked(std::uint64_t connection);
    void Prompted(std::uint64_t connection);
    // The held connection went (its client may come back unaware).
    void HeldGone();
    // The link dropped every connection (its endpoint opened again): the one let
    // in, if any, went with them.
    void DroppedAll();

    std::uint64_t LetIn() const { return mLetIn; }
    // The connection let in, to prompt now once the socket holds it (0: none).
    std::uint64_t PromptDue() const;
    // The connection let in is to be dropped as silent now, all it sent read.
    bool SilentDropDue() const;
    // At a frame of the connection let in that is no request: true when it is to
    // be dropped as silent now.
    bool SilentAtFrame();
    // Its drop is carried out: its process waits behind the others from now on.
    void DroppingSilent();
    // The connection let in completed its handshake, yet the socket, free, never
    // held it: the socket refused its pipe (a stalled I/O thread ended the last
    // peer's late). To be dropped now.
    bool UnreachableDropDue(bool free) const { return mLetIn != 0 && mLetInReady && !mLetInReached && free; }

    // A newcomer refused within this much waits: a ZeroMQ client connects again
    // 0.1 to 0.2 s after a refusal, later on a loaded board.
    static constexpr int mscWaitingMs = 2000;
    // A connection let in that has not asked within this while another waits is
    // dropped: a peer asks at once, and answers a prompt at once.
    static constexpr int mscSilentMs = 1000;
    // Frames a client may have queued before its request: ZeroMQ's own queue of a
    // peer (1,000 messages) and a link's receive queue.
    static constexpr int mscFramesBeforeRequest = 1100;
    // A handshake that has not completed this long after its interval has ended
    // (on a loaded board ZeroMQ's timer may fire late).
    static constexpr int mscHandshakeSlackMs = 2000;
    // Processes remembered as dropped silent (the oldest forgotten first).
    static constexpr std::size_t mscMaxSilentPeers = 16;

private:
    typedef std::chrono::steady_clock::time_point TimePoint;

    bool IsSilentPeer(const std::string& peer) const;

    SteadyClock mClock;
    int mHandshakeMs;
    bool mAskRequired;
    std::uint64_t mLastConnection;
    // The connection let in (0: none), its process, when it was let in, whether
    // its handshake completed and when, whether the socket held it, whether it
    // asked, when it was prompted, its frames read while it was due to be dropped.
    std::uint64_t mLetIn;
    std::string mLetInPeer;
    TimePoint mLetInTime;
    bool mLetInReady;
    TimePoint mReadyTime;
    bool mLetInReached;
    bool mLetInAsked;
    bool mLetInPrompted;
    TimePoint mPromptTime;
    int mFramesWhileDue;
    // Connections let in are prompted: the link dropped the one let in, or the held
    // one went, and none asked since.
    bool mPromptNext;
    // A newcomer was refused since the last one was let in, and when the last was.
    bool mKnocked;
    TimePoint mKnockTime;
    // The last refusal of a newcomer that does not wait behind, and its process.
    bool mPeerKnocked;
    TimePoint mPeerKnockTime;
    std::string mPeerKnocker;
    // Processes whose connection was dropped as silent, oldest first.
    std::deque<std::string> mSilentPeers;
};

} // namespace LinkDoor

#endif
