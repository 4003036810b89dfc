#ifndef COMMUNICATIONMODULE_INTERPROCESSPROXY_H
#define COMMUNICATIONMODULE_INTERPROCESSPROXY_H

#include "CommunicationModule/InterprocessDevice.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "LinkDoor/Link.h"
#include "LinkDoor/Pace.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace CommunicationModule
{

enum eIpcType
{
    IPC_TYPE_SERVER = 0, // the socket binds
    IPC_TYPE_CLIENT = 1  // the socket connects
};

// One authenticated link to a peer: runs the "AUTHORIZATION" handshake, keeps
// what is sent before authentication (the 10 most recent messages) and hands
// over only what may pass in the current state.
//
// A server link follows the connections of its device's door (see LinkDoor::Link),
// which lets one past the handshake at a time and tells which one each frame came
// from. It holds the connection whose request it read: "authenticated" means that
// this connection is still there, and a message goes out only then; otherwise it
// waits in the buffer. What the held client sent before going is still delivered
// (a request among it is not answered); once a frame of another connection comes
// or nothing is left to read, the link waits for a request again. The link tells
// the door what it found (nothing left to read, a frame that is no request), and
// sends the prompt the door asks for besides the waiting rule's "RESET" (see
// LinkDoor::Admission for who is prompted and dropped).
// A client link whose connection ZeroMQ closed for good (a protocol error: a peer's
// frame above the size limit, a handshake the server refused) connects again,
// told at most once a second.
//
// Threads: ReceiveMessage, AckAuthentication, Initialize and GetReceivedFrames run
// on the polling thread; SendMessage on any thread. mStateMutex guards the state,
// its time stamp, the reset flag, the buffer and the pace of the connection
// warning; it is never held while waiting for a frame. Lock order: mStateMutex,
// then the device's lock.
class InterprocessProxy
{
public:
    enum eIpcCommunicationState
    {
        IPC_STATE_NONE = 0,
        IPC_STATE_WAIT_REQUEST = 1,
        IPC_STATE_REQUEST_RECEIVED = 2,
        IPC_STATE_SEND_REQUEST = 3,
        IPC_STATE_REQUEST_SENT = 4,
        IPC_STATE_AUTHENTICATED = 5,
        IPC_STATE_DENIED = 6
    };

    InterprocessProxy(eIpcType type, const std::string& name);
    virtual ~InterprocessProxy();

    // Before Initialize: what the link may hold of what its peer sent and for it.
    void SetBounds(const InterprocessDevice::sLinkBounds& bounds);
    bool Initialize(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger,
                    bool skipAuthentication);
    bool SendMessage(InterprocessMessage& message, bool blocking);
    bool ReceiveMessage(InterprocessMessage& message, bool blocking);
    void AckAuthentication(bool accept);

    eIpcCommunicationState GetState();
    std::size_t GetBufferedCount();
    // Frames read from the socket so far, delivered or not (polling thread).
    std::uint64_t GetReceivedFrames();

    static constexpr std::size_t mscBufferLimit = 10;
    static constexpr int mscResetDelaySeconds = 5;

private:
    // Log lines of a locked section, written once the lock is released, so the
    // state lock is never held while the logger runs.
    typedef LinkDoor::Lines LogList;

    // These with mStateMutex held.
    void EnterState(eIpcCommunicationState state);
    void SendAuthenticationRequest(LogList& logs);
    bool SendAuthenticationReset(LogList& logs);
    void FlushBuffer(LogList& logs);
    // A message may go now: authenticated, and as server its client still there.
    bool IsAuthenticatedNow();
    // Server: the held client has gone; the link waits for a request.
    void LeaveAuthentication(LogList& logs);
    // Server, when nothing waits to be read.
    void CareForClients(LogList& logs);
    // Server: sends the door's prompt to that connection (0: none) while waiting.
    void Prompt(std::uint64_t connection, LogList& logs);
    bool SendNow(InterprocessMessage& message, bool blocking, LogList& logs);
    std::string Tagged(const std::string& text);

    eIpcType mType;
    std::string mName;
    InterprocessDevice mDevice;
    eIpcCommunicationState mState;
    std::chrono::steady_clock::time_point mStateTime;
    bool mResetSent;
    LinkDoor::Pace mConnectionWarnings;
    std::list<InterprocessMessage> mBuffer;
    std::mutex mStateMutex;
    std::uint64_t mReceivedFrames; // only the polling thread reads and writes it
    LinkDoor::LogSink mSink;
};

} // namespace CommunicationModule

#endif
