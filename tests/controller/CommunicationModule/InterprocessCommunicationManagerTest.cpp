/*
 * Tests the interprocess hub: its four links, each with its own endpoint and peer, the
 * authorization handshake, per-tick reading with message and byte budgets, and the dispatch of
 * messages to handlers registered by id. HubRig builds the hub on endpoints in a temporary folder;
 * Open initializes it with a notifier and connects one test peer per link, and each
 * NotifyListeners call is one tick that the test drives itself. Some tests call DispatchMessage
 * directly without opening the links, and two run a real Timer with client threads instead of
 * driven ticks. Log lines are checked word for word through LogCapture.
 */
#include "CommunicationModule/InterprocessCommunicationManager.h"
#include "CommunicationModule/InterprocessDevice.h"
#include "UtilitiesModule/Timer.h"

#include "support/FakeClock.h"
#include "support/IpcTestPeer.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessCommunicationManager;
using CommunicationModule::InterprocessMessage;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{

typedef InterprocessCommunicationManager Hub;

// The prefix of the hub's log lines; expectations are built from it so that whole lines can be
// compared.
const char* const gscHubLine = "[communication] PN19CommunicationModule32InterprocessCommunicationManagerE::";

// The message carries only an id and a type, no parameters.
InterprocessMessage Message(const std::string& id, const std::string& type)
{
    InterprocessMessage message;
    message.SetIpcIdentifier(id);
    message.SetIpcType(type);
    return message;
}

// The four links on private endpoints, a peer connected to each, a frozen clock
// (no RESET unless a test moves it), ticks driven by the test.
struct HubRig
{
    HubRig()
    {
        endpoints = {folder.Endpoint("ct-be"), folder.Endpoint("ct-me"), folder.Endpoint("ct-hi"),
                     folder.Endpoint("ct-ms")};
        // The hub is built but not initialized; tests that only dispatch never call Open.
        hub.reset(new Hub(endpoints));
    }
    void Open()
    {
        ASSERT_TRUE(hub->Initialize(&notifier));
        // Initialize adds the hub as exactly one listener on the notifier, so each NotifyListeners
        // call is one hub tick.
        EXPECT_EQ(notifier.GetNumberOfListeners(), 1);
        peers[0].Connect(endpoints.mBackend);
        peers[1].Connect(endpoints.mMiddleEnd);
        peers[2].Connect(endpoints.mHistorian);
        peers[3].Connect(endpoints.mMaintenanceShell);
    }
    TestPeer& Peer(eIpcActor actor)
    {
        switch (actor)
        {
        case CommunicationModule::IPC_ACTOR_BACKEND: return peers[0];
        case CommunicationModule::IPC_ACTOR_MIDDLEEND: return peers[1];
        case CommunicationModule::IPC_ACTOR_HISTORIAN: return peers[2];
        // The controller, actor 0 and any other value fall back to the maintenance shell peer.
        default: return peers[3];
        }
    }
    // Ticks until the peer's answer to its request came.
    void Authenticate(eIpcActor actor)
    {
        Peer(actor).SendRaw(gscRequestFrame);
        std::string answer;
        // Each pass runs one tick and then looks for an answer for up to 1 unit of Next's wait, so
        // the request is read and answered in the same loop.
        ASSERT_TRUE(WaitUntil([&]() {
            notifier.NotifyListeners();
            answer = Peer(actor).Next(1);
            return !answer.empty();
        }));
        ASSERT_EQ(answer, gscAcceptedFrame);
    }

    // The numbers that the "IO" messages delivered from now on carry as their type.
    std::vector<int>& RecordIoNumbers()
    {
        hub->RegisterToMessage("IO", "recorder", [this](eIpcActor, InterprocessMessage& message) {
            // Handlers cannot return values, so the type's number is pushed into the rig's vector;
            // the returned reference grows as ticks deliver.
            ioNumbers.push_back(std::stoi(message.GetIpcType()));
        });
        return ioNumbers;
    }

    FakeClock clock;
    TempFolder folder;
    Hub::sEndpoints endpoints;
    UtilitiesModule::ITimerNotifier notifier;
    TestPeer peers[4];
    std::unique_ptr<Hub> hub;
    std::vector<int> ioNumbers;
};

TEST(InterprocessCommunicationManager, EachPeerIsAcceptedOnItsOwnLinkAndMessagesGoToTheirActorsLink)
{
    LogCapture log;
    HubRig rig;
    rig.Open();
    rig.Authenticate(CommunicationModule::IPC_ACTOR_HISTORIAN);
    // Exactly one acknowledgement line: the request is logged once, with the actor of the link it
    // came on.
    EXPECT_EQ(log.Count(std::string("[info] ") + gscHubLine +
                        "ProcessNewMessage, Acknowledge authorization request from historian."),
              1);
    // The acceptance goes only to the historian's link; the backend peer hears nothing.
    EXPECT_TRUE(rig.Peer(CommunicationModule::IPC_ACTOR_BACKEND).Collect(50).empty());

    const struct
    {
        eIpcActor actor;
        const char* line;
    } others[] = {{CommunicationModule::IPC_ACTOR_BACKEND, "from backend."},
                  {CommunicationModule::IPC_ACTOR_MIDDLEEND, "from middleend."},
                  {CommunicationModule::IPC_ACTOR_MAINTENANCESHELL, "from maintenance shell."}};
    for (const auto& other : others)
    {
        rig.Authenticate(other.actor);
        EXPECT_TRUE(log.Contains(std::string("Acknowledge authorization request ") + other.line));
    }
    rig.Authenticate(CommunicationModule::IPC_ACTOR_HISTORIAN); // asked again: accepted again

    const eIpcActor actors[] = {CommunicationModule::IPC_ACTOR_BACKEND, CommunicationModule::IPC_ACTOR_MIDDLEEND,
                                CommunicationModule::IPC_ACTOR_HISTORIAN,
                                CommunicationModule::IPC_ACTOR_MAINTENANCESHELL};
    for (eIpcActor actor : actors)
    {
        // The type carries the actor's number, so a frame arriving on the wrong link would not
        // match.
        InterprocessMessage message = Message("SUPERVISION", "PING" + std::to_string(actor));
        rig.hub->SendMessage(actor, message);
        EXPECT_EQ(rig.Peer(actor).Next(), Frame("SUPERVISION", "PING" + std::to_string(actor))) << actor;
    }
    log.Clear();
    InterprocessMessage nowhere = Message("SUPERVISION", "PING");
    rig.hub->SendMessage(CommunicationModule::IPC_ACTOR_CONTROLLER, nowhere);
    // Neither the controller nor actor 0 has a link: nothing is sent anywhere and, as checked
    // below, nothing is logged.
    rig.hub->SendMessage(static_cast<eIpcActor>(0), nowhere);
    for (TestPeer& peer : rig.peers)
    {
        EXPECT_TRUE(peer.Collect(30).empty());
    }
    EXPECT_TRUE(log.Texts().empty());

    // Closing the hub sends "RESET" on every link.
    rig.hub.reset();
    for (TestPeer& peer : rig.peers)
    {
        EXPECT_EQ(peer.Next(), gscResetFrame);
    }
}

TEST(InterprocessCommunicationManager, TickDrainsTheLinksInOrderWithEachMessagesActor)
{
    HubRig rig;
    rig.Open();
    rig.Authenticate(CommunicationModule::IPC_ACTOR_BACKEND);
    rig.Authenticate(CommunicationModule::IPC_ACTOR_MIDDLEEND);
    std::vector<std::vector<std::pair<int, std::string>>> ticks;
    // Registered after the handshakes, so only the four test messages reach it.
    rig.hub->RegisterToMessage("SUPERVISION", "recorder", [&](eIpcActor actor, InterprocessMessage& message) {
        ticks.back().push_back(std::make_pair(static_cast<int>(actor), message.GetIpcType()));
    });
    rig.Peer(CommunicationModule::IPC_ACTOR_MIDDLEEND).Send("SUPERVISION", "M1");
    rig.Peer(CommunicationModule::IPC_ACTOR_BACKEND).Send("SUPERVISION", "B1");
    rig.Peer(CommunicationModule::IPC_ACTOR_BACKEND).Send("SUPERVISION", "B2");
    rig.Peer(CommunicationModule::IPC_ACTOR_BACKEND).Send("SUPERVISION", "B3");
    std::this_thread::sleep_for(200ms); // usually all four arrive before the first tick

    std::vector<std::pair<int, std::string>> all;
    ASSERT_TRUE(WaitUntil([&]() {
        // A fresh empty entry before each tick, so ticks.back() in the handler gathers what that
        // tick delivered.
        ticks.emplace_back();
        rig.notifier.NotifyListeners();
        all.insert(all.end(), ticks.back().begin(), ticks.back().end());
        return all.size() >= 4;
    }));
    std::vector<std::string> backend;
    for (const auto& delivered : all)
    {
        if (delivered.first == CommunicationModule::IPC_ACTOR_BACKEND)
        {
            backend.push_back(delivered.second);
        }
    }
    // The backend's three messages keep their sending order across ticks.
    EXPECT_EQ(backend, (std::vector<std::string>{"B1", "B2", "B3"}));
    // Exactly four deliveries: no message is dropped or delivered twice.
    EXPECT_EQ(all.size(), 4u);
    // Within a tick the backend's link is read before the middle end's.
    for (const auto& tick : ticks)
    {
        bool middleEndSeen = false;
        for (const auto& delivered : tick)
        {
            middleEndSeen = middleEndSeen || delivered.first == CommunicationModule::IPC_ACTOR_MIDDLEEND;
            // Once a middle end message was delivered in a tick, no backend message may follow it
            // in that tick.
            EXPECT_FALSE(middleEndSeen && delivered.first == CommunicationModule::IPC_ACTOR_BACKEND);
        }
    }
}

// A flooding peer: what one tick reads of its link is bounded in messages and in
// bytes (the frame that crosses the byte bound is read whole), and every message
// is read, in order.
TEST(InterprocessCommunicationManager, AFloodingPeerIsReadAFewMessagesOrBytesPerTick)
{
    const struct
    {
        const char* name;
        std::size_t padding; // bytes of the parameter that makes each frame long
        int frames;
    } cases[] = {{"small frames: 100 messages a tick", 0, 250},
                 {"6 KiB frames: 16 KiB a tick", 6 * 1024, 40},
                 {"frames at the bound",
                  static_cast<std::size_t>(CommunicationModule::InterprocessDevice::mscMaxFrameBytes) - 80, 12}};
    for (const auto& test : cases)
    {
        HubRig rig;
        rig.Open();
        rig.Authenticate(CommunicationModule::IPC_ACTOR_BACKEND);
        std::vector<int>& numbers = rig.RecordIoNumbers();
        std::vector<std::size_t> sizes;
        for (int number = 0; number < test.frames; ++number)
        {
            InterprocessMessage message = Message("IO", std::to_string(number));
            // The padding parameter makes every frame of a case the same size, which sizes records
            // per frame number.
            message.SetIpcParameters("pad", std::string(test.padding, 'p'));
            std::string text;
            ASSERT_TRUE(message.Serialize(text));
            ASSERT_LE(text.size(), static_cast<std::size_t>(CommunicationModule::InterprocessDevice::mscMaxFrameBytes))
                << test.name;
            sizes.push_back(text.size());
            rig.Peer(CommunicationModule::IPC_ACTOR_BACKEND).SendRaw(text);
        }
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(WaitUntil([&]() {
            const std::size_t before = numbers.size();
            rig.notifier.NotifyListeners();
            const std::size_t read = numbers.size() - before;
            // No tick may deliver more messages than the per-link limit.
            EXPECT_LE(read, static_cast<std::size_t>(Hub::mscMaxMessagesPerLinkAndTick)) << test.name;
            std::uint64_t bytes = 0;
            // The last frame of the tick is left out of the sum because it may cross the byte
            // bound and still be read whole; with 6 KiB frames and a bound of 16 KiB, for example,
            // two frames add up to 12 KiB, and a third that crosses the bound is still read.
            for (std::size_t index = before; index + 1 < numbers.size(); ++index)
            {
                // A frame's type is its number, which also indexes its size in sizes.
                bytes += sizes[static_cast<std::size_t>(numbers[index])];
            }
            EXPECT_LT(bytes, Hub::mscMaxBytesPerLinkAndTick) << test.name << ": before the last frame of the tick";
            return numbers.size() == static_cast<std::size_t>(test.frames);
        })) << test.name;
        for (int number = 0; number < test.frames; ++number)
        {
            // Every frame is delivered once and in sending order, whatever the tick boundaries.
            ASSERT_EQ(numbers[static_cast<std::size_t>(number)], number) << test.name;
        }
    }
}

// Frames that are no message count against a tick's budget but do not end its
// reading: the messages behind them come within a few ticks, not one tick per
// frame. Every 50th of 300 frames is a message: a tick reads at most 100 frames,
// so it delivers at most two.
TEST(InterprocessCommunicationManager, FramesThatAreNoMessageCountAgainstTheTicksBudget)
{
    HubRig rig;
    rig.Open();
    rig.Authenticate(CommunicationModule::IPC_ACTOR_BACKEND);
    std::vector<int>& numbers = rig.RecordIoNumbers();
    const int frames = 300;
    for (int index = 0; index < frames; ++index)
    {
        TestPeer& peer = rig.Peer(CommunicationModule::IPC_ACTOR_BACKEND);
        // Indexes 49, 99, ..., 299 are messages numbered 0 to 5 by index / 50; the other 294
        // frames are a bare "x" that is no message.
        if (index % 50 == 49)
        {
            peer.Send("IO", std::to_string(index / 50));
        }
        else
        {
            peer.SendRaw("x");
        }
    }
    int ticks = 0;
    ASSERT_TRUE(WaitUntil([&]() {
        const std::size_t before = numbers.size();
        rig.notifier.NotifyListeners();
        ++ticks;
        // A tick reads at most 100 frames and any 100 consecutive frames hold at most two
        // messages, so at most two arrive per tick.
        EXPECT_LE(numbers.size() - before, 2u);
        std::this_thread::sleep_for(5ms); // the socket refills
        return numbers.size() == static_cast<std::size_t>(frames / 50);
    }));
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Six messages that need fewer than 100 ticks show that frames that are no message do not end
    // a tick's reading.
    EXPECT_LT(ticks, 100) << "one tick per frame would take 300";
}

// A client that connects again at once, within 0 to 20 ms of its previous
// connection closing (a restarted peer), is heard on every link: the PAIR socket
// may still hold the previous connection and refuse the new one.
TEST(InterprocessCommunicationManager, EveryLinkHearsAClientThatConnectsAgainAtOnce)
{
    TempFolder folder;
    const Hub::sEndpoints endpoints = {folder.Endpoint("ct-be"), folder.Endpoint("ct-me"), folder.Endpoint("ct-hi"),
                                       folder.Endpoint("ct-ms")};
    // A real timer ticks the hub on its own thread, so the client threads below race against live
    // ticks.
    UtilitiesModule::Timer timer(50);
    Hub hub(endpoints);
    // Registered before Initialize, so the handler is in place before the first tick.
    hub.RegisterToMessage("SUPERVISION", "answering", [&](eIpcActor actor, InterprocessMessage& message) {
        if (message.GetIpcType() == "PING")
        {
            InterprocessMessage answer = Message("SUPERVISION", "PING_ACK");
            hub.SendMessage(actor, answer);
        }
    });
    ASSERT_TRUE(hub.Initialize(&timer));
    timer.Start();
    // One client after the other on each link, the four links at once.
    const std::string links[] = {endpoints.mBackend, endpoints.mMiddleEnd, endpoints.mHistorian,
                                 endpoints.mMaintenanceShell};
    // Round r waits gapsMs[r % 5] after its client is gone, so reconnects come at once or within a
    // few ms.
    const int gapsMs[] = {0, 0, 5, 10, 20};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (const std::string& endpoint : links)
    {
        // The endpoint is copied into each thread; the rest, such as mutex and failures, is shared
        // by reference.
        clients.emplace_back([&, endpoint]() {
            for (int round = 0; round < 20; ++round)
            {
                std::string failure;
                {
                    TestPeer client;
                    client.Connect(endpoint);
                    // Asked until the hub accepts it: the hub may first have to see
                    // the refusal, open its endpoint again and prompt the client (a
                    // few ticks and the refusal delay). Generous: this is about the
                    // client being heard, not how soon.
                    if (!client.AskUntilAccepted(5000))
                    {
                        failure = "no acceptance within 5 s";
                    }
                    else
                    {
                        client.Send("SUPERVISION", "PING");
                        if (!client.WaitFor(Frame("SUPERVISION", "PING_ACK"), 5000))
                        {
                            failure = "PING not answered";
                        }
                    }
                }
                if (!failure.empty())
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back(endpoint + " round " + std::to_string(round) + ": " + failure);
                    // The first failure ends that link's rounds, so each link reports at most one.
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(gapsMs[round % 5]));
            }
        });
    }
    for (std::thread& client : clients)
    {
        client.join();
    }
    // Ticks stop before the hub and then the timer are destroyed.
    timer.Stop();
    EXPECT_EQ(failures, std::vector<std::string>());
}

// A frame above the bound closes its sender's connection; ZeroMQ makes it again
// by itself, possibly while the hub's tick is busy and the socket still holds the
// closed one. The sender (or a client that took its place at once) is asked to
// authenticate again and is served.
TEST(InterprocessCommunicationManager, AfterAFrameAboveTheBoundTheSenderIsServedAgain)
{
    const struct
    {
        const char* name;
        bool replaced; // the sender goes and another client connects at once
    } cases[] = {{"the same client", false}, {"a client that took its place", true}};
    for (const auto& test : cases)
    {
        LogCapture log;
        HubRig rig;
        rig.Open();
        rig.Authenticate(CommunicationModule::IPC_ACTOR_MIDDLEEND);
        rig.hub->RegisterToMessage("SUPERVISION", "answering", [&](eIpcActor actor, InterprocessMessage&) {
            InterprocessMessage answer = Message("SUPERVISION", "PING_ACK");
            rig.hub->SendMessage(actor, answer);
        });
        TestPeer& sender = rig.Peer(CommunicationModule::IPC_ACTOR_MIDDLEEND);
        // One byte above the bound: the hub closes this sender's connection.
        sender.SendRaw(
            std::string(static_cast<std::size_t>(CommunicationModule::InterprocessDevice::mscMaxFrameBytes) + 1, 'x'));
        std::this_thread::sleep_for(300ms); // a busy tick: the peer connects again meanwhile
        if (test.replaced)
        {
            // sender refers to the rig's middle end peer, so the rig's own peer is replaced by a
            // fresh one that connects and asks for authorization at once.
            sender = TestPeer();
            sender.Connect(rig.endpoints.mMiddleEnd);
            sender.SendRaw(gscRequestFrame);
        }
        // Served: its PING is answered (sent again until then; what is sent before
        // it is authenticated again is dropped).
        const auto tick = [&]() {
            // Each tick also advances the rig's clock by 10 ms, besides running the hub.
            rig.clock.Advance(10ms);
            rig.notifier.NotifyListeners();
        };
        EXPECT_TRUE(WaitUntil([&]() {
            // The PING is sent again on each attempt, since PINGs sent before the new
            // authorization are dropped.
            sender.Send("SUPERVISION", "PING");
            return sender.WaitFor(Frame("SUPERVISION", "PING_ACK"), 500, tick);
        })) << test.name;
    }
}

TEST(InterprocessCommunicationManager, HandlersRunPerIdentifierInRegistrationOrder)
{
    LogCapture log;
    HubRig rig;
    std::vector<std::string> calls;
    auto recorder = [&calls](const std::string& name) {
        return [&calls, name](eIpcActor actor, InterprocessMessage& message) {
            calls.push_back(name + ":" + std::to_string(actor) + ":" + message.GetIpcType());
        };
    };
    // Never opened: these handlers are reached only through direct DispatchMessage calls below.
    rig.hub->RegisterToMessage("SUPERVISION", "b", recorder("b"));
    rig.hub->RegisterToMessage("SUPERVISION", "a", recorder("a"));
    rig.hub->RegisterToMessage("SUPERVISION", "b", recorder("b2"));
    rig.hub->RegisterToMessage("AUTHORIZATION", "c", recorder("c"));
    EXPECT_TRUE(log.Contains(std::string("[debug] ") + gscHubLine +
                             "RegisterToMessage, Client 'b' registered to message id 'SUPERVISION'."));

    InterprocessMessage ping = Message("SUPERVISION", "PING");
    rig.hub->DispatchMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, ping);
    // Handlers run in registration order, including the second entry of client "b"; the expected
    // texts show the historian as actor 5.
    EXPECT_EQ(calls, (std::vector<std::string>{"b:5:PING", "a:5:PING", "b2:5:PING"}));

    // A reset of the handshake reaches every "AUTHORIZATION" handler; the hub's
    // own answers nothing.
    calls.clear();
    log.Clear();
    InterprocessMessage reset = Message("AUTHORIZATION", "RESET");
    rig.hub->DispatchMessage(CommunicationModule::IPC_ACTOR_BACKEND, reset);
    // Only the test's "AUTHORIZATION" handler runs, and the hub answers and logs nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"c:1:RESET"}));
    EXPECT_TRUE(log.Texts().empty());

    calls.clear();
    // Removes both entries that client "b" registered.
    rig.hub->UnregisterFromMessage("SUPERVISION", "b"); // both entries
    rig.hub->DispatchMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, ping);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:5:PING"}));

    log.Clear();
    rig.hub->UnregisterFromMessage("NEVER", "a");
    // Unregistering from an id nobody registered to logs nothing.
    EXPECT_TRUE(log.Texts().empty());
    rig.hub->UnregisterFromMessage("SUPERVISION", "a");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("[debug] ") + gscHubLine +
                                                    "UnregisterFromMessage, Client 'a' unregistered from message id "
                                                    "'SUPERVISION'."});
    log.Clear();
    calls.clear();
    rig.hub->DispatchMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, ping);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("[debug] ") + gscHubLine +
                                                    "DispatchMessage, No one registered to message id SUPERVISION"});
}

struct DuringDispatchCase
{
    const char* name;
    // What handler "a" does the first time it runs.
    std::function<void(Hub&, std::vector<std::string>&)> change;
    std::vector<std::string> first;
    std::vector<std::string> second;
};

TEST(InterprocessCommunicationManager, HandlersMayChangeTheRegistrationsWhileTheyRun)
{
    const DuringDispatchCase cases[] = {
        {"a leaves",
         [](Hub& hub, std::vector<std::string>&) { hub.UnregisterFromMessage("IO", "a"); },
         {"a", "b", "c"},
         {"b", "c"}},
        {"a removes b, not yet called",
         [](Hub& hub, std::vector<std::string>&) { hub.UnregisterFromMessage("IO", "b"); },
         {"a", "c"},
         {"a", "c"}},
        {"a adds d: called for this message",
         [](Hub& hub, std::vector<std::string>& calls) {
             hub.RegisterToMessage("IO", "d", [&calls](eIpcActor, InterprocessMessage&) { calls.push_back("d"); });
         },
         {"a", "b", "c", "d"},
         {"a", "b", "c", "d"}},
        {"a removes everyone",
         [](Hub& hub, std::vector<std::string>&) {
             hub.UnregisterFromMessage("IO", "a");
             hub.UnregisterFromMessage("IO", "b");
             hub.UnregisterFromMessage("IO", "c");
         },
         {"a"},
         {}},
    };
    for (const DuringDispatchCase& test : cases)
    {
        LogCapture log;
        HubRig rig;
        Hub& hub = *rig.hub;
        std::vector<std::string> calls;
        // Ensures that the change runs only during the first dispatch.
        bool done = false;
        hub.RegisterToMessage("IO", "a", [&](eIpcActor, InterprocessMessage&) {
            calls.push_back("a");
            if (!done)
            {
                done = true;
                test.change(hub, calls);
            }
        });
        hub.RegisterToMessage("IO", "b", [&](eIpcActor, InterprocessMessage&) { calls.push_back("b"); });
        hub.RegisterToMessage("IO", "c", [&](eIpcActor, InterprocessMessage&) { calls.push_back("c"); });
        InterprocessMessage message = Message("IO", "RELAY_ON");
        hub.DispatchMessage(CommunicationModule::IPC_ACTOR_BACKEND, message);
        EXPECT_EQ(calls, test.first) << test.name;
        calls.clear();
        hub.DispatchMessage(CommunicationModule::IPC_ACTOR_BACKEND, message);
        EXPECT_EQ(calls, test.second) << test.name;
        // The "No one registered" line appears only when the second dispatch finds no handler
        // left.
        EXPECT_EQ(log.Count("No one registered to message id IO"), test.second.empty() ? 1 : 0) << test.name;
    }
}

TEST(InterprocessCommunicationManager, AHandlerFailingOnAPeersParameterIsLoggedAndTheOthersRun)
{
    LogCapture log;
    HubRig rig;
    std::vector<std::string> calls;
    rig.hub->RegisterToMessage("IO", "strict", [&](eIpcActor, InterprocessMessage& message) {
        double value = 0.0;
        // "value" holds a string here, so asking for a double fails and the push_back below is
        // never reached.
        message.GetValueFor("value", &value);
        calls.push_back("strict");
    });
    rig.hub->RegisterToMessage("IO", "next", [&](eIpcActor, InterprocessMessage&) { calls.push_back("next"); });
    InterprocessMessage message;
    ASSERT_TRUE(message.Deserialize(R"({"id":"IO","type":"IO_ANALOG_OUTPUT","parameters":{"value":"high"}})"));
    // Clears any lines from setup and deserialization, so only the dispatch's log line is
    // compared.
    log.Clear();
    rig.hub->DispatchMessage(CommunicationModule::IPC_ACTOR_MIDDLEEND, message);
    // The failure of "strict" does not stop the handler registered after it.
    EXPECT_EQ(calls, std::vector<std::string>{"next"});
    // The logged line names the client, the id and type, and the actor, where 3 is the middle end,
    // followed by the failure's own text.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("[error] ") + gscHubLine +
                                                    "DispatchMessage, Handler of client 'strict' failed on message "
                                                    "'IO'/'IO_ANALOG_OUTPUT' from actor 3: value type is 2 not 5"});
}

TEST(InterprocessCommunicationManager, InitializeTriesEveryLinkAndNeedsATimer)
{
    LogCapture log;
    HubRig rig;
    // A folder that does not exist, so only the backend link fails to open.
    rig.endpoints.mBackend = "ipc://" + rig.folder.Path("missing/ct-be.ipc");
    rig.hub.reset(new Hub(rig.endpoints));
    EXPECT_FALSE(rig.hub->Initialize(&rig.notifier));
    EXPECT_TRUE(log.Contains(std::string("[error] ") + gscHubLine + "Initialize, Failed to initialize backend proxy."));
    // The hub has already joined the notifier, even though Initialize fails.
    EXPECT_EQ(rig.notifier.GetNumberOfListeners(), 1);
    for (const char* name : {"ct-me.ipc", "ct-hi.ipc", "ct-ms.ipc"})
    {
        struct stat status;
        ASSERT_EQ(stat(rig.folder.Path(name).c_str(), &status), 0) << name;
        // The three links that did open exist as socket files with mode 0660.
        EXPECT_EQ(status.st_mode & 0777, 0660u) << name;
    }

    HubRig other;
    log.Clear();
    EXPECT_FALSE(other.hub->Initialize(nullptr));
    // The first log line of Initialize comes before the null check.
    EXPECT_EQ(log.Texts().front(), std::string("[info] ") + gscHubLine + "Initialize");
    EXPECT_TRUE(log.Contains(std::string("[error] ") + gscHubLine + "Initialize, null controller scheduler pointer."));

    // A hub that goes away leaves its timer.
    rig.hub.reset();
    // Destroying the hub takes it off the notifier, so no tick reaches a destroyed hub.
    EXPECT_EQ(rig.notifier.GetNumberOfListeners(), 0);
}

TEST(InterprocessCommunicationManager, OnTheTimerThreadAPeerIsAcceptedAndAnswered)
{
    TempFolder folder;
    const Hub::sEndpoints endpoints = {folder.Endpoint("ct-be"), folder.Endpoint("ct-me"), folder.Endpoint("ct-hi"),
                                       folder.Endpoint("ct-ms")};
    UtilitiesModule::Timer timer(50);
    Hub hub(endpoints);
    std::atomic<int> pings(0);
    hub.RegisterToMessage("SUPERVISION", "answering", [&](eIpcActor actor, InterprocessMessage& message) {
        if (message.GetIpcType() == "PING")
        {
            ++pings;
            InterprocessMessage answer = Message("SUPERVISION", "PING_ACK");
            hub.SendMessage(actor, answer);
        }
    });
    ASSERT_TRUE(hub.Initialize(&timer));
    TestPeer middleEnd;
    // The peer connects before the timer starts, so the first ticks already find it on its link.
    middleEnd.Connect(endpoints.mMiddleEnd);
    timer.Start();
    middleEnd.SendRaw(gscRequestFrame);
    EXPECT_EQ(middleEnd.Next(), gscAcceptedFrame);
    middleEnd.Send("SUPERVISION", "PING");
    EXPECT_EQ(middleEnd.Next(), Frame("SUPERVISION", "PING_ACK"));
    // The handler ran exactly once, on the timer's thread, which is why pings is atomic.
    EXPECT_EQ(pings.load(), 1);
    timer.Stop();
}

} // namespace
