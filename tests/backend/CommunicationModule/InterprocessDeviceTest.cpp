#include "CommunicationModule/InterprocessDevice.h"

#include "IpcTestPeer.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>

using CommunicationModule::InterprocessDevice;
using namespace TestSupport;

namespace
{

// Connections that never finish their handshake each take a descriptor: a bound
// socket keeps ConnectionBound() of them, and beyond that many lets them all go
// at once by opening its endpoint again, without waiting for its owner to look.
TEST(InterprocessDevice, ABoundSocketKeepsItsConnectionsBoundedAndLetsThemAllGoBeyond)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    const std::string path = folder.Path("be-ms.ipc");
    LogCapture log;
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(endpoint, -1, -1, -1));

    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < InterprocessDevice::ConnectionBound(); ++i)
    {
        connections.push_back(std::unique_ptr<RawConnection>(new RawConnection(path)));
        ASSERT_TRUE(connections.back()->Connected()) << i;
    }
    for (std::unique_ptr<RawConnection>& connection : connections)
    {
        ASSERT_TRUE(connection->Greeted(15000));
    }
    EXPECT_EQ(device.Watch().mReopenedWith, 0);
    for (std::unique_ptr<RawConnection>& connection : connections)
    {
        EXPECT_FALSE(connection->Closed(0));
    }

    // One more: every connection goes, without waiting for the owner to look.
    connections.push_back(std::unique_ptr<RawConnection>(new RawConnection(path)));
    ASSERT_TRUE(connections.back()->Connected());
    for (std::unique_ptr<RawConnection>& connection : connections)
    {
        EXPECT_TRUE(connection->Closed(15000));
    }
    EXPECT_EQ(device.Watch().mReopenedWith, InterprocessDevice::ConnectionBound() + 1);
    EXPECT_EQ(device.Watch().mReopenedWith, 0);
    // (The watcher writes its line once it let go of the link.)
    const std::string line = "[warning] [communication] PN19CommunicationModule18InterprocessDeviceE::"
                             "WatchConnections, Too many connections to " +
                             endpoint + " (" + std::to_string(InterprocessDevice::ConnectionBound() + 1) +
                             ", at most " + std::to_string(InterprocessDevice::ConnectionBound()) +
                             "): endpoint opened again.";
    EXPECT_TRUE(WaitUntil([&]() { return log.Count(line) == 1; }));

    // The endpoint is open again, for its owner and group only.
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    TestPeer client;
    client.Connect(endpoint);
    client.SendRaw("after");
    std::string text;
    EXPECT_TRUE(WaitUntil([&]() { return device.Receive(text, false); }));
    EXPECT_EQ(text, "after");
}

// While a connection is let in, a newcomer is refused during its handshake, before
// the socket attaches it, and closed at once without an ERROR (a ZeroMQ client
// would connect again by itself; an ERROR would end its session for good): its
// frame is never read, nothing of it stays, however many come. Once the connection
// let in has left, the next one is let in.
TEST(InterprocessDevice, ABoundSocketRefusesNewcomersForNowWhileAConnectionIsLetIn)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    const std::string path = folder.Path("be-ms.ipc");
    LogCapture log;
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(endpoint, -1, -1, -1));
    std::string text;
    std::uint64_t held = 0;
    {
        TestPeer client;
        client.Connect(endpoint);
        client.SendRaw("held");
        ASSERT_TRUE(WaitUntil([&]() { return device.Receive(text, false, held); }));
        EXPECT_NE(held, 0u);
        EXPECT_TRUE(device.Hold(held));

        const std::string greeting = ZmtpGreeting();
        const std::string rest = ZmtpReady() + ZmtpFrame("newcomer");
        ChildProcess newcomers([&]() {
            for (int i = 0; i < 2 * InterprocessDevice::ConnectionBound(); ++i)
            {
                // (The door is asked once the greeting came: the rest may find the
                // connection closed already. Every other one sends its greeting
                // alone: nothing of it is left unread at the close, so an ERROR
                // sent before it would be read, not lost in a reset.)
                RawConnection newcomer(path);
                if (!newcomer.Send(greeting) || !newcomer.Greeted(15000))
                {
                    return false;
                }
                if (i % 2 == 0)
                {
                    newcomer.Send(rest);
                }
                // At once: long before its handshake interval (5 s) would end it,
                // with room for a loaded machine.
                if (!newcomer.ClosedWithout("ERROR", 4000))
                {
                    return false;
                }
            }
            return true;
        });
        ASSERT_TRUE(WaitUntil([&]() { return newcomers.Ended(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(newcomers.Succeeded()) << "a newcomer was not closed at once, or was sent an ERROR";
        EXPECT_EQ(device.Watch().mReopenedWith, 0);
        EXPECT_TRUE(device.HeldThere());
        client.SendRaw("still");
        ASSERT_TRUE(WaitUntil([&]() { return device.Receive(text, false); }));
        EXPECT_EQ(text, "still");
        EXPECT_TRUE(log.Contains("Newcomer on " + endpoint + " refused for now: another connection is let in ("));
    }
    // The held client left: the door lets the next one in.
    std::string userId;
    EXPECT_TRUE(WaitUntil([&]() {
        std::string ignored;
        device.Receive(ignored, false);
        return device.LetsIn("", userId);
    }));
    EXPECT_EQ(userId, std::to_string(held + 1));
    EXPECT_FALSE(device.HeldThere());
}

// Each connection let in gets a number of its own, which every frame read from it
// carries; a connection that went is not there any more.
TEST(InterprocessDevice, TellsWhichConnectionEachFrameCameFrom)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(endpoint, -1, -1, -1));
    std::vector<std::uint64_t> connections;
    for (const char* name : {"first", "second"})
    {
        TestPeer client;
        client.Connect(endpoint);
        client.SendRaw(name);
        std::string text;
        std::uint64_t connection = 0;
        ASSERT_TRUE(WaitUntil([&]() { return device.Receive(text, false, connection); })) << name;
        EXPECT_EQ(text, name);
        EXPECT_NE(connection, 0u) << name;
        EXPECT_TRUE(device.Hold(connection)) << name;
        connections.push_back(connection);
        client.Close(0);
        EXPECT_TRUE(WaitUntil([&]() { return !device.HeldThere(); })) << name;
    }
    EXPECT_NE(connections[0], connections[1]);
}

TEST(InterprocessDevice, APeerThatDoesNotReadHoldsABoundedNumberOfBytesAndSendingResumesOnceItReads)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("me-be");
    TestPeer peer;
    peer.SetReceiveQueue(1);
    peer.Bind(endpoint);
    LogCapture log;
    const int64_t bound = 1024 * 1024;
    InterprocessDevice device;
    device.SetBounds({256 * 1024, 4, bound});
    ASSERT_TRUE(device.InitializeClient(endpoint, -1, -1, -1));

    // Sends until messages have been dropped for two and a half seconds.
    const std::string text(100000, 'x');
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firstDrop;
    bool dropping = false;
    int64_t most = 0;
    int sent = 0;
    while (!dropping || std::chrono::steady_clock::now() - firstDrop < std::chrono::milliseconds(2500))
    {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        if (device.Send(text, false))
        {
            ++sent;
        }
        else if (!dropping)
        {
            dropping = true;
            firstDrop = std::chrono::steady_clock::now();
        }
        most = std::max(most, device.GetOutgoingBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstDrop).count();
    EXPECT_GT(sent, 0);
    EXPECT_LE(most, bound);
    std::vector<std::string> lines;
    for (const std::string& line : log.Texts())
    {
        if (line.find("Outgoing queue to " + endpoint + " full (") != std::string::npos)
        {
            lines.push_back(line);
        }
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1) << "at most one line a second";
    EXPECT_EQ(lines[0].find("[warning] [communication] PN19CommunicationModule18InterprocessDeviceE::Send, "), 0u)
        << lines[0];
    const std::string firstEnd = " bytes waiting): message of 100000 bytes dropped (1 dropped since the last line).";
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), firstEnd.size())), firstEnd);
    EXPECT_EQ(lines[1].find(" (1 dropped since the last line)."), std::string::npos) << lines[1];

    // The peer reads everything: nothing is held any more, and the next message goes.
    EXPECT_TRUE(WaitUntil([&]() {
        while (!peer.Next(10).empty())
        {
        }
        return device.GetOutgoingBytes() == 0;
    }));
    EXPECT_TRUE(device.Send("after", false));
    std::string last;
    EXPECT_TRUE(WaitUntil([&]() {
        last = peer.Next(10);
        return last == "after";
    }));
}

} // namespace
