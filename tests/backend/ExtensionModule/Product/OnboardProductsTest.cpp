// The four products over the board's own inputs, loaded from their plug-ins the
// way the backend loads them, on the real on-board input driver: report bytes
// to values and statuses, the pulse counter's starting value, and each product's
// subscriptions, refusals and log texts.

#include "ModbusProductTestSupport.h"

#include "CoreModule/SystemData.h"
#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/Extension.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/Fieldbus/OnboardIO/OnboardIoDriver.h"
#include "ExtensionModule/FieldbusServer.h"
#include "support/LogCapture.h"
#include "support/RecordingHub.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace ExtensionModule;
using ProductTests::CatalogueStandIn;
typedef std::vector<unsigned char> Bytes;
typedef std::unique_ptr<ProductModule::VirtualProduct> ProductPointer;

const int gscFieldbusId = 2;
const double gscNaN = std::numeric_limits<double>::quiet_NaN();

// One product kind: its plug-in, class, inputs and how its log lines read.
struct sKind
{
    const char* mType; // plug-in file name, extension name and product type
    const char* mClass;
    eOnboardIoType mFirst;
    eOnboardIoType mSecond;
    const char* mNoun;  // in its lines about "address"
    const char* mEnd;   // every line ends with it
    const char* mAdded; // level of its "Request added!" line; null: none
};

// clang-format off
const sKind gscPulses = {"TICKCOUNTER", "TickCounter", ONBOARDIO_DIGITAL_INPUT_PULSE1, ONBOARDIO_DIGITAL_INPUT_PULSE2,
                         "pulse counter", ".", nullptr};
const sKind gscLevel = {"LEVELINPUT", "LevelInput", ONBOARDIO_ANALOG_INPUT1, ONBOARDIO_ANALOG_INPUT2,
                        "analog input", "!", "[info]"};
const sKind gscProbe = {"THERMOPROBE", "ThermoProbe", ONBOARDIO_TEMPERATURE_INTERNAL, ONBOARDIO_TEMPERATURE_PT100,
                        "temperature sensor", "!", "[info]"};
const sKind gscSwitch = {"SWITCHINPUT", "SwitchInput", ONBOARDIO_DIGITAL_INPUT_STATUS1, ONBOARDIO_DIGITAL_INPUT_STATUS2,
                         "binary input", "!", "[debug]"};
// clang-format on
const sKind gscKinds[] = {gscPulses, gscLevel, gscProbe, gscSwitch};

std::string Line(const sKind& arKind, const char* apLevel, const char* apMethod, const std::string& arText)
{
    return std::string(apLevel) + " [extension] PN15ExtensionModule" +
           std::to_string(std::string(arKind.mClass).size()) + arKind.mClass + "E::" + apMethod + ", " + arText;
}

std::string Error(const sKind& arKind, const char* apMethod, const std::string& arText)
{
    return Line(arKind, "[error]", apMethod, arText + arKind.mEnd);
}

ConfigurationModule::sServiceSettingType Presentation(double aResolution = 1.0, int aUnit = 1, double aOffset = 0.0)
{
    ConfigurationModule::sServiceSettingType wPresentation;
    wPresentation.mConfigurable = true;
    wPresentation.mUnit = aUnit;
    wPresentation.mResolution = aResolution;
    wPresentation.mOffset = aOffset;
    return wPresentation;
}

void ExpectMeasurement(ProductModule::VirtualProduct& arProduct, double aValue, int aValidity)
{
    CoreModule::SystemData* wpData = arProduct.GetSystemDataOfType(0, 1);
    ASSERT_NE(wpData, nullptr);
    EXPECT_EQ(wpData->GetActiveValueValidity(), aValidity);
    if (std::isnan(aValue))
    {
        EXPECT_TRUE(std::isnan(wpData->GetActiveValue())) << wpData->GetActiveValue();
    }
    else
    {
        EXPECT_DOUBLE_EQ(wpData->GetActiveValue(), aValue);
    }
}

// A report of the controller: a text, or the state of a binary input.
struct sInputValue
{
    const char* mText; // null: a binary report of mState
    bool mState;
};

// The plug-ins, the catalogue stand-in and the real on-board input driver. The
// test plays the hub thread and the fieldbus server thread: reports go through
// the driver, and what it queues is delivered by Deliver().
class OnboardProducts : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mManager.Initialize(&mCatalogue));
        ASSERT_TRUE(mServer.RegisterNewFieldbus(mDriver, gscFieldbusId));
        mDriver->ConnectAsyncRequestCallBack([this](IContainer* apContainer, bool aReady) {
            mQueue.erase(std::remove(mQueue.begin(), mQueue.end(), apContainer), mQueue.end());
            if (aReady)
            {
                mQueue.push_back(apContainer);
            }
        });
    }
    void TearDown() override { mServer.RemoveFieldbusDriver(gscFieldbusId); }

    // The prototype of a kind, from its plug-in (loaded once), with a card of one
    // service on channel 0 of "ONBOARDIO".
    std::shared_ptr<ProductModule::VirtualProduct> Load(const sKind& arKind)
    {
        const auto wLoaded = mPrototypes.find(arKind.mType);
        if (wLoaded != mPrototypes.end())
        {
            return wLoaded->second;
        }
        const int wId = ++mCatalogueIds;
        ConfigurationModule::sProductConfigurationType wRecord;
        wRecord.mId = wId;
        wRecord.mName = arKind.mType;
        wRecord.mType = "product";
        wRecord.mSupportedFieldbus = {"ONBOARDIO"};
        ConfigurationModule::sServiceConfigType wService;
        wService.mConfigured = true;
        wService.mId = 1;
        wService.mFormatId = ConfigurationModule::VALUE_FORMAT_IEE754_64;
        wRecord.mFieldbusContent["ONBOARDIO"].mChannels[0].mServices[1] = wService;
        mCatalogue.mCards[wId] = std::make_shared<ProductModule::ProductIdentityCard>(wRecord);
        if (!mManager.LoadExtension(arKind.mType, arKind.mType, wId))
        {
            return nullptr;
        }
        return mPrototypes[arKind.mType] = mCatalogue.mPrototypes[wId];
    }

    // A virtual product of that kind on the input under "address", its service
    // (0, 1) presented as given; null when it did not initialise.
    ProductPointer Make(const sKind& arKind, const std::string& arAddress,
                        const ConfigurationModule::sServiceSettingType& arPresentation = Presentation())
    {
        std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = Load(arKind);
        if (!wpPrototype)
        {
            ADD_FAILURE() << "no prototype of " << arKind.mType;
            return nullptr;
        }
        ProductPointer wpProduct(wpPrototype->Clone());
        if (!wpProduct->Initialize(&mServer, Settings(arKind, ++mProductIds, arAddress, {{{0, 1}, arPresentation}})))
        {
            return nullptr;
        }
        return wpProduct;
    }
    // The configuration of product aId of that kind: its input and its services.
    static ExtensionModule::ProductSettings Settings(
        const sKind& arKind, int aId, const std::string& arAddress,
        const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& arServices)
    {
        return ExtensionModule::ProductSettings(aId, arKind.mType, "ONBOARDIO", 0,
                                                {{"ONBOARDIO", {{"address", arAddress}}}}, arServices, {});
    }

    // What the fieldbus server thread would do with the containers queued.
    void Deliver()
    {
        std::vector<IContainer*> wQueued;
        wQueued.swap(mQueue);
        for (IContainer* wpContainer : wQueued)
        {
            mDelivered = static_cast<OnboardIoContainer*>(wpContainer);
            wpContainer->ResultCallback();
        }
    }
    // A report of the controller, through the driver.
    void Report(eOnboardIoType aType, const std::string& arValue)
    {
        mDriver->UpdateLocalInput(aType, arValue);
        Deliver();
    }
    void ReportState(eOnboardIoType aType, bool aValue)
    {
        mDriver->UpdateLocalInput(aType, aValue);
        Deliver();
    }
    // A text report, or a binary one.
    void Input(eOnboardIoType aType, const sInputValue& arValue)
    {
        if (arValue.mText != nullptr)
        {
            Report(aType, std::string(arValue.mText));
        }
        else
        {
            ReportState(aType, arValue.mState);
        }
    }
    // Bytes no driver report carries, in the container the last report came in.
    void ReportBytes(const Bytes& arBytes)
    {
        ASSERT_NE(mDelivered, nullptr) << "a report through the driver first";
        mDelivered->StageReport(arBytes);
        mDelivered->ResultCallback();
    }

    // The "IO" types sent to the controller since the last call.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> wTypes;
        for (const TestSupport::RecordingHub::sSent& wSent : mHub.Sent())
        {
            wTypes.push_back(wSent.mType);
        }
        mHub.Clear();
        return wTypes;
    }

    // A report, by the controller's value or as raw bytes, and the measurement it
    // leaves.
    struct sReport
    {
        const char* mText; // through the driver; null: mBytes
        Bytes mBytes;
        double mValue; // NaN: not a number
        int mValidity;
        std::string mLogged; // the error it writes; empty: none
    };
    // Each report of the table in turn; every one of them also writes arAlways.
    void RunReports(ProductModule::VirtualProduct& arProduct, eOnboardIoType aType,
                    const std::vector<sReport>& arReports, const std::string& arAlways = "")
    {
        for (const sReport& wReport : arReports)
        {
            SCOPED_TRACE(wReport.mText != nullptr ? std::string(wReport.mText)
                                                  : testing::PrintToString(wReport.mBytes));
            mLog.Clear();
            if (wReport.mText != nullptr)
            {
                Report(aType, std::string(wReport.mText));
            }
            else
            {
                ReportBytes(wReport.mBytes);
            }
            ExpectMeasurement(arProduct, wReport.mValue, wReport.mValidity);
            EXPECT_EQ(mLog.Count("[error]"), wReport.mLogged.empty() ? 0 : 1) << testing::PrintToString(mLog.Texts());
            EXPECT_TRUE(wReport.mLogged.empty() || mLog.Contains(wReport.mLogged));
            EXPECT_TRUE(arAlways.empty() || mLog.Contains(arAlways));
        }
    }

    TestSupport::LogCapture mLog;
    TestSupport::RecordingHub mHub;
    ExtensionMI mExtensionMI{&mHub, nullptr};
    CatalogueStandIn mCatalogue;
    ExtensionManager mManager{ProductTests::ExtensionDirectory()};
    std::shared_ptr<OnboardIoDriver> mDriver = std::make_shared<OnboardIoDriver>();
    FieldbusServer mServer{nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
    std::vector<IContainer*> mQueue;
    OnboardIoContainer* mDelivered = nullptr;
    std::map<std::string, std::shared_ptr<ProductModule::VirtualProduct>> mPrototypes;
    int mCatalogueIds = 0;
    int mProductIds = 100;
};

TEST_F(OnboardProducts, PulsesAddUpFromTheStartingValue)
{
    // Resolution 0.5, offset 10: the total is published plus the offset.
    ProductPointer wpCounter = Make(gscPulses, "1", Presentation(0.5, 1, 10.0));
    ASSERT_TRUE(wpCounter);
    EXPECT_EQ(Sent(), std::vector<std::string>{"IOREGCI1"});
    CoreModule::SystemData* wpData = wpCounter->GetSystemDataOfType(0, 1);
    ASSERT_NE(wpData, nullptr);
    EXPECT_EQ(wpData->GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);

    // Pulses counted before the historian's answer are kept, silently.
    mLog.Clear();
    Report(ONBOARDIO_DIGITAL_INPUT_PULSE1, "4");
    Report(ONBOARDIO_DIGITAL_INPUT_PULSE1, "2");
    EXPECT_EQ(wpData->GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);
    EXPECT_EQ(mLog.Count("[error]"), 0) << testing::PrintToString(mLog.Texts());

    // Stored 110 (total 100 plus the offset): no value until the next report,
    // which brings the six waiting pulses with its own.
    EXPECT_TRUE(wpCounter->SetInitialValue(0, 1, 110.0, true));
    ExpectMeasurement(*wpCounter, gscNaN, 0);
    const std::string wLength = Error(gscPulses, "FieldbusDedicatedCallback", "Invalid raw data format");
    RunReports(*wpCounter, ONBOARDIO_DIGITAL_INPUT_PULSE1,
               {
                   {"0", {}, 113.0, 1, ""},
                   {"3", {}, 114.5, 1, ""},
                   {nullptr, {0x01, 0x00, 0x00, 0x00}, 115.0, 1, ""},
                   {nullptr, {0xff, 0xff, 0xff, 0xff}, 114.5, 1, ""},
                   {nullptr, {0x00, 0x00, 0x01, 0x00}, 114.5 + 32768.0, 1, ""},
                   {nullptr, {0x01, 0x00, 0x00}, 114.5 + 32768.0, 1, wLength},
                   {nullptr, {0x01, 0x00, 0x00, 0x00, 0x00}, 114.5 + 32768.0, 1, wLength},
               });
}

TEST_F(OnboardProducts, TheCounterFollowsUnitsAndOffsets)
{
    struct sStart
    {
        const char* mWhat;
        double mStored;
        bool mValid;
        double mPublished; // after one report of 4 pulses
    };
    // Unit 43: a thousand system units each; offset 1; resolution 0.5.
    const sStart wStarts[] = {
        {"valid: (5000 / 1000) - 1 = 4, then 4 + 2 + 1 in thousands", 5000.0, true, 7000.0},
        {"not valid: taken as it is", 5.0, false, 8000.0},
        {"not valid and no number: counts from 0", gscNaN, false, 3000.0},
        {"no number at all: counts from 0", gscNaN, true, 3000.0},
    };
    for (const sStart& wStart : wStarts)
    {
        SCOPED_TRACE(wStart.mWhat);
        ProductPointer wpCounter = Make(gscPulses, "2", Presentation(0.5, 43, 1.0));
        ASSERT_TRUE(wpCounter);
        EXPECT_TRUE(wpCounter->SetInitialValue(0, 1, wStart.mStored, wStart.mValid));
        Report(ONBOARDIO_DIGITAL_INPUT_PULSE2, "4");
        ExpectMeasurement(*wpCounter, wStart.mPublished, 1);
    }

    // Withdrawn and subscribed again in another unit: the total is converted, the
    // historian is not asked again.
    ProductPointer wpCounter = Make(gscPulses, "2", Presentation(0.5, 43, 1.0));
    ASSERT_TRUE(wpCounter);
    wpCounter->SetInitialValue(0, 1, 5000.0, true);
    Report(ONBOARDIO_DIGITAL_INPUT_PULSE2, "4"); // total 6 (thousands)
    EXPECT_TRUE(wpCounter->RemoveFieldbusRequest(0, 1));
    ConfigurationModule::sServiceConfigType wService;
    wService.mConfigured = true;
    wService.mUnitId = 41; // thousandths
    wService.mResolution = 1.0;
    wService.mOffset = 0.0;
    EXPECT_TRUE(wpCounter->AddFieldbusRequest(0, 1, wService));
    EXPECT_EQ(wpCounter->GetSystemDataOfType(0, 1)->GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
    Report(ONBOARDIO_DIGITAL_INPUT_PULSE2, "1000"); // 6e6 + 1000 thousandths
    ExpectMeasurement(*wpCounter, 6001.0, 1);
}

TEST_F(OnboardProducts, AnalogueReadingsOutsideTheLoopAreNotAvailable)
{
    // Resolution 2, offset 1.
    ProductPointer wpLevel = Make(gscLevel, "5", Presentation(2.0, 1, 1.0));
    ASSERT_TRUE(wpLevel);
    const std::string wLength = Error(gscLevel, "FieldbusDedicatedCallback", "Invalid raw data format");
    RunReports(*wpLevel, ONBOARDIO_ANALOG_INPUT1,
               {
                   {"12", {}, 25.0, 1, ""},
                   {nullptr, {0x3c, 0x0f, 0x00, 0x00}, 3900 * (2.0 / 1000.0) + 1.0, 1, ""},
                   {nullptr, {0x84, 0x4e, 0x00, 0x00}, 20100 * (2.0 / 1000.0) + 1.0, 1, ""},
                   {nullptr, {0x3b, 0x0f, 0x00, 0x00}, gscNaN, 2, ""},
                   {"20.101", {}, gscNaN, 2, ""},
                   {nullptr, {0xff, 0xff, 0xff, 0xff}, gscNaN, 2, ""},
                   {"4", {}, 9.0, 1, ""},
                   {nullptr, {0xa0, 0x0f, 0x00}, 9.0, 1, wLength},
                   {nullptr, {0xa0, 0x0f, 0x00, 0x00, 0x00}, 9.0, 1, wLength},
               });
    // The historian's starting value means nothing here.
    EXPECT_FALSE(wpLevel->SetInitialValue(0, 1, 3.0, true));
    ExpectMeasurement(*wpLevel, 9.0, 1);
}

TEST_F(OnboardProducts, TemperaturesInHundredthsWithTheOffset)
{
    // The service's resolution and unit are not used; its offset is.
    ProductPointer wpProbe = Make(gscProbe, "8", Presentation(0.1, 5, -0.5));
    ASSERT_TRUE(wpProbe);
    EXPECT_EQ(Sent(), std::vector<std::string>{"IOREGAIPT100"});
    const std::string wLength = Error(gscProbe, "FieldbusDedicatedCallback", "Invalid raw data format");
    RunReports(*wpProbe, ONBOARDIO_TEMPERATURE_PT100,
               {
                   {"21.3", {}, 20.8, 1, ""},
                   {nullptr, {0x52, 0x08, 0x00, 0x00}, 20.8, 1, ""},
                   {nullptr, {0x9c, 0xff, 0xff, 0xff}, -1.5, 1, ""},
                   {nullptr, {0x52, 0x08}, -1.5, 1, wLength},
                   {nullptr, Bytes(8, 0x01), -1.5, 1, wLength},
               });
    EXPECT_FALSE(wpProbe->SetInitialValue(0, 1, 3.0, true));
    ExpectMeasurement(*wpProbe, -1.5, 1);
}

TEST_F(OnboardProducts, BinaryInputsAreOneOrZero)
{
    // Offset and resolution of the service change nothing.
    ProductPointer wpSwitch = Make(gscSwitch, "4", Presentation(10.0, 1, 5.0));
    ASSERT_TRUE(wpSwitch);
    ReportState(ONBOARDIO_DIGITAL_INPUT_STATUS2, true);
    ExpectMeasurement(*wpSwitch, 1.0, 1);
    ReportState(ONBOARDIO_DIGITAL_INPUT_STATUS2, false);
    ExpectMeasurement(*wpSwitch, 0.0, 1);
    const std::string wLength = Error(gscSwitch, "FieldbusDedicatedCallback", "Invalid raw data format");
    RunReports(*wpSwitch, ONBOARDIO_DIGITAL_INPUT_STATUS2,
               {
                   {nullptr, {0x02}, 1.0, 1, ""},
                   {nullptr, {0x00}, 0.0, 1, ""},
                   {nullptr, {0xff}, 1.0, 1, ""},
                   {nullptr, {}, 1.0, 1, wLength},
                   {nullptr, {0x00, 0x00}, 1.0, 1, wLength},
                   {nullptr, {0x00, 0x00, 0x00, 0x00}, 1.0, 1, wLength},
               },
               // Every report is announced, the refused ones too.
               Line(gscSwitch, "[debug]", "FieldbusDedicatedCallback", "Process container!"));
}

// What every kind shares, each with its own texts: the input under "address",
// one subscription per product and per input, withdrawals, type changes, labels
// naming the class, and the plug-in's exports.
TEST_F(OnboardProducts, EachKindSubscribesItsInputsAndRefusesTheRest)
{
    for (const sKind& wKind : gscKinds)
    {
        SCOPED_TRACE(wKind.mType);
        mLog.Clear();
        Sent();
        const std::string wFirst = std::to_string(wKind.mFirst);
        const std::string wSecond = std::to_string(wKind.mSecond);
        const std::string wOther = std::to_string(wKind.mFirst == ONBOARDIO_DIGITAL_INPUT_PULSE1 ? 7 : 1);
        const std::string wSuffixFirst = OnboardIoSuffix(wKind.mFirst);
        const std::string wSuffixSecond = OnboardIoSuffix(wKind.mSecond);
        std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = Load(wKind);
        ASSERT_TRUE(wpPrototype);
        EXPECT_EQ(wpPrototype->GetProductType(), wKind.mType);
        const std::shared_ptr<Extension> wpExtension = mManager.GetExtension(wKind.mType).lock();
        ASSERT_TRUE(wpExtension);
        EXPECT_EQ(wpExtension->GetExtensionVersion(), "0.1");
        EXPECT_EQ(wpExtension->GetExtensionModuleVersion(), "1.8.7");

        // "address": the product's two inputs, read from the start of the text.
        const std::string wInit = "Failed to initialize communication: ";
        const std::string wIncompatible = Error(wKind, "InitializeCommunication",
                                                wInit + "Local I/O type setting is incompatible with " + wKind.mNoun);
        const struct
        {
            ConfigurationModule::DictionnaryType mSettings;
            bool mExpired;
            std::string mLogged;
        } wStarts[] = {
            {{{"address", wFirst}}, true, Error(wKind, "InitializeCommunication", wInit + "Invalid driver provided")},
            {{{"port", wFirst}},
             false,
             Error(wKind, "InitializeCommunication",
                   wInit + "Local I/O type setting is missing in " + wKind.mNoun + " virtual product configuration")},
            {{{"address", "0"}}, false, wIncompatible},
            {{{"address", wOther}}, false, wIncompatible},
            {{{"address", "-" + wFirst}}, false, wIncompatible},
            {{{"address", "input"}}, false, wIncompatible},
            {{{"address", ""}}, false, wIncompatible},
            {{{"address", "9" + std::string(12, '0') + wFirst}}, false, wIncompatible},
            {{{"address", " +" + wSecond + "x"}}, false, ""},
            {{{"address", wFirst}}, false, ""},
        };
        for (const auto& wStart : wStarts)
        {
            SCOPED_TRACE(testing::PrintToString(wStart.mSettings));
            mLog.Clear();
            ProductPointer wpProduct(wpPrototype->Clone());
            const bool wAccepted = wStart.mLogged.empty();
            EXPECT_EQ(wpProduct->InitializeCommunication(wStart.mExpired ? std::weak_ptr<IFieldbusDriver>()
                                                                         : std::weak_ptr<IFieldbusDriver>(mDriver),
                                                         wStart.mSettings),
                      wAccepted);
            EXPECT_TRUE(wAccepted ? !mLog.Contains("[error]") : mLog.Contains(wStart.mLogged))
                << testing::PrintToString(mLog.Texts());
        }

        mLog.Clear();
        ProductPointer wpProduct = Make(wKind, wFirst);
        ASSERT_TRUE(wpProduct);
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOREG" + wSuffixFirst});
        EXPECT_EQ(mLog.Count("Request added!"), wKind.mAdded == nullptr ? 0 : 1);
        EXPECT_TRUE(wKind.mAdded == nullptr ||
                    mLog.Contains(Line(wKind, wKind.mAdded, "AddFieldbusRequest", "Request added!")));
        mLog.Clear();
        ConfigurationModule::sServiceConfigType wService;
        wService.mConfigured = true;
        EXPECT_FALSE(wpProduct->AddFieldbusRequest(0, 2, wService));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "AddFieldbusRequest", "Request already exists")));
        EXPECT_FALSE(wpProduct->AddFieldbusRequest(0, 3, ConfigurationModule::sSettingConfigType()));
        EXPECT_TRUE(mLog.Contains(Line(wKind, "[error]", "AddFieldbusRequest",
                                       std::string("Add request about setting is not available on ") + wKind.mClass)));
        // Another product on the same input: the driver refuses it.
        EXPECT_FALSE(Make(wKind, wFirst));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "AddFieldbusRequest", "Request failed")));
        EXPECT_EQ(mDriver->GetActiveRequestNumber(), 1);
        // Withdrawn only as channel 0 and its own service.
        EXPECT_FALSE(wpProduct->RemoveFieldbusRequest(1, 1));
        EXPECT_FALSE(wpProduct->RemoveFieldbusRequest(0, 2));
        EXPECT_EQ(mLog.Count(Error(wKind, "RemoveFieldbusRequest", "Unknown service")), 2);
        EXPECT_TRUE(Sent().empty());

        // The same input again changes nothing; the other moves the subscription.
        EXPECT_TRUE(wpProduct->UpdateCommunication({{"address", wFirst + ".0"}}));
        EXPECT_TRUE(Sent().empty());
        EXPECT_FALSE(wpProduct->UpdateCommunication({{"address", wOther}}));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "UpdateCommunication",
                                        std::string("Local I/O type setting is incompatible with ") + wKind.mNoun)));
        EXPECT_FALSE(wpProduct->UpdateCommunication({}));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "UpdateCommunication",
                                        std::string("Local I/O type setting is missing in ") + wKind.mNoun +
                                            " virtual product configuration")));
        EXPECT_TRUE(wpProduct->UpdateCommunication({{"address", wSecond}}));
        EXPECT_EQ(Sent(), (std::vector<std::string>{"IOUNREG" + wSuffixFirst, "IOREG" + wSuffixSecond}));

        // Destroyed after the move: the subscription leaves the driver, and a
        // report of the input finds nobody.
        wpProduct->ClearSystemDatas();
        wpProduct.reset();
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOUNREG" + wSuffixSecond});
        EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0);
        EXPECT_TRUE(mQueue.empty());
        Report(wKind.mSecond, std::string("1"));
        ReportState(wKind.mSecond, true);
        EXPECT_EQ(Sent(), (std::vector<std::string>{"IOUNREG" + wSuffixSecond, "IOUNREG" + wSuffixSecond}));

        // A product without a driver: nothing to subscribe to.
        ProductPointer wpAlone(wpPrototype->Clone());
        mLog.Clear();
        EXPECT_FALSE(wpAlone->AddFieldbusRequest(0, 1, wService));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "AddFieldbusRequest", "Connected fieldbus driver is not ONBOARDIO")));
        EXPECT_FALSE(wpAlone->RemoveFieldbusRequest(0, 1));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "RemoveFieldbusRequest", "No request exists")));

        // The plug-in exports its four entry points and nothing else.
        void* wpLibrary =
            dlopen((ProductTests::ExtensionDirectory() + "/lib" + wKind.mType + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(wpLibrary, nullptr);
        for (const char* wpSymbol :
             {"GetExtensionName", "GetExtensionVersion", "GetExtensionModuleVersion", "RegisterExtension"})
        {
            EXPECT_NE(dlsym(wpLibrary, wpSymbol), nullptr) << wpSymbol;
        }
        const std::string wConstructor =
            "_ZN15ExtensionModule" + std::to_string(std::string(wKind.mClass).size()) + wKind.mClass + "C1Ev";
        for (const std::string& wSymbol :
             {wConstructor, std::string("_ZN15ExtensionModule18OnboardIoContainer10StageCountEi")})
        {
            EXPECT_EQ(dlsym(wpLibrary, wSymbol.c_str()), nullptr) << wSymbol;
        }
        dlclose(wpLibrary);
    }
}

// Reports of each kind and the measurement they leave, for the moves below.
struct sMoveCase
{
    const sKind* mpKind;
    sInputValue mFirst; // first report on a product's input: mFirstValue
    sInputValue mLost;  // a report that must reach nobody
    sInputValue mThird; // next report on the same input: mThirdValue
    double mFirstValue;
    double mThirdValue;
};
// clang-format off
const sMoveCase gscMoveCases[] = {
    {&gscPulses, {"2", false}, {"5", false}, {"3", false}, 2.0, 5.0}, // a total: 2 + 3
    {&gscLevel, {"12", false}, {"14", false}, {"13", false}, 12.0, 13.0},
    {&gscProbe, {"21.5", false}, {"30", false}, {"22.5", false}, 21.5, 22.5},
    {&gscSwitch, {nullptr, false}, {nullptr, true}, {nullptr, true}, 0.0, 1.0},
};
// clang-format on

// A product that was refused its input (another product holds it) and is then
// moved to its other input has nothing to move: the holder keeps its input and
// its reports, and the mover's service, asked for again, subscribes the new input.
TEST_F(OnboardProducts, AProductWithoutSubscriptionMovesNobodysInput)
{
    for (const sMoveCase& wCase : gscMoveCases)
    {
        const sKind& wKind = *wCase.mpKind;
        SCOPED_TRACE(wKind.mType);
        const std::string wFirst = std::to_string(wKind.mFirst);
        const std::string wSecond = std::to_string(wKind.mSecond);
        const std::string wSuffixFirst = OnboardIoSuffix(wKind.mFirst);
        const std::string wSuffixSecond = OnboardIoSuffix(wKind.mSecond);
        const ExtensionModule::ProductSettings::ActiveSystemDatasMapType wService = {{{0, 1}, Presentation()}};
        Sent();

        ProductPointer wpHolder = Make(wKind, wFirst);
        ASSERT_TRUE(wpHolder);
        wpHolder->SetInitialValue(0, 1, 0.0, true);
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOREG" + wSuffixFirst});
        Input(wKind.mFirst, wCase.mFirst);
        ExpectMeasurement(*wpHolder, wCase.mFirstValue, 1);

        // The mover on the same input: its service is refused.
        ProductPointer wpMover(Load(wKind)->Clone());
        const int wMoverId = ++mProductIds;
        ASSERT_TRUE(wpMover->Initialize(&mServer, Settings(wKind, wMoverId, wFirst, {})));
        mLog.Clear();
        EXPECT_TRUE(wpMover->UpdateConfiguration(Settings(wKind, wMoverId, wFirst, wService)));
        EXPECT_TRUE(mLog.Contains(Error(wKind, "AddFieldbusRequest", "Request failed")));
        EXPECT_EQ(wpMover->GetSystemDataOfType(0, 1), nullptr);
        EXPECT_TRUE(Sent().empty());

        // Corrected to its other input: the holder's input is not moved; the
        // mover's refused service is asked again and takes the new input.
        EXPECT_TRUE(wpMover->UpdateConfiguration(Settings(wKind, wMoverId, wSecond, wService)));
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOREG" + wSuffixSecond});
        EXPECT_EQ(mDriver->GetActiveRequestNumber(), 2);
        wpMover->SetInitialValue(0, 1, 0.0, true);
        Input(wKind.mSecond, wCase.mFirst);
        ExpectMeasurement(*wpMover, wCase.mFirstValue, 1);
        ExpectMeasurement(*wpHolder, wCase.mFirstValue, 1);
        Input(wKind.mFirst, wCase.mThird);
        EXPECT_TRUE(Sent().empty());
        ExpectMeasurement(*wpHolder, wCase.mThirdValue, 1);
        ExpectMeasurement(*wpMover, wCase.mFirstValue, 1);

        // Each releases its own input.
        wpMover->ClearSystemDatas();
        wpMover.reset();
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOUNREG" + wSuffixSecond});
        wpHolder->ClearSystemDatas();
        wpHolder.reset();
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOUNREG" + wSuffixFirst});
        EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0);
    }
}

// A move onto an input another product holds is refused: both keep their inputs
// and reports, the mover still names the input it serves, and it moves once the
// input is free.
TEST_F(OnboardProducts, AMoveOntoAHeldInputLeavesItsHolderAlone)
{
    for (const sMoveCase& wCase : gscMoveCases)
    {
        const sKind& wKind = *wCase.mpKind;
        SCOPED_TRACE(wKind.mType);
        const std::string wSecond = std::to_string(wKind.mSecond);
        const std::string wSuffixFirst = OnboardIoSuffix(wKind.mFirst);
        const std::string wSuffixSecond = OnboardIoSuffix(wKind.mSecond);
        ProductPointer wpMover = Make(wKind, std::to_string(wKind.mFirst));
        ProductPointer wpHolder = Make(wKind, wSecond);
        ASSERT_TRUE(wpMover && wpHolder);
        wpMover->SetInitialValue(0, 1, 0.0, true);
        wpHolder->SetInitialValue(0, 1, 0.0, true);
        Sent();

        mLog.Clear();
        EXPECT_FALSE(wpMover->UpdateCommunication({{"address", wSecond}}));
        EXPECT_TRUE(Sent().empty());
        EXPECT_TRUE(mLog.Contains("A request for I/O " + wSecond + " has already been subscribed"))
            << testing::PrintToString(mLog.Texts());
        Input(wKind.mFirst, wCase.mFirst);
        ExpectMeasurement(*wpMover, wCase.mFirstValue, 1);
        Input(wKind.mSecond, wCase.mFirst);
        ExpectMeasurement(*wpHolder, wCase.mFirstValue, 1);
        Input(wKind.mSecond, wCase.mLost);
        ExpectMeasurement(*wpMover, wCase.mFirstValue, 1);
        EXPECT_TRUE(Sent().empty());

        // The holder gone, the same move goes through.
        wpHolder->ClearSystemDatas();
        wpHolder.reset();
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOUNREG" + wSuffixSecond});
        EXPECT_TRUE(wpMover->UpdateCommunication({{"address", wSecond}}));
        EXPECT_EQ(Sent(), (std::vector<std::string>{"IOUNREG" + wSuffixFirst, "IOREG" + wSuffixSecond}));
        Input(wKind.mSecond, wCase.mThird);
        ExpectMeasurement(*wpMover, wCase.mThirdValue, 1);
        wpMover->ClearSystemDatas();
        wpMover.reset();
        EXPECT_EQ(Sent(), std::vector<std::string>{"IOUNREG" + wSuffixSecond});
        EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0);
    }
}

// The driver gone before its products: they free their containers and go quietly.
TEST_F(OnboardProducts, ProductsOutliveTheirDriver)
{
    std::vector<ProductPointer> wProducts;
    for (const sKind& wKind : gscKinds)
    {
        wProducts.push_back(Make(wKind, std::to_string(wKind.mFirst)));
        ASSERT_TRUE(wProducts.back());
    }
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 4);
    mServer.RemoveFieldbusDriver(gscFieldbusId);
    mDriver.reset();
    mLog.Clear();
    for (std::size_t wIndex = 0; wIndex < wProducts.size(); ++wIndex)
    {
        SCOPED_TRACE(gscKinds[wIndex].mType);
        EXPECT_FALSE(wProducts[wIndex]->RemoveFieldbusRequest(0, 1));
        EXPECT_TRUE(mLog.Contains(
            Error(gscKinds[wIndex], "RemoveFieldbusRequest", "Connected fieldbus driver is not ONBOARDIO")));
        wProducts[wIndex].reset(); // leak-checked: the container goes with it
    }
}

// The starting value (hub thread) and the reports (fieldbus server thread) meet
// on the running total: every pulse counted once, none lost.
TEST_F(OnboardProducts, TheTotalIsSharedSafelyBetweenTheStartAndTheReports)
{
    ProductPointer wpCounter = Make(gscPulses, "1", Presentation(1.0, 1, 0.0));
    ASSERT_TRUE(wpCounter);
    mServer.RemoveFieldbusDriver(gscFieldbusId);
    ASSERT_TRUE(mServer.RegisterNewFieldbus(mDriver, gscFieldbusId)); // the server's own queue from now on
    mServer.Start();
    // Reports flow while the starting value arrives.
    const int wReports = 2000;
    std::atomic<int> wSent(0);
    std::thread wController([&]() {
        for (; wSent < wReports; ++wSent)
        {
            mDriver->UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("1"));
        }
    });
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return wSent >= wReports / 2; }));
    wpCounter->SetInitialValue(0, 1, 1000.0, true);
    wController.join();
    // Reports keep coming (as the controller's heartbeat does) until all are in.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() {
        mDriver->UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("0"));
        CoreModule::SystemData* wpData = wpCounter->GetSystemDataOfType(0, 1);
        return wpData->GetActiveValueValidity() == 1 && wpData->GetActiveValue() == 1000.0 + wReports;
    })) << wpCounter->GetSystemDataOfType(0, 1)->GetActiveValue();
    wpCounter->ClearSystemDatas();
    wpCounter.reset();
    mServer.Stop();
}

} // namespace
