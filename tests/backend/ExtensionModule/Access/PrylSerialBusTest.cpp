// The access layer against a driver double: request parameters, register groups
// (block read from the fourth service, dissolution at three), slave address
// changes, refusals, setting writes, time synchronisation and destruction.

#include "AccessTestSupport.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

using namespace AccessTests;
using ConfigurationModule::sServiceConfigType;
using ConfigurationModule::sSettingConfigType;

// A read service of aLength registers with priority 1; group -1 means no group.
sServiceConfigType Service(uint16_t aAddress, int16_t aGroup = -1, uint16_t aLength = 1)
{
    sServiceConfigType wService;
    wService.mConfigured = true;
    wService.mAccessConfigured = true;
    wService.mAddress = aAddress;
    wService.mLength = aLength;
    wService.mGroupId = aGroup;
    wService.mPriority = 1;
    return wService;
}

// A monitored setting with its type left at the default, which the layer sends as a long-time
// read.
sSettingConfigType Setting(uint16_t aAddress, int16_t aGroup = -1, uint16_t aLength = 1)
{
    sSettingConfigType wSetting;
    wSetting.mConfigured = true;
    wSetting.mAddress = aAddress;
    wSetting.mLength = aLength;
    wSetting.mGroupId = aGroup;
    return wSetting;
}

// Byte i of the answer is i, so the register at offset n reads 2n × 256 + 2n + 1; offset 2 gives
// 0x0405.
std::vector<unsigned char> Counting(size_t aCount)
{
    std::vector<unsigned char> wBytes;
    for (size_t i = 0; i < aCount; ++i)
    {
        wBytes.push_back(static_cast<unsigned char>(i));
    }
    return wBytes;
}

class AccessLayer : public ::testing::Test
{
protected:
    // The extra "other" entry is not an address and must not stop initialisation.
    void SetUp() override { ASSERT_TRUE(mLayer->Initialize(mDriver, {{"address", "7"}, {"other", "x"}})); }

    // Until this is called, grouping is off and every service is read alone; an empty map switches
    // grouping on with no ranges.
    void Groups(ConfigurationModule::GroupsConfigMap aGroups) { mLayer->InitializeGroupData(aGroups); }
    static ConfigurationModule::sGroupConfigType Range(uint16_t aId, uint16_t aAddress, uint16_t aLength)
    {
        ConfigurationModule::sGroupConfigType wRange;
        wRange.mId = aId;
        wRange.mAddress = aAddress;
        wRange.mLength = aLength;
        return wRange;
    }

    // Adds services 1..n of channel 1 at 100, 102, ... in group aGroup.
    void AddGroupServices(int aCount, int16_t aGroup = 5, uint16_t aFirstId = 1)
    {
        for (int i = 0; i < aCount; ++i)
        {
            const uint16_t wId = static_cast<uint16_t>(aFirstId + i);
            // Addresses step by two, so service 4 reads register 106.
            ASSERT_TRUE(mLayer->AddRequest(1, wId, Service(static_cast<uint16_t>(100 + 2 * (wId - 1)), aGroup)));
        }
    }

    // Filters by type because withdrawals, reads and writes all land in one call list.
    std::vector<FakeModbusDriver::sCall> CallsOfType(eModbusContainerRequestType aType)
    {
        std::vector<FakeModbusDriver::sCall> wCalls;
        for (const FakeModbusDriver::sCall& wCall : mDriver->Calls())
        {
            if (wCall.mType == aType)
            {
                wCalls.push_back(wCall);
            }
        }
        return wCalls;
    }

    std::shared_ptr<FakeModbusDriver> mDriver = std::make_shared<FakeModbusDriver>();
    Recorder mRecorder;
    std::unique_ptr<PrylSerialBus> mLayer =
        std::make_unique<PrylSerialBus>("METER", mRecorder.Services(), mRecorder.Settings());
};

TEST_F(AccessLayer, OneContainerPerServiceOrSettingWithItsExactParameters)
{
    // Sets every optional field. The mask 0x1FFFFFFFF is wider than 32 bits and must reach the
    // driver whole as 8589934591, and the not-available value goes out with six decimals.
    sServiceConfigType wFull = Service(300, 5, 2);
    wFull.mFormatId = ConfigurationModule::VALUE_FORMAT_U32;
    wFull.mValueMask = 0x1FFFFFFFFll;
    wFull.mHasValueNotAvailable = true;
    wFull.mValueNotAvailable = 65535;
    wFull.mLittleEndian = true;
    wFull.mUnitId = 23;
    wFull.mResolution = 0.01;
    wFull.mOffset = -4.5;
    sServiceConfigType wBare = Service(0);
    // Without mAccessConfigured only the slave, format, priority and byte order are sent, not even
    // address and length.
    wBare.mAccessConfigured = false;
    wBare.mPriority = 3;
    sServiceConfigType wGroupZero = Service(10, 0);
    // Group 0 and a negative mask are both left out of the parameters.
    wGroupZero.mValueMask = -5;
    sSettingConfigType wSetting = Setting(40, 3, 2);
    wSetting.mFormatId = ConfigurationModule::VALUE_FORMAT_S32;
    wSetting.mValueMask = 255;
    wSetting.mHasValueNotAvailable = true;
    wSetting.mValueNotAvailable = -1;
    wSetting.mResolution = 0.5;

    ASSERT_TRUE(mLayer->AddRequest(1, 1, wFull));
    ASSERT_TRUE(mLayer->AddRequest(1, 2, wBare));
    ASSERT_TRUE(mLayer->AddRequest(1, 3, wGroupZero));
    ASSERT_TRUE(mLayer->AddRequest(2, 4, wSetting));

    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 4u);
    EXPECT_EQ(wCalls[0].mType, MODBUS_REQ_DATA_CYCLIC_READ);
    EXPECT_EQ(wCalls[0].mParameters, (Parameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "7"},
                                                 {MODBUS_REQ_PARAM_DATA_ADDRESS, "300"},
                                                 {MODBUS_REQ_PARAM_DATA_FORMAT, "4"},
                                                 {MODBUS_REQ_PARAM_DATA_LENGTH, "2"},
                                                 {MODBUS_REQ_PARAM_DATA_PRIORITY, "1"},
                                                 {MODBUS_REQ_PARAM_DATA_GROUP_ID, "5"},
                                                 {MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, "65535.000000"},
                                                 {MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"},
                                                 {MODBUS_REQ_PARAM_MASK, "8589934591"}}));
    CoreModule::RawData& wrRaw = wCalls[0].mpContainer->GetTheContainerRawData();
    EXPECT_EQ(wrRaw.GetUnit(), 23);
    EXPECT_EQ(wrRaw.GetResolution(), 0.01);
    EXPECT_EQ(wrRaw.GetOffset(), -4.5);
    EXPECT_EQ(wrRaw.GetChannel(), 1);
    EXPECT_EQ(wrRaw.GetIdentifier(), 1);

    EXPECT_EQ(wCalls[1].mParameters, (Parameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "7"},
                                                 {MODBUS_REQ_PARAM_DATA_FORMAT, "2"},
                                                 {MODBUS_REQ_PARAM_DATA_PRIORITY, "3"},
                                                 {MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "0"}}));
    EXPECT_EQ(wCalls[2].mParameters.count(MODBUS_REQ_PARAM_DATA_GROUP_ID), 0u);
    EXPECT_EQ(wCalls[2].mParameters.count(MODBUS_REQ_PARAM_MASK), 0u);

    // A setting goes out as a long-time read every 600 seconds. Its raw data holds unit 1 and
    // offset 0 although neither was set.
    EXPECT_EQ(wCalls[3].mType, MODBUS_REQ_DATA_LONG_TIME_READ);
    EXPECT_EQ(wCalls[3].mParameters, (Parameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "7"},
                                                 {MODBUS_REQ_PARAM_DATA_ADDRESS, "40"},
                                                 {MODBUS_REQ_PARAM_DATA_FORMAT, "5"},
                                                 {MODBUS_REQ_PARAM_DATA_LENGTH, "2"},
                                                 {MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, "600"},
                                                 {MODBUS_REQ_PARAM_DATA_GROUP_ID, "3"},
                                                 {MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, "-1.000000"},
                                                 {MODBUS_REQ_PARAM_MASK, "255"}}));
    CoreModule::RawData& wrSettingRaw = wCalls[3].mpContainer->GetTheContainerRawData();
    EXPECT_EQ(wrSettingRaw.GetUnit(), 1);
    EXPECT_EQ(wrSettingRaw.GetResolution(), 0.5);
    EXPECT_EQ(wrSettingRaw.GetOffset(), 0.0);

    // Answers reach the matching callback.
    // Little-endian registers: the low word comes first.
    ASSERT_TRUE(mDriver->Answer(wCalls[0].mId, NO_ERROR, {0x01, 0x00, 0x00, 0x00}));
    // The service's bytes 01 00 00 00 are the words 0x0100 then 0, which is 256, and times
    // resolution 0.01 that gives 2.56, with the offset not added to the value. The setting's 00 00
    // 00 0C is 12, and times 0.5 that gives 6.0.
    ASSERT_TRUE(mDriver->Answer(wCalls[3].mId, NO_ERROR, {0x00, 0x00, 0x00, 0x0C}));
    const std::vector<Recorder::sValue> wValues = mRecorder.Values();
    ASSERT_EQ(wValues.size(), 2u);
    // Values arrive in answer order, the service first.
    EXPECT_FALSE(wValues[0].mSetting);
    EXPECT_DOUBLE_EQ(wValues[0].mValue, 2.56);
    EXPECT_TRUE(wValues[1].mSetting);
    EXPECT_DOUBLE_EQ(wValues[1].mValue, 6.0);
}

TEST_F(AccessLayer, EntriesWithoutTheirRegisterMapAreRefused)
{
    TestSupport::LogCapture wLog;
    sServiceConfigType wService = Service(1);
    wService.mConfigured = false;
    sSettingConfigType wSetting = Setting(1);
    wSetting.mConfigured = false;
    EXPECT_FALSE(mLayer->AddRequest(1, 1, wService));
    EXPECT_FALSE(mLayer->AddRequest(1, 1, wSetting));
    // The two refusals log nearly the same text, the service's with a space before the dot;
    // neither reaches the driver.
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "AddRequest", "Settings item(s) missing .")));
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "AddRequest", "Settings item(s) missing.")));
    EXPECT_TRUE(mDriver->Calls().empty());
}

TEST(AccessLayerInitialize, TheSerialBusDriverAndADecimalSlaveAddressAreRequired)
{
    TestSupport::LogCapture wLog;
    Recorder wRecorder;
    PrylSerialBus wLayer("METER", wRecorder.Services(), wRecorder.Settings());
    auto wDriver = std::make_shared<FakeModbusDriver>();
    auto wOther = std::make_shared<FakeModbusDriver>("ONBOARDIO");

    // The driver must be the one named SERIALBUS and still alive; both failures log the same line.
    EXPECT_FALSE(wLayer.Initialize(wOther, {{"address", "7"}}));
    EXPECT_FALSE(wLayer.Initialize(std::weak_ptr<IFieldbusDriver>(), {{"address", "7"}}));
    EXPECT_EQ(wLog.Count(LayerLine("error", "Initialize", "Bad drive provided")), 2);
    EXPECT_FALSE(wLayer.Initialize(wDriver, {{"adress", "7"}}));
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "Initialize", "Could not find setting 'address")));
    // Only plain decimal 1 to 247 is taken. Zero and 248 are out of range, and signs, spaces, hex,
    // exponents and empty text are not plain decimal.
    for (const char* wBad : {"0", "248", "", "x", "-5", "+5", "5 ", " 5", "0x10", "1e2", "9999"})
    {
        SCOPED_TRACE(wBad);
        wLog.Clear();
        EXPECT_FALSE(wLayer.Initialize(wDriver, {{"address", wBad}}));
        EXPECT_TRUE(wLog.Contains("Initialize, Invalid slave address '"));
    }
    EXPECT_TRUE(wLog.Contains(LayerLine("debug", "Initialize", "")));

    // Not initialised: nothing reaches a driver.
    wLog.Clear();
    // Every initialisation above failed, so the layer has no driver and AddRequest fails before
    // any container reaches one; the failed request is logged with identifier 0.
    EXPECT_FALSE(wLayer.AddRequest(1, 1, Service(3)));
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "SendRequest", "No connected fieldbus driver.")));
    EXPECT_TRUE(wLog.Contains(LayerLine("debug", "AddFieldbusRequest", "Fail to add fielbus request (ReqId) : 0")));

    // 247 is the highest address accepted.
    EXPECT_TRUE(wLayer.Initialize(wDriver, {{"address", "247"}}));
    EXPECT_TRUE(wLayer.AddRequest(1, 1, Service(3)));
    EXPECT_EQ(wDriver->Calls().at(0).mParameters.at(MODBUS_REQ_PARAM_SLAVE_ADDRESS), "247");
}

TEST_F(AccessLayer, TheFourthServiceOfAGroupTurnsItsSinglesIntoOneBlockRead)
{
    TestSupport::LogCapture wLog;
    Groups({{5, Range(5, 100, 10)}});
    // Three members stay single reads of priority 1, and the first takes identifier 0 from the
    // driver.
    AddGroupServices(3);
    std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 3u);
    for (const FakeModbusDriver::sCall& wCall : wCalls)
    {
        EXPECT_EQ(wCall.mType, MODBUS_REQ_DATA_CYCLIC_READ);
        EXPECT_EQ(wCall.mParameters.at(MODBUS_REQ_PARAM_DATA_PRIORITY), "1");
    }
    EXPECT_TRUE(wLog.Contains(LayerLine("debug", "AddSingleOrGroupedRequest", "METER single request added (0)")));

    mDriver->ClearCalls();
    // The fourth member withdraws the three singles, then sends one cyclic read of the range 100
    // to 109 with priority 2 and none of a member's format, group or byte order.
    AddGroupServices(1, 5, 4);
    wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 4u);
    // The singles are withdrawn newest first, identifier 0 included.
    EXPECT_EQ(wCalls[0].mType, MODBUS_REQ_REMOVE);
    EXPECT_EQ(wCalls[0].mId, 2u);
    EXPECT_EQ(wCalls[1].mId, 1u);
    EXPECT_EQ(wCalls[2].mType, MODBUS_REQ_REMOVE);
    EXPECT_EQ(wCalls[2].mId, 0u);
    EXPECT_TRUE(wCalls[2].mAccepted);
    EXPECT_EQ(wCalls[3].mType, MODBUS_REQ_DATA_CYCLIC_READ);
    EXPECT_EQ(wCalls[3].mParameters, (Parameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "7"},
                                                 {MODBUS_REQ_PARAM_DATA_ADDRESS, "100"},
                                                 {MODBUS_REQ_PARAM_DATA_LENGTH, "10"},
                                                 {MODBUS_REQ_PARAM_DATA_PRIORITY, "2"}}));
    EXPECT_TRUE(
        wLog.Contains(LayerLine("debug", "AddSingleOrGroupedRequest", "Remove group request of GID: 5 and FBID: 0")));
    const uint64_t wBlockId = wCalls[3].mId;
    // Only the block read is held; the fourth service itself never went out alone.
    EXPECT_EQ(mDriver->Held().size(), 1u);

    // Further services only join; one outside the group's range, one of two registers.
    mDriver->ClearCalls();
    // Service 5 covers 108 and 109, inside the range; service 6 covers 109 and 110, past its end.
    // Joining an existing block read sends nothing.
    ASSERT_TRUE(mLayer->AddRequest(1, 5, Service(108, 5, 2)));
    ASSERT_TRUE(mLayer->AddRequest(1, 6, Service(109, 5, 2)));
    EXPECT_TRUE(mDriver->Calls().empty());

    // The block read's answer is cut into the members' registers.
    ASSERT_TRUE(mDriver->Answer(wBlockId, NO_ERROR, Counting(20)));
    // Service 2 at 102 sits two registers from the start, bytes 4 and 5, hence 0x0405. Service 6
    // reaches past the answer and gets status 4 instead of a value.
    const std::vector<std::pair<uint16_t, double>> wExpected = {
        {1, 0x0001}, {2, 0x0405}, {3, 0x0809}, {4, 0x0C0D}, {5, 0x1213}};
    for (const auto& wEntry : wExpected)
    {
        const std::vector<Recorder::sValue> wValues = mRecorder.ValuesOf(1, wEntry.first);
        ASSERT_EQ(wValues.size(), 1u) << wEntry.first;
        EXPECT_EQ(wValues[0].mStatus, 1);
        EXPECT_EQ(wValues[0].mValue, wEntry.second);
    }
    const std::vector<Recorder::sValue> wOutside = mRecorder.ValuesOf(1, 6);
    ASSERT_EQ(wOutside.size(), 1u);
    EXPECT_EQ(wOutside[0].mStatus, 4);
    EXPECT_EQ(mRecorder.Values().front().mId, 6) << "members newest first";

    // A failed block read fails every member once, and members keep their bytes.
    mRecorder.Clear();
    // Every member, the one outside the range included, gets status 3 once.
    ASSERT_TRUE(mDriver->Answer(wBlockId, TIMEOUT_ERROR));
    EXPECT_EQ(mRecorder.Values().size(), 6u);
    for (const Recorder::sValue& wValue : mRecorder.Values())
    {
        EXPECT_EQ(wValue.mStatus, 3);
    }
}

TEST_F(AccessLayer, ABlockReadIsDissolvedWhenItsGroupFallsToThree)
{
    TestSupport::LogCapture wLog;
    Groups({{5, Range(5, 100, 10)}});
    AddGroupServices(5);
    const uint64_t wBlockId = mDriver->Held().begin()->first;
    mDriver->ClearCalls();

    // Removing a member while four stay keeps the block read, sends nothing and returns false.
    EXPECT_FALSE(mLayer->RemoveRequest(1, 2)) << "four left: the block read stays";
    EXPECT_TRUE(mDriver->Calls().empty());
    ASSERT_TRUE(mDriver->Answer(wBlockId, NO_ERROR, Counting(20)));
    EXPECT_TRUE(mRecorder.ValuesOf(1, 2).empty()) << "a member that left is no longer told";
    EXPECT_EQ(mRecorder.Values().size(), 4u);

    // Going down to three withdraws the block read first, then sends each remaining member as a
    // single cyclic read with its own priority and length.
    EXPECT_TRUE(mLayer->RemoveRequest(1, 4));
    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 4u);
    EXPECT_EQ(wCalls[0].mType, MODBUS_REQ_REMOVE);
    EXPECT_EQ(wCalls[0].mId, wBlockId);
    std::vector<std::string> wAddresses;
    for (size_t i = 1; i < wCalls.size(); ++i)
    {
        EXPECT_EQ(wCalls[i].mType, MODBUS_REQ_DATA_CYCLIC_READ);
        EXPECT_EQ(wCalls[i].mParameters.at(MODBUS_REQ_PARAM_DATA_PRIORITY), "1") << "their own priority again";
        EXPECT_EQ(wCalls[i].mParameters.at(MODBUS_REQ_PARAM_DATA_LENGTH), "1");
        wAddresses.push_back(wCalls[i].mParameters.at(MODBUS_REQ_PARAM_DATA_ADDRESS));
    }
    EXPECT_EQ(wAddresses, (std::vector<std::string>{"108", "100", "104"})) << "front to back of the member list";
    EXPECT_EQ(mDriver->Held().size(), 3u);
    EXPECT_TRUE(wLog.Contains(LayerLine("debug", "RemoveSingleOrGroupedRequest", "METER single request added (")));

    // Each is a single request again: answered alone, withdrawn alone.
    mRecorder.Clear();
    // Service 5 at 108 is answered alone now, and bytes 00 09 give 9.
    ASSERT_TRUE(mDriver->Answer(mDriver->HeldAt("108"), NO_ERROR, {0x00, 0x09}));
    ASSERT_EQ(mRecorder.ValuesOf(1, 5).size(), 1u);
    EXPECT_EQ(mRecorder.ValuesOf(1, 5)[0].mValue, 9.0);
    mDriver->ClearCalls();
    EXPECT_TRUE(mLayer->RemoveRequest(1, 5));
    ASSERT_EQ(mDriver->Calls().size(), 1u);
    EXPECT_EQ(mDriver->Calls()[0].mType, MODBUS_REQ_REMOVE);
    EXPECT_TRUE(wLog.Contains(LayerLine("debug", "RemoveSingleOrGroupedRequest", "METER (1, 5) request removed.")));

    // The count followed: two left, so two more make a group again.
    mDriver->ClearCalls();
    // The count followed the removals. Services 1, 3 and 7 make three, and service 8, the fourth,
    // withdraws three singles for one block read.
    AddGroupServices(1, 5, 7);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 0u);
    AddGroupServices(1, 5, 8);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 3u);
    EXPECT_EQ(mDriver->Held().size(), 1u);
}

TEST_F(AccessLayer, GroupingNeedsGroupDataCyclicOrLongTimeReadsAndAPositiveGroup)
{
    TestSupport::LogCapture wLog;
    // Grouping off: every service alone.
    AddGroupServices(4);
    EXPECT_EQ(mDriver->Held().size(), 4u);
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        ASSERT_TRUE(mLayer->RemoveRequest(1, wId));
    }

    // Grouping on without a range for the group: read alone rather than never.
    Groups({});
    mDriver->ClearCalls();
    AddGroupServices(5);
    EXPECT_EQ(mDriver->Held().size(), 5u);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 0u);
    // The error is logged twice, for services 4 and 5, the ones that would bring the group to four
    // or more; all five are read alone.
    EXPECT_EQ(wLog.Count(LayerLine("error", "AddSingleOrGroupedRequest", "No configuration found for group 5")), 2);
    for (uint16_t wId = 1; wId <= 5; ++wId)
    {
        ASSERT_TRUE(mLayer->RemoveRequest(1, wId));
    }
    EXPECT_TRUE(mDriver->Held().empty());

    // Other request types and group ids 0 / -1 are never counted.
    Groups({{5, Range(5, 100, 10)}, {0, Range(0, 0, 10)}});
    // An instantaneous read of group 5 and services of group 0 and -1 are sent but do not raise
    // group 5's count. Only the fourth cyclic service of group 5 forms the block read.
    sServiceConfigType wInstant = Service(100, 5);
    wInstant.mType = ConfigurationModule::REQUEST_TYPE_READ_DATA_INSTANTANEOUS;
    mDriver->ClearCalls();
    ASSERT_TRUE(mLayer->AddRequest(2, 1, wInstant));
    ASSERT_TRUE(mLayer->AddRequest(2, 2, Service(100, 0)));
    ASSERT_TRUE(mLayer->AddRequest(2, 3, Service(100, -1)));
    AddGroupServices(3);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 0u);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_DATA_INSTANTANEOUS_READ).size(), 1u);
    AddGroupServices(1, 5, 4);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 3u) << "the fourth counted service of group 5";
}

TEST_F(AccessLayer, ABlockReadTakesTheTypeAndPeriodOfTheServiceThatCreatedIt)
{
    Groups({{3, Range(3, 40, 8)}});
    // Four settings of group 3 are long-time reads, so the block read is one too and copies the
    // 600 s period.
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        ASSERT_TRUE(mLayer->AddRequest(2, wId, Setting(static_cast<uint16_t>(40 + wId), 3)));
    }
    const std::vector<FakeModbusDriver::sCall> wReads = CallsOfType(MODBUS_REQ_DATA_LONG_TIME_READ);
    ASSERT_EQ(wReads.size(), 4u) << "three singles, then the block read";
    EXPECT_EQ(wReads.back().mParameters, (Parameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "7"},
                                                     {MODBUS_REQ_PARAM_DATA_ADDRESS, "40"},
                                                     {MODBUS_REQ_PARAM_DATA_LENGTH, "8"},
                                                     {MODBUS_REQ_PARAM_DATA_PRIORITY, "2"},
                                                     {MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, "600"}}));
    // A setting member goes to the setting callback.
    ASSERT_TRUE(mDriver->Answer(wReads.back().mId, NO_ERROR, Counting(16)));
    // Setting 1 at 41 is one register past 40, bytes 2 and 3, so 0x0203, and it is told through
    // the setting callback.
    const std::vector<Recorder::sValue> wValues = mRecorder.ValuesOf(2, 1);
    ASSERT_EQ(wValues.size(), 1u);
    EXPECT_TRUE(wValues[0].mSetting);
    EXPECT_EQ(wValues[0].mValue, 0x0203);

    Groups({{4, Range(4, 100, 10)}});
    mDriver->ClearCalls();
    // A group built from cyclic services sends no period.
    AddGroupServices(4, 4);
    EXPECT_EQ(CallsOfType(MODBUS_REQ_DATA_CYCLIC_READ).back().mParameters.count(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS),
              0u);
}

TEST_F(AccessLayer, ANewSlaveAddressSendsEveryRequestAgainWithNewIdentifiers)
{
    TestSupport::LogCapture wLog;
    Groups({{5, Range(5, 100, 10)}, {6, Range(6, 200, 4)}});
    AddGroupServices(5);                                    // group 5: block read and five members
    ASSERT_TRUE(mLayer->AddRequest(3, 1, Service(200, 6))); // group 6: one single
    ASSERT_TRUE(mLayer->AddRequest(3, 2, Service(300)));    // no group
    ASSERT_TRUE(mLayer->AddRequest(3, 3, Setting(400)));

    mDriver->ClearCalls();
    // Only the address is compared, so the same address with another key sends nothing again.
    EXPECT_TRUE(mLayer->Update({{"address", "7"}, {"other", "changed"}}));
    EXPECT_TRUE(mDriver->Calls().empty()) << "same address: nothing sent again";

    // Four requests are held before the change: group 5's block read, group 6's single, the
    // ungrouped service and the setting.
    const std::map<uint64_t, ModbusContainer*> wBefore = mDriver->Held();
    ASSERT_EQ(wBefore.size(), 4u);
    // For each held request, a withdrawal is followed at once by the same container sent again
    // with its own type, slave 9 and an identifier the driver had not given before.
    EXPECT_TRUE(mLayer->Update({{"address", "9"}}));
    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 8u);
    for (size_t i = 0; i < wCalls.size(); i += 2)
    {
        EXPECT_EQ(wCalls[i].mType, MODBUS_REQ_REMOVE);
        EXPECT_EQ(wCalls[i + 1].mpContainer, wCalls[i].mpContainer) << "the same container, sent again";
        EXPECT_NE(wCalls[i + 1].mType, MODBUS_REQ_REMOVE) << "its own type restored";
        EXPECT_EQ(wCalls[i + 1].mParameters.at(MODBUS_REQ_PARAM_SLAVE_ADDRESS), "9");
        EXPECT_EQ(wBefore.count(wCalls[i + 1].mId), 0u) << "a new identifier";
    }
    EXPECT_EQ(mDriver->Held().size(), 4u);

    // The group still works under its new identifier: answered, then dissolved to slave 9.
    ASSERT_TRUE(mDriver->Answer(mDriver->HeldAt("100"), NO_ERROR, Counting(20)));
    EXPECT_EQ(mRecorder.ValuesOf(1, 3).size(), 1u);
    mDriver->ClearCalls();
    // Of five members, removing 1 keeps four; removing 2 leaves three singles, which go to slave
    // 9.
    EXPECT_FALSE(mLayer->RemoveRequest(1, 1));
    EXPECT_TRUE(mLayer->RemoveRequest(1, 2));
    const std::vector<FakeModbusDriver::sCall> wDissolved = CallsOfType(MODBUS_REQ_DATA_CYCLIC_READ);
    ASSERT_EQ(wDissolved.size(), 3u);
    for (const FakeModbusDriver::sCall& wCall : wDissolved)
    {
        EXPECT_EQ(wCall.mParameters.at(MODBUS_REQ_PARAM_SLAVE_ADDRESS), "9");
    }
    // The single of group 6 kept its place under its new identifier.
    mDriver->ClearCalls();
    // Group 6 had one single under its new identifier. Three more make four, and three withdrawals
    // go out, that single's among them.
    EXPECT_TRUE(mLayer->AddRequest(3, 4, Service(201, 6)));
    EXPECT_TRUE(mLayer->AddRequest(3, 5, Service(202, 6)));
    EXPECT_TRUE(mLayer->AddRequest(3, 6, Service(203, 6)));
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 3u);
    EXPECT_FALSE(wLog.Contains("No request is active."));

    // A bad or missing address changes nothing.
    mDriver->ClearCalls();
    // 300 is outside 1 to 247 and "slave" is not the key looked for; both are refused before
    // anything is sent.
    EXPECT_FALSE(mLayer->Update({{"address", "300"}}));
    EXPECT_FALSE(mLayer->Update({{"slave", "3"}}));
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "Update", "Invalid slave address '300': 1 to 247 expected")));
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "Update", "Could not find setting 'address")));
    EXPECT_TRUE(mDriver->Calls().empty());
}

TEST_F(AccessLayer, ARefusedSingleRequestIsUndoneAndNotCounted)
{
    TestSupport::LogCapture wLog;
    Groups({{5, Range(5, 100, 10)}});
    // Only the single read of register 102 is refused.
    mDriver->Refuse([](ModbusContainer& arContainer) {
        std::string wAddress;
        return arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_ADDRESS, wAddress) && wAddress == "102";
    });
    ASSERT_TRUE(mLayer->AddRequest(1, 1, Service(100, 5)));
    // The refused request fails AddRequest and leaves no trace: the group counts only services 1,
    // 3 and 4, and removing service 2 finds nothing.
    EXPECT_FALSE(mLayer->AddRequest(1, 2, Service(102, 5)));
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "SendRequest", "Request failed.")));
    ASSERT_TRUE(mLayer->AddRequest(1, 3, Service(104, 5)));
    ASSERT_TRUE(mLayer->AddRequest(1, 4, Service(106, 5)));
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 0u) << "three counted services";
    EXPECT_FALSE(mLayer->RemoveRequest(1, 2)) << "nothing was recorded for it";
    EXPECT_TRUE(wLog.Contains(
        LayerLine("warning", "RemoveSingleOrGroupedRequest", "METER (1, 2) request not found to remove it ")));
    // Service 5 is the fourth counted service and forms the block read.
    ASSERT_TRUE(mLayer->AddRequest(1, 5, Service(108, 5)));
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 3u) << "the fourth counted service";
}

TEST_F(AccessLayer, ARefusedBlockReadLeavesTheGroupAsItWas)
{
    TestSupport::LogCapture wLog;
    Groups({{5, Range(5, 100, 10)}});
    // Only the block read, the one request of ten registers, is refused.
    mDriver->Refuse([](ModbusContainer& arContainer) {
        std::string wLength;
        return arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_LENGTH, wLength) && wLength == "10";
    });
    AddGroupServices(3);
    // The singles are withdrawn before the block read is tried. Once it is refused they are sent
    // alone again and the fourth service is not kept, so removing it returns false.
    EXPECT_FALSE(mLayer->AddRequest(1, 4, Service(106, 5)));
    EXPECT_TRUE(
        wLog.Contains(LayerLine("debug", "AddSingleOrGroupedRequest", "METERgroup request (5) can not be added")));
    // The three singles were withdrawn and are read on their own again.
    const std::map<uint64_t, ModbusContainer*> wHeld = mDriver->Held();
    ASSERT_EQ(wHeld.size(), 3u);
    std::vector<std::string> wAddresses;
    for (const auto& wEntry : wHeld)
    {
        wAddresses.push_back(ParametersOf(*wEntry.second).at(MODBUS_REQ_PARAM_DATA_ADDRESS));
    }
    std::sort(wAddresses.begin(), wAddresses.end());
    EXPECT_EQ(wAddresses, (std::vector<std::string>{"100", "102", "104"}));
    EXPECT_FALSE(mLayer->RemoveRequest(1, 4));

    // Once the driver takes block reads, the next service forms the group.
    mDriver->Refuse(nullptr);
    mDriver->ClearCalls();
    ASSERT_TRUE(mLayer->AddRequest(1, 4, Service(106, 5)));
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE).size(), 3u);
    EXPECT_EQ(mDriver->Held().size(), 1u);
}

TEST_F(AccessLayer, IdentifiersAreKeptAtFullWidth)
{
    // Identifiers start at 0xFFFFFFFF, so the three singles get 0xFFFFFFFF, 0x100000000 and
    // 0x100000001 and the block read 0x100000002.
    auto wDriver = std::make_shared<FakeModbusDriver>("SERIALBUS", 0xFFFFFFFFull);
    PrylSerialBus wLayer("METER", mRecorder.Services(), mRecorder.Settings());
    ASSERT_TRUE(wLayer.Initialize(wDriver, {{"address", "7"}}));
    ConfigurationModule::GroupsConfigMap wGroups{{5, Range(5, 100, 10)}};
    wLayer.InitializeGroupData(wGroups);
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        ASSERT_TRUE(wLayer.AddRequest(1, wId, Service(static_cast<uint16_t>(98 + 2 * wId), 5)));
    }
    const std::map<uint64_t, ModbusContainer*> wHeld = wDriver->Held();
    ASSERT_EQ(wHeld.size(), 1u);
    EXPECT_EQ(wHeld.begin()->first, 0x100000002ull);
    // Going to three withdraws the block read by its 33-bit identifier and sends three singles.
    // Removing service 2 then withdraws its single by its own identifier, leaving two.
    EXPECT_TRUE(wLayer.RemoveRequest(1, 1));
    EXPECT_EQ(wDriver->Held().size(), 3u);
    EXPECT_TRUE(wLayer.RemoveRequest(1, 2));
    EXPECT_EQ(wDriver->Held().size(), 2u);
}

TEST_F(AccessLayer, DestructionWithdrawsAndFreesEverything)
{
    Groups({{5, Range(5, 100, 10)}, {6, Range(6, 200, 4)}});
    // Six members share one block read. With group 6's single, a monitored setting and an
    // unanswered one-shot write, four containers are held.
    AddGroupServices(6);
    ASSERT_TRUE(mLayer->AddRequest(3, 1, Service(200, 6)));
    ASSERT_TRUE(mLayer->AddRequest(3, 2, Setting(300)));
    sSettingConfigType wWrite = Setting(310);
    wWrite.mType = ConfigurationModule::REQUEST_TYPE_WRITE_DATA;
    wWrite.mValue = "3";
    ASSERT_TRUE(mLayer->AddRequest(3, 3, wWrite)); // unanswered setting write
    const std::map<uint64_t, ModbusContainer*> wHeld = mDriver->Held();
    ASSERT_EQ(wHeld.size(), 4u);
    mDriver->ClearCalls();

    mLayer.reset(); // members and one-shot containers are freed too (checked by the sanitizer)
    // Every held container was withdrawn, each by an identifier the driver had given.
    EXPECT_TRUE(mDriver->Held().empty());
    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    EXPECT_EQ(wCalls.size(), 4u);
    for (const FakeModbusDriver::sCall& wCall : wCalls)
    {
        EXPECT_EQ(wCall.mType, MODBUS_REQ_REMOVE);
        EXPECT_EQ(wHeld.count(wCall.mId), 1u);
    }
}

TEST_F(AccessLayer, DestructionFreesContainersEvenWhenTheDriverIsGone)
{
    Groups({{5, Range(5, 100, 10)}});
    AddGroupServices(5);
    ASSERT_TRUE(mLayer->AddRequest(3, 1, Service(300)));
    // The driver goes before the layer, so destruction can only log that no driver is connected.
    // The capture starts here so only that line is seen.
    mDriver.reset();
    TestSupport::LogCapture wLog;
    mLayer.reset();
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "SendRequest", "No connected fieldbus driver.")));
}

TEST_F(AccessLayer, TimeSynchronisationIsSubscribedAndOnlyOwnSubscriptionsAreWithdrawn)
{
    TestSupport::LogCapture wLog;
    EXPECT_FALSE(mLayer->RemoveTimeSynchroRequest()) << "never subscribed";
    EXPECT_TRUE(mDriver->Calls().empty());

    EXPECT_TRUE(mLayer->AddTimeSynchroRequest());
    // A second layer on the same driver subscribes too. The driver counts two subscriptions, both
    // sent without parameters.
    PrylSerialBus wOther("OTHER", nullptr, nullptr);
    ASSERT_TRUE(wOther.Initialize(mDriver, {{"address", "8"}}));
    EXPECT_TRUE(wOther.AddTimeSynchroRequest());
    EXPECT_EQ(mDriver->TimeSynchroSubscribers(), 2);
    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 2u);
    EXPECT_EQ(wCalls[0].mType, MODBUS_REQ_BROADCAST_TIME_SYNC);
    EXPECT_TRUE(wCalls[0].mParameters.empty());

    // The layer withdraws only its own subscription, and only once.
    EXPECT_TRUE(mLayer->RemoveTimeSynchroRequest());
    EXPECT_FALSE(mLayer->RemoveTimeSynchroRequest());
    EXPECT_EQ(mDriver->TimeSynchroSubscribers(), 1) << "the other product still wants it";
    EXPECT_EQ(CallsOfType(MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC).size(), 1u);
    EXPECT_TRUE(CallsOfType(MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC)[0].mParameters.empty());

    // Without a driver nothing is subscribed, so nothing is to withdraw either.
    PrylSerialBus wUnbound("UNBOUND", nullptr, nullptr);
    // An unbound layer's subscription fails with one error line. Its withdrawal only logs, at
    // debug level, that there is nothing to withdraw.
    EXPECT_FALSE(wUnbound.AddTimeSynchroRequest());
    EXPECT_FALSE(wUnbound.RemoveTimeSynchroRequest());
    EXPECT_EQ(wLog.Count(LayerLine("error", "AddTimeSynchroRequest", "No connected fieldbus driver.")), 1);
    EXPECT_EQ(wLog.Count("RemoveTimeSynchroRequest, No connected fieldbus driver."), 0);
    EXPECT_TRUE(wLog.Contains(
        LayerLine("debug", "RemoveTimeSynchroRequest", "UNBOUND has no time synchronisation to withdraw")));

    // A subscriber whose driver went away can only say so.
    mDriver.reset();
    // wOther still holds a subscription but its driver is gone, so the withdrawal fails with the
    // error line.
    EXPECT_FALSE(wOther.RemoveTimeSynchroRequest());
    EXPECT_EQ(wLog.Count(LayerLine("error", "RemoveTimeSynchroRequest", "No connected fieldbus driver.")), 1);
}

TEST_F(AccessLayer, ASettingWriteWritesItsValueOnceEncodedInItsFormat)
{
    using namespace ConfigurationModule;
    TestSupport::LogCapture wLog;
    // Each case uses a new identifier on channel 4, so recorded values cannot mix.
    uint16_t wId = 0;
    for (const SettingValueCase& wCase : SettingValueCases())
    {
        SCOPED_TRACE(wCase.mName);
        sSettingConfigType wWrite = Setting(500, 4, wCase.mLength);
        wWrite.mType = REQUEST_TYPE_WRITE_DATA;
        wWrite.mFormatId = wCase.mFormat;
        wWrite.mResolution = wCase.mResolution;
        wWrite.mValue = wCase.mValue;
        mDriver->ClearCalls();
        mRecorder.Clear();
        ++wId;
        // Refused cases send nothing and log why. Accepted ones send one instantaneous write whose
        // value parameter is the case's register string.
        const bool wAccepted = mLayer->AddRequest(4, wId, wWrite);
        EXPECT_EQ(wAccepted, !wCase.mRegisters.empty());
        if (!wAccepted)
        {
            EXPECT_TRUE(mDriver->Calls().empty());
            EXPECT_TRUE(wLog.Contains("can not be written: "));
            continue;
        }
        const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
        ASSERT_EQ(wCalls.size(), 1u) << "a one-shot write, never a read";
        EXPECT_EQ(wCalls[0].mType, MODBUS_REQ_DATA_INSTANTANEOUS_WRITE);
        EXPECT_EQ(wCalls[0].mParameters.at(MODBUS_REQ_PARAM_DATA_VALUE), wCase.mRegisters);
        EXPECT_EQ(wCalls[0].mParameters.at(MODBUS_REQ_PARAM_DATA_ADDRESS), "500");
        EXPECT_EQ(wCalls[0].mParameters.at(MODBUS_REQ_PARAM_DATA_LENGTH), std::to_string(wCase.mLength));
        EXPECT_EQ(wCalls[0].mParameters.at(MODBUS_REQ_PARAM_SLAVE_ADDRESS), "7");
        EXPECT_TRUE(mRecorder.Values().empty()) << "confirmed only once written";

        // The answer confirms the write. Only then is the product told, through the setting
        // callback, the value read back in the setting's format.
        ASSERT_TRUE(mDriver->Answer(wCalls[0].mId, NO_ERROR, {}));
        const std::vector<Recorder::sValue> wValues = mRecorder.Values();
        ASSERT_EQ(wValues.size(), 1u);
        EXPECT_TRUE(wValues[0].mSetting);
        EXPECT_EQ(wValues[0].mChannel, 4);
        EXPECT_EQ(wValues[0].mId, wId);
        EXPECT_EQ(wValues[0].mStatus, 1);
        EXPECT_DOUBLE_EQ(wValues[0].mValue, wCase.mReadBack);
        EXPECT_EQ(wValues[0].mText, wCase.mReadBackText);
    }
}

TEST_F(AccessLayer, AFailedSettingWriteIsReportedAndTheWriteIsNoRequestToWithdraw)
{
    TestSupport::LogCapture wLog;
    ASSERT_TRUE(mLayer->AddRequest(4, 1, Setting(500))); // monitored
    sSettingConfigType wWrite = Setting(500);
    wWrite.mType = ConfigurationModule::REQUEST_TYPE_WRITE_DATA;
    wWrite.mValue = "12";
    wWrite.mValueMask = 0xFF;
    EXPECT_FALSE(mLayer->AddRequest(4, 1, wWrite)) << "a masked setting shares its registers";
    wWrite.mValueMask = 0;
    // With no mask the write goes out; each AddRequest sends its own one-shot write next to the
    // monitoring read.
    ASSERT_TRUE(mLayer->AddRequest(4, 1, wWrite));
    ASSERT_TRUE(mLayer->AddRequest(4, 1, wWrite));
    const std::vector<FakeModbusDriver::sCall> wWrites = CallsOfType(MODBUS_REQ_DATA_INSTANTANEOUS_WRITE);
    ASSERT_EQ(wWrites.size(), 2u);
    // A timeout is reported as status 3 and a frame error as status 4, in answer order.
    ASSERT_TRUE(mDriver->Answer(wWrites[0].mId, TIMEOUT_ERROR));
    ASSERT_TRUE(mDriver->Answer(wWrites[1].mId, FRAME_ERROR));
    const std::vector<Recorder::sValue> wValues = mRecorder.Values();
    ASSERT_EQ(wValues.size(), 2u);
    EXPECT_EQ(wValues[0].mStatus, 3);
    EXPECT_EQ(wValues[1].mStatus, 4);

    // Withdrawing the setting withdraws its monitoring read, not a write.
    mDriver->ClearCalls();
    // Removal withdraws the monitoring read, whose container still carries its period. The failed
    // writes were one-shot and leave nothing to withdraw, so a second removal fails.
    EXPECT_TRUE(mLayer->RemoveRequest(4, 1));
    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 1u);
    EXPECT_EQ(wCalls[0].mType, MODBUS_REQ_REMOVE);
    EXPECT_EQ(wCalls[0].mParameters.count(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS), 1u);
    EXPECT_FALSE(mLayer->RemoveRequest(4, 1));

    // A refused write leaves nothing behind.
    mDriver->Refuse([](ModbusContainer&) { return true; });
    // A write the driver refuses makes AddRequest fail.
    EXPECT_FALSE(mLayer->AddRequest(4, 1, wWrite));
}

} // namespace
