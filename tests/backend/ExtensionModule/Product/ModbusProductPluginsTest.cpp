// The Modbus product plug-ins loaded through the real loader: each registers a
// prototype of its own class with its type text and versions, and sets up what
// its variant says over a driver double named "SERIALBUS".

#include "ModbusProductTestSupport.h"

#include "ExtensionModule/Access/AccessTestSupport.h"
#include "ExtensionModule/Extension.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace
{

using namespace ProductTests;
using AccessTests::FakeModbusDriver;
using ExtensionModule::ModbusContainer;

// One row per plug-in. mFile is the library name given to LoadExtension, and mType is the
// extension name, product type and catalogue name. mVersion is the expected extension version, and
// mClass is the unmangled class name inside ExtensionModule.
struct sPlugin
{
    const char* mFile;
    const char* mType;
    const char* mVersion;
    // Chooses the expected setup. 'A' subscribes to broadcast time synchronisation and holds one
    // block read. 'B' holds only the block read. 'C' holds one read per service, four in all.
    char mVariant;
    const char* mClass;
};

// Visited in order by the first test, which gives the rows catalogue ids 101, 102 and so on, so
// each row gets a card and prototype slot of its own.
const sPlugin gscPlugins[] = {
    {"Corvel_Probe", "CORVEL_PROBE", "1.1", 'A', "CorvelProbe"},
    {"J9+", "J9+", "1.1", 'A', "J9"},
    {"BTYYY", "BTYYY", "1.1", 'B', "BTyyy"},
    {"QL402T", "QL402T", "1.1", 'B', "QL402t"},
    {"VR58Z", "VR58Z", "1.1", 'B', "VR58z"},
    {"VRT74QP", "VRT74QP", "1.1", 'B', "VRT74QP"},
    {"DKM6yyT", "DKM6yyT", "1.0", 'B', "DKM6yyT"},
    {"VR59Z", "VR59Z", "1.1", 'B', "VR59z"},
    {"VRT73QF", "VRT73QF", "1.1", 'B', "VRT73QF"},
    {"VRN815P", "VRN815P", "1.1", 'B', "VRN815P"},
    {"VRT61QP", "VRT61QP", "1.1", 'B', "VRT61QP"},
    {"QL401F", "QL401F", "1.1", 'B', "QL401f"},
    {"QL403T", "QL403T", "1.1", 'B', "QL403t"},
    {"VRT610W", "VRT610W", "1.1", 'B', "VRT610W"},
    {"VRT81QP", "VRT81QP", "1.1", 'B', "VRT81QP"},
    {"TNR09KW", "TNR09KW", "1.0", 'B', "TNR09KW"},
    {"VR900", "VR900", "0.1", 'C', "VR900"},
    {"CUSTOM_SERIALBUS", "CUSTOM_SERIALBUS", "0.1", 'B', "CustomSerialBus"},
};

// Builds the mangled name that typeid(...).name() gives under the Itanium C++ ABI for a class in
// namespace ExtensionModule: "N", each name prefixed by its length, then "E". For example, "VR900"
// gives "N15ExtensionModule5VR900E", where 15 is the length of "ExtensionModule".
std::string MangledClass(const std::string& arClass)
{
    return "N15ExtensionModule" + std::to_string(arClass.size()) + arClass + "E";
}

// Counts the recorded calls of one request type, so that a subscription or withdrawal can be
// checked to occur exactly once or not at all.
size_t CountOf(const std::vector<FakeModbusDriver::sCall>& arCalls, ExtensionModule::eModbusContainerRequestType aType)
{
    size_t wCount = 0;
    for (const FakeModbusDriver::sCall& wCall : arCalls)
    {
        wCount += wCall.mType == aType ? 1 : 0;
    }
    return wCount;
}

// A loader, a catalogue stand-in and a fieldbus server holding a driver double.
class Loaded : public ::testing::Test
{
protected:
    // An ASSERT here ends the test before the body runs. The driver double is registered under
    // fieldbus 3, the same id that TearDown removes.
    void SetUp() override
    {
        ASSERT_TRUE(mManager.Initialize(&mCatalogue));
        ASSERT_TRUE(mServer.RegisterNewFieldbus(mDriver, 3));
    }
    // Removes the driver so its registration does not outlive the fixture.
    void TearDown() override { mServer.RemoveFieldbusDriver(3); }

    std::shared_ptr<ProductModule::VirtualProduct> Load(const std::string& arFile, const std::string& arName, int aId,
                                                        bool aWithGroups = true)
    {
        mCatalogue.mCards[aId] =
            std::make_shared<ProductModule::ProductIdentityCard>(CatalogueProduct(aId, arName, aWithGroups));
        if (!mManager.LoadExtension(arName, arFile, aId))
        {
            return nullptr;
        }
        // operator[] yields an empty pointer when nothing was registered under aId, so a null
        // result covers both a failed load and a missing registration.
        return mCatalogue.mPrototypes[aId];
    }

    CatalogueStandIn mCatalogue;
    ExtensionModule::ExtensionManager mManager{ExtensionDirectory()};
    std::shared_ptr<FakeModbusDriver> mDriver = std::make_shared<FakeModbusDriver>();
    // Built without a first argument and with an empty configuration service. The tests only rely
    // on it to hand out the driver kept under fieldbus 3.
    ExtensionModule::FieldbusServer mServer{nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
};

TEST_F(Loaded, EveryPluginRegistersItsOwnClassAndSetsUpItsVariant)
{
    int wId = 100;
    for (const sPlugin& wPlugin : gscPlugins)
    {
        SCOPED_TRACE(wPlugin.mFile);
        // A fresh capture per row, so the error check below sees only this plug-in's output.
        TestSupport::LogCapture wLog;
        // Incremented before use, so the first row gets id 101.
        ++wId;
        std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = Load(wPlugin.mFile, wPlugin.mType, wId);
        ASSERT_TRUE(wpPrototype);
        const std::shared_ptr<ExtensionModule::Extension> wpExtension = mManager.GetExtension(wPlugin.mType).lock();
        ASSERT_TRUE(wpExtension);
        EXPECT_EQ(wpExtension->GetExtensionName(), wPlugin.mType);
        EXPECT_EQ(wpExtension->GetExtensionVersion(), wPlugin.mVersion);
        EXPECT_EQ(wpExtension->GetExtensionModuleVersion(), "1.8.7");
        EXPECT_EQ(wpPrototype->GetProductIdentityCard(), mCatalogue.mCards[wId]);
        EXPECT_EQ(wpPrototype->GetProductType(), wPlugin.mType);
        // Compares the dynamic type, which proves the plug-in registered its own class rather than
        // a base.
        EXPECT_EQ(typeid(*wpPrototype).name(), MangledClass(wPlugin.mClass));

        // A clone is of the same class and starts without driver or requests.
        mDriver->ClearCalls();
        std::unique_ptr<ProductModule::VirtualProduct> wpProduct(wpPrototype->Clone());
        EXPECT_EQ(typeid(*wpProduct).name(), MangledClass(wPlugin.mClass));
        EXPECT_EQ(wpProduct->GetProductIdentityCard(), mCatalogue.mCards[wId]);
        // Services 1-4 all sit in group 5, whose range 100-107 covers their registers 100-103.
        // That is why a grouping variant needs only one block read.
        ASSERT_TRUE(wpProduct->Initialize(&mServer, DeviceSettings(wId, wPlugin.mType, "5", {1, 2, 3, 4})));
        std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
        EXPECT_EQ(CountOf(wCalls, ExtensionModule::MODBUS_REQ_BROADCAST_TIME_SYNC), wPlugin.mVariant == 'A' ? 1u : 0u);
        EXPECT_EQ(mDriver->Held().size(), wPlugin.mVariant == 'C' ? 4u : 1u) << "one block read for a group of four";

        EXPECT_FALSE(wLog.Contains("[error]")) << ::testing::PrintToString(wLog.Texts());

        // The log label names the most derived class.
        EXPECT_FALSE(wpProduct->AddFieldbusRequest(9, 8, ConfigurationModule::sServiceConfigType()));
        // Only the configurable product prints the channel and id without a space after the comma.
        const std::string wSeparator = wPlugin.mType == std::string("CUSTOM_SERIALBUS") ? "," : ", ";
        // The label is the mangled name of a pointer to the most derived class; the "P" marks the
        // pointer.
        EXPECT_TRUE(wLog.Contains("[debug] [extension] P" + MangledClass(wPlugin.mClass) +
                                  "::AddFieldbusRequest, Error : " + wPlugin.mType + " (9" + wSeparator +
                                  "8) settings not supplied and not found !"))
            << ::testing::PrintToString(wLog.Texts());

        // Calls are cleared first, so only what clearing and destruction send is counted. Both the
        // held reads and any time-sync subscription must be gone once the clone is destroyed.
        mDriver->ClearCalls();
        wpProduct->ClearSystemDatas();
        wpProduct.reset();
        wCalls = mDriver->Calls();
        EXPECT_EQ(CountOf(wCalls, ExtensionModule::MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC),
                  wPlugin.mVariant == 'A' ? 1u : 0u);
        EXPECT_TRUE(mDriver->Held().empty()) << "every request withdrawn";
        EXPECT_EQ(mDriver->TimeSynchroSubscribers(), 0);
    }
}

TEST_F(Loaded, AServiceIsReadCyclicallyFromTheSuppliedOrTheCatalogueEntry)
{
    std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = Load("BTYYY", "BTYYY", 7);
    ASSERT_TRUE(wpPrototype);
    std::unique_ptr<ProductModule::VirtualProduct> wpProduct(wpPrototype->Clone());
    ASSERT_TRUE(wpProduct->Initialize(&mServer, DeviceSettings(40, "BTYYY", "5", {})));
    // No services were configured, so initialisation held nothing, and clearing the calls leaves
    // only the requests made below.
    mDriver->ClearCalls();

    // Supplied: not looked up, and read cyclically whatever type it names.
    ConfigurationModule::sServiceConfigType wSupplied = CatalogueService(2, 700);
    wSupplied.mType = ConfigurationModule::REQUEST_TYPE_READ_DATA_INSTANTANEOUS;
    EXPECT_TRUE(wpProduct->AddFieldbusRequest(3, 2, wSupplied));
    // Not supplied: taken from the card under the connected fieldbus.
    EXPECT_TRUE(wpProduct->AddFieldbusRequest(1, 9, ConfigurationModule::sServiceConfigType()));
    const std::vector<FakeModbusDriver::sCall> wCalls = mDriver->Calls();
    ASSERT_EQ(wCalls.size(), 2u);
    EXPECT_EQ(wCalls[0].mType, ExtensionModule::MODBUS_REQ_DATA_CYCLIC_READ);
    EXPECT_EQ(wCalls[0].mParameters.at(ExtensionModule::MODBUS_REQ_PARAM_DATA_ADDRESS), "700");
    EXPECT_EQ(wCalls[1].mType, ExtensionModule::MODBUS_REQ_DATA_CYCLIC_READ);
    EXPECT_EQ(wCalls[1].mParameters.at(ExtensionModule::MODBUS_REQ_PARAM_DATA_ADDRESS), "300");
    EXPECT_EQ(wCalls[1].mParameters.at(ExtensionModule::MODBUS_REQ_PARAM_DATA_FORMAT), "4");

    // A setting keeps its request type and value: a write goes out as a write.
    ConfigurationModule::sSettingConfigType wWrite;
    // Setting 1 on channel 1 is at register 400 in the card.
    ASSERT_TRUE(wpProduct->GetProductIdentityCard()->GetSettingData("SERIALBUS", 1, 1, wWrite));
    wWrite.mType = ConfigurationModule::REQUEST_TYPE_WRITE_DATA;
    wWrite.mValue = "12";
    EXPECT_TRUE(wpProduct->AddFieldbusRequest(1, 1, wWrite));
    const FakeModbusDriver::sCall wWriteCall = mDriver->Calls().back();
    EXPECT_EQ(wWriteCall.mType, ExtensionModule::MODBUS_REQ_DATA_INSTANTANEOUS_WRITE);
    EXPECT_EQ(wWriteCall.mParameters.at(ExtensionModule::MODBUS_REQ_PARAM_DATA_ADDRESS), "400");
    EXPECT_EQ(wWriteCall.mParameters.at(ExtensionModule::MODBUS_REQ_PARAM_DATA_VALUE), "12");
}

TEST_F(Loaded, WithoutADriverNothingIsFoundAndNothingIsSetUp)
{
    TestSupport::LogCapture wLog;
    std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = Load("J9+", "J9+", 8);
    ASSERT_TRUE(wpPrototype);
    std::unique_ptr<ProductModule::VirtualProduct> wpProduct(wpPrototype->Clone());
    // No driver recorded in the base: looked up under "NO_DRV", not found.
    EXPECT_FALSE(wpProduct->AddFieldbusRequest(1, 2, ConfigurationModule::sServiceConfigType()));
    EXPECT_TRUE(wLog.Contains("::AddFieldbusRequest, Error : J9+ (1, 2) settings not supplied and not found !"));
    EXPECT_TRUE(wLog.Contains("Settings item(s) missing ."));

    // An expired driver: the access layer's refusal, neither groups nor time synchronisation.
    EXPECT_FALSE(
        wpProduct->InitializeCommunication(std::weak_ptr<ExtensionModule::IFieldbusDriver>(), {{"address", "5"}}));
    EXPECT_TRUE(mDriver->Calls().empty());
    wpProduct.reset();
    EXPECT_TRUE(mDriver->Calls().empty()) << "a product that never subscribed withdraws nothing";

    // A card that knows the fieldbus but no group: the time synchronisation all the same.
    std::shared_ptr<ProductModule::VirtualProduct> wpOther = Load("Corvel_Probe", "CORVEL_PROBE", 9, false);
    ASSERT_TRUE(wpOther);
    wpProduct.reset(wpOther->Clone());
    ASSERT_TRUE(wpProduct->Initialize(&mServer, DeviceSettings(41, "CORVEL_PROBE", "5", {1, 2, 3, 4})));
    EXPECT_EQ(mDriver->TimeSynchroSubscribers(), 1);
    EXPECT_EQ(mDriver->Held().size(), 4u) << "grouping on but no range for group 5: read alone";
}

TEST_F(Loaded, AModelAnswersItsOwnTypeAndTheConfigurableProductItsConfiguredOne)
{
    TestSupport::LogCapture wLog;
    std::shared_ptr<ProductModule::VirtualProduct> wpModel = Load("VR900", "VR900", 10);
    ASSERT_TRUE(wpModel);
    std::unique_ptr<ProductModule::VirtualProduct> wpProduct(wpModel->Clone());
    // The configured type "SOMETHING_ELSE" does not replace the model's own type.
    ASSERT_TRUE(wpProduct->Initialize(&mServer, DeviceSettings(42, "SOMETHING_ELSE", "5", {})));
    EXPECT_EQ(wpProduct->GetProductType(), "VR900");

    // One plug-in, two catalogue products, two prototypes with their own cards.
    std::shared_ptr<ProductModule::VirtualProduct> wpMeterA = Load("CUSTOM_SERIALBUS", "METER_A", 11);
    std::shared_ptr<ProductModule::VirtualProduct> wpMeterB = Load("CUSTOM_SERIALBUS", "METER_B", 12);
    ASSERT_TRUE(wpMeterA && wpMeterB);
    EXPECT_NE(wpMeterA, wpMeterB);
    EXPECT_EQ(wpMeterA->GetProductType(), "CUSTOM_SERIALBUS");
    EXPECT_EQ(wpMeterB->GetProductIdentityCard()->GetProductName(), "METER_B");

    std::unique_ptr<ProductModule::VirtualProduct> wpA(wpMeterA->Clone());
    EXPECT_EQ(wpA->GetProductType(), "CUSTOM_SERIALBUS") << "before initialisation";
    ASSERT_TRUE(wpA->Initialize(&mServer, DeviceSettings(43, "METER_A", "5", {9})));
    EXPECT_EQ(wpA->GetProductType(), "METER_A");
    std::unique_ptr<ProductModule::VirtualProduct> wpEmpty(wpMeterB->Clone());
    // An empty configured type leaves the product type at the plug-in's own text.
    ASSERT_TRUE(wpEmpty->Initialize(&mServer, DeviceSettings(44, "", "6", {9})));
    EXPECT_EQ(wpEmpty->GetProductType(), "CUSTOM_SERIALBUS");

    // Trace lines of the configurable product, also when the access layer refuses.
    const std::string wLabel = "[debug] [extension] P" + MangledClass("CustomSerialBus") + "::";
    EXPECT_TRUE(wLog.Contains(wLabel + "InitializeCommunication"));
    wLog.Clear();
    wpA->UpdateConfiguration(DeviceSettings(43, "METER_A", "0", {9}));
    EXPECT_TRUE(wLog.Contains(wLabel + "UpdateCommunication"));
    EXPECT_TRUE(wLog.Contains("Failed to update communication")) << "slave 0 is no device address";
    // Removing a request that was never added fails, but it is still traced.
    EXPECT_FALSE(wpA->RemoveFieldbusRequest(1, 77));
    EXPECT_TRUE(wLog.Contains(wLabel + "RemoveFieldbusRequest"));
    // The setting and service forms of AddFieldbusRequest log the same pair with different
    // separators.
    EXPECT_FALSE(wpA->AddFieldbusRequest(1, 77, ConfigurationModule::sSettingConfigType()));
    EXPECT_TRUE(wLog.Contains("Error : METER_A (1, 77) settings not supplied and not found !"));
    EXPECT_FALSE(wpA->AddFieldbusRequest(1, 77, ConfigurationModule::sServiceConfigType()));
    EXPECT_TRUE(wLog.Contains("Error : METER_A (1,77) settings not supplied and not found !"));
}

TEST_F(Loaded, APrototypeWithoutCatalogueEntryIsNotKept)
{
    TestSupport::LogCapture wLog;
    EXPECT_FALSE(mManager.LoadExtension("J9+", "J9+", 55)) << "the catalogue has no entry 55";
    EXPECT_TRUE(mCatalogue.mPrototypes.empty());
    EXPECT_TRUE(mDriver->Calls().empty());
    // A discarded prototype never subscribed, so it must not log an error under the PrylSerialBus
    // pointer type when it goes away.
    EXPECT_FALSE(wLog.Contains("[error] [extension] " + std::string(typeid(ExtensionModule::PrylSerialBus*).name())))
        << "a prototype going away has nothing to withdraw";
}

} // namespace
