#ifndef CONTROLLER_TESTS_SUPPORT_IPCTESTPEER_H
#define CONTROLLER_TESTS_SUPPORT_IPCTESTPEER_H

#include <zmq.hpp>

#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace TestSupport
{

// Exact frames of the handshake.
extern const char* const gscRequestFrame;
extern const char* const gscAcceptedFrame;
extern const char* const gscDeniedFrame;
extern const char* const gscResetFrame;

// The wire text of a message without parameters.
std::string Frame(const std::string& id, const std::string& type);

// A private folder (ipc endpoints, a fake board tree), removed with all it holds.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return mPath; }
    std::string Path(const std::string& name) const { return mPath + "/" + name; }
    std::string Endpoint(const std::string& name) const { return "ipc://" + Path(name + ".ipc"); }

private:
    std::string mPath;
};

// A peer program on the far end of a link: a plain PAIR socket on a context of
// its own, used from the test's thread.
class TestPeer
{
public:
    TestPeer();

    // Linger 0 unless set: a closed peer drops what it has not yet passed on.
    void SetLinger(int milliseconds);
    // Frames its socket takes in before the test reads them (ZMQ_RCVHWM), set before
    // it connects.
    void SetReceiveQueue(int frames);
    void Bind(const std::string& endpoint);
    void Connect(const std::string& endpoint);
    void SendRaw(const std::string& text);
    void Send(const std::string& id, const std::string& type) { SendRaw(Frame(id, type)); }
    // Next frame, or "" when none came in time.
    std::string Next(int timeoutMs = 15000);
    // Every frame that arrives within the window.
    std::vector<std::string> Collect(int windowMs);
    // Plays a client as the system's peers do: asks for authentication, and asks
    // again on each "RESET", until "ACK_ACCEPTED" comes. `turn` runs between two
    // looks (the link owner's poll, when the test drives it). False when no
    // acceptance came within timeoutMs.
    bool AskUntilAccepted(int timeoutMs, const std::function<void()>& turn = {});
    // Waits for the frame `expected`, as a client: other frames are skipped, a
    // "RESET" is answered with a new request. False when it did not come in time.
    bool WaitFor(const std::string& expected, int timeoutMs, const std::function<void()>& turn = {});

private:
    zmq::socket_t mSocket;
};

// What a bound link answered a client's handshake.
enum eHandshakeAnswer
{
    HANDSHAKE_ADMITTED,  // its READY came
    HANDSHAKE_REFUSED,   // the connection was closed without an answer: refused for now
    HANDSHAKE_ENDED,     // an ERROR came: refused for good (a ZeroMQ client makes no new attempt)
    HANDSHAKE_UNANSWERED // the connection failed, or nothing came in time
};

// A client in a process of its own, as a second copy of a peer or a restarted one
// is: a forked child that speaks ZeroMQ's wire protocol itself (ZMTP 3.0, NULL
// mechanism, a PAIR socket; it starts no thread). It connects to the socket file,
// sends its greeting and its READY and waits for the answer to its handshake;
// refused for now, it connects again retryMs later, as ZeroMQ does, while
// retryMs is positive (for at most 15 s). Once admitted it sends `frames`, and
// when `awaited` is given reads until that text came, then sends `then`. It stays
// `stayMs`, closes and ends. Frames of at most 255 bytes.
pid_t StartFromAnotherProcess(const std::string& socketPath, const std::vector<std::string>& frames, int stayMs,
                              const std::string& awaited = std::string(),
                              const std::vector<std::string>& then = std::vector<std::string>(), int retryMs = 0);
// Waits for the child to end: what it was answered last (HANDSHAKE_UNANSWERED
// also when the awaited text did not come).
eHandshakeAnswer WaitForProcess(pid_t child);
inline eHandshakeAnswer ConnectFromAnotherProcess(const std::string& socketPath, const std::vector<std::string>& frames,
                                                  int stayMs)
{
    return WaitForProcess(StartFromAnotherProcess(socketPath, frames, stayMs));
}

// Descriptors this process holds open.
int OpenDescriptors();

} // namespace TestSupport

#endif
