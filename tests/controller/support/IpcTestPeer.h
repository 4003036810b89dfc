#ifndef CONTROLLER_TESTS_SUPPORT_IPCTESTPEER_H
#define CONTROLLER_TESTS_SUPPORT_IPCTESTPEER_H

#include <zmq.hpp>

#include <functional>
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

} // namespace TestSupport

#endif
