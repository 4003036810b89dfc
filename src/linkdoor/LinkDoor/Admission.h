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
// what happened (who knocked, who asked, what the link did), on the owner's clock;
// the link carries the decisions out on its socket.
//
// Let in: one connection at a time. When none is let in and the socket let go of
// its last peer, a newcomer is let in and gets a number of its own; every other is
// refused for now (its client connects again by itself). The connection let in
// has gone once its handshake completed and the socket let go of it again; one
// the socket never held is dropped at once (its client could not know). A
// process whose connection was dropped as silent waits behind the others: its
// newcomers are refused while another process knocked within mscWaitingMs (that
// one is let in at its next attempt), so one that connects again faster than a
// peer cannot keep it out.
//
// Prompted: once the link itself dropped the connection it had let in (a reopen:
// its client, connected again by ZeroMQ, cannot know it has to ask again), each
// connection let in until one asks, once the socket holds it (the dropped client
// may come back after others). Any other prompt is the handshake's own rule, its
// owner's.
//
// Dropped: a connection let in that has not asked (on a link that asks), only
// while another waits: a newcomer, not one waiting behind, was refused since it
// was let in, within mscWaitingMs; and only once it has been let in, and prompted
// if it was, for mscSilentMs. It is judged when all it sent has been read (the
// socket is empty) or at a frame of its own that is no request, never before its
// request is read: a connection whose request waits in the socket is never
// dropped, however late its owner reads.
//
// Not locked: its link guards it.
class Admission
{
public:
    explicit Admission(SteadyClock clock);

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
    // The link dropped every connection (its endpoint opened again): the one let
    // in, if any, went with them.
    void DroppedAll();

    std::uint64_t LetIn() const { return mLetIn; }
    // The connection let in, to prompt now once the socket holds it (0: none).
    std::uint64_t PromptDue() const;
    // The connection let in is to be dropped as silent now. Asked when its frames
    // have all been read, or at a frame of its own that is no request.
    bool SilentDropDue() const;
    // Its drop is carried out: its process waits behind the others from now on.
    void DroppingSilent();
    // The connection let in completed its handshake, yet the socket, free, never
    // held it: the socket refused its pipe (a stalled I/O thread ended the last
    // peer's late) and its client talks to nobody, unaware. To be dropped now.
    bool UnreachableDropDue(bool free) const { return mLetIn != 0 && mLetInReady && !mLetInReached && free; }

    // A newcomer refused within this much waits: a ZeroMQ client connects again
    // 0.1 to 0.2 s after a refusal, later on a loaded board.
    static constexpr int mscWaitingMs = 2000;
    // A connection let in that has not asked within this while another waits is
    // dropped: a peer asks at once, and answers a prompt at once.
    static constexpr int mscSilentMs = 1000;
    // Processes remembered as dropped silent (the oldest forgotten first).
    static constexpr std::size_t mscMaxSilentPeers = 16;

private:
    typedef std::chrono::steady_clock::time_point TimePoint;

    bool IsSilentPeer(const std::string& peer) const;
    bool Waited(TimePoint since) const;

    SteadyClock mClock;
    bool mAskRequired;
    std::uint64_t mLastConnection;
    // The connection let in (0: none), its process, whether its handshake
    // completed, whether the socket held it, when it was let in, whether it asked,
    // when it was prompted.
    std::uint64_t mLetIn;
    std::string mLetInPeer;
    bool mLetInReady;
    bool mLetInReached;
    TimePoint mLetInTime;
    bool mLetInAsked;
    bool mLetInPrompted;
    TimePoint mPromptTime;
    // Connections let in are prompted: the link dropped the one let in, and none
    // asked since.
    bool mPromptNext;
    // A newcomer that does not wait behind the others was refused since the last
    // one was let in, and when the last was.
    bool mKnocked;
    TimePoint mKnockTime;
    // Processes whose connection was dropped as silent, oldest first.
    std::deque<std::string> mSilentPeers;
};

} // namespace LinkDoor

#endif
