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
// A server link follows the connections of its device's door (see LinkDoor::Link),
// which lets one past the handshake at a time and tells which one each frame came
// from. It holds the connection whose request it read: "authenticated" means that
// this connection is still there, and a message goes out only then; otherwise it
// is kept for the next authenticated client. What the held client sent before
// going is still delivered (a request among it is not answered); once a frame of
// another connection comes or nothing is left to read, the link waits for a
// request again. The link tells the door what it found (nothing left to read, a
// frame that is no request), and sends the prompt the door asks for besides the
// every-5-s "RESET", whose clock it leaves as it is (see LinkDoor::Admission for
// who is prompted and dropped).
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

private:
    void SetState(eIpcCommunicationState state);
    bool ProcessAuthenticationRequest(std::uint64_t connection);
    bool ProcessAuthenticationReset();
    bool ProcessAuthenticationAck(InterprocessMessage& message);
    void SendAuthenticationRequest();
    bool SendAuthenticationReset();
    void AddToBuffer(InterprocessMessage& message);
    void ProcessBuffer();
    bool SendHandshake(const char* type, std::string& failure);
    // A message may be sent now: the link is authenticated and, as server, its
    // client is still there.
    bool IsAuthenticatedNow();
    // The authenticated part of SendMessage.
    bool SendNow(InterprocessMessage& message, bool blocking);
    // Server role only, these two.
    void LeaveAuthentication(const char* why);
    // When the socket has nothing to read.
    void CareForClients();
    // Sends the door's prompt to that connection (0: none) while waiting.
    void Prompt(std::uint64_t connection);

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
};

} // namespace CommunicationModule

#endif
