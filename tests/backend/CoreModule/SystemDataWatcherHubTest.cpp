// The change watcher's messages through the real message hub to peers on real
// ZeroMQ sockets (endpoints in a private folder), handshake included.

#include "CommunicationModule/InterprocessCommunicationManager.h"
#include "CommunicationModule/IpcTestPeer.h"
#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "CoreModule/SystemDataWatcher.h"
#include "UtilitiesModule/Timer.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{

using CoreModule::SystemData;
using CoreModule::SystemDataFactory;
using UtilitiesModule::Timestamp;

// Plays a peer that binds its endpoint and accepts the backend's request.
void Accept(TestSupport::TestPeer& peer, const char* name)
{
    // The backend opens with a request frame, and the peer must answer with the accepted frame
    // before it receives data messages.
    ASSERT_EQ(peer.Next(), TestSupport::gscRequestFrame) << name;
    peer.SendRaw(TestSupport::gscAcceptedFrame);
}

TEST(SystemDataWatcherThroughHub, HistorianAndMiddleEndReceiveTheExactMessages)
{
    TestSupport::LogCapture log;
    TestSupport::TempFolder folder;
    TestSupport::TestPeer historian;
    TestSupport::TestPeer middleEnd;
    historian.Bind(folder.Endpoint("hi-be"));
    middleEnd.Bind(folder.Endpoint("me-be"));

    CommunicationModule::InterprocessCommunicationManager hub;
    // The hub connects to the two endpoints bound above, where the historian and the middle end
    // wait. The other endpoints have no peer in this test.
    ASSERT_TRUE(hub.Initialize(false, folder.Endpoint("me-be"), folder.Endpoint("ct-be"), folder.Endpoint("be-ms"),
                               folder.Endpoint("hi-be"), -1));
    CoreModule::SystemDataWatcher watcher(&hub);
    // As the factory's notifier, the watcher is attached to every item created below.
    SystemDataFactory::SetDataNotifier(&watcher);
    UtilitiesModule::Timer timer(0.05);
    timer.RegisterListener(static_cast<UtilitiesModule::ITimerListener*>(&watcher));

    // Four items: measurements on products 12 and 3, and one setting, which goes to the middle end
    // instead of the historian.
    SystemData* voltage = SystemDataFactory::CreateSystemData(12, 1, 40, ConfigurationModule::VALUE_FORMAT_IEE754_32);
    SystemData* total = SystemDataFactory::CreateSystemData(12, 0, 7, ConfigurationModule::VALUE_FORMAT_U32);
    SystemData* firmware = SystemDataFactory::CreateSystemData(3, 0, 1, ConfigurationModule::VALUE_FORMAT_VERSION);
    CoreModule::Setting* ratio = SystemDataFactory::CreateSetting(12, 0, 2, ConfigurationModule::VALUE_FORMAT_U16);
    // Updates come from the fieldbus server thread.
    std::thread fieldbus([&] {
        // All four changes happen before the first tick, so each item's latest value replaces the
        // "not yet valid" entry its creation queued.
        voltage->SetActiveValue(1, 230.5, Timestamp(1700000000L));
        total->SetActiveValue(3, 0.0, Timestamp(1700000001L));
        firmware->SetActiveValue(1, std::string("V2.13"), Timestamp(1700000002L));
        ratio->SetActiveValue(1, 40.0, Timestamp(1700000003L));
    });
    fieldbus.join();
    // The status-3 change made before this wait still goes out in the DATA_UPDATE, and the wait
    // adds total to a DATA_INIT.
    total->WaitInitialValue();

    hub.Start();
    Accept(historian, "historian");
    Accept(middleEnd, "middle end");
    // The timer starts only after both peers have accepted, so each peer receives the watcher's
    // messages after its handshake.
    timer.Start();

    // The DATA_INIT comes first, because one tick sends initial-value requests before updates.
    EXPECT_EQ(historian.Next(),
              R"({"id":"VIRTUALPRODUCT","parameters":{"products":[{"productId":12,"services":[{"channelId":0,)"
              R"("serviceId":7}]}]},"type":"DATA_INIT"})");
    // Products are in ascending id order (3 before 12), and entries within product 12 are ordered
    // by channel. The invalid total publishes "nan" with status 3.
    EXPECT_EQ(historian.Next(),
              R"({"id":"VIRTUALPRODUCT","parameters":{"products":[)"
              R"({"data":[{"channelId":0,"serviceId":1,"status":1,"timestamp":1700000002,"value":"V2.13"}],)"
              R"("productId":3},)"
              R"({"data":[{"channelId":0,"serviceId":7,"status":3,"timestamp":1700000001,"value":"nan"},)"
              R"({"channelId":1,"serviceId":40,"status":1,"timestamp":1700000000,"value":230.5}],"productId":12}]},)"
              R"("type":"DATA_UPDATE"})");
    // The U16 setting value prints as the integer 40.
    EXPECT_EQ(middleEnd.Next(),
              R"({"id":"VIRTUALPRODUCT","parameters":{"products":[{"data":[{"channelId":0,"settingId":2,)"
              R"("timestamp":1700000003,"value":40}],"productId":12}]},"type":"SETTINGS_UPDATE"})");

    SystemDataFactory::DeleteSystemData(&voltage);
    EXPECT_EQ(historian.Next(),
              R"({"id":"VIRTUALPRODUCT","parameters":{"products":[{"data":[{"channelId":1,"serviceId":40}],)"
              R"("productId":12}]},"type":"DATA_DELETE"})");
    // With nothing changed after the deletion, later ticks send the historian nothing.
    EXPECT_TRUE(historian.Collect(300).empty()) << "nothing more without a change";

    // The timer stops first, so no tick runs while the hub shuts down and the remaining data is
    // deleted.
    timer.Stop();
    hub.Stop();
    SystemDataFactory::DeleteSystemData(&total);
    SystemDataFactory::DeleteSystemData(&firmware);
    // DeleteSystemData takes a SystemData**, so the setting goes through a base-class pointer
    // variable.
    SystemData* asData = ratio;
    SystemDataFactory::DeleteSystemData(&asData);
    SystemDataFactory::Reset();
}

} // namespace
