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
// does the work and says how, and logs through the backend's logger. What a link
// may hold (sLinkBounds) is given before it is opened.
//
// Threads: any thread may call any method; the link's own threads and locks are
// LinkDoor::Link's. mBounds is set before the link is opened, on the thread that
// opens it.
class InterprocessDevice : public LinkDoor::Link
{
public:
    typedef LinkDoor::sBounds sLinkBounds;

    InterprocessDevice();
    virtual ~InterprocessDevice();

    // Times in milliseconds, -1 for no limit.
    bool InitializeServer(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    bool InitializeClient(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger);
    // Before InitializeServer or InitializeClient: every connection takes them.
    void SetBounds(const sLinkBounds& bounds);
    int GetFlags(bool blocking);
    using LinkDoor::Link::Receive;
    bool Receive(std::string& text, bool blocking);

    // The one context of the process (LinkDoor::Link's).
    static zmq::context_t& msZmqContext;
    // Bounds of a link that is given none: frames far above the largest message
    // of the system (a "DATA_INIT" of 65,535 values takes about 7 MB).
    static constexpr std::int64_t mscFrameSizeLimit = 8 * 1024 * 1024;
    static constexpr sLinkBounds mscDefaultBounds = {mscFrameSizeLimit, 4, mscFrameSizeLimit};

private:
    sLinkBounds mBounds;
};

} // namespace CommunicationModule

#endif
