// The Modbus LED and the per-slave bus alarms over a driver whose statistics the
// test sets, registered in a real fieldbus server.

#include "EventModule/EventTestSupport.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "NetworkMgtModule/ModbusAlarms.h"
#include "NetworkMgtModule/ModbusLed.h"
#include "NetworkMgtModule/NetworkMgt.h"
#include "ProductModule/ProductTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using CommunicationModule::JsonObject;
using ExtensionModule::eStatisticIdentifier;

namespace
{

typedef std::map<int, std::map<eStatisticIdentifier, unsigned int>> StatisticsType;

// Shorthands for the four statistics the LED and the alarms read.
const eStatisticIdentifier ACTIVE = ExtensionModule::STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1;
const eStatisticIdentifier TOTAL = ExtensionModule::STATS_PRODUCT_TOTAL_FRAMES_SUM_X1;
const eStatisticIdentifier ERROR_RATIO = ExtensionModule::STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000;
const eStatisticIdentifier TIMEOUTS = ExtensionModule::STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1;

// The Modbus driver as the network management sees it: statistics records by slave
// (-1: the bus), answered as the driver does (0: every slave of address 1 or more).
class StatisticsDriver : public ProductTests::RecordingDriver
{
public:
    // The driver registers under the fieldbus name "SERIALBUS", which is also the prefix of the
    // product status queries the alarms make.
    StatisticsDriver() : RecordingDriver("SERIALBUS") {}

    // Replaces every record under the mutex, because the NetworkMgt thread test reads the records
    // while the test thread changes them.
    void Set(const StatisticsType& records)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords = records;
    }
    // Identifier 0 copies every slave of address 1 or more but never the bus record -1. A specific
    // statistic narrows each copied record to that one key and defaults it to 0, so asking record
    // {5: ACTIVE 3} for TIMEOUTS gives {5: {TIMEOUTS 0}}. The method returns true in every case,
    // so an absent slave shows only as a missing entry.
    bool GetStatisticRecord(StatisticsType& list, int identifier, eStatisticIdentifier statistic) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const StatisticsType::value_type& record : mRecords)
        {
            if ((identifier == 0 && record.first >= 1) || record.first == identifier)
            {
                list[record.first] = record.second;
                if (statistic != ExtensionModule::STATS_ALL_VALUES)
                {
                    list[record.first] = {
                        {statistic, record.second.count(statistic) ? record.second.at(statistic) : 0}};
                }
            }
        }
        return true;
    }

private:
    std::mutex mMutex;
    StatisticsType mRecords;
};

class NetworkMgtTest : public testing::Test
{
protected:
    // The server is given no configuration service. It holds a pointer to mExtensions, which is
    // declared before it so that it exists when the server is constructed.
    NetworkMgtTest() : mServer(&mExtensions, std::weak_ptr<ConfigurationModule::IConfigurationService>()) {}

    // Registers the shared driver at index 1; tests that must see "no driver" skip this call.
    void PlugDriver() { ASSERT_TRUE(mServer.AddFieldbusDriver(1, mDriver)); }

    // Keeps only the messages sent to the controller actor with id "IHM" and type "MODBUSLED", and
    // returns their ModbusLedState values in the order they were sent.
    std::vector<int> LedStates()
    {
        std::vector<int> states;
        for (const TestSupport::RecordingHub::sSent& sent : mHub.Sent())
        {
            const CommunicationModule::JsonValue message =
                CommunicationModule::InterprocessMessage::ReadJson(sent.mText);
            if (sent.mActor == CommunicationModule::IPC_ACTOR_CONTROLLER && message.at("id") == "IHM" &&
                message.at("type") == "MODBUSLED")
            {
                states.push_back(message.at("parameters").at("ModbusLedState").get<int>());
            }
        }
        return states;
    }

    // (status, slave) of each bus alarm occurrence, checking the fixed fields.
    std::vector<std::pair<int, unsigned int>> BusAlarms()
    {
        std::vector<std::pair<int, unsigned int>> found;
        for (const JsonObject& occurrence : EventTests::Occurrences(mHub))
        {
            EXPECT_EQ(1002, occurrence.at("EventId").get<int>());
            EXPECT_EQ(3, occurrence.at("Scope").get<int>());
            EXPECT_EQ(4, occurrence.at("Priority").get<int>());
            EXPECT_EQ(4, occurrence.at("Type").get<int>());
            found.emplace_back(occurrence.at("AlarmStatus").get<int>(),
                               occurrence.at("Value").at(0).get<unsigned int>());
        }
        return found;
    }

    TestSupport::RecordingHub mHub;
    EventTests::MeasurementBoard mProducts;
    ExtensionModule::ExtensionManager mExtensions;
    ExtensionModule::FieldbusServer mServer;
    std::shared_ptr<StatisticsDriver> mDriver = std::make_shared<StatisticsDriver>();
};

TEST_F(NetworkMgtTest, LedStateFromTheBusRecord)
{
    struct sCase
    {
        bool mDriver;
        unsigned int mActive, mTimeouts, mErrorRatio;
        int mState;
    };
    // The bus record drives the state: no driver or no active frames gives 0; 127 consecutive
    // time-outs gives 2 and 128 gives 1; an error ratio of 5999 gives 4 and 6000 gives 2; no
    // time-outs and no errors give 4.
    const sCase cases[] = {
        {false, 10, 0, 0, 0},   {true, 0, 500, 99000, 0}, {true, 10, 127, 99000, 2}, {true, 10, 128, 99000, 1},
        {true, 10, 0, 5999, 4}, {true, 10, 0, 6000, 2},   {true, 10, 0, 0, 4},
    };
    for (const sCase& test : cases)
    {
        // A fresh server per case, so the cases without a driver really have none registered.
        ExtensionModule::FieldbusServer server(&mExtensions,
                                               std::weak_ptr<ConfigurationModule::IConfigurationService>());
        // Every case also carries a slave 5 record; the expected states depend only on the -1
        // values.
        mDriver->Set({{-1, {{ACTIVE, test.mActive}, {TIMEOUTS, test.mTimeouts}, {ERROR_RATIO, test.mErrorRatio}}},
                      {5, {{ACTIVE, 3}}}});
        if (test.mDriver)
        {
            ASSERT_TRUE(server.AddFieldbusDriver(1, mDriver));
        }
        NetworkMgtModule::ModbusLed led;
        ASSERT_TRUE(led.Initialize(&mHub, &server));
        led.Processing();
        EXPECT_EQ(test.mState, led.GetLedState()) << test.mActive << " " << test.mTimeouts << " " << test.mErrorRatio;
    }
}

TEST_F(NetworkMgtTest, LedStateIsSentOnChangeOnly)
{
    NetworkMgtModule::ModbusLed led;
    // Initialize refuses a null hub or a null server, and sends nothing when it does.
    EXPECT_FALSE(led.Initialize(nullptr, &mServer));
    EXPECT_FALSE(led.Initialize(&mHub, nullptr));
    EXPECT_TRUE(LedStates().empty());
    ASSERT_TRUE(led.Initialize(&mHub, &mServer));
    led.Processing(); // no driver: still off, nothing sent
    PlugDriver();
    // The ratios give states 4, 4, 2, 2 and 4; repeated states are not sent again, so only 4, 2, 4
    // appear between the leading 0 and the 0 that follows Exit.
    for (unsigned int ratio : {0u, 0u, 7000u, 7000u, 1000u})
    {
        mDriver->Set({{-1, {{ACTIVE, 10}, {ERROR_RATIO, ratio}}}});
        led.Processing();
    }
    led.Exit();
    EXPECT_EQ((std::vector<int>{0, 4, 2, 4, 0}), LedStates());
}

TEST_F(NetworkMgtTest, OneTimeoutAlarmPerSlave)
{
    PlugDriver();
    // The product at slave 7 reports communication status 3, which the alarms ask about when slave
    // 7 first appears.
    mProducts.SetCommStatus(7, 3);
    NetworkMgtModule::ModbusAlarms alarms;
    // A null product side makes Initialize fail.
    EXPECT_FALSE(alarms.Initialize(&mHub, &mServer, nullptr));
    ASSERT_TRUE(alarms.Initialize(&mHub, &mServer, &mProducts));

    // Slave 5 has had no frame yet; slave 7's product reports a communication fault.
    mDriver->Set({{-1, {{TOTAL, 9}}}, {5, {{TOTAL, 0}}}, {7, {{TOTAL, 4}, {TIMEOUTS, 0}}}});
    // Slave 5 has a total of 0 frames and is not tracked yet; the bus record -1 never becomes a
    // slave entry, so slave 7 alone gets state 1 and one occurrence (1, 7).
    alarms.Processing();
    EXPECT_EQ((std::map<uint8_t, int>{{7, 1}}), alarms.GetSlaveAlarmStates());
    EXPECT_EQ((std::vector<std::string>{"SERIALBUS/7"}), mProducts.CommStatusQueries());

    // 30 consecutive time-outs are not past the level, 31 are; an answer clears it.
    for (unsigned int timeouts : {1u, 30u, 31u, 40u, 0u})
    {
        // Slave 5's time-outs of 1 and 30 raise nothing; 31 raises (2, 5); 40 adds no second
        // occurrence; 0 clears it with (1, 5). Slave 7 stays unchanged throughout.
        mDriver->Set({{5, {{TOTAL, 5}, {TIMEOUTS, timeouts}}}, {7, {{TOTAL, 5}}}});
        alarms.Processing();
    }
    const std::vector<std::pair<int, unsigned int>> expected = {{1, 7}, {2, 5}, {1, 5}};
    EXPECT_EQ(expected, BusAlarms());

    // A slave the driver no longer reports loses its alarm silently; back, it starts
    // from its product's status again.
    mDriver->Set({{5, {{TOTAL, 5}}}});
    // Slave 7 is missing from the records, so it is dropped from the map without any occurrence.
    alarms.Processing();
    EXPECT_EQ((std::map<uint8_t, int>{{5, 1}}), alarms.GetSlaveAlarmStates());
    mDriver->Set({{5, {{TOTAL, 5}}}, {7, {{TOTAL, 1}, {TIMEOUTS, 12}}}});
    // Slave 7 comes back with state 2, and the occurrence count stays at 3.
    alarms.Processing();
    EXPECT_EQ((std::map<uint8_t, int>{{5, 1}, {7, 2}}), alarms.GetSlaveAlarmStates());
    EXPECT_EQ(3u, BusAlarms().size());

    // Without the driver the alarms stay as they are, unevaluated.
    mServer.RemoveFieldbusDriver(1);
    alarms.Processing();
    EXPECT_EQ(2u, alarms.GetSlaveAlarmStates().size());
}

TEST_F(NetworkMgtTest, ThreadRunsBothAndEndsWithTheLedOff)
{
    // Initialize with no product side fails, and no thread is left running.
    NetworkMgtModule::NetworkMgt missing(0.01);
    EXPECT_FALSE(missing.Initialize(&mHub, &mServer, nullptr));
    EXPECT_FALSE(missing.IsRunning());

    PlugDriver();
    NetworkMgtModule::NetworkMgt network(0.01);
    ASSERT_TRUE(network.Initialize(&mHub, &mServer, &mProducts));
    mDriver->Set({{-1, {{ACTIVE, 2}, {TIMEOUTS, 200}}}, {5, {{TOTAL, 50}, {TIMEOUTS, 200}}}});
    // The thread runs the LED and the alarms together: 200 time-outs on the bus take the LED from
    // 0 to 1 and raise (2, 5).
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return LedStates().size() >= 2 && !BusAlarms().empty(); }));
    // With the time-outs gone the LED goes to 4 and slave 5 clears with (1, 5); Stop then sends
    // the final 0.
    mDriver->Set({{-1, {{ACTIVE, 2}}}, {5, {{TOTAL, 51}}}});
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return LedStates().size() >= 3 && BusAlarms().size() >= 2; }));
    network.Stop();
    EXPECT_EQ((std::vector<int>{0, 1, 4, 0}), LedStates());
    const std::vector<std::pair<int, unsigned int>> expected = {{2, 5}, {1, 5}};
    EXPECT_EQ(expected, BusAlarms());
}

} // namespace
