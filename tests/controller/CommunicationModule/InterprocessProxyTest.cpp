#include "CommunicationModule/InterprocessDevice.h"
#include "CommunicationModule/InterprocessProxy.h"

#include "support/FakeClock.h"
#include "support/IpcTestPeer.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using CommunicationModule::InterprocessDevice;
using CommunicationModule::InterprocessMessage;
using CommunicationModule::InterprocessProxy;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{

typedef InterprocessProxy P;

const char* const gscLinePrefix = "[communication] PN19CommunicationModule17InterprocessProxyE::";

InterprocessMessage Numbered(int number)
{
    InterprocessMessage message;
    message.SetIpcIdentifier("TEST");
    message.SetIpcType("M" + std::to_string(number));
    message.SetIpcParameters("n", number);
    return message;
}

std::string Wire(InterprocessMessage message)
{
    std::string text;
    message.Serialize(text);
    return text;
}

// What a peer received until `last` came (waited for as long as a loaded machine
// may need), and what came a moment after: its count of each frame is then exact.
std::vector<std::string> ReceivedUntil(TestPeer& peer, const std::string& last, int times = 1)
{
    std::vector<std::string> frames;
    while (std::count(frames.begin(), frames.end(), last) < times)
    {
        const std::string frame = peer.Next();
        if (frame.empty())
        {
            return frames;
        }
        frames.push_back(frame);
    }
    const std::vector<std::string> more = peer.Collect(200);
    frames.insert(frames.end(), more.begin(), more.end());
    return frames;
}

// Polls the link (as the hub does on each tick) until it delivers a message.
bool ReceiveOne(InterprocessProxy& proxy, InterprocessMessage& message)
{
    return WaitUntil([&]() {
        message = InterprocessMessage();
        return proxy.ReceiveMessage(message, false);
    });
}

// Polls a server link as the hub does: accepts every request; returns the other
// messages it delivered.
std::vector<std::string> Poll(InterprocessProxy& proxy)
{
    std::vector<std::string> delivered;
    for (;;)
    {
        InterprocessMessage message;
        if (!proxy.ReceiveMessage(message, false))
        {
            return delivered;
        }
        if (message.GetIpcType() == "ACK_REQUESTED")
        {
            proxy.AckAuthentication(true);
        }
        else
        {
            delivered.push_back(message.GetIpcType());
        }
    }
}

// A server link on a private endpoint, a peer connected to it, a frozen clock.
struct ServerLink
{
    ServerLink() : proxy(new InterprocessProxy(CommunicationModule::IPC_TYPE_SERVER, "Backend"))
    {
        endpoint = folder.Endpoint("ct-be");
    }
    void Open()
    {
        ASSERT_TRUE(proxy->Initialize(endpoint, -1, -1, -1, false));
        peer.Connect(endpoint);
    }
    void Authenticate()
    {
        peer.SendRaw(gscRequestFrame);
        InterprocessMessage request;
        ASSERT_TRUE(ReceiveOne(*proxy, request));
        ASSERT_EQ(request.GetIpcType(), "ACK_REQUESTED");
        ASSERT_EQ(proxy->GetState(), P::IPC_STATE_REQUEST_RECEIVED);
        proxy->AckAuthentication(true);
        ASSERT_EQ(peer.Next(), gscAcceptedFrame);
        ASSERT_EQ(proxy->GetState(), P::IPC_STATE_AUTHENTICATED);
    }

    // A tick of the hub: time goes on (a connection let in is asked to start again
    // once it has been there a while without asking), the link is polled.
    void Tick()
    {
        clock.Advance(10ms);
        Poll(*proxy);
    }
    // The same, keeping what the link delivered.
    void PollDelivering()
    {
        clock.Advance(10ms);
        Deliver();
    }
    // Polls the link without time going on, keeping what it delivered.
    void Deliver()
    {
        const std::vector<std::string> more = Poll(*proxy);
        delivered.insert(delivered.end(), more.begin(), more.end());
    }
    // Reads one message, accepting a request; true when it was one: the link reads
    // nothing after it.
    bool AcceptedOne()
    {
        InterprocessMessage message;
        if (!proxy->ReceiveMessage(message, false))
        {
            return false;
        }
        if (message.GetIpcType() != "ACK_REQUESTED")
        {
            delivered.push_back(message.GetIpcType());
            return false;
        }
        proxy->AckAuthentication(true);
        return true;
    }

    FakeClock clock;
    TempFolder folder;
    std::string endpoint;
    TestPeer peer;
    std::unique_ptr<InterprocessProxy> proxy;
    std::vector<std::string> delivered;
};

TEST(InterprocessProxy, ServerKeepsTheTenNewestUntilThePeerAsksThenSendsThemInOrder)
{
    LogCapture log;
    ServerLink link;
    for (int number = 1; number <= 11; ++number)
    {
        InterprocessMessage message = Numbered(number);
        EXPECT_FALSE(link.proxy->SendMessage(message, false));
    }
    EXPECT_EQ(
        log.Count(std::string("[error] ") + gscLinePrefix + "AddToBuffer, [Backend] Removed oldest buffered message."),
        1);
    EXPECT_EQ(link.proxy->GetBufferedCount(), 10u);

    link.Open();
    struct stat status;
    ASSERT_EQ(stat(link.folder.Path("ct-be.ipc").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_WAIT_REQUEST);

    link.Authenticate();
    for (int number = 2; number <= 11; ++number)
    {
        EXPECT_EQ(link.peer.Next(), Wire(Numbered(number))) << number;
    }
    EXPECT_EQ(link.proxy->GetBufferedCount(), 0u);
    EXPECT_TRUE(log.Contains("ProcessAuthenticationRequest, [Backend] Client sent authentication request"));

    // Authenticated: both ways, and a second request is answered again.
    InterprocessMessage ping = Numbered(20);
    EXPECT_TRUE(link.proxy->SendMessage(ping, false));
    EXPECT_EQ(link.peer.Next(), Wire(Numbered(20)));
    link.peer.Send("SUPERVISION", "PING_ACK");
    InterprocessMessage in;
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    EXPECT_EQ(in.GetIpcType(), "PING_ACK");
    link.Authenticate();

    // A message left with the identifier "NONE" is refused.
    InterprocessMessage none;
    EXPECT_FALSE(link.proxy->SendMessage(none, false));
    EXPECT_TRUE(log.Contains(std::string("[error] ") + gscLinePrefix +
                             "SendMessage, [Backend] IPC message with NONE as ID is ignored"));
    EXPECT_TRUE(link.peer.Collect(100).empty());
}

TEST(InterprocessProxy, ServerAsksASilentPeerToStartAgainEveryFiveSeconds)
{
    LogCapture log;
    ServerLink link;
    const std::string attempt = "SendAuthenticationReset, [Backend] ";
    InterprocessMessage in;
    ASSERT_TRUE(link.proxy->Initialize(link.endpoint, -1, -1, -1, false));

    link.clock.Advance(4999ms);
    EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
    EXPECT_EQ(log.Count(attempt), 0);
    link.clock.Advance(1ms);
    EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
    EXPECT_EQ(log.Count(attempt + "Failed to send authentication reset."), 1); // nobody connected yet
    EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
    EXPECT_EQ(log.Count(attempt), 1); // once per five seconds, not once per poll

    // A peer that asked once, then started over itself and says nothing more, is
    // asked to start again every five seconds while the link waits (a connection
    // that never asked is the door's to prompt and drop).
    link.peer.Connect(link.endpoint);
    link.Authenticate();
    link.peer.SendRaw(gscResetFrame);
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    EXPECT_EQ(in.GetIpcType(), "RESET");
    EXPECT_TRUE(log.Contains("ProcessAuthenticationReset, [Backend] Authentication is reset"));
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_WAIT_REQUEST);
    const std::string sentLine = attempt + "Authentication reset sent.";
    for (int round = 0; round < 3; ++round)
    {
        const int sent = log.Count(sentLine);
        link.clock.Advance(4900ms);
        EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
        EXPECT_EQ(log.Count(sentLine), sent) << round;
        link.clock.Advance(100ms);
        EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
        EXPECT_EQ(log.Count(sentLine), sent + 1) << round;
        EXPECT_EQ(link.peer.Next(), gscResetFrame) << round;
    }
    EXPECT_TRUE(link.peer.Collect(100).empty()) << "one RESET per five seconds";

    // While it waits, the peer's ordinary messages are dropped and its own RESET
    // is delivered without moving the next RESET later.
    link.clock.Advance(2s);
    link.peer.Send("SUPERVISION", "PING");
    link.peer.SendRaw(gscResetFrame);
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    EXPECT_EQ(in.GetIpcIdentifier(), "AUTHORIZATION");
    EXPECT_EQ(in.GetIpcType(), "RESET");
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_WAIT_REQUEST);
    link.clock.Advance(3s);
    EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
    EXPECT_EQ(link.peer.Next(), gscResetFrame);
}

TEST(InterprocessProxy, ResetFromAnAuthenticatedPeerRestartsTheWait)
{
    LogCapture log;
    ServerLink link;
    link.Open();
    link.Authenticate();
    link.clock.Advance(60s); // no RESET while authenticated
    link.peer.SendRaw(gscResetFrame);
    InterprocessMessage in;
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    EXPECT_EQ(in.GetIpcType(), "RESET");
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_WAIT_REQUEST);
    InterprocessMessage held = Numbered(1);
    EXPECT_FALSE(link.proxy->SendMessage(held, false)); // kept back again
    EXPECT_EQ(link.proxy->GetBufferedCount(), 1u);

    link.clock.Advance(4900ms);
    EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
    link.clock.Advance(100ms);
    EXPECT_FALSE(link.proxy->ReceiveMessage(in, false));
    EXPECT_EQ(link.peer.Next(), gscResetFrame);
    EXPECT_TRUE(link.peer.Collect(100).empty());

    // Refused: "ACK_DENIED" and the wait starts again; a later request is accepted.
    link.peer.SendRaw(gscRequestFrame);
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    link.proxy->AckAuthentication(false);
    EXPECT_EQ(link.peer.Next(), gscDeniedFrame);
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_WAIT_REQUEST);
    link.proxy->AckAuthentication(true);
    EXPECT_TRUE(log.Contains("AckAuthentication, [Backend] Unexpected authentication ack."));
    link.Authenticate();
    EXPECT_EQ(link.peer.Next(), Wire(Numbered(1)));
}

TEST(InterprocessProxy, FramesThatAreNoMessageOrTooLargeAreDroppedAndTheLinkGoesOn)
{
    LogCapture log;
    ServerLink link;
    link.Open();
    link.Authenticate();
    link.peer.SendRaw("not json");
    InterprocessMessage in;
    bool delivered = false;
    ASSERT_TRUE(WaitUntil([&]() {
        delivered = link.proxy->ReceiveMessage(in, false) || delivered;
        return log.Contains("ReceiveMessage, [Backend] Failed to deserialize received message.");
    }));
    EXPECT_FALSE(delivered);
    EXPECT_EQ(log.Count("ReceiveMessage, [Backend] Failed to deserialize received message."), 1);
    EXPECT_EQ(log.Count("Failed to deserialize IPC message (not json)"), 1);

    // A frame at the bound is read.
    InterprocessMessage longest;
    longest.SetIpcIdentifier("SUPERVISION");
    longest.SetIpcType("LONGEST");
    longest.SetIpcParameters("pad",
                             std::string(static_cast<std::size_t>(InterprocessDevice::mscMaxFrameBytes) - 61, 'p'));
    ASSERT_EQ(Wire(longest).size(), static_cast<std::size_t>(InterprocessDevice::mscMaxFrameBytes));
    link.peer.SendRaw(Wire(longest));
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    EXPECT_EQ(in.GetIpcType(), "LONGEST");

    // A frame beyond the bound drops the peer's connection; ZeroMQ makes it again,
    // and the link asks the peer to authenticate anew: the peer is served again.
    link.peer.SendRaw(std::string(static_cast<std::size_t>(InterprocessDevice::mscMaxFrameBytes) + 1, 'x'));
    const auto poll = [&]() { link.Tick(); };
    ASSERT_TRUE(link.peer.WaitFor(gscResetFrame, 10000, poll));
    ASSERT_TRUE(link.peer.AskUntilAccepted(10000, poll));
    link.peer.Send("SUPERVISION", "PING");
    ASSERT_TRUE(ReceiveOne(*link.proxy, in));
    EXPECT_EQ(in.GetIpcType(), "PING");
    EXPECT_EQ(log.Count("Failed to deserialize"), 2);
    // (Its connection's end or the new one, whichever the link saw first.)
    EXPECT_EQ(log.Count(": waiting for an authentication request."), 1);
}

// "Authenticated" means that the client connection the socket holds now asked on
// that connection and was accepted: when the client goes, the link sends nothing
// more, keeps what is sent to it for the next authenticated client and waits for a
// request again; what the client sent before it went is still delivered.
TEST(InterprocessProxy, AuthenticatedMeansTheConnectionHeldNowAskedAndWasAccepted)
{
    enum eChange
    {
        CLIENT_GOES_ANOTHER_COMES,
        CLIENT_SENDS_AND_GOES
    };
    const struct
    {
        const char* name;
        eChange change;
    } cases[] = {{"the client goes, another comes", CLIENT_GOES_ANOTHER_COMES},
                 {"the client sends and goes at once", CLIENT_SENDS_AND_GOES}};
    for (const auto& test : cases)
    {
        ServerLink link;
        link.Open();
        link.Authenticate();
        const auto poll = [&]() { link.PollDelivering(); };
        TestPeer next; // the client that is authenticated next
        switch (test.change)
        {
        case CLIENT_GOES_ANOTHER_COMES: link.peer = TestPeer(); break;
        case CLIENT_SENDS_AND_GOES:
            link.peer.SetLinger(1000); // its frame still crosses once it is closed
            link.peer.Send("SUPERVISION", "STOP_ACK");
            link.peer = TestPeer();
            break;
        }
        // Sent before the link has read anything: once the change is known, a
        // message is kept, not sent.
        int number = 0;
        ASSERT_TRUE(WaitUntil([&]() {
            InterprocessMessage message = Numbered(++number);
            return !link.proxy->SendMessage(message, false) && link.proxy->GetBufferedCount() == 1;
        })) << test.name;
        const int kept = number;
        ASSERT_TRUE(WaitUntil([&]() {
            poll();
            return link.proxy->GetState() == P::IPC_STATE_WAIT_REQUEST;
        })) << test.name;
        if (test.change == CLIENT_SENDS_AND_GOES)
        {
            EXPECT_EQ(link.delivered, std::vector<std::string>{"STOP_ACK"}) << test.name;
        }
        InterprocessMessage later = Numbered(100);
        EXPECT_FALSE(link.proxy->SendMessage(later, false)) << test.name;
        EXPECT_EQ(link.proxy->GetBufferedCount(), 2u) << test.name;

        next.Connect(link.endpoint);
        // The next client is asked to authenticate; before it does, its messages are
        // dropped; then it gets what was kept for it.
        ASSERT_TRUE(next.WaitFor(gscResetFrame, 10000, poll)) << test.name;
        next.Send("SUPERVISION", "EARLY");
        ASSERT_TRUE(next.AskUntilAccepted(10000, poll)) << test.name;
        EXPECT_EQ(next.Next(), Wire(Numbered(kept))) << test.name;
        EXPECT_EQ(next.Next(), Wire(Numbered(100))) << test.name;
        next.Send("SUPERVISION", "LATE");
        ASSERT_TRUE(WaitUntil([&]() {
            poll();
            return !link.delivered.empty() && link.delivered.back() == "LATE";
        })) << test.name;
        EXPECT_EQ(std::count(link.delivered.begin(), link.delivered.end(), "EARLY"), 0) << test.name;
        EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED) << test.name;
    }
}

// Another program that connects while the link holds its authenticated client (a
// second copy of a peer, or one that its supervisor restarts in a loop) is
// refused during its handshake, whether it stays silent or asks: the held client
// is neither asked again nor kept waiting, and nothing of the newcomers stays.
TEST(InterprocessProxy, ANewcomerLeavesTheHeldClientAlone)
{
    const std::vector<std::string> none;
    const std::vector<std::string> request = {gscRequestFrame};
    const struct
    {
        const char* name;
        const std::vector<std::string>& frames;
        int stayMs;
        int rounds;
        int talkEvery; // rounds between two exchanges of the held client and the link
    } cases[] = {{"a silent newcomer", none, 100, 10, 1},
                 {"a newcomer that asks", request, 20, 30, 3},
                 {"newcomers as fast as they come", request, 0, 200, 20}};
    for (const auto& test : cases)
    {
        LogCapture log;
        ServerLink link;
        link.Open();
        link.Authenticate();
        const int before = OpenDescriptors();
        const auto poll = [&]() { link.PollDelivering(); };
        std::vector<std::string> expected;
        for (int round = 0; round < test.rounds; ++round)
        {
            const pid_t newcomer = StartFromAnotherProcess(link.folder.Path("ct-be.ipc"), test.frames, test.stayMs);
            if (round % test.talkEvery == 0)
            {
                // The held client and the link talk while the newcomer is there.
                const std::string type = "PING" + std::to_string(round);
                link.peer.Send("SUPERVISION", type);
                expected.push_back(type);
                ASSERT_TRUE(WaitUntil([&]() {
                    poll();
                    return link.delivered.size() == expected.size();
                })) << test.name;
                InterprocessMessage message = Numbered(round);
                EXPECT_TRUE(link.proxy->SendMessage(message, false)) << test.name << " " << round;
                EXPECT_EQ(link.peer.Next(), Wire(Numbered(round))) << test.name << " " << round;
            }
            EXPECT_EQ(WaitForProcess(newcomer), HANDSHAKE_REFUSED) << test.name << " " << round;
            poll();
        }
        // ZeroMQ closed every refused connection.
        EXPECT_TRUE(WaitUntil([&]() {
            poll();
            return OpenDescriptors() <= before;
        })) << test.name
            << ": " << OpenDescriptors() << " descriptors open, " << before << " before";
        EXPECT_EQ(link.delivered, expected) << test.name;
        EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED) << test.name;
        const std::vector<std::string> extra = link.peer.Collect(300);
        EXPECT_EQ(std::count(extra.begin(), extra.end(), std::string(gscResetFrame)), 0) << test.name;
        EXPECT_EQ(log.Count("waiting for an authentication request"), 0) << test.name;
        EXPECT_EQ(log.Count("endpoint opened again"), 0) << test.name;
    }
}

// A connection let in that says nothing holds the door only while another
// connection waits: nobody else knocks, it stays, however long; once a newcomer
// was refused (it may be the real peer) it is dropped, having been let in 1 s or
// more; one that asked never gives way. The waiting rule's "RESET" goes out every
// 5 s meanwhile, the first 5 s after the link began to wait, and nothing else.
TEST(InterprocessProxy, ASilentConnectionLetInGivesWayOnlyToANewcomerThatWaits)
{
    LogCapture log;
    ServerLink link;
    const std::string path = link.folder.Path("ct-be.ipc");
    const std::string dropped = "did not ask to authenticate within 1 s while another waited: endpoint opened again.";
    // Connected before the link binds.
    TestPeer silent;
    silent.Connect(link.endpoint);
    ASSERT_TRUE(link.proxy->Initialize(link.endpoint, -1, -1, -1, false));
    ASSERT_TRUE(WaitUntil([&]() {
        link.Deliver();
        return log.Contains("let in on " + link.endpoint);
    }));
    std::vector<int> resets; // ms after Initialize
    for (int ms = 10; ms <= 12000; ms += 10)
    {
        link.clock.Advance(10ms);
        link.Deliver();
        if (log.Count("Authentication reset sent.") > static_cast<int>(resets.size()))
        {
            resets.push_back(ms);
        }
    }
    EXPECT_EQ(resets, (std::vector<int>{5000, 10000}));
    EXPECT_EQ(ReceivedUntil(silent, gscResetFrame, 2), std::vector<std::string>(2, gscResetFrame));
    EXPECT_EQ(log.Count("did not ask to authenticate"), 0) << "nobody else waits";

    EXPECT_EQ(ConnectFromAnotherProcess(path, {}, 0), HANDSHAKE_REFUSED);
    link.Deliver();
    EXPECT_EQ(log.Count(dropped), 1);
    silent = TestPeer();

    link.peer.Connect(link.endpoint);
    ASSERT_TRUE(link.peer.AskUntilAccepted(15000, [&]() { link.Tick(); }));
    link.clock.Advance(2s);
    link.Deliver();
    EXPECT_EQ(ConnectFromAnotherProcess(path, {}, 0), HANDSHAKE_REFUSED);
    link.Deliver();
    EXPECT_EQ(log.Count("did not ask to authenticate"), 1) << "the peer that asked stays";
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED);
}

// A client whose request waits in the socket is never dropped as silent, however
// late the link reads it (the controller waited for an init script): it gets the
// waiting rule's one "RESET" at most, on the same connection, and is accepted at
// the first poll; so too when another newcomer knocked meanwhile.
TEST(InterprocessProxy, AClientWhoseRequestWaitsIsAcceptedHoweverLateTheLinkReads)
{
    for (const bool knock : {false, true})
    {
        SCOPED_TRACE(knock ? "a newcomer knocked" : "nobody else");
        LogCapture log;
        ServerLink link;
        link.Open();
        link.peer.SendRaw(gscRequestFrame);
        ASSERT_TRUE(WaitUntil([&]() { return link.proxy->WaitForFrame(0); }));
        link.clock.Advance(6s);
        if (knock)
        {
            EXPECT_EQ(ConnectFromAnotherProcess(link.folder.Path("ct-be.ipc"), {}, 0), HANDSHAKE_REFUSED);
        }
        link.Deliver();
        EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED);
        const std::vector<std::string> frames = ReceivedUntil(link.peer, gscAcceptedFrame);
        EXPECT_LE(std::count(frames.begin(), frames.end(), std::string(gscResetFrame)), 1);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), std::string(gscAcceptedFrame)), 1);
        EXPECT_EQ(log.Count("did not ask to authenticate"), 0);
        EXPECT_EQ(log.Count("endpoint opened again"), 0);
        EXPECT_EQ(log.Count("let in on"), 1) << "the same connection";
    }
}

// The authenticated client of another program sends its last frames and leaves,
// and a third program connects at once: it is refused until the socket has let go
// of the client that left (its frames read, its pipe ended: a PAIR socket
// terminates a second pipe and its client then talks to nobody), then let in, its
// request answered. The departed client's frames are delivered. Whatever the
// socket still holds of them: more than it takes, a few (ZeroMQ saw the end and
// only the frames are left), none. Several times each, on a fresh link.
TEST(InterprocessProxy, AProgramThatConnectsRightAfterTheHeldClientLeftIsServed)
{
    const struct
    {
        const char* name;
        int pings;
    } cases[] = {{"more frames than the socket takes", 3 * InterprocessDevice::mscMaxQueuedFrames},
                 {"a few frames", 3},
                 {"no frame", 0}};
    for (const auto& test : cases)
    {
        const std::vector<std::string> pings(test.pings, Frame("SUPERVISION", "PING"));
        for (int round = 0; round < 7; ++round)
        {
            ServerLink link;
            ASSERT_TRUE(link.proxy->Initialize(link.endpoint, -1, -1, -1, false));
            const std::string path = link.folder.Path("ct-be.ipc");
            const pid_t held = StartFromAnotherProcess(path, {gscRequestFrame}, 0, "ACK_ACCEPTED", pings);
            ASSERT_TRUE(WaitUntil([&]() { return link.AcceptedOne(); })) << test.name << " " << round;
            ASSERT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED) << test.name << " " << round;
            // Once it was accepted it sends its frames and ends; the link does not
            // read meanwhile.
            ASSERT_EQ(WaitForProcess(held), HANDSHAKE_ADMITTED) << test.name << " " << round;
            // It tries a few times before the link reads again.
            const pid_t next = StartFromAnotherProcess(path, {gscRequestFrame}, 0, "ACK_ACCEPTED", {}, 100);
            std::this_thread::sleep_for(400ms);
            eHandshakeAnswer answer = HANDSHAKE_UNANSWERED;
            ASSERT_TRUE(WaitUntil([&]() {
                link.Deliver();
                int status = 0;
                if (::waitpid(next, &status, WNOHANG) != next)
                {
                    return false;
                }
                answer = WIFEXITED(status) ? static_cast<eHandshakeAnswer>(WEXITSTATUS(status)) : HANDSHAKE_UNANSWERED;
                return true;
            })) << test.name << " " << round;
            EXPECT_EQ(answer, HANDSHAKE_ADMITTED) << test.name << " " << round << ": its request answered";
            EXPECT_EQ(std::count(link.delivered.begin(), link.delivered.end(), "PING"), test.pings)
                << test.name << " " << round;
        }
    }
}

// The held client goes and another program is let in before the link reads
// again: what it sends without asking is never taken for the held client's, even
// when the link never saw its socket empty in between.
TEST(InterprocessProxy, AFrameOfTheNextConnectionIsNeverTakenForTheHeldClients)
{
    ServerLink link;
    ASSERT_TRUE(link.proxy->Initialize(link.endpoint, -1, -1, -1, false));
    const std::string path = link.folder.Path("ct-be.ipc");
    // (It tries again when it comes while the socket is not yet free, as ZeroMQ does.)
    const pid_t held = StartFromAnotherProcess(path, {gscRequestFrame}, 0, "ACK_ACCEPTED", {}, 100);
    ASSERT_TRUE(WaitUntil([&]() { return link.AcceptedOne(); }));
    ASSERT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED);
    ASSERT_EQ(WaitForProcess(held), HANDSHAKE_ADMITTED);
    const pid_t intruder = StartFromAnotherProcess(path, {Frame("IO", "RELAY_ON")}, 2000, "", {}, 100);
    ASSERT_TRUE(WaitUntil([&]() { return link.proxy->WaitForFrame(0); }));
    InterprocessMessage message;
    EXPECT_FALSE(link.proxy->ReceiveMessage(message, false)) << message.GetIpcType();
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_WAIT_REQUEST);
    link.Deliver();
    EXPECT_TRUE(link.delivered.empty());
    EXPECT_EQ(WaitForProcess(intruder), HANDSHAKE_ADMITTED);
}

// A connection let in that sends frames without ever asking keeps the socket from
// running empty: it stays while nobody else knocks, however long, and while a
// newcomer waits it is dropped at its frames once more came than it could have
// queued before a request, whether its frames are messages or not. On a link
// opened without the handshake it is never dropped.
TEST(InterprocessProxy, AConnectionThatTalksWithoutAskingGivesWayOnlyToANewcomerThatWaits)
{
    const struct
    {
        const char* name;
        std::string frame;
        bool skipAuthentication;
    } cases[] = {{"messages", Frame("SUPERVISION", "PING"), false},
                 {"frames that are no message", "junk", false},
                 {"messages, without the handshake", Frame("SUPERVISION", "PING"), true}};
    for (const auto& test : cases)
    {
        LogCapture log;
        ServerLink link;
        ASSERT_TRUE(link.proxy->Initialize(link.endpoint, -1, -1, -1, test.skipAuthentication));
        link.peer.Connect(link.endpoint);
        const std::string dropped = "did not ask to authenticate within 1 s while another waited";
        // Each poll of the link finds a frame waiting; a newcomer of another
        // process knocks every 50 of them (half a second) when asked to.
        std::size_t sent = 0;
        const auto talk = [&](std::chrono::milliseconds during, bool knocks) {
            for (auto waited = 0ms; log.Count(dropped) == 0 && waited < during; waited += 10ms)
            {
                if (knocks && sent % 50 == 0)
                {
                    ASSERT_EQ(ConnectFromAnotherProcess(link.folder.Path("ct-be.ipc"), {}, 0), HANDSHAKE_REFUSED)
                        << test.name;
                }
                link.peer.SendRaw(test.frame);
                ++sent;
                ASSERT_TRUE(WaitUntil([&]() { return link.proxy->WaitForFrame(0); })) << test.name;
                link.PollDelivering();
            }
        };
        talk(7s, false);
        EXPECT_EQ(log.Count(dropped), 0) << test.name << ": nobody else waits";
        talk(30s, true);
        EXPECT_EQ(log.Count(dropped), test.skipAuthentication ? 0 : 1) << test.name;
        EXPECT_EQ(link.delivered.size(), test.skipAuthentication ? sent : 0u) << test.name;
    }
}

// Waiting for a frame keeps nobody else out: the door lets in the client whose
// frame is awaited meanwhile.
TEST(InterprocessProxy, WaitingForAFrameLetsTheClientThatSendsItIn)
{
    ServerLink link;
    link.Open();
    link.peer.SendRaw(gscRequestFrame);
    EXPECT_TRUE(link.proxy->WaitForFrame(10000));
}

// A plain connection to a link's socket file (no ZeroMQ: a hostile process needs none).
class RawConnection
{
public:
    explicit RawConnection(const std::string& path) : mFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        mConnected = mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection()
    {
        if (mFd >= 0)
        {
            ::close(mFd);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return mConnected; }
    // The other side closed it: what it sent is read, then the end.
    bool ClosedByPeer()
    {
        char buffer[256];
        for (;;)
        {
            const ssize_t count = ::recv(mFd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (count == 0)
            {
                return true;
            }
            if (count < 0)
            {
                return errno == ECONNRESET;
            }
        }
    }

private:
    int mFd;
    bool mConnected = false;
};

// More connections than a link keeps: the endpoint is opened again at once, which
// drops them all; the held client connects again by itself, is asked to
// authenticate and is served. The line telling it comes at most once a second.
TEST(InterprocessProxy, TooManyConnectionsOpenTheEndpointAgain)
{
    LogCapture log;
    ServerLink link;
    link.Open();
    link.Authenticate();
    const std::string line = "[warning] [communication] PN19CommunicationModule18InterprocessDeviceE::"
                             "WatchConnections, Too many connections to " +
                             link.endpoint + " (";
    const auto poll = [&]() { Poll(*link.proxy); };
    const std::size_t storm = InterprocessDevice::ConnectionBound() + 8;
    for (int wave = 0; wave < 3; ++wave)
    {
        if (wave == 2)
        {
            link.clock.Advance(1s); // the line may come again
        }
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (std::size_t index = 0; index < storm; ++index)
        {
            connections.emplace_back(new RawConnection(link.folder.Path("ct-be.ipc")));
            ASSERT_TRUE(connections.back()->Connected()) << wave << " " << index;
        }
        // Dropped: those that came after the drop may stay, within the bound.
        ASSERT_TRUE(WaitUntil([&]() {
            poll();
            return std::count_if(connections.begin(), connections.end(),
                                 [](const std::unique_ptr<RawConnection>& connection) {
                                     return !connection->ClosedByPeer();
                                 }) <= static_cast<long>(InterprocessDevice::ConnectionBound());
        })) << wave;
        // (The watcher writes its line once it let go of the link.)
        const int lines = wave == 2 ? 2 : 1;
        EXPECT_TRUE(WaitUntil([&]() { return log.Count(line) >= lines; })) << wave;
        EXPECT_EQ(log.Count(line), lines) << wave;
        if (wave == 0)
        {
            continue; // the next storm comes within the same second
        }
        // The held client went with them: asked again, and served.
        const auto tick = [&]() { link.Tick(); };
        ASSERT_TRUE(link.peer.WaitFor(gscResetFrame, 10000, tick)) << wave;
        ASSERT_TRUE(link.peer.AskUntilAccepted(10000, tick)) << wave;
        InterprocessMessage message = Numbered(wave);
        EXPECT_TRUE(link.proxy->SendMessage(message, false)) << wave;
        EXPECT_EQ(link.peer.Next(), Wire(Numbered(wave))) << wave;
    }
}

// A peer that does not read holds at most the bound of bytes sent to it: a frame
// beyond it is dropped, told once a second at most with the drops since the last
// line; once the peer reads, sending goes on. Every frame the device took reaches
// the peer, in order.
TEST(InterprocessDevice, APeerThatDoesNotReadHoldsABoundedNumberOfBytes)
{
    LogCapture log;
    FakeClock clock;
    TempFolder folder;
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(folder.Endpoint("ct-me"), -1, -1, 0));
    TestPeer peer;
    peer.SetReceiveQueue(1);
    peer.Connect(folder.Endpoint("ct-me"));
    const std::string padding(1000, 'p');
    const auto frame = [&](int number) { return std::to_string(number) + padding; };
    int sent = 0;
    ASSERT_TRUE(WaitUntil([&]() { return device.Send(frame(sent), false); })); // once connected
    ++sent;
    // Until the device refuses for good: the peer's own queue fills meanwhile, and
    // the kernel's.
    auto lastTaken = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&]() {
        while (device.Send(frame(sent), false))
        {
            ++sent;
            lastTaken = std::chrono::steady_clock::now();
            EXPECT_LE(device.GetOutgoingBytes(), InterprocessDevice::mscMaxQueuedSendBytes);
        }
        return std::chrono::steady_clock::now() - lastTaken > 300ms;
    }));
    const std::string drop = "[warning] [communication] PN19CommunicationModule18InterprocessDeviceE::Send, Outgoing "
                             "queue to " +
                             folder.Endpoint("ct-me") + " full (";
    ASSERT_EQ(log.Count(drop), 1);
    EXPECT_EQ(log.Count("bytes dropped (1 dropped since the last line)."), 1);
    // Refused only because the frame would not fit what waited then.
    const std::vector<std::string> lines = log.Texts();
    const std::string line =
        *std::find_if(lines.begin(), lines.end(), [&](const std::string& text) { return text.find(drop) == 0; });
    const std::size_t waiting = std::stoul(line.substr(drop.size()));
    EXPECT_LE(waiting, InterprocessDevice::mscMaxQueuedSendBytes);
    EXPECT_GT(waiting + frame(sent).size() + LinkDoor::Link::mscMessageOverheadBytes,
              InterprocessDevice::mscMaxQueuedSendBytes);
    clock.Advance(1s);
    EXPECT_FALSE(device.Send(frame(sent), false));
    EXPECT_EQ(log.Count(drop), 2);

    // The peer reads: what was taken arrives, in order, and sending goes on.
    for (int number = 0; number < sent; ++number)
    {
        ASSERT_EQ(peer.Next(), frame(number)) << number;
    }
    ASSERT_TRUE(WaitUntil([&]() { return device.GetOutgoingBytes() == 0; }));
    EXPECT_TRUE(device.Send("after", false));
    EXPECT_EQ(peer.Next(), "after");
}

double ProcessCpuSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An endpoint that cannot be opened again when a storm of connections is dropped
// (here: a folder where its socket file goes) is tried again at a set pace, not
// each time ZeroMQ tells of a failed attempt (it does, every time), so the link
// takes little processor time meanwhile; the failure is told once a second. Once it
// can be opened, the link's client connects again and is asked at once, and served.
TEST(InterprocessProxy, AnEndpointThatCouldNotBeOpenedAgainIsTriedAgain)
{
    LogCapture log;
    ServerLink link;
    link.Open();
    link.Authenticate();
    // The bound socket stays reachable under another name; its own name is taken.
    const std::string path = link.folder.Path("ct-be.ipc");
    const std::string aside = link.folder.Path("aside.ipc");
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // With the held client's, one more than the link keeps: the endpoint is closed
    // once they are seen, perhaps before the last one connects.
    std::vector<std::unique_ptr<RawConnection>> storm;
    while (storm.size() < static_cast<std::size_t>(InterprocessDevice::ConnectionBound()) + 1)
    {
        storm.emplace_back(new RawConnection(aside));
        if (!storm.back()->Connected())
        {
            break;
        }
    }
    ASSERT_GE(storm.size(), InterprocessDevice::ConnectionBound());
    const std::string failure = "Failed to reopen ZMQ endpoint " + link.endpoint + ": ";
    ASSERT_TRUE(WaitUntil([&]() {
        Poll(*link.proxy);
        return log.Contains(failure);
    }));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(ProcessCpuSeconds() - before, 0.25) << "seconds of processor time in a second, the link left alone";
    for (int look = 0; look < 10; ++look)
    {
        Poll(*link.proxy);
    }
    EXPECT_EQ(log.Count(failure), 1) << "once a second at most";

    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_TRUE(link.peer.WaitFor(gscResetFrame, 10000, [&]() { link.Tick(); }));
    ASSERT_TRUE(link.peer.AskUntilAccepted(10000, [&]() { link.Tick(); }));
    InterprocessMessage message = Numbered(1);
    EXPECT_TRUE(link.proxy->SendMessage(message, false));
    EXPECT_EQ(link.peer.Next(), Wire(Numbered(1)));
}

// Socket options that cannot be set: nothing is bound, and no line says it is.
TEST(InterprocessDevice, OptionsThatCannotBeSetBindNothing)
{
    LogCapture log;
    TempFolder folder;
    InterprocessDevice device;
    EXPECT_FALSE(device.InitializeServer(folder.Endpoint("ct-be"), -1, -1, -2)); // no such linger
    EXPECT_FALSE(log.Contains("Bind ZMQ socket server: "));
    EXPECT_EQ(log.Count("[error] [communication] PN19CommunicationModule18InterprocessDeviceE::InitializeServer, "
                        "Failed to bind ZMQ server: "),
              1);
    struct stat status;
    EXPECT_NE(stat(folder.Path("ct-be.ipc").c_str(), &status), 0);
}

TEST(InterprocessProxy, ClosingLinkSendsResetAndSecondInitializeOrBadEndpointFails)
{
    LogCapture log;
    ServerLink link;
    link.Open();
    link.Authenticate();
    EXPECT_FALSE(link.proxy->Initialize(link.endpoint, -1, -1, -1, false));
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED);
    link.proxy.reset();
    EXPECT_EQ(link.peer.Next(), gscResetFrame);

    InterprocessProxy unbound(CommunicationModule::IPC_TYPE_SERVER, "Historian");
    EXPECT_FALSE(unbound.Initialize("ipc://" + link.folder.Path("missing/ct-hi.ipc"), -1, -1, -1, false));
    EXPECT_EQ(unbound.GetState(), P::IPC_STATE_WAIT_REQUEST);
    EXPECT_TRUE(log.Contains("[error] [communication] PN19CommunicationModule18InterprocessDeviceE::InitializeServer, "
                             "Failed to bind ZMQ server: "));
}

TEST(InterprocessProxy, ClientAsksAndFlushesOnAcceptanceOrStopsOnRefusal)
{
    FakeClock clock;
    TempFolder folder;
    const struct
    {
        const char* answer;
        P::eIpcCommunicationState state;
        bool flushed;
    } cases[] = {{gscAcceptedFrame, P::IPC_STATE_AUTHENTICATED, true}, {gscDeniedFrame, P::IPC_STATE_DENIED, false}};
    int index = 0;
    for (const auto& test : cases)
    {
        const std::string endpoint = folder.Endpoint("client" + std::to_string(index++));
        TestPeer server;
        server.Bind(endpoint);
        InterprocessProxy client(CommunicationModule::IPC_TYPE_CLIENT, "Controller");
        InterprocessMessage early = Numbered(1);
        client.SendMessage(early, false);
        ASSERT_TRUE(client.Initialize(endpoint, -1, -1, -1, false));
        EXPECT_EQ(client.GetState(), P::IPC_STATE_SEND_REQUEST);
        InterprocessMessage in;
        ASSERT_TRUE(WaitUntil([&]() {
            client.ReceiveMessage(in, false); // sends the request instead of reading
            return client.GetState() == P::IPC_STATE_REQUEST_SENT;
        }));
        EXPECT_EQ(server.Next(), gscRequestFrame);
        server.Send("SUPERVISION", "PING"); // may not pass before the answer
        server.SendRaw(test.answer);
        ASSERT_TRUE(ReceiveOne(client, in));
        EXPECT_EQ(in.GetIpcIdentifier(), "AUTHORIZATION");
        EXPECT_EQ(client.GetState(), test.state);
        if (test.flushed)
        {
            EXPECT_EQ(server.Next(), Wire(Numbered(1)));
        }
        EXPECT_TRUE(server.Collect(100).empty());
    }
}

// An authenticated client that reads nothing for a while fills the queues to it
// until the link refuses to hold more: the socket still holds the client, and the
// link keeps it authenticated and what is queued for it (a client the socket can
// no longer send to would look gone).
TEST(InterprocessProxy, AClientThatStopsReadingIsStillHeld)
{
    LogCapture log;
    ServerLink link;
    link.Open();
    link.Authenticate();
    // Until the queues to the client (this side's, the kernel's, the client's) are full.
    int number = 0;
    ASSERT_TRUE(WaitUntil([&]() {
        for (int burst = 0; burst < 1000; ++burst)
        {
            InterprocessMessage message = Numbered(++number);
            if (!link.proxy->SendMessage(message, false))
            {
                return true;
            }
        }
        return false;
    }));
    // Polled as the hub does, for a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < until)
    {
        InterprocessMessage in;
        link.proxy->ReceiveMessage(in, false);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(log.Count("Client connection closed"), 0);
    EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED);
    EXPECT_EQ(link.peer.Next(), Wire(Numbered(1))); // still connected: what was queued arrives
}

// Frames an authenticated client sent just before it went are delivered, also when
// another client connects before the link reads them (whether the link learns of
// the departure first or of both at one look). Meanwhile nothing is sent, and a
// request among those frames is not answered; the new client is then asked to
// authenticate and gets what was kept for it.
TEST(InterprocessProxy, FramesOfAClientThatWentAreDeliveredWhenAnotherComesAtOnce)
{
    const struct
    {
        const char* name;
        bool departureSeenFirst;
        bool asksLast; // its last frame is a request (it had been asked to start again)
    } cases[] = {{"both seen at one look", false, false},
                 {"the departure seen first", true, false},
                 {"the departed client's request", true, true}};
    for (const auto& test : cases)
    {
        LogCapture log;
        ServerLink link;
        link.Open();
        link.Authenticate();
        link.peer.SetLinger(1000); // its frames still cross once it is closed
        link.peer.Send("SUPERVISION", "STOP_ACK");
        link.peer.Send("IO", "IOUPDCI1");
        if (test.asksLast)
        {
            link.peer.SendRaw(gscRequestFrame);
        }
        link.peer = TestPeer();
        std::vector<std::string> kept;
        int number = 0;
        const auto send = [&]() {
            InterprocessMessage message = Numbered(++number);
            const std::size_t before = link.proxy->GetBufferedCount();
            const bool sent = link.proxy->SendMessage(message, false);
            if (!sent && link.proxy->GetBufferedCount() == before + 1)
            {
                kept.push_back(Wire(Numbered(number)));
            }
            return !sent;
        };
        if (test.departureSeenFirst)
        {
            // The link knows the client went once it keeps what is sent to it; the
            // frames the client sent came before its departure.
            ASSERT_TRUE(WaitUntil([&]() { return send() && !kept.empty(); })) << test.name;
        }
        TestPeer next;
        next.Connect(link.endpoint);
        std::this_thread::sleep_for(500ms); // both connection changes are made before the link looks
        if (test.departureSeenFirst)
        {
            EXPECT_TRUE(send()) << test.name;
            EXPECT_EQ(kept.size(), 2u) << test.name; // kept, not sent to the socket
        }
        ASSERT_TRUE(WaitUntil([&]() {
            link.PollDelivering();
            return link.proxy->GetState() == P::IPC_STATE_WAIT_REQUEST;
        })) << test.name;
        EXPECT_EQ(link.delivered, (std::vector<std::string>{"STOP_ACK", "IOUPDCI1"})) << test.name;
        EXPECT_EQ(log.Count("AckAuthentication"), 0) << test.name; // no answer to a client that went

        EXPECT_TRUE(send()) << test.name;
        const auto poll = [&]() { link.Tick(); };
        ASSERT_TRUE(next.WaitFor(gscResetFrame, 10000, poll)) << test.name;
        ASSERT_TRUE(next.AskUntilAccepted(10000, poll)) << test.name;
        for (const std::string& frame : kept)
        {
            EXPECT_EQ(next.Next(), frame) << test.name;
        }
        EXPECT_EQ(link.proxy->GetState(), P::IPC_STATE_AUTHENTICATED) << test.name;
    }
}

// A report offered with TrySendMessage goes out only to the client authenticated
// now; otherwise it is refused and not kept (the caller keeps it and offers it again).
TEST(InterprocessProxy, TrySendMessageGoesOnlyToTheClientAuthenticatedNowAndKeepsNothing)
{
    enum eWhen
    {
        BEFORE_AUTHENTICATION,
        AFTER_THE_CLIENT_WENT,
        AUTHENTICATED
    };
    const struct
    {
        const char* name;
        eWhen when;
        bool taken;
    } cases[] = {{"before authentication", BEFORE_AUTHENTICATION, false},
                 {"after the authenticated client went", AFTER_THE_CLIENT_WENT, false},
                 {"authenticated", AUTHENTICATED, true}};
    for (const auto& test : cases)
    {
        ServerLink link;
        link.Open();
        if (test.when != BEFORE_AUTHENTICATION)
        {
            link.Authenticate();
        }
        InterprocessMessage report = Numbered(1);
        bool taken = false;
        if (test.when == AFTER_THE_CLIENT_WENT)
        {
            link.peer = TestPeer();
            // Offered until the link knows the client went (the connection that is
            // closing took what it was offered before).
            ASSERT_TRUE(WaitUntil([&]() {
                taken = link.proxy->TrySendMessage(report);
                return !taken;
            })) << test.name;
        }
        else
        {
            taken = link.proxy->TrySendMessage(report);
        }
        EXPECT_EQ(taken, test.taken) << test.name;
        EXPECT_EQ(link.proxy->GetBufferedCount(), 0u) << test.name;

        // The client authenticated next gets the report only when it was taken
        // (besides handshake frames: its request may cross the link's "RESET").
        TestPeer next;
        TestPeer& client = test.when == AFTER_THE_CLIENT_WENT ? next : link.peer;
        if (test.when == AFTER_THE_CLIENT_WENT)
        {
            next.Connect(link.endpoint);
            ASSERT_TRUE(next.AskUntilAccepted(10000, [&]() { link.Tick(); })) << test.name;
        }
        else if (test.when == BEFORE_AUTHENTICATION)
        {
            link.Authenticate();
        }
        const std::vector<std::string> frames = client.Collect(100);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), Wire(Numbered(1))), test.taken ? 1 : 0) << test.name;
    }
}

} // namespace
