#include "support/IpcTestPeer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace TestSupport
{

namespace
{
zmq::context_t& PeerContext()
{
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
    return R"({"id":")" + id + R"(","parameters":{},"type":")" + type + R"("})";
}

TempFolder::TempFolder()
{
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

TestPeer::TestPeer() : mSocket(PeerContext(), zmq::socket_type::pair) { mSocket.set(zmq::sockopt::linger, 0); }

void TestPeer::SetLinger(int milliseconds) { mSocket.set(zmq::sockopt::linger, milliseconds); }

void TestPeer::SetReceiveQueue(int frames) { mSocket.set(zmq::sockopt::rcvhwm, frames); }

void TestPeer::Bind(const std::string& endpoint) { mSocket.bind(endpoint); }

void TestPeer::Connect(const std::string& endpoint) { mSocket.connect(endpoint); }

void TestPeer::SendRaw(const std::string& text) { mSocket.send(zmq::buffer(text), zmq::send_flags::none); }

std::string TestPeer::Next(int timeoutMs)
{
    zmq_pollitem_t item = {mSocket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeoutMs) <= 0)
    {
        return std::string();
    }
    zmq::message_t frame;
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
        if (left <= 0)
        {
            return frames;
        }
        const std::string frame = Next(static_cast<int>(left));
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
        if (turn)
        {
            turn();
        }
        const std::string frame = Next(1);
        if (frame == expected)
        {
            return true;
        }
        if (frame == gscResetFrame)
        {
            SendRaw(gscRequestFrame);
        }
    }
    return false;
}

} // namespace TestSupport
