/*
 * Helpers on the test side of the controller's messaging: a temporary folder that is removed
 * together with its contents, a ZeroMQ pair socket that sends and collects JSON text frames, and a
 * forked client that speaks the wire protocol by hand over a Unix-domain socket. TestPeer matches
 * frames as exact strings, so Frame and the gsc constants must match the controller's bytes
 * exactly. StartFromAnotherProcess builds every byte in the parent and forks; the child plays the
 * client and exits with an eHandshakeAnswer code, which WaitForProcess reads back from the exit
 * status. OpenDescriptors counts the process's open descriptors, so a test can compare the count
 * before and after.
 */
#include "support/IpcTestPeer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace TestSupport
{

namespace
{
zmq::context_t& PeerContext()
{
    // A single context with one I/O thread serves every peer; it is made on first use and lasts
    // for the whole program.
    static zmq::context_t context(1);
    return context;
}
} // namespace

const char* const gscRequestFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"})";
const char* const gscAcceptedFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"ACK_ACCEPTED"})";
const char* const gscDeniedFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"ACK_DENIED"})";
const char* const gscResetFrame = R"({"id":"AUTHORIZATION","parameters":{},"type":"RESET"})";

std::string Frame(const std::string& id, const std::string& type)
{
    // The layout is the same as the constants above, so Frame("AUTHORIZATION", "RESET") equals
    // gscResetFrame byte for byte.
    return R"({"id":")" + id + R"(","parameters":{},"type":")" + type + R"("})";
}

TempFolder::TempFolder()
{
    // mkdtemp rewrites the six X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/tarvo-controller-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    mPath = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

// With a linger of 0, closing the socket drops unsent frames instead of waiting for a peer, so
// tests can end without hanging.
TestPeer::TestPeer() : mSocket(PeerContext(), zmq::socket_type::pair) { mSocket.set(zmq::sockopt::linger, 0); }

void TestPeer::SetLinger(int milliseconds) { mSocket.set(zmq::sockopt::linger, milliseconds); }

// The high-water mark caps how many incoming frames are queued; it applies to binds and connects
// made after it is set.
void TestPeer::SetReceiveQueue(int frames) { mSocket.set(zmq::sockopt::rcvhwm, frames); }

void TestPeer::Bind(const std::string& endpoint) { mSocket.bind(endpoint); }

void TestPeer::Connect(const std::string& endpoint) { mSocket.connect(endpoint); }

void TestPeer::SendRaw(const std::string& text) { mSocket.send(zmq::buffer(text), zmq::send_flags::none); }

std::string TestPeer::Next(int timeoutMs)
{
    zmq_pollitem_t item = {mSocket.handle(), 0, ZMQ_POLLIN, 0};
    // A timeout (0) and an error (negative) both give an empty string, so an empty frame looks the
    // same as no frame.
    if (zmq_poll(&item, 1, timeoutMs) <= 0)
    {
        return std::string();
    }
    zmq::message_t frame;
    // The poll has just reported a frame, so dontwait keeps this from ever blocking.
    if (!mSocket.recv(frame, zmq::recv_flags::dontwait))
    {
        return std::string();
    }
    return frame.to_string();
}

std::vector<std::string> TestPeer::Collect(int windowMs)
{
    std::vector<std::string> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The check comes before each wait, so Next never receives zero or a negative value;
        // zmq_poll would take those as "don't wait" or "wait forever".
        if (left <= 0)
        {
            return frames;
        }
        const std::string frame = Next(static_cast<int>(left));
        // Empty results are timeouts and are skipped, so Collect always runs for the full window.
        if (!frame.empty())
        {
            frames.push_back(frame);
        }
    }
}

bool TestPeer::AskUntilAccepted(int timeoutMs, const std::function<void()>& turn)
{
    SendRaw(gscRequestFrame);
    return WaitFor(gscAcceptedFrame, timeoutMs, turn);
}

bool TestPeer::WaitFor(const std::string& expected, int timeoutMs, const std::function<void()>& turn)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // turn runs before every 1 ms poll, so a test can step the controller on this same thread
        // while it waits.
        if (turn)
        {
            turn();
        }
        const std::string frame = Next(1);
        if (frame == expected)
        {
            return true;
        }
        // On a RESET the request is sent again and the wait continues toward the same deadline;
        // any other frame is dropped.
        if (frame == gscResetFrame)
        {
            SendRaw(gscRequestFrame);
        }
    }
    return false;
}

namespace
{
std::string ShortFrames(const std::vector<std::string>& frames)
{
    std::string wire;
    for (const std::string& frame : frames)
    {
        // Each frame goes out as a zero flags byte, a size byte and the text, and one byte can
        // hold a size of at most 255.
        if (frame.size() > 255)
        {
            throw std::invalid_argument("short frames only");
        }
        wire += '\0';
        wire += static_cast<char>(frame.size());
        wire += frame;
    }
    return wire;
}

enum eRead
{
    READ_SOME,
    READ_CLOSED,
    READ_NOTHING
};

eRead ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got)
{
    pollfd item = {fd, POLLIN, 0};
    // The wait lasts at most 10 seconds; a silent peer gives READ_NOTHING.
    if (::poll(&item, 1, 10000) <= 0)
    {
        return READ_NOTHING;
    }
    const ssize_t count = ::read(fd, buffer + got, size - got);
    if (count < 0)
    {
        // A reset connection counts as closed; any other error, EINTR included, counts as nothing
        // read.
        return errno == ECONNRESET ? READ_CLOSED : READ_NOTHING;
    }
    if (count == 0)
    {
        return READ_CLOSED;
    }
    got += static_cast<std::size_t>(count);
    return READ_SOME;
}

// One attempt: connects, greets, and reads the server's greeting and its first
// command (a short one: flags, size, name length, name). The descriptor stays
// open when admitted.
int Handshake(const char* path, const std::string& greeting, char* answer, std::size_t size, std::size_t& got,
              int& fd)
{
    // fd is an output, so the caller can close the descriptor whatever the result.
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::write(fd, greeting.data(), greeting.size()) != static_cast<ssize_t>(greeting.size()))
    {
        return HANDSHAKE_UNANSWERED;
    }
    // The 64 greeting bytes, plus the first command's flags, size and name-length bytes, plus five
    // name bytes, are enough to tell READY from ERROR.
    const std::size_t handshake = 64 + 8;
    got = 0;
    while (got < handshake)
    {
        // No read goes past byte 72, so nothing after the name is consumed here.
        const eRead read = ReadSome(fd, answer, std::min(handshake, size), got);
        if (read != READ_SOME)
        {
            // A close after the full greeting counts as a refusal, which the caller retries; an
            // earlier close, a silence or an error counts as unanswered.
            return read == READ_CLOSED && got >= 64 ? HANDSHAKE_REFUSED : HANDSHAKE_UNANSWERED;
        }
    }
    const char* const name = answer + 64 + 3;
    // For example, "READY" at answer[67..71] means admitted and "ERROR" means ended.
    return std::memcmp(name, "READY", 5) == 0   ? HANDSHAKE_ADMITTED
           : std::memcmp(name, "ERROR", 5) == 0 ? HANDSHAKE_ENDED
                                                : HANDSHAKE_UNANSWERED;
}

// The child's side: system calls only (it was forked from a process with threads).
int PlayForeignClient(const char* path, const std::string& greeting, const std::string& frames, int stayMs,
                      const std::string& awaited, const std::string& then, int retryMs)
{
    char answer[4096];
    std::size_t got = 0;
    int fd = -1;
    int result = Handshake(path, greeting, answer, sizeof(answer), got, fd);
    // Only refusals are retried, with a pause after each, up to 15 seconds of pauses in total: a
    // retryMs of 500 allows at most 30 retries.
    for (int tries = 0; result == HANDSHAKE_REFUSED && retryMs > 0 && tries * retryMs < 15000; ++tries)
    {
        ::close(fd);
        const timespec pause = {retryMs / 1000, (retryMs % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
        result = Handshake(path, greeting, answer, sizeof(answer), got, fd);
    }
    // Frames only once the handshake is done: the server takes anything before as
    // a wrong handshake command.
    if (result == HANDSHAKE_ADMITTED &&
        ::write(fd, frames.data(), frames.size()) != static_cast<ssize_t>(frames.size()))
    {
        result = HANDSHAKE_UNANSWERED;
    }
    if (result == HANDSHAKE_ADMITTED && !awaited.empty())
    {
        // The search covers the handshake bytes already in answer plus anything read later; a full
        // buffer or a failed read gives up.
        while (::memmem(answer, got, awaited.data(), awaited.size()) == nullptr)
        {
            if (got == sizeof(answer) || ReadSome(fd, answer, sizeof(answer), got) != READ_SOME)
            {
                return HANDSHAKE_UNANSWERED;
            }
        }
        if (::write(fd, then.data(), then.size()) != static_cast<ssize_t>(then.size()))
        {
            result = HANDSHAKE_UNANSWERED;
        }
    }
    // The client stays connected for stayMs, so the server sees it for that long even after an
    // error.
    const timespec stay = {stayMs / 1000, (stayMs % 1000) * 1000000L};
    ::nanosleep(&stay, nullptr);
    ::close(fd);
    return result;
}
} // namespace

pid_t StartFromAnotherProcess(const std::string& socketPath, const std::vector<std::string>& frames, int stayMs,
                              const std::string& awaited, const std::vector<std::string>& then, int retryMs)
{
    // Greeting: signature, version 3.0, mechanism "NULL", as-server 0, filler.
    std::string wire(64, '\0');
    wire[0] = '\xff';
    wire[9] = '\x7f';
    wire[10] = 3;
    std::memcpy(&wire[12], "NULL", 4);
    // READY with the socket type: a short command.
    const std::string ready = std::string("\x05READY\x0bSocket-Type", 18) + std::string("\0\0\0\x04PAIR", 8);
    wire += '\x04';
    wire += static_cast<char>(ready.size());
    wire += ready;
    // Everything is built before the fork because the child may use system calls only, so an
    // oversized frame throws here in the parent.
    const std::string first = ShortFrames(frames);
    const std::string later = ShortFrames(then);
    const pid_t child = ::fork();
    if (child < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (child == 0)
    {
        ::_exit(PlayForeignClient(socketPath.c_str(), wire, first, stayMs, awaited, later, retryMs));
    }
    return child;
}

eHandshakeAnswer WaitForProcess(pid_t child)
{
    int status = 0;
    // The wait is retried only when a signal interrupted it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child killed by a signal counts as unanswered.
    return WIFEXITED(status) ? static_cast<eHandshakeAnswer>(WEXITSTATUS(status)) : HANDSHAKE_UNANSWERED;
}

int OpenDescriptors()
{
    int count = 0;
    // Only the entries are counted, and every call counts them the same way, so counts from
    // different calls can be compared.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

} // namespace TestSupport
