#ifndef COMMUNICATIONMODULE_INTERPROCESSPROXY_H
#define COMMUNICATIONMODULE_INTERPROCESSPROXY_H

#include "CommunicationModule/InterprocessDevice.h"
#include "CommunicationModule/InterprocessMessage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace CommunicationModule
{

enum eIpcType
{
    IPC_TYPE_SERVER = 0, // the socket binds
    IPC_TYPE_CLIENT = 1  // the socket connects
};

// One end of a link to a peer program: the "AUTHORIZATION" handshake, the
// messages held back until the peer is authenticated (the ten most recent), and
// frames turned into messages. As server it asks a peer that does not ask for
// authentication to start again ("RESET") every mscAuthResetTimeoutInSecs seconds.
//
// A server link holds the connection its client's request came on: while that
// connection is open, the device's door refuses every other client during its
// handshake (nothing of it reaches the link). It holds the connection of a request,
// not any connection the socket attached: a refused ZeroMQ client never tries
// again, so a silent or junk connection must not lock the real peer out for good.
// The device's connection events are read before every frame is judged and every
// message is sent. "Authenticated" means that the connection whose request was
// accepted is still there: a message goes out only then, otherwise it is kept for
// the next authenticated client. When that connection has gone, the link sends
// nothing more; the frames that client sent before going are still delivered (a
// request among them is not answered), and once they are all read (nothing left to
// read) the link waits for a request again and asks the next client the socket
// holds to start again ("RESET") at once: a client that ZeroMQ connected again by
// itself (after its frame above the size bound closed the connection) does not know
// it has to. A client let in while the PAIR socket still held the pipe of the one
// that had just left (its frames not all read yet) is refused by the socket and
// never read: while no client is authenticated, the link then opens its endpoint
// again, the client connects anew and is asked. (An authenticated client that stops
// reading looks refused, hence only then.) When the device dropped every
// connection (too many of them), the frames still read from them are discarded.
//
// Threads: used by one thread at a time (the main thread during start-up, the
// timer thread afterwards); it holds no lock of its own. The device serialises
// each socket access.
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

    static constexpr std::size_t mscMaxIpcBufferSize = 10;
    static constexpr int mscAuthResetTimeoutInSecs = 5;

    InterprocessProxy(eIpcType type, const std::string& name);
    // Sends "RESET" to the peer, in any state.
    virtual ~InterprocessProxy();

    bool Initialize(const std::string& endpoint, int sendTimeout, int receiveTimeout, int linger,
                    bool skipAuthentication);
    // True only when the message went out on the socket now.
    bool SendMessage(InterprocessMessage& message, bool blocking);
    // Only on an authenticated link, never held back: true when the socket took
    // the frame now (without blocking).
    bool TrySendMessage(InterprocessMessage& message);
    // True when a message was received and is to be delivered to the handlers.
    bool ReceiveMessage(InterprocessMessage& message, bool blocking);
    // Waits at most that long for a frame to read; true when one is there.
    bool WaitForFrame(int timeoutMs);
    void AckAuthentication(bool accept);

    eIpcCommunicationState GetState();
    std::size_t GetBufferedCount();
    // Frames read from the socket so far, and their bytes, delivered or not.
    std::uint64_t GetReceivedFrames();
    std::uint64_t GetReceivedBytes();

    // Time a bound socket is given, after a client's connection completed its
    // handshake or one left, to take in the client or let go of the one that left
    // before a refusal is looked for (ZeroMQ's own work, so on the steady clock
    // itself).
    static constexpr int mscRefusalCheckDelayMs = 200;

private:
    void SetState(eIpcCommunicationState state);
    bool ProcessAuthenticationRequest(const InterprocessDevice::sFrameSource& source);
    bool ProcessAuthenticationReset();
    bool ProcessAuthenticationAck(InterprocessMessage& message);
    void SendAuthenticationRequest();
    bool SendAuthenticationReset();
    void AddToBuffer(InterprocessMessage& message);
    void ProcessBuffer();
    bool SendHandshake(const char* type, std::string& failure);
    // A message may be sent now: the link is authenticated and, as server, its
    // authenticated client has not gone (the connection events are read first).
    bool IsAuthenticatedNow();
    // The authenticated part of SendMessage.
    bool SendNow(InterprocessMessage& message, bool blocking);
    // Server role only, these five.
    void FollowConnections();
    void ConnectionsDropped();
    void LeaveAuthentication(const char* why);
    void ClientGone();
    void CareForClients();

    void LogDebug(const char* method, const std::string& text);
    void LogInfo(const char* method, const std::string& text);
    void LogError(const char* method, const std::string& text);

    eIpcType mType;
    std::string mName;
    InterprocessDevice mDevice;
    eIpcCommunicationState mState;
    std::chrono::steady_clock::time_point mResetClock;
    std::list<InterprocessMessage> mBuffer;
    std::uint64_t mReceivedFrames;
    std::uint64_t mReceivedBytes;
    // Server: the connection of the request read last has gone (applied once the
    // socket has given every frame it sent).
    bool mClientLeft;
    // The endpoint was opened again: what is read until the socket is empty comes
    // from the connections dropped with it.
    bool mDiscarding;
    // The next client the socket holds is asked to start again.
    bool mPromptPending;
    // When a client last connected or left (std::chrono::steady_clock).
    std::chrono::steady_clock::time_point mConnectionChangeTime;
};

} // namespace CommunicationModule

#endif
