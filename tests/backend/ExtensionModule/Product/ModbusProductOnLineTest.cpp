// A device-model plug-in and the Modbus driver plug-in (libSERIALBUS.so), both
// loaded through the real loader, polling a simulated slave: registers become
// the virtual product's measurements on the fieldbus server thread.

#include "ModbusProductTestSupport.h"

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataListener.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusTestSupport.h"
#include "UtilitiesModule/Timer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace
{

using namespace ProductTests;
using ModbusSimulation::RecordedFrame;

ConfigurationModule::sFieldbusConfigurationType SerialBus(const std::string& arDevice)
{
    ConfigurationModule::sFieldbusConfigurationType wRecord;
    wRecord.mId = 3;
    wRecord.mName = "SERIALBUS";
    // A generous answer time-out: a loaded test machine must not turn a slow answer, or one
    // a test holds back while it looks at the product, into a time-out.
    wRecord.mSettings = {{"serialPort", arDevice}, {"baudRate", "38400"}, {"dataLength", "8"}, {"stopBits", "1"},
                         {"parity", "N"},          {"timeout", "2.0"},    {"nbRetry", "0"}};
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

    // aCommands: extra commands of the product's card on "SERIALBUS".
    void Start(std::vector<int> aServices, bool aWithSetting = false,
               std::map<std::string, ConfigurationModule::sCommandConfigType> aCommands = {})
    {
        mpProduct.reset(mpPrototype->Clone());
        ConfigurationModule::sProductConfigurationType wRecord = CatalogueProduct(21, "J9+");
        wRecord.mFieldbusContent["SERIALBUS"].mCommands = aCommands;
        mpProduct->SetProductIdentityCard(std::make_shared<ProductModule::ProductIdentityCard>(wRecord));
        ASSERT_TRUE(mpProduct->Initialize(&mServer, DeviceSettings(60, "J9+", "5", aServices, aWithSetting)));
    }

    // Hex of the frames to one slave (broadcasts left out), in arrival order.
    std::vector<std::string> FramesTo(uint8_t aSlave)
    {
        std::vector<std::string> wFrames;
        for (const RecordedFrame& wFrame : mLine->Frames())
        {
            if (wFrame.Slave() == aSlave)
            {
                wFrames.push_back(ModbusSimulation::ToHex(wFrame.mBytes));
            }
        }
        return wFrames;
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
        EXPECT_TRUE(mLine->WaitForFrames(aCount + 2, std::chrono::seconds(20)));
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
    CoreModule::SystemData* wpData = nullptr;
    {
        SerialBusTests::AnswerGate wGate(*mLine); // the first answer comes after the first look
        Start({9}, true);
        wpData = mpProduct->GetSystemDataOfType(1, 9);
        ASSERT_NE(wpData, nullptr);
        EXPECT_EQ(wpData->GetActiveValueValidity(), 0);
        EXPECT_TRUE(std::isnan(wpData->GetActiveValue()));
    }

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
    })) << ::testing::PrintToString(mLine.Hex());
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

// --- Commands and setting writes --------------------------------------------------

typedef ConfigurationModule::DictionnaryType Dictionnary;

Dictionnary CommandStep(const std::string& aOperation, uint16_t aRegister, uint16_t aCount,
                        const std::string& aValue = "")
{
    return {{"operation", aOperation},
            {"registerAddress", std::to_string(aRegister)},
            {"regDataLength", std::to_string(aCount)},
            {"regValue", aValue}};
}

ConfigurationModule::sCommandConfigType Command(std::vector<Dictionnary> aSteps, bool aPeriodic = false)
{
    ConfigurationModule::sCommandConfigType wCommand;
    wCommand.mAuthenticationType = "none";
    wCommand.mPeriodic = aPeriodic;
    wCommand.mSteps = std::move(aSteps);
    return wCommand;
}

std::string Frame(std::vector<uint8_t> aBytes) { return ModbusSimulation::ToHex(ModbusSimulation::WithCrc(aBytes)); }

// Ends of the commands of a test, kept until the test is over.
class CommandEnds
{
public:
    ProductModule::VirtualProduct::CommandCallbackType Callback()
    {
        return [this](bool aSuccess, Dictionnary& arResult) {
            std::lock_guard<std::mutex> wLock(mMutex);
            arResult["success"] = aSuccess ? "true" : "false";
            mEnds.push_back(arResult);
        };
    }
    std::vector<Dictionnary> All()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        return mEnds;
    }
    bool WaitFor(size_t aCount)
    {
        return WaitUntil([&]() { return All().size() >= aCount; });
    }

private:
    std::mutex mMutex;
    std::vector<Dictionnary> mEnds;
};

TEST_F(ProductOnLine, ATokenCommandIsTwoFramesAndOneAnswer)
{
    TestSupport::LogCapture wLog;
    mLine->SetHoldingRegisters(5, 300, {0xBEEF}); // the token "190, 239", read from one register
    mLine->SetHoldingRegisters(5, 310, {0, 0, 0});
    // The write counts the token's register and its own: 1 + 2.
    Start({}, false,
          {{"unlock", Command({CommandStep("getToken", 300, 1), CommandStep("writeWithToken", 310, 2, "7")})}});
    mLine->ClearFrames();

    CommandEnds wEnds;
    CommandEnds wRefused;
    std::vector<bool> wSecondAccepted;
    {
        // Another command while it runs (its first answer not yet sent) is refused, and leaves it alone.
        ProductModule::VirtualProduct* wpProduct = mpProduct.get();
        SerialBusTests::AnswerHook wWhileRunning(*mLine, [&, wpProduct](const RecordedFrame&) {
            if (wSecondAccepted.empty())
            {
                wSecondAccepted.push_back(wpProduct->ProcessCommand("unlock", "", wRefused.Callback()));
            }
        });
        ASSERT_TRUE(mpProduct->ProcessCommand("unlock", "", wEnds.Callback()));
        ASSERT_TRUE(wEnds.WaitFor(1));
    }
    EXPECT_EQ(wSecondAccepted, std::vector<bool>{false});
    EXPECT_TRUE(wLog.Contains("ProcessCommand, Unable to register command to process."));
    EXPECT_EQ(wEnds.All(),
              (std::vector<Dictionnary>{{{"success", "true"}, {"productId", "60"}, {"commandId", "unlock"}}}));
    // The token read, then one register per token byte, followed by the step's own value.
    EXPECT_EQ(FramesTo(5), (std::vector<std::string>{Frame({5, 3, 0x01, 0x2C, 0, 1}),
                                                     Frame({5, 16, 0x01, 0x36, 0, 3, 6, 0, 190, 0, 239, 0, 7})}));
    const std::vector<uint16_t> wWritten = {190, 239, 7};
    for (uint16_t wOffset = 0; wOffset < wWritten.size(); ++wOffset)
    {
        uint16_t wValue = 0;
        ASSERT_TRUE(mLine->GetHoldingRegister(5, 310 + wOffset, wValue));
        EXPECT_EQ(wValue, wWritten[wOffset]) << 310 + wOffset;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(wEnds.All().size(), 1u) << "answered once";
    EXPECT_TRUE(wRefused.All().empty());
}

// A catalogue whose token write counts only its own values asks for 3 + 2 registers
// with 4 token bytes and 3 values: the driver refuses the step before any frame and
// the command ends with that refusal.
TEST_F(ProductOnLine, ATokenWriteWhoseCountDiffersFromItsValuesSendsNoFrame)
{
    TestSupport::LogCapture wLog;
    mLine->SetHoldingRegisters(5, 10, {0x0A14, 0x1E28});
    mLine->SetHoldingRegisters(5, 20, {0, 0, 0, 0, 0});
    Start({}, false,
          {{"unlock", Command({CommandStep("getToken", 10, 2), CommandStep("writeWithToken", 20, 3, "1, 2, 3")})}});
    mLine->ClearFrames();
    CommandEnds wEnds;
    ASSERT_TRUE(mpProduct->ProcessCommand("unlock", "", wEnds.Callback()));
    ASSERT_TRUE(wEnds.WaitFor(1));
    EXPECT_EQ(wEnds.All(), (std::vector<Dictionnary>{{{"success", "false"},
                                                      {"message", "Error occured during registration of the step 2"},
                                                      {"productId", "60"},
                                                      {"commandId", "unlock"}}}));
    EXPECT_TRUE(wLog.Contains("Register values do not match the register count 5"))
        << ::testing::PrintToString(wLog.Texts());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(FramesTo(5), std::vector<std::string>{Frame({5, 3, 0, 10, 0, 2})}) << "the token read alone";
}

TEST_F(ProductOnLine, APeriodicCommandRunsAtOnceAndOnEveryTick)
{
    TestSupport::LogCapture wLog;
    mLine->SetHoldingRegisters(5, 200, {0, 0});
    Start({}, false, {{"clock", Command({CommandStep("writeTime", 200, 2)}, true)}});
    UtilitiesModule::Timer wTimer(0.2); // in place of the 600 s of the product manager
    mpProduct->SetTimer(&wTimer);
    EXPECT_TRUE(WaitUntil([&]() { return FramesTo(5).size() == 1; })) << "once when the timer is given";
    wTimer.Start();
    EXPECT_TRUE(WaitUntil([&]() { return FramesTo(5).size() >= 4; })) << "then at each tick";
    wTimer.Stop();
    mpProduct->ClearSystemDatas();
    mpProduct.reset(); // before its timer goes
    for (const RecordedFrame& wFrame : mLine->Frames())
    {
        if (wFrame.Slave() == 5)
        {
            EXPECT_EQ(wFrame.Function(), 16);
            EXPECT_EQ(wFrame.Word(2), 200);
            EXPECT_EQ(wFrame.Word(4), 2);
        }
    }
    EXPECT_FALSE(wLog.Contains("[error]")) << ::testing::PrintToString(wLog.Texts());
}

// A step waits for the slave when its product, then (for another product) its
// driver, goes: the late answer is dropped, the driver's container freed once
// (the sanitizer's leak check sees the rest), and a command whose driver went is
// answered once, as failed.
TEST_F(ProductOnLine, AStepInFlightWhenItsProductOrItsDriverGoes)
{
    const std::map<std::string, ConfigurationModule::sCommandConfigType> wCommands = {
        {"read", Command({CommandStep("read", 100, 1), CommandStep("read", 101, 1)})}};

    Start({}, false, wCommands);
    CommandEnds wEnds;
    {
        SerialBusTests::AnswerGate wGate(*mLine); // the first step's answer waits until its product went
        ASSERT_TRUE(mpProduct->ProcessCommand("read", "", wEnds.Callback()));
        ASSERT_TRUE(WaitUntil([&]() { return FramesTo(5).size() == 1; }));
        mpProduct->ClearSystemDatas();
        mpProduct.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(wEnds.All().empty());
    EXPECT_EQ(FramesTo(5).size(), 1u) << "no second step";

    // Silent now: the first step cannot succeed, whether its time-out or the
    // driver's going ends it.
    ModbusSimulation::SlaveBehaviour wSilent;
    wSilent.mSilent = true;
    mLine->SetBehaviour(5, wSilent);
    Start({}, false, wCommands);
    mLine->ClearFrames();
    ASSERT_TRUE(mpProduct->ProcessCommand("read", "", wEnds.Callback()));
    ASSERT_TRUE(WaitUntil([&]() { return FramesTo(5).size() == 1; }));
    mServer.DeleteFieldbus(3);
    ASSERT_TRUE(wEnds.WaitFor(1));
    EXPECT_EQ(wEnds.All(), (std::vector<Dictionnary>{{{"success", "false"},
                                                      {"message", "Error occured during execution of the step 1"},
                                                      {"productId", "60"},
                                                      {"commandId", "read"}}}));
}

// Hears every value a setting takes.
class SettingValues : public CoreModule::SystemDataListener
{
public:
    void SystemDataUpdated(CoreModule::SystemData* apData) override
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mValues.push_back(apData->GetActiveValue());
    }
    void SystemDataWaitInitalValue(CoreModule::SystemData*) override {}
    std::vector<double> Values()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        return mValues;
    }

private:
    std::mutex mMutex;
    std::vector<double> mValues;
};

TEST_F(ProductOnLine, ASettingTakesTheValueTheDeviceConfirmed)
{
    SettingValues wValues;
    CoreModule::SystemData* wpSetting = nullptr;
    {
        // Heard from before the device's first answer: the value read is published once
        // stored, on the thread that stored it.
        SerialBusTests::AnswerGate wGate(*mLine);
        Start({}, true);
        wpSetting = mpProduct->GetSettingOfType(1, 1);
        ASSERT_NE(wpSetting, nullptr);
        wpSetting->RegisterListener(&wValues);
    }
    ASSERT_TRUE(WaitUntil([&]() { return wValues.Values() == std::vector<double>{42.0}; }));
    mLine->ClearFrames();

    std::vector<double> wBeforeTheAnswer;
    {
        SerialBusTests::AnswerHook wProbe(*mLine, [&](const RecordedFrame& arFrame) {
            if (arFrame.Function() == 6)
            {
                wBeforeTheAnswer.push_back(wpSetting->GetActiveValue());
            }
        });
        ASSERT_TRUE(mpProduct->UpdateSettings(1, 1, "77"));
        ASSERT_TRUE(WaitUntil([&]() { return wpSetting->GetActiveValue() == 77.0; }));
    }
    EXPECT_EQ(wBeforeTheAnswer, std::vector<double>{42.0}) << "not before the device answered";
    EXPECT_EQ(FramesTo(5), std::vector<std::string>{Frame({5, 6, 1, 0x90, 0, 77})}) << "one write, once";

    // Refused by the slave: never taken; the next one is.
    ModbusSimulation::SlaveBehaviour wRefusing;
    wRefusing.mExceptionCode = 3;
    mLine->SetBehaviour(5, wRefusing);
    ASSERT_TRUE(mpProduct->UpdateSettings(1, 1, "88"));
    ASSERT_TRUE(WaitUntil([&]() { return FramesTo(5).size() == 2; }));
    mLine->SetBehaviour(5, ModbusSimulation::SlaveBehaviour());
    ASSERT_TRUE(mpProduct->UpdateSettings(1, 1, "99"));
    ASSERT_TRUE(WaitUntil([&]() { return wpSetting->GetActiveValue() == 99.0; }));
    wpSetting->UnregisterListener(&wValues);
    EXPECT_EQ(wValues.Values(), (std::vector<double>{42.0, 77.0, 99.0}));
}

} // namespace
