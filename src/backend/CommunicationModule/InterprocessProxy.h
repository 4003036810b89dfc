#ifndef COMMUNICATIONMODULE_INTERPROCESSPROXY_H
#define COMMUNICATIONMODULE_INTERPROCESSPROXY_H

#include "CommunicationModule/InterprocessDevice.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/LogPace.h"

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
// Connections come and go below the handshake. A server link follows the
// connection it holds: authenticated means that the connection the socket holds
// now asked and was accepted. The link holds the connection whose request it read
// until that connection leaves (authenticated, awaiting its answer, or reset by
// it), and meanwhile the device's door refuses every newcomer of another program
// during its handshake: ZeroMQ closes it, nothing of it stays, the link sees
// nothing. Only such a client shuts the door, since a refused client never tries
// again: a silent or junk connection must not lock the real peer out for good. A
// newcomer let in beside another connection (none held yet, or the held
// client's own program connecting anew) changes nothing either: the PAIR socket
// refuses it and never reads it. When the authenticated
// connection has gone, nothing more is sent to it (messages wait in the buffer);
// the frames it sent before going are delivered (a request among them is not
// answered), then the link waits for a request and asks the next client the
// socket holds to start again ("RESET"). While no client is authenticated, a
// client that the socket refused makes the link open its endpoint again, so that
// the client connects anew (CareForClients). Beyond a few dozen connections the
// device opens it again by itself, however many come; the link then waits for a
// request. A client link whose connection ZeroMQ closed for good (a peer's frame
// above the size limit) connects again.
//
// Threads: ReceiveMessage, AckAuthentication, Initialize and GetReceivedFrames run
// on the polling thread; SendMessage on any thread. mStateMutex guards the state, its time
// stamp, the reset flag, the prompt, the buffer, the held connection, its
// departure and the pace of the connection warning; it is never held while
// waiting for a frame. Lock order: mStateMutex, then the device's lock.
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
    // Time a bound socket is given to take a client that connected or to let go
    // of one that left, before a refusal is looked for.
    static constexpr int mscRefusalCheckDelayMs = 200;

private:
    // Log lines of a locked section, written once the lock is released, so the
    // state lock is never held while the logger runs.
    class LogList
    {
    public:
        explicit LogList(InterprocessProxy* proxy) : mpProxy(proxy) {}
        ~LogList();
        enum eLevel
        {
            LEVEL_DEBUG,
            LEVEL_INFO,
            LEVEL_WARNING,
            LEVEL_ERROR
        };

        void Debug(const char* method, const std::string& text) { Add(LEVEL_DEBUG, method, text); }
        void Info(const char* method, const std::string& text) { Add(LEVEL_INFO, method, text); }
        void Warning(const char* method, const std::string& text) { Add(LEVEL_WARNING, method, text); }
        void Error(const char* method, const std::string& text) { Add(LEVEL_ERROR, method, text); }

    private:
        struct Line
        {
            eLevel level;
            const char* method;
            std::string text;
        };
        void Add(eLevel level, const char* method, const std::string& text)
        {
            mLines.push_back(Line{level, method, text});
        }

        InterprocessProxy* mpProxy;
        std::vector<Line> mLines;
    };

    // These nine with mStateMutex held.
    void EnterState(eIpcCommunicationState state);
    void SendAuthenticationRequest(LogList& logs);
    bool SendAuthenticationReset(LogList& logs);
    void FlushBuffer(LogList& logs);
    // Server: the held connection has gone (noted once seen).
    bool HeldClientLeft();
    // A message may go now: authenticated, and as server its client still there.
    bool IsAuthenticatedNow();
    // Server: the held connection is let go of; the link waits for a request
    // and asks the next client to start again.
    void LeaveHeldConnection(LogList& logs);
    // Server, for a frame read: true when it is the departed held client's.
    bool FromDepartedClient(const InterprocessDevice::sFrameSource& source, LogList& logs);
    // Server: the device let every connection go, there were so many.
    void NoteTooManyConnections(int connections, LogList& logs);

    // Server, when nothing waits to be read: takes mStateMutex, reopens outside it.
    void CareForClients(LogList& logs);
    bool SendNow(InterprocessMessage& message, bool blocking, LogList& logs);
    std::string Tagged(const std::string& text);
    void WriteLog(LogList::eLevel level, const char* method, const std::string& text);

    eIpcType mType;
    std::string mName;
    InterprocessDevice mDevice;
    eIpcCommunicationState mState;
    std::chrono::steady_clock::time_point mStateTime;
    bool mResetSent;
    // Server: when a client last connected, became ready or left; once the held
    // client went or the endpoint was opened again, the next client is prompted
    // as soon as the socket holds it, and again each time a client becomes ready
    // until a request comes.
    std::chrono::steady_clock::time_point mConnectionChangeTime;
    bool mPromptAtOnce;
    bool mPrompted;
    // Server: the connection of the request read last (none: connection 0), and
    // its departure once seen.
    InterprocessDevice::sFrameSource mHeld;
    bool mHeldLeft;
    LogPace mConnectionWarnings;
    std::list<InterprocessMessage> mBuffer;
    std::mutex mStateMutex;
    std::uint64_t mReceivedFrames; // only the polling thread reads and writes it
};

} // namespace CommunicationModule

#endif
