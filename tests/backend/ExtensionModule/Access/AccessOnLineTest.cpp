// The access layer with the real Modbus driver on a simulated line, answers
// delivered by a real fieldbus server thread: block reads on the wire (a member
// with its own byte order among them), and the product's operations racing the
// answers (run under ThreadSanitizer).

#include "AccessTestSupport.h"

#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusDriver.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using namespace AccessTests;
using ConfigurationModule::sServiceConfigType;

// Builds the smallest readable service: one register at aAddress with priority 1. The default
// group -1 keeps it out of group 5, the only range set up below.
sServiceConfigType Service(uint16_t aAddress, int16_t aGroup = -1)
{
    sServiceConfigType wService;
    wService.mConfigured = true;
    wService.mAccessConfigured = true;
    wService.mAddress = aAddress;
    wService.mLength = 1;
    wService.mGroupId = aGroup;
    wService.mPriority = 1;
    return wService;
}

using TestSupport::WaitUntil;

class AccessOnLine : public ::testing::Test
{
protected:
    // Each slave holds its own number in register 100 and each register's address in 101 to 107,
    // so a value shows which register was read. Register 120 starts at 0 for the write test. The
    // layer is bound to slave 5 and group 5 covers 100 to 107, so a fourth member of group 5
    // becomes one read of eight registers.
    void SetUp() override
    {
        for (uint8_t wSlave : {5, 9})
        {
            mLine->SetHoldingRegisters(wSlave, 100, {wSlave, 101, 102, 103, 104, 105, 106, 107});
            mLine->SetHoldingRegisters(wSlave, 120, {0});
        }
        ASSERT_TRUE(mServer.RegisterNewFieldbus(mDriver, 3));
        mServer.Start();
        ASSERT_EQ(mDriver->Initialize(SerialBusTests::Settings(mLine.Device())), NO_ERROR);
        ASSERT_EQ(mDriver->Activate(), NO_ERROR);
        ASSERT_TRUE(mLayer->Initialize(mDriver, {{"address", "5"}}));
        ConfigurationModule::sGroupConfigType wRange;
        wRange.mId = 5;
        wRange.mAddress = 100;
        wRange.mLength = 8;
        ConfigurationModule::GroupsConfigMap wGroups{{5, wRange}};
        mLayer->InitializeGroupData(wGroups);
    }

    // The layer goes first so its withdrawals still reach a registered driver and a running
    // server; the server is stopped only after the driver has left it.
    void TearDown() override
    {
        mLayer.reset();
        mServer.RemoveFieldbusDriver(3);
        mDriver.reset();
        mServer.Stop();
    }

    // The last value of (1, id) once it is valid and equals the expected one.
    bool WaitForValue(uint16_t aId, double aValue)
    {
        return WaitUntil([&]() {
            const std::vector<Recorder::sValue> wValues = mRecorder.ValuesOf(1, aId);
            // Only the newest record counts, so an older valid value of the same service does not
            // end the wait.
            return !wValues.empty() && wValues.back().mStatus == 1 && wValues.back().mValue == aValue;
        });
    }

    SerialBusTests::Line mLine;
    std::shared_ptr<ModbusDriver> mDriver = std::make_shared<ModbusDriver>();
    FieldbusServer mServer{nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
    Recorder mRecorder;
    // Declared after the recorder whose callbacks it holds, so it is destroyed before the
    // recorder.
    std::unique_ptr<PrylSerialBus> mLayer =
        std::make_unique<PrylSerialBus>("METER", mRecorder.Services(), mRecorder.Settings());
};

TEST_F(AccessOnLine, FourServicesOfAGroupAreReadWithOneFrame)
{
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        ASSERT_TRUE(mLayer->AddRequest(1, wId, Service(static_cast<uint16_t>(100 + wId), 5)));
    }
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        EXPECT_TRUE(WaitForValue(wId, 100 + wId)) << wId;
    }
    // Older frames are dropped, so only frames sent after all four values arrived are checked.
    // Five in a row, all one read of the whole range from slave 5, means no single read of a
    // member is left on the line.
    mLine->ClearFrames();
    ASSERT_TRUE(mLine->WaitForFrames(5, std::chrono::seconds(20)));
    for (const ModbusSimulation::RecordedFrame& wFrame : mLine->Frames())
    {
        EXPECT_EQ(wFrame.Slave(), 5);
        EXPECT_EQ(wFrame.Function(), 3);
        EXPECT_EQ(wFrame.Word(2), 100) << "the group's first register";
        EXPECT_EQ(wFrame.Word(4), 8) << "the group's whole range";
    }
}

TEST_F(AccessOnLine, ALittleEndianMemberOfABlockReadReversesOnlyItsOwnRegisters)
{
    for (uint16_t wId = 1; wId <= 3; ++wId)
    {
        ASSERT_TRUE(mLayer->AddRequest(1, wId, Service(static_cast<uint16_t>(100 + wId), 5)));
    }
    // The fourth service makes the block read; its byte order stays its own.
    sServiceConfigType wLowWordFirst = Service(104, 5);
    // Registers 104 and 105 hold 104 and 105. Read low word first, they give 105 × 65536 + 104 =
    // 6881384, while the three members before keep their single registers as read.
    wLowWordFirst.mLength = 2;
    wLowWordFirst.mFormatId = ConfigurationModule::VALUE_FORMAT_U32;
    wLowWordFirst.mLittleEndian = true;
    ASSERT_TRUE(mLayer->AddRequest(1, 4, wLowWordFirst));
    EXPECT_TRUE(WaitForValue(4, 105 * 65536.0 + 104));
    for (uint16_t wId = 1; wId <= 3; ++wId)
    {
        EXPECT_TRUE(WaitForValue(wId, 100 + wId)) << wId;
    }
}

TEST_F(AccessOnLine, RequestsChangeWhileAnswersArrive)
{
    TestSupport::LogCapture wLog;
    ConfigurationModule::sSettingConfigType wWrite;
    wWrite.mConfigured = true;
    wWrite.mType = ConfigurationModule::REQUEST_TYPE_WRITE_DATA;
    wWrite.mAddress = 120;
    wWrite.mLength = 1;
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        ASSERT_TRUE(mLayer->AddRequest(1, wId, Service(static_cast<uint16_t>(100 + wId), 5)));
    }
    ASSERT_TRUE(mLayer->AddRequest(1, 9, Service(107)));
    // In each round services 5 and 6 bring the group to six members, and removing them leaves
    // four, so both removals return false. Removing 4 leaves three and dissolves the block read
    // (true), and adding 4 back forms it again. The 2 ms pause lets answers from the server thread
    // land between the layer's changes.
    for (int wRound = 0; wRound < 40; ++wRound)
    {
        // Members join and leave, the group dissolves and forms again, the
        // slave changes and a setting is written, all while the bus answers.
        ASSERT_TRUE(mLayer->AddRequest(1, 5, Service(105, 5)));
        ASSERT_TRUE(mLayer->AddRequest(1, 6, Service(106, 5)));
        EXPECT_FALSE(mLayer->RemoveRequest(1, 5));
        EXPECT_FALSE(mLayer->RemoveRequest(1, 6));
        EXPECT_TRUE(mLayer->RemoveRequest(1, 4));
        ASSERT_TRUE(mLayer->AddRequest(1, 4, Service(104, 5)));
        // Even rounds switch to slave 9 and odd rounds back to 5, so round 39 ends on slave 5 and
        // writes "39" to its register 120.
        ASSERT_TRUE(mLayer->Update({{"address", wRound % 2 == 0 ? "9" : "5"}}));
        wWrite.mValue = std::to_string(wRound);
        ASSERT_TRUE(mLayer->AddRequest(1, 20, wWrite));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The last address is 5: its registers come through the block read again.
    mRecorder.Clear();
    EXPECT_TRUE(WaitForValue(1, 101));
    EXPECT_TRUE(WaitForValue(4, 104));
    uint16_t wWritten = 0;
    EXPECT_TRUE(WaitUntil([&]() { return mLine->GetHoldingRegister(5, 120, wWritten) && wWritten == 39; }));
    // None of these lines may have been logged during the churn, the last matching any error line
    // of the layer.
    EXPECT_FALSE(wLog.Contains("No request is active."));
    EXPECT_FALSE(wLog.Contains("Unknown container."));
    EXPECT_FALSE(wLog.Contains("[error] [extension] " + std::string(typeid(PrylSerialBus*).name())));
}

} // namespace
