// A device-model plug-in and the Modbus driver plug-in (libSERIALBUS.so), both
// loaded through the real loader, polling a simulated slave: registers become
// the virtual product's measurements on the fieldbus server thread.

#include "ModbusProductTestSupport.h"

#include "CoreModule/SystemData.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using namespace ProductTests;
using ModbusSimulation::RecordedFrame;

ConfigurationModule::sFieldbusConfigurationType SerialBus(const std::string& arDevice)
{
    ConfigurationModule::sFieldbusConfigurationType wRecord;
    wRecord.mId = 3;
    wRecord.mName = "SERIALBUS";
    // A generous answer time-out: a loaded test machine must not turn a slow answer into a time-out.
    wRecord.mSettings = {{"serialPort", arDevice}, {"baudRate", "38400"}, {"dataLength", "8"}, {"stopBits", "1"},
                         {"parity", "N"},          {"timeout", "1.0"},    {"nbRetry", "0"}};
    return wRecord;
}

class ProductOnLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (uint8_t wSlave : {5, 7})
        {
            const uint16_t wBase = wSlave * 1000;
            mLine->SetHoldingRegisters(
                wSlave, 100, {wBase, uint16_t(wBase + 1), uint16_t(wBase + 2), uint16_t(wBase + 3), 0, 0, 0, 0});
            mLine->SetHoldingRegisters(wSlave, 300, {wSlave, 2}); // U32 (slave << 16) + 2, resolution 0.1
            mLine->SetHoldingRegisters(wSlave, 400, {42});
        }
        ASSERT_TRUE(mManager.Initialize(&mCatalogue));
        ASSERT_TRUE(mServer.AddNewFieldbusToServer(SerialBus(mLine.Device())));
        ASSERT_TRUE(mServer.Activate());
        mServer.Start();
        mCatalogue.mCards[21] = std::make_shared<ProductModule::ProductIdentityCard>(CatalogueProduct(21, "J9+"));
        ASSERT_TRUE(mManager.LoadExtension("J9+", "J9+", 21));
        mpPrototype = mCatalogue.mPrototypes[21];
        ASSERT_TRUE(mpPrototype);
    }

    void TearDown() override
    {
        if (mpProduct)
        {
            mpProduct->ClearSystemDatas();
            mpProduct.reset();
        }
        mServer.DeleteFieldbus(3);
        mServer.Stop();
    }

    void Start(std::vector<int> aServices, bool aWithSetting = false)
    {
        mpProduct.reset(mpPrototype->Clone());
        ASSERT_TRUE(mpProduct->Initialize(&mServer, DeviceSettings(60, "J9+", "5", aServices, aWithSetting)));
    }

    bool WaitFor(uint16_t aId, int aValidity, double aValue = std::nan(""))
    {
        CoreModule::SystemData* wpData = mpProduct->GetSystemDataOfType(1, aId);
        return wpData != nullptr && WaitUntil([&]() {
                   return wpData->GetActiveValueValidity() == aValidity &&
                          (std::isnan(aValue) || std::fabs(wpData->GetActiveValue() - aValue) < 1e-9);
               });
    }

    // Frames that reach the line from now on (broadcasts left out).
    std::vector<RecordedFrame> NextReads(size_t aCount)
    {
        mLine->ClearFrames();
        EXPECT_TRUE(mLine->WaitForFrames(aCount + 2, std::chrono::seconds(10)));
        std::vector<RecordedFrame> wReads;
        for (const RecordedFrame& wFrame : mLine->Frames())
        {
            if (wFrame.Slave() != 0)
            {
                wReads.push_back(wFrame);
            }
        }
        return wReads;
    }

    SerialBusTests::Line mLine;
    CatalogueStandIn mCatalogue;
    ExtensionModule::ExtensionManager mManager{ExtensionDirectory()};
    ExtensionModule::FieldbusServer mServer{&mManager, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
    ExtensionModule::ExtensionMI mExtensionMI{nullptr, &mServer}; // how the driver plug-in reaches the server
    std::shared_ptr<ProductModule::VirtualProduct> mpPrototype;
    std::unique_ptr<ProductModule::VirtualProduct> mpProduct;
};

TEST_F(ProductOnLine, RegistersBecomeMeasurementsWithTheirStatus)
{
    TestSupport::LogCapture wLog;
    ModbusSimulation::SlaveBehaviour wSlow;
    wSlow.mDelay = std::chrono::milliseconds(150); // the first answer comes after the first look
    mLine->SetBehaviour(5, wSlow);
    Start({9}, true);
    CoreModule::SystemData* wpData = mpProduct->GetSystemDataOfType(1, 9);
    ASSERT_NE(wpData, nullptr);
    EXPECT_EQ(wpData->GetActiveValueValidity(), 0);
    EXPECT_TRUE(std::isnan(wpData->GetActiveValue()));

    EXPECT_TRUE(WaitFor(9, 1, (5 * 65536 + 2) * 0.1));
    CoreModule::SystemData* wpSetting = mpProduct->GetSettingOfType(1, 1);
    ASSERT_NE(wpSetting, nullptr);
    EXPECT_TRUE(WaitUntil([&]() { return wpSetting->GetActiveValue() == 42.0; }));

    ModbusSimulation::SlaveBehaviour wSilent;
    wSilent.mSilent = true;
    mLine->SetBehaviour(5, wSilent);
    EXPECT_TRUE(WaitFor(9, 3)) << "a silent slave";

    ModbusSimulation::SlaveBehaviour wRefusing;
    wRefusing.mExceptionCode = 2;
    mLine->SetBehaviour(5, wRefusing);
    EXPECT_TRUE(WaitFor(9, 4)) << "an exception answer";

    mLine->SetBehaviour(5, ModbusSimulation::SlaveBehaviour());
    mLine->SetHoldingRegisters(5, 300, {0, 25});
    EXPECT_TRUE(WaitFor(9, 1, 2.5));
    EXPECT_FALSE(wLog.Contains("Unable to find system data corresponding to"));
}

TEST_F(ProductOnLine, AGroupIsOneFrameTheTimeIsBroadcastAndFramesFollowTheAddress)
{
    Start({1, 2, 3, 4});
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        EXPECT_TRUE(WaitFor(wId, 1, 5000 + wId - 1)) << wId;
    }
    // Variant A: the driver's broadcast time synchronisation ("00 41 ...").
    EXPECT_TRUE(WaitUntil([&]() {
        for (const std::string& wFrame : mLine.Hex())
        {
            if (wFrame.compare(0, 5, "00 41") == 0)
            {
                return true;
            }
        }
        return false;
    }));
    for (const RecordedFrame& wFrame : NextReads(5))
    {
        EXPECT_EQ(ModbusSimulation::ToHex(std::vector<uint8_t>(wFrame.mBytes.begin(), wFrame.mBytes.begin() + 6)),
                  "05 03 00 64 00 08")
            << "one block read of the group's range";
    }

    // A new slave address: every frame goes to slave 7, values follow.
    ASSERT_TRUE(mpProduct->UpdateConfiguration(DeviceSettings(60, "J9+", "7", {1, 2, 3, 4})));
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        EXPECT_TRUE(WaitFor(wId, 1, 7000 + wId - 1)) << wId;
    }
    for (const RecordedFrame& wFrame : NextReads(5))
    {
        EXPECT_EQ(wFrame.Slave(), 7);
        EXPECT_EQ(wFrame.Word(2), 100);
        EXPECT_EQ(wFrame.Word(4), 8);
    }
}

} // namespace
