#include "CommunicationModule/InterprocessProxy.h"

#include "IpcTestPeer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

using CommunicationModule::InterprocessMessage;
using CommunicationModule::InterprocessProxy;
using namespace TestSupport;

namespace
{

typedef InterprocessProxy P;

std::string Wire(InterprocessMessage& message)
{
    std::string text;
    message.Serialize(text);
    return text;
}

InterprocessMessage Numbered(int i)
{
    InterprocessMessage message("TEST", "M" + std::to_string(i));
    message.SetIpcParameters("n", i);
    return message;
}

TEST(InterprocessProxy, ClientRunsTheHandshakeAndFlushesTheTenMostRecentInOrder)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("ct-be");
    TestPeer server;
    server.Bind(endpoint);
    LogCapture log;
    InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "Controller");

    for (int i = 1; i <= 11; ++i)
    {
        InterprocessMessage message = Numbered(i);
        EXPECT_FALSE(proxy.SendMessage(message, false));
    }
    EXPECT_EQ(log.Count("[communication] PN19CommunicationModule17InterprocessProxyE::SendMessage, "
                        "[Controller] Removed oldest buffered message."),
              1);
    EXPECT_EQ(proxy.GetBufferedCount(), 10u);

    ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, false));
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_SEND_REQUEST);
    InterprocessMessage in("NONE", "NONE");
    EXPECT_FALSE(proxy.ReceiveMessage(in, false)); // sends the request instead of reading
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_REQUEST_SENT);
    EXPECT_EQ(server.Next(), gscRequestFrame);
    EXPECT_TRUE(log.Contains("[Controller] Authentication request sent."));

    server.Send("SUPERVISION", "PING"); // may not pass before the answer
    EXPECT_FALSE(proxy.ReceiveMessage(in, true));
    server.SendRaw(gscAcceptedFrame);
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(in.GetIpcType(), "ACK_ACCEPTED");
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_AUTHENTICATED);
    EXPECT_TRUE(log.Contains("[Controller] Server acknowledged authentication request"));
    for (int i = 2; i <= 11; ++i)
    {
        InterprocessMessage expected = Numbered(i);
        EXPECT_EQ(server.Next(), Wire(expected)) << i;
    }
    EXPECT_EQ(proxy.GetBufferedCount(), 0u);

    // Authenticated: both ways.
    server.Send("SUPERVISION", "PING");
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(in.GetIpcType(), "PING");
    InterprocessMessage answer("SUPERVISION", "PING_ACK");
    EXPECT_TRUE(proxy.SendMessage(answer, false));
    EXPECT_EQ(server.Next(), Frame("SUPERVISION", "PING_ACK"));

    // A reset is handed over, and the client asks again on the next poll.
    server.SendRaw(gscResetFrame);
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(in.GetIpcType(), "RESET");
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_SEND_REQUEST);
    InterprocessMessage meanwhile("TEST", "MEANWHILE");
    EXPECT_FALSE(proxy.SendMessage(meanwhile, false));
    EXPECT_FALSE(proxy.ReceiveMessage(in, false));
    EXPECT_EQ(server.Next(), gscRequestFrame);
    server.SendRaw(gscAcceptedFrame);
    EXPECT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(server.Next(), Frame("TEST", "MEANWHILE"));
}

// A server of its own context whose ZAP handler refuses every client for good
// ("400": ZeroMQ ends the client's session), as another program's door may.
class RefusingServer
{
public:
    explicit RefusingServer(const std::string& endpoint)
        : mContext(1), mHandler(mContext, zmq::socket_type::rep), mServer(mContext, zmq::socket_type::pair)
    {
        mHandler.bind("inproc://zeromq.zap.01");
        mServer.set(zmq::sockopt::linger, 0);
        mServer.set(zmq::sockopt::zap_domain, "test");
        mServer.bind(endpoint);
        mThread = std::thread([this]() {
            zmq::message_t part;
            while (!mStop)
            {
                zmq_pollitem_t item = {mHandler.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq_poll(&item, 1, 20) <= 0)
                {
                    continue;
                }
                std::vector<zmq::message_t> request;
                do
                {
                    (void)mHandler.recv(part);
                    request.push_back(std::move(part));
                } while (request.back().more());
                mHandler.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
                mHandler.send(zmq::buffer(request.at(1).to_string()), zmq::send_flags::sndmore);
                mHandler.send(zmq::str_buffer("400"), zmq::send_flags::sndmore);
                mHandler.send(zmq::str_buffer("Refused"), zmq::send_flags::sndmore);
                mHandler.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
                mHandler.send(zmq::str_buffer(""), zmq::send_flags::none);
            }
        });
    }
    ~RefusingServer()
    {
        mStop = true;
        mThread.join();
        mHandler.set(zmq::sockopt::linger, 0);
    }

private:
    zmq::context_t mContext;
    zmq::socket_t mHandler;
    zmq::socket_t mServer;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A client link whose connection ZeroMQ closed for good (no new attempt follows a
// protocol error) connects again, and says why, at most once a second with what
// it left unsaid: a handshake the server refused, a frame above its bound.
TEST(InterprocessProxy, AClientLinkClosedForGoodConnectsAgainAndSaysWhy)
{
    const struct
    {
        const char* name;
        bool refused;
        const char* cause;
    } cases[] = {{"a refused handshake", true, "its handshake refused with status 400"},
                 {"a frame above the bound", false,
                  "a frame above 1024 bytes or another protocol error after its handshake"}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        const std::string endpoint = folder.Endpoint("ct-be");
        LogCapture log;
        std::unique_ptr<RefusingServer> refusing;
        TestPeer server;
        if (test.refused)
        {
            refusing.reset(new RefusingServer(endpoint));
        }
        else
        {
            server.Bind(endpoint);
        }
        InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "Controller");
        proxy.SetBounds({1024, 4, 1024 * 1024});
        ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, false));
        const std::string line = "[warning] [communication] PN19CommunicationModule17InterprocessProxyE::"
                                 "ReceiveMessage, [Controller] Connection closed for good by ZeroMQ (" +
                                 std::string(test.cause) + "): connecting again (";
        const auto start = std::chrono::steady_clock::now();
        // Twice closed, twice connected again: each time by the server's refusal, or
        // by the first frame above the bound it sends.
        // (Each takes 1.5 s and a handshake: a few seconds, more on a loaded machine.)
        while (log.Count(line) < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        {
            InterprocessMessage in("NONE", "NONE");
            proxy.ReceiveMessage(in, false);
            if (!test.refused)
            {
                server.Next(0);
                server.SendRawNow(std::string(2000, 'x'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(log.Count(line), 2);
        EXPECT_EQ(log.Count(" since the last line)."), 2);
        EXPECT_LE(log.Count(line), static_cast<int>(seconds) + 1) << "once a second at most";
        EXPECT_FALSE(log.Contains("such as a frame above"));
    }
}

TEST(InterprocessProxy, DeniedClientStopsReading)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("me-be");
    TestPeer server;
    server.Bind(endpoint);
    LogCapture log;
    InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "MiddleEnd");
    ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, false));
    InterprocessMessage in("NONE", "NONE");
    proxy.ReceiveMessage(in, false);
    ASSERT_EQ(server.Next(), gscRequestFrame);
    server.SendRaw(gscDeniedFrame);
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(in.GetIpcType(), "ACK_DENIED");
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_DENIED);
    EXPECT_TRUE(log.Contains("[error] [communication] PN19CommunicationModule17InterprocessProxyE::ReceiveMessage, "
                             "[MiddleEnd] Server denied authentication request"));
    server.SendRaw(gscAcceptedFrame);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_FALSE(proxy.ReceiveMessage(in, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_DENIED);
    EXPECT_TRUE(server.Collect(100).empty());
}

TEST(InterprocessProxy, ServerAnswersRequestsOnlyThroughAckAuthentication)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    LogCapture log;
    InterprocessProxy proxy(CommunicationModule::IPC_TYPE_SERVER, "MaintenanceShell");
    ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, false));
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_WAIT_REQUEST);
    EXPECT_FALSE(proxy.Initialize(endpoint, -1, -1, -1, false));
    struct stat info;
    ASSERT_EQ(stat(folder.Path("be-ms.ipc").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    TestPeer client;
    client.Connect(endpoint);
    InterprocessMessage in("NONE", "NONE");
    client.Send("SUPERVISION", "PING");
    EXPECT_FALSE(proxy.ReceiveMessage(in, true)); // dropped while waiting
    InterprocessMessage early("TEST", "EARLY");
    EXPECT_FALSE(proxy.SendMessage(early, false));

    client.SendRaw(gscRequestFrame);
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(in.GetIpcType(), "ACK_REQUESTED");
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_REQUEST_RECEIVED);
    client.Send("SUPERVISION", "PING");
    EXPECT_FALSE(proxy.ReceiveMessage(in, false)); // not read until answered

    proxy.AckAuthentication(true);
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_AUTHENTICATED);
    EXPECT_EQ(client.Next(), gscAcceptedFrame);
    EXPECT_EQ(client.Next(), Frame("TEST", "EARLY"));
    proxy.AckAuthentication(true);
    EXPECT_EQ(log.Count("[MaintenanceShell] Unexpected authentication ack."), 1);
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(in.GetIpcType(), "PING");

    // A peer that starts over is authenticated again; a denial puts the link back to waiting.
    client.SendRaw(gscRequestFrame);
    ASSERT_TRUE(proxy.ReceiveMessage(in, true));
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_REQUEST_RECEIVED);
    InterprocessMessage held("TEST", "HELD");
    EXPECT_FALSE(proxy.SendMessage(held, false));
    proxy.AckAuthentication(false);
    EXPECT_EQ(client.Next(), gscDeniedFrame);
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_WAIT_REQUEST);
    EXPECT_EQ(proxy.GetBufferedCount(), 1u);

    client.SendRaw("{\"id\":");
    EXPECT_FALSE(proxy.ReceiveMessage(in, true));
    EXPECT_TRUE(log.Contains("[MaintenanceShell] Failed to deserialize received message."));
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_WAIT_REQUEST);
}

TEST(InterprocessProxy, AuthenticatedLinkRefusesNoneIdentifier)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("hi-be");
    TestPeer server;
    server.Bind(endpoint);
    LogCapture log;
    InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "Historian");
    ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, true));
    EXPECT_EQ(proxy.GetState(), P::IPC_STATE_AUTHENTICATED);
    InterprocessMessage none("NONE", "X");
    EXPECT_FALSE(proxy.SendMessage(none, false));
    EXPECT_TRUE(log.Contains("[Historian] IPC message with NONE as ID is ignored"));
    InterprocessMessage real("TEST", "X");
    EXPECT_TRUE(proxy.SendMessage(real, true));
    EXPECT_EQ(server.Next(), Frame("TEST", "X"));
}

// A client that asked once and then started over itself ("RESET"), silent since; a
// client connected before the link bound, silent (nobody else knocks: it is neither
// prompted nor dropped); and a link nobody connects to.
TEST(InterprocessProxy, WaitingServerSendsOneResetAboutFiveSecondsAfterItBeganToWait)
{
    TempFolder folder;
    LogCapture log;
    InterprocessProxy watched(CommunicationModule::IPC_TYPE_SERVER, "Watched");
    InterprocessProxy silent(CommunicationModule::IPC_TYPE_SERVER, "Silent");
    InterprocessProxy lonely(CommunicationModule::IPC_TYPE_SERVER, "Lonely");
    TestPeer early;
    early.Connect(folder.Endpoint("silent"));
    ASSERT_TRUE(watched.Initialize(folder.Endpoint("watched"), -1, -1, -1, false));
    const auto bound = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.Initialize(folder.Endpoint("silent"), -1, -1, -1, false));
    ASSERT_TRUE(lonely.Initialize(folder.Endpoint("lonely"), -1, -1, -1, false));
    TestPeer client;
    client.Connect(folder.Endpoint("watched"));
    client.SendRaw(gscRequestFrame);
    InterprocessMessage in("NONE", "NONE");
    ASSERT_TRUE(watched.ReceiveMessage(in, true));
    ASSERT_EQ(in.GetIpcType(), "ACK_REQUESTED");
    watched.AckAuthentication(true);
    ASSERT_EQ(client.Next(), gscAcceptedFrame);
    client.SendRaw(gscResetFrame);
    ASSERT_TRUE(watched.ReceiveMessage(in, true));
    ASSERT_EQ(watched.GetState(), P::IPC_STATE_WAIT_REQUEST);
    const auto waiting = std::chrono::steady_clock::now();

    std::vector<double> resets;
    std::vector<double> earlyResets;
    while (std::chrono::steady_clock::now() - bound < std::chrono::seconds(12))
    {
        watched.ReceiveMessage(in, false);
        silent.ReceiveMessage(in, false);
        lonely.ReceiveMessage(in, false);
        std::string frame = client.Next(25);
        if (!frame.empty())
        {
            EXPECT_EQ(frame, gscResetFrame);
            resets.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - waiting).count());
        }
        frame = early.Next(25);
        if (!frame.empty())
        {
            EXPECT_EQ(frame, gscResetFrame);
            earlyResets.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - bound).count());
        }
    }
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_GE(resets[0], 4.9);
    EXPECT_LE(resets[0], 7.5);
    EXPECT_EQ(log.Count("[Watched] Authentication reset sent."), 1);
    ASSERT_EQ(earlyResets.size(), 1u);
    EXPECT_GE(earlyResets[0], 4.8);
    EXPECT_LE(earlyResets[0], 7.0);
    EXPECT_EQ(log.Count("did not ask to authenticate"), 0);
    EXPECT_EQ(log.Count("[debug] [communication] PN19CommunicationModule17InterprocessProxyE::SendAuthenticationReset, "
                        "[Lonely] Failed to send authentication reset."),
              1);
}

// A connection let in that sends frames that are no message, and never asks,
// keeps the socket from running empty: it stays while nobody else knocks, and once
// a newcomer of another process was refused it is dropped at its frames (it had its
// second to ask), once more came than it could have queued before a request.
TEST(InterprocessProxy, AConnectionThatSendsJunkWithoutAskingGivesWayToANewcomerThatWaits)
{
    TempFolder folder;
    LogCapture log;
    InterprocessProxy shell(CommunicationModule::IPC_TYPE_SERVER, "Shell");
    ASSERT_TRUE(shell.Initialize(folder.Endpoint("shell"), -1, 5000, -1, false));
    TestPeer intruder;
    intruder.Connect(folder.Endpoint("shell"));
    const std::string dropped = "did not ask to authenticate within 1 s while another waited";
    // Each poll finds a frame waiting; when asked to, a newcomer of another process
    // knocks, refused for now, half a second after the last one went (well within
    // the 2 s a knock counts, also on a loaded machine, however slow the frames).
    const std::string path = folder.Path("shell.ipc");
    const std::string greeting = ZmtpGreeting();
    const auto talk = [&](std::chrono::seconds during, bool knocks) {
        const auto end = std::chrono::steady_clock::now() + during;
        auto lastKnock = std::chrono::steady_clock::time_point();
        while (log.Count(dropped) == 0 && std::chrono::steady_clock::now() < end)
        {
            if (knocks && std::chrono::steady_clock::now() - lastKnock >= std::chrono::milliseconds(500))
            {
                ChildProcess newcomer([&]() {
                    RawConnection connection(path);
                    return connection.Send(greeting) && connection.Greeted(15000) &&
                           connection.ClosedWithout("ERROR", 10000);
                });
                while (!newcomer.Ended())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_TRUE(newcomer.Succeeded()) << "the newcomer was not refused for now";
                lastKnock = std::chrono::steady_clock::now();
            }
            intruder.SendRaw("junk");
            InterprocessMessage in("NONE", "NONE");
            EXPECT_FALSE(shell.ReceiveMessage(in, true)); // waits for the frame
        }
    };
    talk(std::chrono::seconds(2), false);
    EXPECT_EQ(log.Count(dropped), 0) << "nobody else waits";
    // (Past the frames it could have queued before a request.)
    talk(std::chrono::seconds(120), true);
    EXPECT_EQ(log.Count(dropped), 1);
}

// The held client goes and another connection is let in before the link reads
// again: its frame is never taken for the held client's, even when the link never
// saw its socket empty in between (a blocking read).
TEST(InterprocessProxy, AFrameOfTheNextConnectionIsNeverTakenForTheHeldClients)
{
    TempFolder folder;
    InterprocessProxy shell(CommunicationModule::IPC_TYPE_SERVER, "Shell");
    ASSERT_TRUE(shell.Initialize(folder.Endpoint("shell"), -1, 10000, -1, false));
    InterprocessMessage in("NONE", "NONE");
    {
        TestPeer held;
        held.Connect(folder.Endpoint("shell"));
        held.SendRaw(gscRequestFrame);
        ASSERT_TRUE(shell.ReceiveMessage(in, true));
        shell.AckAuthentication(true);
        ASSERT_EQ(held.Next(), gscAcceptedFrame);
    }
    TestPeer next;
    next.Connect(folder.Endpoint("shell"));
    next.Send("ANALYZER", "MODBUS");
    EXPECT_FALSE(shell.ReceiveMessage(in, true)) << in.GetIpcType();
    EXPECT_EQ(shell.GetReceivedFrames(), 2u);
    EXPECT_EQ(shell.GetState(), P::IPC_STATE_WAIT_REQUEST);
}

TEST(InterprocessProxy, ClosingALinkStillDeliversWhatWasJustQueued)
{
    // The peer comes up only after the link is closed: frames queued at close
    // (the last answer, the closing reset) still reach it within the linger.
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("ct-be");
    {
        InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "Controller");
        ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, 20000, true));
        InterprocessMessage stop("SUPERVISION", "STOP_ACK");
        EXPECT_TRUE(proxy.SendMessage(stop, false));
    }
    TestPeer server;
    server.Bind(endpoint);
    EXPECT_EQ(server.Next(15000), Frame("SUPERVISION", "STOP_ACK"));
    EXPECT_EQ(server.Next(15000), gscResetFrame);
}

TEST(InterprocessProxy, ClosingALinkOpenedWithoutLingerLimitDeliversToAConnectedPeer)
{
    TempFolder folder;
    for (int round = 0; round < 3; ++round)
    {
        // A fresh peer each round: a PAIR socket takes a new partner only once it
        // has noticed that the old one left.
        const std::string endpoint = folder.Endpoint("ct-be-" + std::to_string(round));
        TestPeer server;
        server.Bind(endpoint);
        {
            InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "Controller");
            ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, true));
            InterprocessMessage probe("TEST", "CONNECTED");
            proxy.SendMessage(probe, false);
            ASSERT_EQ(server.Next(), Frame("TEST", "CONNECTED")) << round;
            InterprocessMessage stop("SUPERVISION", "STOP_ACK");
            EXPECT_TRUE(proxy.SendMessage(stop, false));
        }
        EXPECT_EQ(server.Next(), Frame("SUPERVISION", "STOP_ACK")) << round;
        EXPECT_EQ(server.Next(), gscResetFrame) << round;
    }
}

TEST(InterprocessProxy, SendersOnOtherThreadsKeepTheirOrderThroughTheHandshake)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("me-be");
    TestPeer server;
    server.Bind(endpoint);
    LogCapture log;
    InterprocessProxy proxy(CommunicationModule::IPC_TYPE_CLIENT, "MiddleEnd");
    ASSERT_TRUE(proxy.Initialize(endpoint, -1, -1, -1, false));

    // Four senders while the polling thread runs the handshake: whatever was
    // buffered or dropped, each sender's messages arrive in their order.
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
    {
        senders.emplace_back([&proxy, &go, s]() {
            while (!go)
            {
                std::this_thread::yield();
            }
            for (int i = 0; i < 50; ++i)
            {
                InterprocessMessage message("TEST", "S" + std::to_string(s));
                message.SetIpcParameters("i", i);
                proxy.SendMessage(message, i % 2 == 0);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    go = true;
    InterprocessMessage in("NONE", "NONE");
    proxy.ReceiveMessage(in, false);
    ASSERT_EQ(server.Next(), gscRequestFrame);
    server.SendRaw(gscAcceptedFrame);
    while (!proxy.ReceiveMessage(in, true))
    {
    }
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    int last[4] = {-1, -1, -1, -1};
    std::vector<std::string> frames = server.Collect(500);
    EXPECT_GE(frames.size(), 1u);
    EXPECT_LE(frames.size(), 200u);
    for (const std::string& frame : frames)
    {
        InterprocessMessage message("NONE", "NONE");
        ASSERT_TRUE(message.Deserialize(frame));
        const int sender = message.GetIpcType()[1] - '0';
        int i = -1;
        ASSERT_TRUE(message.GetValueFor("i", &i));
        EXPECT_GT(i, last[sender]) << frame;
        last[sender] = i;
    }
    EXPECT_EQ(proxy.GetBufferedCount(), 0u);
}

// A server link with the hub's part played by the test: a pass reads what waits (a
// hundred frames at most) and accepts every request, as the hub does.
struct ServerLink
{
    TempFolder folder;
    std::string endpoint = folder.Endpoint("be-ms");
    InterprocessProxy proxy{CommunicationModule::IPC_TYPE_SERVER, "MaintenanceShell"};
    std::vector<std::string> delivered; // "ID/TYPE" of what was handed over, in order

    void Pass()
    {
        InterprocessMessage in("NONE", "NONE");
        for (int frames = 0; frames < 100; ++frames)
        {
            const std::uint64_t before = proxy.GetReceivedFrames();
            if (proxy.ReceiveMessage(in, false))
            {
                delivered.push_back(in.GetIpcIdentifier() + "/" + in.GetIpcType());
                if (in.GetIpcIdentifier() == "AUTHORIZATION" && in.GetIpcType() == "ACK_REQUESTED")
                {
                    proxy.AckAuthentication(true);
                }
            }
            else if (proxy.GetReceivedFrames() == before)
            {
                return;
            }
        }
    }
    // A pass every 20 ms until the condition holds; false after 60 s (what it
    // waits for takes a few seconds at most, more on a loaded machine).
    bool PassUntil(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true)
        {
            Pass();
            if (condition())
            {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Passes for a while: what must not happen has had the time to.
    void PassFor(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        PassUntil([&]() { return std::chrono::steady_clock::now() >= end; });
    }
    bool Delivered(const std::string& what) const
    {
        return std::find(delivered.begin(), delivered.end(), what) != delivered.end();
    }
};

// A maintenance shell as the real one behaves: it asks to start again whenever told
// to ("RESET"). Pump reads what came, when the test lets it read.
struct Shell
{
    TestPeer peer;
    std::vector<std::string> frames;

    void Connect(const std::string& endpoint, const std::string& first = gscRequestFrame)
    {
        peer.Connect(endpoint);
        if (!first.empty())
        {
            peer.SendRaw(first);
        }
    }
    void Pump()
    {
        for (std::string frame = peer.Next(1); !frame.empty(); frame = peer.Next(1))
        {
            frames.push_back(frame);
            if (frame == gscResetFrame)
            {
                peer.SendRaw(gscRequestFrame);
            }
        }
    }
    bool Got(const std::string& frame) const { return std::count(frames.begin(), frames.end(), frame) > 0; }
    // The frame came, after the acceptance.
    bool GotAfterAcceptance(const std::string& frame) const
    {
        const auto accepted = std::find(frames.begin(), frames.end(), gscAcceptedFrame);
        return accepted != frames.end() && std::find(accepted, frames.end(), frame) != frames.end();
    }
};

bool Authenticate(ServerLink& link, Shell& shell)
{
    return link.PassUntil([&]() {
        shell.Pump();
        return link.proxy.GetState() == P::IPC_STATE_AUTHENTICATED && shell.Got(gscAcceptedFrame);
    });
}

// A client whose request waits in the socket is never dropped as silent, however
// late the link reads it (the hub was busy in a handler): it gets the waiting
// rule's one "RESET" at most, on the same connection, and is accepted at the first
// passes; so too when a newcomer of another process knocked meanwhile.
TEST(InterprocessProxy, AClientWhoseRequestWaitsIsAcceptedHoweverLateTheLinkReads)
{
    for (const bool knock : {false, true})
    {
        SCOPED_TRACE(knock ? "a newcomer knocked" : "nobody else");
        LogCapture log;
        ServerLink link;
        ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
        const auto busy = std::chrono::steady_clock::now();
        Shell shell;
        shell.Connect(link.endpoint);
        ASSERT_TRUE(log.WaitFor("let in on " + link.endpoint));
        std::this_thread::sleep_until(busy + std::chrono::seconds(6));
        const auto back = std::chrono::steady_clock::now();
        if (knock)
        {
            const std::string path = link.folder.Path("be-ms.ipc");
            const std::string greeting = ZmtpGreeting();
            ChildProcess newcomer([&]() {
                RawConnection connection(path);
                return connection.Send(greeting) && connection.Greeted(15000) && connection.Closed(5000);
            });
            while (!newcomer.Ended())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(newcomer.Succeeded()) << "the newcomer was not refused";
        }
        ASSERT_TRUE(Authenticate(link, shell));
        EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(2));
        EXPECT_LE(std::count(shell.frames.begin(), shell.frames.end(), std::string(gscResetFrame)), 1);
        EXPECT_EQ(log.Count("did not ask to authenticate"), 0);
        EXPECT_EQ(log.Count("endpoint opened again"), 0);
        EXPECT_EQ(log.Count("let in on"), 1) << "the same connection";
    }
}

// Beside the authenticated client: another that connects (the PAIR socket refuses
// it), and the authenticated one that stops reading (its queue fills: it looks
// refused). Neither changes the link: no "RESET", nothing dropped.
TEST(InterprocessProxy, AServerLinkKeepsItsAuthenticatedClientWhateverHappensBesideIt)
{
    struct Case
    {
        const char* name;
        bool newcomer;
        bool stopsReading;
    };
    const Case cases[] = {{"a newcomer", true, false}, {"the client stops reading", false, true}, {"both", true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ServerLink link;
        ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
        Shell client;
        client.peer.SetReceiveQueue(1);
        client.Connect(link.endpoint);
        ASSERT_TRUE(Authenticate(link, client));
        client.frames.clear();

        TestPeer newcomer;
        if (c.newcomer)
        {
            newcomer.Connect(link.endpoint);
            newcomer.SendRaw(gscRequestFrame);
        }
        // Until the socket takes nothing more, even once its I/O thread had the time
        // to move what it holds into the connection.
        int queued = 0;
        InterprocessMessage fill("TEST", "FILL");
        for (int taken = c.stopsReading ? -1 : 0; taken != 0;)
        {
            for (taken = 0; link.proxy.SendMessage(fill, false); ++taken)
            {
            }
            queued += taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        link.PassFor(800);
        client.peer.Send("TEST", "STILL");
        ASSERT_TRUE(link.PassUntil([&]() { return link.Delivered("TEST/STILL"); }));
        EXPECT_EQ(link.proxy.GetState(), P::IPC_STATE_AUTHENTICATED);

        // The client reads again: it gets everything, then what is sent now.
        InterprocessMessage after("TEST", "AFTER");
        bool sent = false;
        EXPECT_TRUE(link.PassUntil([&]() {
            client.Pump();
            sent = sent || link.proxy.SendMessage(after, false);
            return client.Got(Frame("TEST", "AFTER"));
        }));
        EXPECT_EQ(std::count(client.frames.begin(), client.frames.end(), Frame("TEST", "FILL")), queued);
        EXPECT_FALSE(client.Got(gscResetFrame));
        EXPECT_FALSE(log.Contains("[MaintenanceShell] Client refused"));
        EXPECT_FALSE(log.Contains("[MaintenanceShell] Client connection closed"));
        EXPECT_EQ(newcomer.Next(0), "");
    }
}

int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (readdir(dir) != nullptr)
        {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Newcomers that ask for authentication and go, twice as many as the socket keeps
// connections, as a peer restarted in a loop: each is refused at the door, nothing
// of it stays, and the authenticated client is served throughout, never asked to
// start again.
TEST(InterprocessProxy, NewcomersThatAskAndGoCostTheAuthenticatedClientNothing)
{
    LogCapture log;
    ServerLink link;
    ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
    Shell client;
    client.Connect(link.endpoint);
    ASSERT_TRUE(Authenticate(link, client));
    client.frames.clear();
    link.delivered.clear();
    const int before = OpenDescriptors();
    // From another process, as another program. Each asks 50 ms after its READY,
    // if the door has not closed it by then.
    const std::string path = link.folder.Path("be-ms.ipc");
    const std::string greeting = ZmtpGreeting();
    const std::string ready = ZmtpReady();
    const std::string request = ZmtpFrame(gscRequestFrame);
    ChildProcess newcomers([&]() {
        for (int i = 0; i < 2 * CommunicationModule::InterprocessDevice::ConnectionBound(); ++i)
        {
            RawConnection newcomer(path);
            if (newcomer.Send(greeting) && newcomer.Greeted(15000) && newcomer.Send(ready))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                newcomer.Send(request);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    });
    std::vector<std::string> asked;
    while (!newcomers.Ended())
    {
        asked.push_back("ASK" + std::to_string(asked.size()));
        client.peer.Send("TEST", asked.back());
        link.PassFor(20);
    }
    ASSERT_TRUE(link.PassUntil([&]() {
        return std::all_of(asked.begin(), asked.end(),
                           [&](const std::string& ask) { return link.Delivered("TEST/" + ask); });
    }));
    EXPECT_TRUE(link.PassUntil([&]() { return OpenDescriptors() <= before + 8; }))
        << OpenDescriptors() << " descriptors open, " << before << " before";
    client.Pump();
    EXPECT_FALSE(client.Got(gscResetFrame));
    EXPECT_EQ(link.proxy.GetState(), P::IPC_STATE_AUTHENTICATED);
    EXPECT_FALSE(log.Contains("[MaintenanceShell] Too many connections"));
    EXPECT_FALSE(log.Contains("Authentication is reset"));
}

// A client that goes and connects again at once, twenty times in a row, is let in
// each time (the door looks at the held connection itself, not only at ZeroMQ's
// word that it left) and served.
TEST(InterprocessProxy, AClientThatConnectsAgainAtOnceIsLetInEachTime)
{
    LogCapture log;
    ServerLink link;
    ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
    for (int round = 0; round < 20; ++round)
    {
        Shell shell;
        shell.Connect(link.endpoint);
        ASSERT_TRUE(Authenticate(link, shell)) << round;
        const std::string label = "R" + std::to_string(round);
        shell.peer.Send("TEST", label);
        ASSERT_TRUE(link.PassUntil([&]() { return link.Delivered("TEST/" + label); })) << round;
        shell.peer.Close(0);
    }
    EXPECT_FALSE(log.Contains("Newcomer refused"));
}

// The authenticated client sends its last frames, a request among them, and goes;
// then the next client comes. The frames are delivered (the request is not
// answered), the link waits for a request, and a message sent meanwhile is kept for
// the next client, which is authenticated first.
TEST(InterprocessProxy, AServerLinkWaitsForARequestOnceItsAuthenticatedClientWent)
{
    struct Case
    {
        const char* name;
        bool atOnce;       // the next client connects as the first goes; otherwise once the link waits
        std::string first; // what the next client sends first, if anything
    };
    const Case cases[] = {{"a client that asks at once", true, gscRequestFrame},
                          {"a client that sends something else at once", true, Frame("TEST", "SNEAK")},
                          {"a client that comes later and says nothing", false, ""}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ServerLink link;
        ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
        {
            Shell first;
            first.Connect(link.endpoint);
            ASSERT_TRUE(Authenticate(link, first));
            link.delivered.clear();
            first.peer.Send("TEST", "LAST");
            first.peer.SendRaw(gscRequestFrame);
            first.peer.Close(5000);
        }
        // The link looks once all of it, the departure too, has reached the socket: a
        // request read before its client is known to have gone is answered as any
        // other. A local connection takes microseconds; the wait is generous.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Shell next;
        if (c.atOnce)
        {
            next.Connect(link.endpoint, c.first);
        }
        const std::string closed =
            "[info] [communication] PN19CommunicationModule17InterprocessProxyE::ReceiveMessage, "
            "[MaintenanceShell] Client connection closed: waiting for an authentication request.";
        ASSERT_TRUE(link.PassUntil([&]() {
            next.Pump();
            return log.Contains(closed);
        }));
        ASSERT_FALSE(link.delivered.empty());
        EXPECT_EQ(link.delivered[0], "TEST/LAST");
        if (!c.atOnce)
        {
            EXPECT_EQ(link.delivered, std::vector<std::string>{"TEST/LAST"});
            EXPECT_EQ(link.proxy.GetState(), P::IPC_STATE_WAIT_REQUEST);
        }
        InterprocessMessage held("TEST", "HELD");
        link.proxy.SendMessage(held, false);
        if (!c.atOnce)
        {
            EXPECT_EQ(link.proxy.GetBufferedCount(), 1u);
            next.Connect(link.endpoint, c.first);
        }
        EXPECT_TRUE(link.PassUntil([&]() {
            next.Pump();
            return next.GotAfterAcceptance(Frame("TEST", "HELD"));
        }));
        EXPECT_EQ(link.proxy.GetState(), P::IPC_STATE_AUTHENTICATED);
        EXPECT_FALSE(link.Delivered("TEST/SNEAK"));
        EXPECT_EQ(log.Count(closed), 1);
        EXPECT_FALSE(log.Contains("Unexpected authentication ack."));
    }
}

// Beyond its bound of connections the device lets them all go at once; the link
// leaves authentication with them (the shell connects again and is asked to), and
// the device says so at most once a second.
TEST(InterprocessProxy, AServerLinkBeyondItsBoundOfConnectionsAsksItsShellAgain)
{
    LogCapture log;
    ServerLink link;
    ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
    Shell shell;
    shell.Connect(link.endpoint);
    ASSERT_TRUE(Authenticate(link, shell));
    const std::string tooMany =
        "[warning] [communication] PN19CommunicationModule18InterprocessDeviceE::WatchConnections, "
        "Too many connections to " +
        link.endpoint + " (";
    const auto start = std::chrono::steady_clock::now();
    for (int wave = 0; wave < 2; ++wave)
    {
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int i = 0; i <= CommunicationModule::InterprocessDevice::ConnectionBound(); ++i)
        {
            connections.push_back(std::unique_ptr<RawConnection>(new RawConnection(link.folder.Path("be-ms.ipc"))));
        }
        ASSERT_TRUE(link.PassUntil([&]() {
            return std::all_of(connections.begin(), connections.end(),
                               [](const std::unique_ptr<RawConnection>& connection) {
                                   return !connection->Connected() || connection->Closed(0);
                               });
        })) << wave;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shell.frames.clear();
    EXPECT_TRUE(Authenticate(link, shell));
    EXPECT_TRUE(shell.Got(gscResetFrame));
    EXPECT_GE(log.Count(tooMany), 1);
    EXPECT_LE(log.Count(tooMany), static_cast<int>(seconds) + 1);
    EXPECT_TRUE(log.Contains(", at most " + std::to_string(CommunicationModule::InterprocessDevice::ConnectionBound()) +
                             "): endpoint opened again."));
    EXPECT_TRUE(log.Contains("[MaintenanceShell] Client connection closed: waiting for an authentication request."));
}

// An endpoint that cannot be opened again when a storm of connections is dropped
// (here: a folder where its socket file goes) is tried again at a pace, its failure
// told once a second at most: once it can be, the shell connects again and is
// served.
TEST(InterprocessProxy, AServerEndpointThatCouldNotBeOpenedAgainIsTriedAgain)
{
    LogCapture log;
    ServerLink link;
    ASSERT_TRUE(link.proxy.Initialize(link.endpoint, -1, -1, -1, false));
    Shell shell;
    shell.Connect(link.endpoint);
    ASSERT_TRUE(Authenticate(link, shell));
    // The bound socket stays reachable under another name; its own name is taken.
    const std::string path = link.folder.Path("be-ms.ipc");
    const std::string aside = link.folder.Path("aside.ipc");
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    std::vector<std::unique_ptr<RawConnection>> storm;
    for (int i = 0; i <= CommunicationModule::InterprocessDevice::ConnectionBound(); ++i)
    {
        storm.push_back(std::unique_ptr<RawConnection>(new RawConnection(aside)));
    }
    const std::string failure = "Failed to reopen ZMQ endpoint " + link.endpoint + ": ";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.PassUntil([&]() { return log.Contains(failure); }));
    // Tried again at a pace, not as fast as its own events come.
    const std::clock_t cpuBefore = std::clock();
    const auto wallBefore = std::chrono::steady_clock::now();
    link.PassFor(1000);
    const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of processor in " << wall << " s";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(log.Count(failure), static_cast<int>(seconds) + 1) << "once a second at most";

    ASSERT_EQ(::rmdir(path.c_str()), 0);
    shell.frames.clear();
    EXPECT_TRUE(Authenticate(link, shell));
    InterprocessMessage message("TEST", "AFTER");
    EXPECT_TRUE(link.proxy.SendMessage(message, false));
    EXPECT_TRUE(link.PassUntil([&]() {
        shell.Pump();
        return shell.Got(Frame("TEST", "AFTER"));
    }));
}

} // namespace
