#include "CommunicationModule/InterprocessCommunicationManager.h"
#include "CommunicationModule/Supervisor.h"

#include "IpcTestPeer.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace CommunicationModule;
using namespace TestSupport;

namespace
{

// Generous: the tests run in parallel under sanitizers.
const std::chrono::seconds gscLongWait(15);

const char* const gsHubLabel = "PN19CommunicationModule32InterprocessCommunicationManagerE";

// Records what reached a handler, from the hub thread.
class Recorder
{
public:
    IpcMessageHandler Handler(const std::string& tag)
    {
        return [this, tag](eIpcActor actor, InterprocessMessage& message) {
            std::lock_guard<std::mutex> lock(mMutex);
            mSeen.push_back(tag + " " + std::to_string(actor) + " " + message.GetIpcIdentifier() + "/" +
                            message.GetIpcType());
        };
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }
    bool WaitForCount(std::size_t count)
    {
        return WaitUntil([&]() { return Seen().size() >= count; });
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mSeen;
};

// Stands for the fieldbus server: a thread that runs until stopped.
class FieldbusThread : public UtilitiesModule::Thread
{
public:
    ~FieldbusThread() override { Stop(); }
    void Run() override
    {
        while (!IsStopRequested())
        {
            Sleep(0.05);
        }
        mEnded = true;
    }
    std::atomic<bool> mEnded{false};
};

struct Endpoints
{
    explicit Endpoints(const TempFolder& folder)
        : controller(folder.Endpoint("ct-be")), middleEnd(folder.Endpoint("me-be")),
          historian(folder.Endpoint("hi-be")), shell(folder.Endpoint("be-ms"))
    {
    }
    std::string controller, middleEnd, historian, shell;
};

TEST(InterprocessCommunicationManager, ServesFourRealPeers)
{
    TempFolder folder;
    Endpoints ep(folder);
    TestPeer controller, middleEnd, historian, shell;
    controller.Bind(ep.controller);
    middleEnd.Bind(ep.middleEnd);
    historian.Bind(ep.historian);
    LogCapture log;
    FieldbusThread fieldbus;
    fieldbus.Start();
    Recorder recorder;
    {
        InterprocessCommunicationManager hub;
        Supervisor supervisor(&hub, &fieldbus);
        // A handler that throws on a parameter of another kind, then one that records.
        hub.RegisterToMessage("TEST", "Thrower", [](eIpcActor, InterprocessMessage& message) {
            int value = 0;
            message.GetValueFor("value", &value);
        });
        hub.RegisterToMessage("TEST", "Recorder", recorder.Handler("rec"));
        ASSERT_TRUE(hub.Initialize(false, ep.middleEnd, ep.controller, ep.shell, ep.historian, -1));
        shell.Connect(ep.shell);
        shell.SendRaw(gscRequestFrame); // asked at once, as a shell does (else it is prompted)
        hub.Start();
        supervisor.NotifyStart(); // waits for the controller link's handshake

        // Handshake as client on three links, START_ACK right after acceptance.
        EXPECT_EQ(controller.Next(), gscRequestFrame);
        EXPECT_EQ(middleEnd.Next(), gscRequestFrame);
        EXPECT_EQ(historian.Next(), gscRequestFrame);
        controller.SendRaw(gscAcceptedFrame);
        EXPECT_EQ(controller.Next(), Frame("SUPERVISION", "START_ACK"));
        middleEnd.SendRaw(gscAcceptedFrame);
        historian.SendRaw(gscAcceptedFrame);
        // Handshake as server with the maintenance shell.
        EXPECT_EQ(shell.Next(), gscAcceptedFrame);
        EXPECT_TRUE(log.WaitFor(std::string("[info] [communication] ") + gsHubLabel +
                                    "::ProcessNewMessage, Acknowledge authorization request from maintenance shell.",
                                gscLongWait));

        // Controller link: ping, unknown type, bad JSON, and still answering.
        controller.Send("SUPERVISION", "PING");
        EXPECT_EQ(controller.Next(), Frame("SUPERVISION", "PING_ACK"));
        controller.Send("SUPERVISION", "REBOOT");
        controller.SendRaw("{\"id\":\"SUPERVISION\",");
        controller.SendRaw("\xff\xfe binary");
        controller.Send("SUPERVISION", "PING");
        EXPECT_EQ(controller.Next(), Frame("SUPERVISION", "PING_ACK")); // nothing for REBOOT before it
        EXPECT_TRUE(log.Contains("Message Type not yet handled"));
        EXPECT_EQ(log.Count("[Controller] Failed to deserialize received message."), 2);

        // Supervision requests from another link are dropped.
        middleEnd.Send("SUPERVISION", "POWER_FAIL");
        shell.Send("SUPERVISION", "PING");
        // (Each link's frame reaches its socket in its own time.)
        EXPECT_TRUE(log.WaitFor("SUPERVISION message 'PING' from actor 4 dropped", gscLongWait));
        EXPECT_TRUE(log.WaitFor("SUPERVISION message 'POWER_FAIL' from actor 3 dropped", gscLongWait));
        EXPECT_TRUE(fieldbus.IsRunning());

        // A handler that throws is logged; the next handler and message still run.
        InterprocessMessage bad("TEST", "KIND");
        bad.SetIpcParameters("value", "text");
        historian.Send(bad);
        InterprocessMessage good("TEST", "NEXT");
        good.SetIpcParameters("value", 1);
        historian.Send(good);
        ASSERT_TRUE(recorder.WaitForCount(2));
        EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"rec 5 TEST/KIND", "rec 5 TEST/NEXT"}));
        EXPECT_EQ(log.Count(std::string("[error] [communication] ") + gsHubLabel +
                            "::DispatchMessage, Handler of client 'Thrower' failed on message 'TEST'/'KIND' from "
                            "actor 5: get_value< integer > called on string Value"),
                  1);
        middleEnd.Send("UNKNOWN", "X");
        EXPECT_TRUE(log.WaitFor("No one registered to message id UNKNOWN", gscLongWait));

        // Actors without a link get nothing; the links to the others do.
        InterprocessMessage nowhere("TEST", "NOWHERE");
        hub.SendMessage(IPC_ACTOR_BACKEND, nowhere);
        hub.SendMessage(static_cast<eIpcActor>(7), nowhere);
        InterprocessMessage marker("TEST", "MARKER");
        hub.SendMessage(IPC_ACTOR_CONTROLLER, marker);
        hub.SendMessage(IPC_ACTOR_MIDDLEEND, marker);
        hub.SendMessage(IPC_ACTOR_HISTORIAN, marker);
        hub.SendMessage(IPC_ACTOR_MAINTENANCESHELL, marker);
        EXPECT_EQ(controller.Next(), Frame("TEST", "MARKER"));
        EXPECT_EQ(middleEnd.Next(), Frame("TEST", "MARKER")); // nothing answered to its POWER_FAIL
        EXPECT_EQ(historian.Next(), Frame("TEST", "MARKER"));
        EXPECT_EQ(shell.Next(), Frame("TEST", "MARKER"));

        // Power fail: the fieldbus thread has ended before STOP_ACK leaves.
        controller.Send("SUPERVISION", "POWER_FAIL");
        EXPECT_EQ(controller.Next(), Frame("SUPERVISION", "STOP_ACK"));
        EXPECT_TRUE(fieldbus.mEnded);
        EXPECT_FALSE(fieldbus.IsRunning());
        hub.Stop();
    }
    // Closing the hub resets every link, and the resets arrive.
    EXPECT_EQ(controller.Next(), gscResetFrame);
    EXPECT_EQ(middleEnd.Next(), gscResetFrame);
    EXPECT_EQ(historian.Next(), gscResetFrame);
    EXPECT_EQ(shell.Next(), gscResetFrame);
}

// A frame from the hub's side went through every link. (A bound socket drops what
// it cannot send yet: probe until one arrives.)
bool EveryLinkIsUp(InterprocessCommunicationManager& hub, const std::vector<std::pair<eIpcActor, TestPeer*>>& links)
{
    for (const std::pair<eIpcActor, TestPeer*>& link : links)
    {
        bool through = false;
        for (int attempt = 0; attempt < 100 && !through; ++attempt)
        {
            InterprocessMessage probe("PROBE", "X");
            hub.SendMessage(link.first, probe);
            through = link.second->Next(100) == Frame("PROBE", "X");
        }
        if (!through)
        {
            return false;
        }
        link.second->Collect(100); // extra probes
    }
    return true;
}

// A hub whose four links are up, with a peer on each, recording "ORDER" messages;
// its polling thread not started yet.
struct HubWithFourPeers
{
    TempFolder folder;
    Endpoints ep{folder};
    TestPeer controller, middleEnd, historian, shell;
    Recorder recorder;
    InterprocessCommunicationManager hub;

    bool Open()
    {
        controller.Bind(ep.controller);
        middleEnd.Bind(ep.middleEnd);
        historian.Bind(ep.historian);
        hub.RegisterToMessage("ORDER", "Recorder", recorder.Handler("rec"));
        if (!hub.Initialize(true, ep.middleEnd, ep.controller, ep.shell, ep.historian, -1))
        {
            return false;
        }
        shell.Connect(ep.shell);
        return EveryLinkIsUp(hub, {{IPC_ACTOR_CONTROLLER, &controller},
                                   {IPC_ACTOR_MIDDLEEND, &middleEnd},
                                   {IPC_ACTOR_HISTORIAN, &historian},
                                   {IPC_ACTOR_MAINTENANCESHELL, &shell}});
    }
};

TEST(InterprocessCommunicationManager, DrainsControllerMiddleEndHistorianShellInThatOrder)
{
    HubWithFourPeers links;
    // Every connection is up, then everything is waiting in the hub's sockets
    // before the first polling pass.
    ASSERT_TRUE(links.Open());
    TestPeer& controller = links.controller;
    TestPeer& middleEnd = links.middleEnd;
    TestPeer& historian = links.historian;
    TestPeer& shell = links.shell;
    Recorder& recorder = links.recorder;
    InterprocessCommunicationManager& hub = links.hub;
    shell.Send("ORDER", "MS");
    historian.Send("ORDER", "HI");
    middleEnd.Send("ORDER", "ME");
    for (int i = 0; i < 50; ++i)
    {
        controller.Send("ORDER", "CT" + std::to_string(i));
    }
    // Frames cross a local connection within microseconds; the wait is generous
    // for loaded test machines.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    hub.Start();
    ASSERT_TRUE(recorder.WaitForCount(53));
    hub.Stop();
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i)
    {
        expected.push_back("rec 2 ORDER/CT" + std::to_string(i));
    }
    expected.push_back("rec 3 ORDER/ME");
    expected.push_back("rec 5 ORDER/HI");
    expected.push_back("rec 4 ORDER/MS");
    EXPECT_EQ(recorder.Seen(), expected);
}

// A pass reads at most a hundred frames from a link before it goes to the next, and a
// frame that is not a message does not end its link's reading for the pass.
TEST(InterprocessCommunicationManager, APassReadsAHundredFramesALinkAndGoesPastFramesThatAreNoMessage)
{
    HubWithFourPeers links;
    ASSERT_TRUE(links.Open());
    TestPeer& controller = links.controller;
    TestPeer& middleEnd = links.middleEnd;
    Recorder& recorder = links.recorder;
    InterprocessCommunicationManager& hub = links.hub;
    TestSupport::LogCapture log;
    for (int i = 0; i < 150; ++i)
    {
        controller.SendRaw("not a message");
        controller.Send("ORDER", "CT" + std::to_string(i));
    }
    middleEnd.Send("ORDER", "ME");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    hub.Start();
    ASSERT_TRUE(recorder.WaitForCount(151));
    hub.Stop();
    std::vector<std::string> seen = recorder.Seen();
    const std::size_t middleEndAt =
        static_cast<std::size_t>(std::find(seen.begin(), seen.end(), "rec 3 ORDER/ME") - seen.begin());
    EXPECT_GE(middleEndAt, 1u) << "CT0, behind a frame that is no message, is read in the first pass";
    EXPECT_LE(middleEndAt, 50u) << "the first pass reads at most 100 frames of the controller's link";
    seen.erase(seen.begin() + static_cast<std::ptrdiff_t>(middleEndAt));
    for (int i = 0; i < 150; ++i)
    {
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], "rec 2 ORDER/CT" + std::to_string(i));
    }
}

TEST(InterprocessCommunicationManager, DispatchFollowsRegistrationOrderAndUnregistration)
{
    LogCapture log;
    InterprocessCommunicationManager hub;
    std::vector<std::string> seen;
    hub.RegisterToMessage("FAMILY", "First", [&seen](eIpcActor, InterprocessMessage& message) {
        seen.push_back("first " + message.GetIpcType());
        message.SetIpcType("CHANGED");
    });
    hub.RegisterToMessage("FAMILY", "Twice", [&seen](eIpcActor, InterprocessMessage& message) {
        seen.push_back("twice " + message.GetIpcType());
    });
    hub.RegisterToMessage("FAMILY", "Odd", [](eIpcActor, InterprocessMessage&) { throw 42; });
    hub.RegisterToMessage("FAMILY", "Twice", [&seen](eIpcActor, InterprocessMessage& message) {
        seen.push_back("twice again " + message.GetIpcType());
    });
    EXPECT_TRUE(log.Contains("Client 'Twice' registered to message id 'FAMILY'."));

    InterprocessMessage message("FAMILY", "ORIGINAL");
    hub.DispatchMessage(IPC_ACTOR_MIDDLEEND, message);
    EXPECT_EQ(seen, (std::vector<std::string>{"first ORIGINAL", "twice CHANGED", "twice again CHANGED"}));
    EXPECT_TRUE(log.Contains("Handler of client 'Odd' failed on message 'FAMILY'/'ORIGINAL' from actor 3: unknown "
                             "exception"));

    hub.UnregisterFromMessage("FAMILY", "Twice");
    EXPECT_TRUE(log.Contains("Client 'Twice' unregistered from message id 'FAMILY'."));
    hub.UnregisterFromMessage("FAMILY", "First");
    hub.UnregisterFromMessage("FAMILY", "Odd");
    log.Clear();
    hub.UnregisterFromMessage("FAMILY", "Odd");
    hub.UnregisterFromMessage("NEVER", "Nobody");
    EXPECT_TRUE(log.Lines().empty());
    seen.clear();
    hub.DispatchMessage(IPC_ACTOR_MIDDLEEND, message);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(log.Contains("No one registered to message id FAMILY"));
}

TEST(InterprocessCommunicationManager, InitializeReportsEveryLinkThatFails)
{
    TempFolder folder;
    LogCapture log;
    InterprocessCommunicationManager hub;
    const std::string bad = "ipc://" + folder.Path("missing/dir/x.ipc");
    EXPECT_FALSE(hub.Initialize(false, folder.Endpoint("me-be"), "nonsense://", bad, folder.Endpoint("hi-be"), -1));
    EXPECT_TRUE(log.Contains("Failed to initialize controller proxy."));
    EXPECT_FALSE(log.Contains("Failed to initialize middleend proxy."));
    EXPECT_FALSE(log.Contains("Failed to initialize historian proxy."));
    EXPECT_TRUE(log.Contains("Failed to initialize maintenanceshell proxy."));
    EXPECT_TRUE(log.Contains("Failed to bind ZMQ server: "));
    EXPECT_TRUE(log.Contains("Failed to connect to ZMQ server: "));
}

} // namespace
