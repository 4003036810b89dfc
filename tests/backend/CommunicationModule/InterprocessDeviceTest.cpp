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

TEST(InterprocessDevice, ABoundSocketKeepsThirtyTwoConnectionsAndLetsThemAllGoBeyond)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    const std::string path = folder.Path("be-ms.ipc");
    LogCapture log;
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(endpoint, -1, -1, -1));

    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < InterprocessDevice::mscMaxConnections; ++i)
    {
        connections.push_back(std::unique_ptr<RawConnection>(new RawConnection(path)));
        ASSERT_TRUE(connections.back()->Connected()) << i;
    }
    for (std::unique_ptr<RawConnection>& connection : connections)
    {
        ASSERT_TRUE(connection->Greeted(15000));
    }
    EXPECT_EQ(device.WatchConnections().reopenedWith, 0);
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
    EXPECT_EQ(device.WatchConnections().reopenedWith, InterprocessDevice::mscMaxConnections + 1);
    EXPECT_EQ(device.WatchConnections().reopenedWith, 0);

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

// While the owner holds a connection, a newcomer is refused during its handshake,
// before the socket attaches it, and ZeroMQ closes it: its frame is never read and
// nothing of it stays, however many come. Once the held client has left, the next
// one is let in.
TEST(InterprocessDevice, ABoundSocketRefusesNewcomersWhileItsHeldConnectionIsThere)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    const std::string path = folder.Path("be-ms.ipc");
    LogCapture log;
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(endpoint, -1, -1, -1));
    std::string text;
    InterprocessDevice::sFrameSource held;
    {
        TestPeer client;
        client.Connect(endpoint);
        client.SendRaw("held");
        ASSERT_TRUE(WaitUntil([&]() { return device.Receive(text, false, held); }));
        device.HoldConnection(held);

        // From another process: the door lets in the held client's own.
        const std::string greeting = ZmtpGreeting();
        const std::string rest = ZmtpReady() + ZmtpFrame("newcomer");
        ChildProcess newcomers([&]() {
            for (int i = 0; i < 2 * InterprocessDevice::mscMaxConnections; ++i)
            {
                RawConnection newcomer(path);
                if (!newcomer.Send(greeting) || !newcomer.Greeted(15000) || !newcomer.Send(rest) ||
                    !newcomer.Closed(15000))
                {
                    return false;
                }
            }
            return true;
        });
        ASSERT_TRUE(WaitUntil([&]() { return newcomers.Ended(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(newcomers.Succeeded()) << "a newcomer was not closed";
        EXPECT_EQ(device.WatchConnections().reopenedWith, 0);
        EXPECT_TRUE(device.IsConnected(held.connection));
        client.SendRaw("still");
        ASSERT_TRUE(WaitUntil([&]() { return device.Receive(text, false); }));
        EXPECT_EQ(text, "still");
        EXPECT_TRUE(log.Contains("Newcomer refused on " + endpoint + ": the link holds its client ("));
    }
    // The held client left: the door lets the next one in.
    EXPECT_TRUE(WaitUntil([&]() { return device.AdmitsNewcomer(0); }));
}

TEST(InterprocessDevice, TellsWhichConnectionEachFrameCameFromThoughDescriptorsAreReused)
{
    TempFolder folder;
    const std::string endpoint = folder.Endpoint("be-ms");
    InterprocessDevice device;
    ASSERT_TRUE(device.InitializeServer(endpoint, -1, -1, -1));
    std::vector<InterprocessDevice::sFrameSource> sources;
    for (const char* name : {"first", "second"})
    {
        TestPeer client;
        client.Connect(endpoint);
        client.SendRaw(name);
        std::string text;
        InterprocessDevice::sFrameSource source;
        ASSERT_TRUE(WaitUntil([&]() { return device.Receive(text, false, source); })) << name;
        EXPECT_EQ(text, name);
        EXPECT_GE(source.descriptor, 0) << name;
        EXPECT_NE(source.connection, 0u) << name;
        EXPECT_TRUE(device.IsConnected(source.connection)) << name;
        sources.push_back(source);
        client.Close(0);
        // Gone, and let go of by the socket, before the next client connects.
        EXPECT_TRUE(WaitUntil([&]() { return !device.IsConnected(source.connection) && !device.HasPeer(); })) << name;
    }
    EXPECT_NE(sources[0].connection, sources[1].connection);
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
