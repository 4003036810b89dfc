#ifndef COMMUNICATIONMODULE_INTERPROCESSDEVICE_H
#define COMMUNICATIONMODULE_INTERPROCESSDEVICE_H

#include "LinkDoor/Link.h"

#include <zmq.hpp>

#include <cstdint>
#include <string>

namespace CommunicationModule
{

// One ZeroMQ PAIR socket of a link: one text per frame, and for a bound socket
// the door that lets one connection past its handshake at a time; LinkDoor::Link
// does the work and says how, and logs through the controller's logger.
//
// What a peer can make it hold is bounded: a frame above mscMaxFrameBytes closes
// the peer's connection (a client connects again by itself), and at most
// mscMaxQueuedFrames frames wait in the socket, besides the one being decoded:
// (mscMaxQueuedFrames + 1) x mscMaxFrameBytes per link. What is sent and not yet
// taken by the peer is bounded by mscMaxQueuedSendBytes.
//
// Threads: in the controller one thread uses a link at a time (the main thread
// during start-up, the timer thread afterwards); the link's own threads are
// LinkDoor::Link's.
class InterprocessDevice : public LinkDoor::Link
{
public:
    InterprocessDevice();
    virtual ~InterprocessDevice();

    // Times in milliseconds, -1 for no limit. A bound socket file gets the mode
    // 0660: only the owner and its group may talk to the controller.
    bool InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    bool InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    int GetFlags(bool blocking);
    using LinkDoor::Link::Receive;
    bool Receive(std::string& text, bool blocking);

    // The one context of the process (LinkDoor::Link's).
    static zmq::context_t& msZmqContext;
    // Largest frame accepted from a peer. Every message sent to the controller
    // is small: the largest it handles ("IO"/"IO_ANALOG_OUTPUT", "RETURN_TO_FACTORY"
    // with their one parameter) takes under 100 bytes. 16 KiB leaves room for a
    // peer's longer texts, and keeps what the costliest frame takes the single
    // timer thread to read (5,000 empty objects: half a millisecond on a PC, a few
    // on the board) far below its 50 ms period.
    static constexpr std::int64_t mscMaxFrameBytes = 16 * 1024;
    // Frames waiting in the socket at most (ZMQ_RCVHWM; the peer's side keeps
    // the rest). The hub reads up to this many per tick even when the I/O thread
    // cannot refill the socket meanwhile (a single-core board), far above what
    // the peers send.
    static constexpr int mscMaxQueuedFrames = 16;
    // Bytes sent and not yet taken by the peer, at most: the peers' messages take
    // under a few hundred bytes, so a peer that stops reading holds a thousand of
    // them and no more.
    static constexpr std::int64_t mscMaxQueuedSendBytes = 256 * 1024;
};

} // namespace CommunicationModule

#endif
