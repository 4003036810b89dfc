/*
 * Exercises the virtual product base class through TestProduct, a support subclass that journals
 * each hook it is given (communication start, setting and service requests, removals) and can be
 * told to fail or throw for chosen keys. A catalogue record becomes an identity card that the
 * prototype and every clone share, and Configuration builds the per-product settings handed to
 * Initialize or UpdateConfiguration. A RecordingDriver registered in a real fieldbus server takes
 * the product's requests and lets a test push answers back into the product's measurements. Each
 * test checks the journal's call order, the driver's active requests and the exact log lines.
 */
#include "ProductTestSupport.h"

#include "CoreModule/Setting.h"
#include "CoreModule/SystemDataListener.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ProductModule/ProductIdentityCard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using namespace ProductTests;
using ConfigurationModule::sServiceSettingType;
using ExtensionModule::ProductSettings;

// Prefix of the product's log lines, placed before "Method, text" in every expected line below.
const std::string gscLabel = "PN13ProductModule14VirtualProductE::";

// The register address is 100 + id, so service 1 sits at 101, which the Initialize test checks;
// the length is always 2.
ConfigurationModule::sServiceConfigType CatalogueService(uint16_t id, ConfigurationModule::eValueFormatType format,
                                                         double resolution, uint16_t unit, bool configurable = false)
{
    ConfigurationModule::sServiceConfigType service;
    service.mId = id;
    service.mFormatId = format;
    service.mResolution = resolution;
    service.mUnitId = unit;
    service.mConfigurable = configurable;
    service.mAddress = static_cast<uint16_t>(100 + id);
    service.mLength = 2;
    return service;
}

// A setting's address is 200 + id, kept apart from the service addresses.
ConfigurationModule::sSettingConfigType CatalogueSetting(uint16_t id, ConfigurationModule::eValueFormatType format)
{
    ConfigurationModule::sSettingConfigType setting;
    setting.mId = id;
    setting.mFormatId = format;
    setting.mAddress = static_cast<uint16_t>(200 + id);
    return setting;
}

// OTHERBUS is listed as supported but has no content and no driver in the fixture; the refusal
// cases rely on both, and a card without TESTBUS channel 3 on the failure test.
ConfigurationModule::sProductConfigurationType Catalogue()
{
    ConfigurationModule::sProductConfigurationType record;
    record.mId = 3;
    record.mName = "TESTPRODUCT";
    record.mSupportedFieldbus = {"TESTBUS", "OTHERBUS"};
    ConfigurationModule::sFieldbusContentType& bus = record.mFieldbusContent["TESTBUS"];
    bus.mChannels[1].mServices[1] = CatalogueService(1, ConfigurationModule::VALUE_FORMAT_U16, 0.5, 7);
    bus.mChannels[1].mServices[2] = CatalogueService(2, ConfigurationModule::VALUE_FORMAT_STRING, 1, 1);
    bus.mChannels[1].mServices[3] = CatalogueService(3, ConfigurationModule::VALUE_FORMAT_U32, 1, 1);
    bus.mChannels[1].mSettings[11] = CatalogueSetting(11, ConfigurationModule::VALUE_FORMAT_U16);
    bus.mChannels[1].mSettings[12] = CatalogueSetting(12, ConfigurationModule::VALUE_FORMAT_VERSION);
    bus.mChannels[1].mSettings[13] = CatalogueSetting(13, ConfigurationModule::VALUE_FORMAT_IEE754_32);
    // One configurable entry describes every service of channel 2.
    bus.mChannels[2].mServices[1] = CatalogueService(1, ConfigurationModule::VALUE_FORMAT_IEE754_32, 1, 1, true);
    return record;
}

// Fields left out are zero and not configurable, so Presentation(0) is the plainest presentation a
// service can have.
sServiceSettingType Presentation(double offset, bool configurable = false, int unit = 0, double resolution = 0.0,
                                 double precision = 0.0)
{
    sServiceSettingType presentation;
    presentation.mConfigurable = configurable;
    presentation.mUnit = unit;
    presentation.mResolution = resolution;
    presentation.mOffset = offset;
    presentation.mPrecision = precision;
    return presentation;
}

// Default product 7 on TESTBUS at address 17 with three services and two monitored settings;
// service (2,5) has no catalogue entry of its own and takes channel 2's configurable one.
struct Configuration
{
    int mId = 7;
    std::string mType = "TESTPRODUCT";
    std::string mActive = "TESTBUS";
    ProductSettings::CommSettingsMapType mComm = {{"TESTBUS", {{"address", "17"}}}};
    ProductSettings::ActiveSystemDatasMapType mServices = {
        {std::make_tuple(1, 1), Presentation(1.5)},
        {std::make_tuple(1, 2), Presentation(0)},
        {std::make_tuple(2, 5), Presentation(1.5, true, 31, 0.01, 3)},
    };
    ProductSettings::ProductSettingsMapType mSettings = {{std::make_pair(1, 11), "12.5"},
                                                         {std::make_pair(1, 12), "v1.2"}};

    // Build is called anew each time, so a test can copy a Configuration, edit one field and
    // compare the outcome with the original.
    ProductSettings Build() const { return ProductSettings(mId, mType, mActive, 0, mComm, mServices, mSettings); }
};

class VirtualProductTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // In the registry only: answers run at once on the test thread.
        ASSERT_TRUE(mServer.AddFieldbusDriver(1, mDriver));
        // One card is shared: the prototype holds it and each Clone receives the same pointer.
        mCard = std::make_shared<ProductModule::ProductIdentityCard>(Catalogue());
        mPrototype.SetProductIdentityCard(mCard);
        // Clone returns a base pointer; the cast holds because TestProduct's clone is a
        // TestProduct.
        mProduct.reset(static_cast<TestProduct*>(mPrototype.Clone()));
    }

    // Withdraws the product's requests and releases its measurements while the server and the
    // driver are still alive, since members are destroyed only after TearDown.
    void TearDown() override
    {
        if (mProduct)
        {
            mProduct->ClearSystemDatas();
        }
    }

    bool InitializeWith(const Configuration& configuration)
    {
        return mProduct->Initialize(&mServer, configuration.Build());
    }

    // The journal lists hook calls in order; a clone shares its prototype's journal, so tests
    // clear it before the calls they inspect.
    std::vector<std::string> Journal() { return mProduct->mpJournal->Entries(); }

    // Declared first, so it is built before and destroyed after every member that logs.
    TestSupport::LogCapture mLog;
    std::shared_ptr<RecordingDriver> mDriver = std::make_shared<RecordingDriver>("TESTBUS");
    // A server with no configuration service; the tests use only its driver registry.
    ExtensionModule::FieldbusServer mServer{nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
    std::shared_ptr<ProductModule::ProductIdentityCard> mCard;
    TestProduct mPrototype;
    std::unique_ptr<TestProduct> mProduct;
};

TEST_F(VirtualProductTest, CloneStartsWithThePrototypesCardAndNothingElse)
{
    EXPECT_EQ(mProduct->GetProductIdentityCard(), mCard) << "the card is shared";
    // A clone has id -1 and invalid settings until Initialize gives it a configuration.
    EXPECT_EQ(mProduct->GetId(), -1);
    EXPECT_FALSE(mProduct->GetProductSettings().IsValid());
    // "NO_DRV" is the fieldbus type reported while no driver is connected.
    EXPECT_EQ(mProduct->GetConnectedFieldbusType(), "NO_DRV");
    EXPECT_TRUE(mProduct->GetConnectedFieldbus().expired());
    EXPECT_EQ(mProduct->mpJournal, mPrototype.mpJournal);

    // mUseBaseType makes TestProduct defer to the base, whose answer comes from the product
    // settings, empty before Initialize.
    mProduct->mUseBaseType = true;
    EXPECT_EQ(mProduct->GetProductType(), "") << "the base answers the configured type";
    // The base accepts no initial value; only a product such as the counting one in the manager
    // tests does.
    EXPECT_FALSE(mProduct->SetInitialValue(1, 1, 5.0, true));
}

TEST_F(VirtualProductTest, InitializeCommunicatesThenCreatesSettingsThenServices)
{
    Configuration configuration;
    ASSERT_TRUE(InitializeWith(configuration));

    // Communication starts first, then settings, then services; a service request may be answered
    // at once, so communication must already be up.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"InitializeCommunication", "AddSetting (1,11)", "AddSetting (1,12)",
                                                   "AddService (1,1)", "AddService (1,2)", "AddService (2,5)"}));
    EXPECT_EQ(mProduct->mCommSettings, configuration.mComm.at("TESTBUS"));
    EXPECT_EQ(mProduct->GetId(), 7);
    EXPECT_EQ(mProduct->GetConnectedFieldbusType(), "TESTBUS");
    EXPECT_EQ(mProduct->GetConnectedFieldbus().lock(), mDriver);
    EXPECT_TRUE(mLog.Contains("[info] [product] " + gscLabel + "Initialize, Communication initialized."));
    EXPECT_TRUE(mLog.Contains(gscLabel + "InitializeActiveServices, Active service on channel 2 of id (5) created"));
    EXPECT_TRUE(
        mLog.Contains(gscLabel + "CreateSystemData, Created system data (1, 1) of product 7 of type TESTPRODUCT"));

    // One request per service and monitored setting went to the driver.
    EXPECT_EQ(mDriver->Requests().size(), 5u);
    EXPECT_EQ(mDriver->ActiveCount(), 5u);
    // TestProduct records, per key, whether the measurement was already stored when its request
    // was added; an answer arriving at once then finds its measurement.
    for (const auto& present : mProduct->mMeasurementPresentAtRequest)
    {
        EXPECT_TRUE(present.second) << "stored before its request went out";
    }

    // A configurable presentation replaces resolution and unit; any gives its offset.
    const ConfigurationModule::sServiceConfigType& plain = mProduct->mServiceRequests.at(KeyType(1, 1));
    EXPECT_TRUE(plain.mConfigured);
    EXPECT_EQ(plain.mProductId, 7);
    EXPECT_DOUBLE_EQ(plain.mOffset, 1.5);
    EXPECT_DOUBLE_EQ(plain.mResolution, 0.5);
    EXPECT_EQ(plain.mUnitId, 7);
    // Address 101 is 100 + service 1 from CatalogueService.
    EXPECT_EQ(plain.mAddress, 101);
    // Key (2,5) uses channel 2's configurable entry, so the request's mId stays 1 while it is
    // stored under service 5.
    const ConfigurationModule::sServiceConfigType& configurable = mProduct->mServiceRequests.at(KeyType(2, 5));
    EXPECT_DOUBLE_EQ(configurable.mOffset, 1.5);
    EXPECT_DOUBLE_EQ(configurable.mResolution, 0.01);
    EXPECT_EQ(configurable.mUnitId, 31);
    EXPECT_EQ(configurable.mId, 1) << "the catalogue entry keeps its own identifier";

    CoreModule::SystemData* measurement = mProduct->GetSystemDataOfType(2, 5);
    ASSERT_NE(measurement, nullptr);
    // A measurement's parent is the product id, 7 here.
    EXPECT_EQ(measurement->GetParent(), 7);
    EXPECT_EQ(measurement->GetFormat(), ConfigurationModule::VALUE_FORMAT_IEE754_32);

    // Settings start with their configured value, valid.
    CoreModule::SystemData* number = mProduct->GetSettingOfType(1, 11);
    ASSERT_NE(number, nullptr);
    // Settings are SystemData of SettingType, stored apart from services and found through
    // GetSettingOfType.
    EXPECT_EQ(number->GetType(), CoreModule::SettingType);
    EXPECT_DOUBLE_EQ(number->GetActiveValue(), 12.5);
    EXPECT_EQ(number->GetActiveValueValidity(), 1);
    CoreModule::SystemData* text = mProduct->GetSettingOfType(1, 12);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetActiveStringValue(), "v1.2");
}

// One refusal case: how to spoil the setup, the error expected, and whether the communication hook
// was reached.
struct InitializeFailure
{
    std::string mName;
    // Edits the configuration, the product or a copy of the card before Initialize runs.
    std::function<void(Configuration&, TestProduct&, std::shared_ptr<ProductModule::ProductIdentityCard>&)> mSetUp;
    std::string mError; // expected log line after the label, empty: none
    // When true, the journal holds exactly one entry, the communication hook; when false, it is
    // empty.
    bool mCommunicationTried;
};

TEST_F(VirtualProductTest, InitializeRefusals)
{
    const InitializeFailure cases[] = {
        {"no identity card",
         [](Configuration&, TestProduct& product, std::shared_ptr<ProductModule::ProductIdentityCard>&) {
             // Without a card the product cannot check the fieldbus, so it stops before
             // communicating.
             product.SetProductIdentityCard(nullptr);
         },
         "Initialize, Product identity card not available in virtual product of type TESTPRODUCT", false},
        {"fieldbus not supported",
         [](Configuration& configuration, TestProduct&, std::shared_ptr<ProductModule::ProductIdentityCard>&) {
             // KNX is not in the card's supported list, so the refusal comes before communication.
             configuration.mActive = "KNX";
             configuration.mComm = {{"KNX", {{"address", "1"}}}};
         },
         "Initialize, Fieldbus KNX is not supported", false},
        {"no address",
         [](Configuration& configuration, TestProduct&, std::shared_ptr<ProductModule::ProductIdentityCard>&) {
             // The fieldbus is supported but the settings lack an address, so communication is
             // tried and fails.
             configuration.mComm = {{"TESTBUS", {{"speed", "9600"}}}};
         },
         "Initialize, Failed to initialize communication using fieldbus TESTBUS", true},
        {"no driver for the fieldbus",
         [](Configuration& configuration, TestProduct&, std::shared_ptr<ProductModule::ProductIdentityCard>&) {
             // OTHERBUS is supported and addressed, but the server has no driver for it.
             configuration.mActive = "OTHERBUS";
             configuration.mComm = {{"OTHERBUS", {{"address", "1"}}}};
         },
         "Initialize, Failed to initialize communication using fieldbus OTHERBUS", true},
        {"no settings for the active fieldbus",
         [](Configuration& configuration, TestProduct&, std::shared_ptr<ProductModule::ProductIdentityCard>&) {
             // The active fieldbus stays TESTBUS while the settings exist only for OTHERBUS.
             configuration.mComm = {{"OTHERBUS", {{"address", "1"}}}};
         },
         "Initialize, Failed to initialize communication using fieldbus TESTBUS", true},
        {"exception",
         [](Configuration&, TestProduct& product, std::shared_ptr<ProductModule::ProductIdentityCard>&) {
             // TestProduct throws from its communication hook; Initialize catches it and logs the
             // message.
             product.mThrowOnInitialize = true;
         },
         "Initialize, communication exploded", true},
    };
    for (const InitializeFailure& each : cases)
    {
        SCOPED_TRACE(each.mName);
        // A fresh product per case keeps the journal counts from adding up across cases.
        TestProduct product;
        product.SetProductIdentityCard(mCard);
        Configuration configuration;
        std::shared_ptr<ProductModule::ProductIdentityCard> card = mCard;
        each.mSetUp(configuration, product, card);
        mLog.Clear();
        mDriver->ClearRequests();
        EXPECT_FALSE(product.Initialize(&mServer, configuration.Build()));
        EXPECT_TRUE(mLog.Contains("[error] [product] " + gscLabel + each.mError)) << each.mError;
        // The journal shows whether the communication hook ran before the refusal.
        EXPECT_EQ(product.mpJournal->Entries().size(), each.mCommunicationTried ? 1u : 0u);
        EXPECT_TRUE(mDriver->Requests().empty());
        EXPECT_EQ(product.GetConnectedFieldbusType(), "NO_DRV");
        // The id is taken from the settings even when Initialize is refused.
        EXPECT_EQ(product.GetId(), 7);
    }

    // Settings that are not valid are refused silently.
    mLog.Clear();
    // A default ProductSettings is not valid; it is refused before any hook runs or any line is
    // logged.
    EXPECT_FALSE(mProduct->Initialize(&mServer, ProductSettings()));
    EXPECT_TRUE(mLog.Lines().empty());
    EXPECT_TRUE(Journal().empty());
}

TEST_F(VirtualProductTest, FailedCreationsAreLoggedAndTheOthersGoOn)
{
    Configuration configuration;
    configuration.mServices[std::make_tuple(1, 9)] = Presentation(0); // not in the card
    configuration.mServices[std::make_tuple(1, 3)] = Presentation(0); // refused by the product
    configuration.mServices[std::make_tuple(3, 1)] = Presentation(0); // throws
    configuration.mSettings[std::make_pair(1, 19)] = "1";             // not in the card
    configuration.mSettings[std::make_pair(1, 13)] = "abc";           // not a number
    // TestProduct refuses the request for (1,3) and throws while adding the one for (3,1).
    mProduct->mFailedKeys = {KeyType(1, 3)};
    mProduct->mThrowingKeys = {KeyType(3, 1)};
    // Channel 3 is known to the card for this test.
    ConfigurationModule::sProductConfigurationType record = Catalogue();
    // Channel 3 service 1 exists in the card so that (3,1) gets as far as its request and throws
    // there.
    record.mFieldbusContent["TESTBUS"].mChannels[3].mServices[1] =
        CatalogueService(1, ConfigurationModule::VALUE_FORMAT_U16, 1, 1);
    mProduct->SetProductIdentityCard(std::make_shared<ProductModule::ProductIdentityCard>(record));

    // Initialize reports false but goes on after each failure, so the valid keys are still
    // created.
    EXPECT_FALSE(InitializeWith(configuration)) << "some creations failed";
    const std::string error = "[error] [product] " + gscLabel;
    EXPECT_TRUE(mLog.Contains(error + "CreateSystemData, System data on channel 1 of service (9) is not available "
                                      "for product of type TESTPRODUCT"));
    EXPECT_TRUE(
        mLog.Contains(error + "InitializeActiveServices, Failed to create active service on channel 1 of id (9)"));
    EXPECT_TRUE(mLog.Contains(error + "CreateSystemData, Failed to add fieldbus request for system data (3 on channel "
                                      "1 for product 7 of type TESTPRODUCT"));
    EXPECT_TRUE(mLog.Contains(error + "CreateSystemData, request exploded for (3,1)"));
    EXPECT_TRUE(mLog.Contains(error + "InitializeMonitoredSettings, Setting on channel 1 with identifier 19 is not "
                                      "available for product of type TESTPRODUCT"));
    EXPECT_TRUE(mLog.Contains(error + "CreateSetting, Invalid value 'abc' of setting (1, 13) for product of type "
                                      "TESTPRODUCT"));

    // What failed is not kept; the rest works.
    for (const auto& key : {std::make_pair(1, 9), std::make_pair(1, 3), std::make_pair(3, 1)})
    {
        EXPECT_EQ(mProduct->GetSystemDataOfType(key.first, key.second), nullptr);
    }
    EXPECT_TRUE(mLog.Contains(error + "GetSystemDataOfType, Unable to find system data corresponding to (1, 3)"));
    EXPECT_EQ(mProduct->GetSettingOfType(1, 13), nullptr);
    EXPECT_TRUE(mLog.Contains(error + "GetSettingOfType, Unable to find setting corresponding to (1, 13)"));
    EXPECT_NE(mProduct->GetSystemDataOfType(1, 1), nullptr);
    EXPECT_NE(mProduct->GetSystemDataOfType(2, 5), nullptr);
    EXPECT_NE(mProduct->GetSettingOfType(1, 11), nullptr);
    const std::vector<std::string> journal = Journal();
    // The value "abc" is refused before any request is placed, so no AddSetting hook runs.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "AddSetting (1,13)"), 0) << "a bad value places no request";

    // A setting request the driver refuses.
    mDriver->RefuseRequests(true);
    ConfigurationModule::sSettingConfigType setting = CatalogueSetting(13, ConfigurationModule::VALUE_FORMAT_U16);
    // Since (1,13) was not stored, a direct create proceeds to the driver, which now refuses the
    // request.
    EXPECT_FALSE(mProduct->CreateSetting(1, 13, "4", setting));
    EXPECT_TRUE(mLog.Contains(error + "CreateSetting, Failed to add fieldbus request for system data of type 13 for "
                                      "product of type TESTPRODUCT"));
    EXPECT_EQ(mProduct->GetSettingOfType(1, 13), nullptr);
    mDriver->RefuseRequests(false);
}

TEST_F(VirtualProductTest, AnExistingKeyIsNotCreatedTwice)
{
    ASSERT_TRUE(InitializeWith(Configuration()));
    CoreModule::SystemData* existing = mProduct->GetSystemDataOfType(1, 1);
    mProduct->mpJournal->Clear();
    mLog.Clear();
    // Creating a key that exists returns false silently: no log, no hook, and neither the offset 9
    // nor the value "3" is applied.
    EXPECT_FALSE(mProduct->CreateSystemData(1, 1, Presentation(9)));
    EXPECT_FALSE(mProduct->CreateSetting(1, 11, "3", CatalogueSetting(11, ConfigurationModule::VALUE_FORMAT_U16)));
    EXPECT_TRUE(mLog.Lines().empty());
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(mProduct->GetSystemDataOfType(1, 1), existing);
    EXPECT_DOUBLE_EQ(mProduct->GetSettingOfType(1, 11)->GetActiveValue(), 12.5);
}

TEST_F(VirtualProductTest, AnswersBecomeValues)
{
    ASSERT_TRUE(InitializeWith(Configuration()));

    // 12.5 + offset 1.5 in unit 31 (thousandths) is 0.014 in the system unit.
    ASSERT_EQ(mDriver->Answer(2, 5, CoreModule::RAWDATA_STATUS_VALID, 12.5, "", 4242), 1);
    CoreModule::SystemData* measurement = mProduct->GetSystemDataOfType(2, 5);
    EXPECT_DOUBLE_EQ(measurement->GetActiveValue(), 0.014);
    EXPECT_EQ(measurement->GetActiveValueValidity(), 1);
    EXPECT_EQ(measurement->GiveMeYourTimestamp().ExportInTime_t(), 4242);

    // Unit 7 is converted as well; the status is the validity.
    ASSERT_EQ(mDriver->Answer(1, 1, CoreModule::RAWDATA_STATUS_VALID, 10, "", 5000), 1);
    // The answer 10 plus offset 1.5 gives 11.5, then converted from unit 7; the resolution 0.5
    // does not enter.
    EXPECT_DOUBLE_EQ(mProduct->GetSystemDataOfType(1, 1)->GetActiveValue(),
                     SystemReferentialModule::SystemUnitManagement::ConvertToSystemUnit(7, 11.5));
    // A timeout status yields validity 3 and a NaN value in place of the old one.
    ASSERT_EQ(mDriver->Answer(1, 1, CoreModule::RAWDATA_STATUS_TIMEOUT, 10, "", 5001), 1);
    EXPECT_EQ(mProduct->GetSystemDataOfType(1, 1)->GetActiveValueValidity(), 3);
    EXPECT_TRUE(std::isnan(mProduct->GetSystemDataOfType(1, 1)->GetActiveValue()));

    // A text measurement takes the text, whatever value, offset and unit say.
    ASSERT_EQ(mDriver->Answer(1, 2, CoreModule::RAWDATA_STATUS_VALID, 99, "FW 2.1", 6000), 1);
    EXPECT_EQ(mProduct->GetSystemDataOfType(1, 2)->GetActiveStringValue(), "FW 2.1");

    // Settings take the value as it is.
    ASSERT_EQ(mDriver->Answer(1, 11, CoreModule::RAWDATA_STATUS_VALID, 33, "", 7000), 1);
    CoreModule::SystemData* setting = mProduct->GetSettingOfType(1, 11);
    EXPECT_DOUBLE_EQ(setting->GetActiveValue(), 33);
    EXPECT_EQ(setting->GiveMeYourTimestamp().ExportInTime_t(), 7000);
    // Offset 5 and unit 31 are given but ignored: the setting takes 40 as it is.
    CoreModule::RawData raw;
    raw.SetSystemId(1, 11);
    raw.SetValue(40.0);
    raw.SetOffset(5);
    raw.SetUnit(31);
    raw.SetStatus(1);
    EXPECT_TRUE(mProduct->UpdateSettingFromRawData(raw));
    EXPECT_DOUBLE_EQ(setting->GetActiveValue(), 40);
    ASSERT_EQ(mDriver->Answer(1, 12, CoreModule::RAWDATA_STATUS_VALID, 0, "v2.0", 8000), 1);
    EXPECT_EQ(mProduct->GetSettingOfType(1, 12)->GetActiveStringValue(), "v2.0");

    // No measurement for the key: logged, nothing changes.
    mLog.Clear();
    // Key (5,6) is neither a service nor a setting, so both updates fail and log one line each, in
    // call order.
    raw.SetSystemId(5, 6);
    EXPECT_FALSE(mProduct->UpdateSystemDataFromRawData(raw));
    EXPECT_FALSE(mProduct->UpdateSettingFromRawData(raw));
    EXPECT_EQ(mLog.Texts(), (std::vector<std::string>{
                                "[error] [product] " + gscLabel +
                                    "UpdateSystemDataFromRawData, Unable to find system data corresponding to (5, 6)",
                                "[error] [product] " + gscLabel +
                                    "UpdateSettingFromRawData, Unable to find system data corresponding to (5, 6)"}));
}

class RecordingListener : public CoreModule::SystemDataListener
{
public:
    // Records each value at the moment of notification, so the order of updates can be compared.
    void SystemDataUpdated(CoreModule::SystemData* data) override { mValues.push_back(data->GetActiveValue()); }
    void SystemDataWaitInitalValue(CoreModule::SystemData*) override {}
    std::vector<double> mValues;
};

TEST_F(VirtualProductTest, ValuesListenersAndDirectUpdates)
{
    ASSERT_TRUE(InitializeWith(Configuration()));
    RecordingListener listener;
    // (1,3) is not configured by default, so registration fails with a warning rather than an
    // error.
    EXPECT_TRUE(mProduct->RegisterMeToYourSystemDataOfType(&listener, 1, 3) == false);
    EXPECT_TRUE(mLog.Contains("[warning] [product] " + gscLabel +
                              "RegisterMeToYourSystemDataOfType, Service 3 on channel 1 not available for product 7 "
                              "of type TESTPRODUCT"));
    ASSERT_TRUE(mProduct->RegisterMeToYourSystemDataOfType(&listener, 2, 5));
    EXPECT_TRUE(mLog.Contains("registered to service 5 on channel 2 of product 7 of type TESTPRODUCT"));

    // A direct update marks the value valid and notifies registered listeners, as the answer below
    // does.
    EXPECT_TRUE(mProduct->UpdateSystemDataValueOfType(2, 5, 8.25));
    double value = 0;
    int unit = 0;
    ASSERT_TRUE(mProduct->GetSystemDataValueOfType(2, 5, &value, &unit));
    EXPECT_DOUBLE_EQ(value, 8.25);
    // The unit read back is 1 although the presentation of (2,5) gives 31.
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(mProduct->GetSystemDataOfType(2, 5)->GetActiveValueValidity(), 1);
    mDriver->Answer(2, 5, 1, 12.5);
    // 8.25 from the direct update, then 0.014 from answer 12.5 as in AnswersBecomeValues.
    EXPECT_EQ(listener.mValues, (std::vector<double>{8.25, 0.014}));

    EXPECT_TRUE(mProduct->UnRegisterMeToYourSystemDataOfType(&listener, 2, 5));
    mDriver->Answer(2, 5, 1, 20);
    // After unregistering, the answer 20 still updates the measurement but no longer reaches the
    // listener.
    EXPECT_EQ(listener.mValues.size(), 2u);
    EXPECT_FALSE(mProduct->UnRegisterMeToYourSystemDataOfType(&listener, 4, 4));

    mLog.Clear();
    value = -1;
    EXPECT_FALSE(mProduct->GetSystemDataValueOfType(4, 4, &value, &unit));
    // A failed read leaves the output untouched.
    EXPECT_EQ(value, -1);
    EXPECT_FALSE(mProduct->UpdateSystemDataValueOfType(4, 4, 1));
    EXPECT_EQ(mLog.Count("Unable to find system data corresponding to (4, 4)"), 2);
}

TEST_F(VirtualProductTest, UpdateRecreatesChangedServicesAndKeepsTheRest)
{
    Configuration configuration;
    ASSERT_TRUE(InitializeWith(configuration));
    // A text on (1,2) shows afterwards whether the update kept that measurement or rebuilt it.
    mDriver->Answer(1, 2, 1, 0, "kept text");
    mProduct->mpJournal->Clear();

    Configuration next = configuration;
    next.mServices[std::make_tuple(1, 1)].mOffset = 2.5;     // recreated
    next.mServices.erase(std::make_tuple(2, 5));             // removed
    next.mServices[std::make_tuple(1, 3)] = Presentation(0); // added
    next.mSettings[std::make_pair(1, 11)] = "99";            // value text only: nothing happens
    next.mSettings.erase(std::make_pair(1, 12));             // removed
    next.mSettings[std::make_pair(1, 13)] = "0.5";           // added
    next.mSettings[std::make_pair(1, 19)] = "1";             // unknown to the card: skipped
    ASSERT_TRUE(mProduct->UpdateConfiguration(next.Build()));

    // Settings are handled first, then services; a changed service is removed and recreated, an
    // unchanged one is not touched.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"Remove (1,12)", "AddSetting (1,13)", "Remove (1,1)",
                                                   "AddService (1,1)", "Remove (2,5)", "AddService (1,3)"}));
    EXPECT_DOUBLE_EQ(mProduct->mServiceRequests.at(KeyType(1, 1)).mOffset, 2.5);
    EXPECT_EQ(mProduct->GetSystemDataOfType(1, 2)->GetActiveStringValue(), "kept text") << "unchanged, kept";
    EXPECT_EQ(mProduct->GetSystemDataOfType(2, 5), nullptr);
    EXPECT_NE(mProduct->GetSystemDataOfType(1, 3), nullptr);
    EXPECT_DOUBLE_EQ(mProduct->GetSettingOfType(1, 11)->GetActiveValue(), 12.5) << "a kept setting keeps its value";
    EXPECT_DOUBLE_EQ(mProduct->GetSettingOfType(1, 13)->GetActiveValue(), 0.5);
    EXPECT_EQ(mProduct->GetSettingOfType(1, 12), nullptr);
    // Five active requests: services (1,1), (1,2), (1,3) and settings (1,11), (1,13).
    EXPECT_EQ(mDriver->ActiveCount(), 5u) << "every withdrawn request left the driver";
    // The driver accepted the removal of (2,5), so the product no longer holds its container.
    EXPECT_FALSE(mProduct->HasContainer(2, 5));
    const ProductSettings::ActiveSystemDatasMapType& held = mProduct->GetProductSettings().GetActiveSystemDatas();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_DOUBLE_EQ(held.at(std::make_tuple(1, 1)).mOffset, 2.5) << "the new configuration is held";
    // The new value text "99" is held in the settings even though the setting itself keeps 12.5.
    EXPECT_EQ(mProduct->GetProductSettings().GetProductSettings().at(std::make_pair(1, 11)), "99");
    EXPECT_FALSE(mLog.Contains("Update product communication settings"));

    // Each of the five presentation fields counts.
    const std::function<void(sServiceSettingType&)> changes[] = {
        [](sServiceSettingType& p) { p.mConfigurable = !p.mConfigurable; },
        [](sServiceSettingType& p) { p.mUnit = 41; },
        [](sServiceSettingType& p) { p.mResolution = 0.2; },
        [](sServiceSettingType& p) { p.mOffset = -1; },
        [](sServiceSettingType& p) { p.mPrecision = 4; },
    };
    // Each change is compared against the previous configuration, since next carries every change
    // forward.
    for (const auto& change : changes)
    {
        Configuration changed = next;
        change(changed.mServices[std::make_tuple(1, 3)]);
        mProduct->mpJournal->Clear();
        ASSERT_TRUE(mProduct->UpdateConfiguration(changed.Build()));
        EXPECT_EQ(Journal(), (std::vector<std::string>{"Remove (1,3)", "AddService (1,3)"}));
        next = changed;
    }
    mProduct->mpJournal->Clear();
    ASSERT_TRUE(mProduct->UpdateConfiguration(next.Build()));
    EXPECT_TRUE(Journal().empty()) << "the same configuration changes nothing";
}

TEST_F(VirtualProductTest, UpdateOfCommunicationSettings)
{
    Configuration configuration;
    ASSERT_TRUE(InitializeWith(configuration));
    mProduct->mpJournal->Clear();

    Configuration next = configuration;
    next.mComm["TESTBUS"]["address"] = "18";
    // Makes TestProduct's communication update refuse, to show the update does not stop there.
    mProduct->mUpdateCommunicationResult = false;
    next.mServices.erase(std::make_tuple(1, 2));
    EXPECT_TRUE(mProduct->UpdateConfiguration(next.Build()));
    EXPECT_TRUE(
        mLog.Contains("[info] [product] " + gscLabel + "UpdateConfiguration, Update product communication settings"));
    EXPECT_TRUE(mLog.Contains("[error] [product] " + gscLabel + "UpdateConfiguration, Failed to update communication"));
    EXPECT_EQ(Journal(), (std::vector<std::string>{"UpdateCommunication address=18", "Remove (1,2)"}))
        << "the update goes on after a refused communication change";
    EXPECT_EQ(mProduct->GetProductSettings().GetCommAddress(), "18");

    // Settings of another fieldbus differ too; the active one's are handed over.
    mLog.Clear();
    mProduct->mpJournal->Clear();
    // Only OTHERBUS changed, yet the communication update runs and is handed TESTBUS's settings,
    // still address 18.
    next.mComm["OTHERBUS"] = {{"address", "4"}};
    EXPECT_TRUE(mProduct->UpdateConfiguration(next.Build()));
    EXPECT_EQ(Journal(), (std::vector<std::string>{"UpdateCommunication address=18"}));
}

TEST_F(VirtualProductTest, UpdateForAnotherProductIsRefused)
{
    Configuration configuration;
    ASSERT_TRUE(InitializeWith(configuration));
    mProduct->mpJournal->Clear();
    struct Case
    {
        std::function<void(Configuration&)> mChange;
        std::string mDescription;
    };
    const Case cases[] = {
        {[](Configuration& c) { c.mId = 8; }, "(id:8, type:TESTPRODUCT, comm:TESTBUS)"},
        {[](Configuration& c) { c.mType = "VR900"; }, "(id:7, type:VR900, comm:TESTBUS)"},
        {[](Configuration& c) { c.mActive = "OTHERBUS"; }, "(id:7, type:TESTPRODUCT, comm:OTHERBUS)"},
    };
    for (const Case& each : cases)
    {
        Configuration other = configuration;
        each.mChange(other);
        // Services are cleared so that an accepted update would leave removals in the journal.
        other.mServices.clear();
        EXPECT_FALSE(mProduct->UpdateConfiguration(other.Build()));
        EXPECT_TRUE(mLog.Contains("[error] [product] " + gscLabel +
                                  "UpdateConfiguration, Failed to update product 7 (type:TESTPRODUCT, comm:TESTBUS) - "
                                  "with configuration " +
                                  each.mDescription))
            << each.mDescription;
    }
    // Checked after the identity cases; the invalid settings are refused before any comparison.
    EXPECT_FALSE(mProduct->UpdateConfiguration(ProductSettings()));
    EXPECT_TRUE(mLog.Contains(gscLabel + "UpdateConfiguration, Failed to update product 7: Invalid settings"));
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(mProduct->GetProductSettings().GetActiveSystemDatas().size(), 3u);
    EXPECT_NE(mProduct->GetSystemDataOfType(1, 2), nullptr);
}

TEST_F(VirtualProductTest, ADriverThatIsGoneMeansNoDriver)
{
    ASSERT_TRUE(InitializeWith(Configuration()));
    // Requests are withdrawn while the driver still exists.
    mProduct->ClearSystemDatas();
    mServer.RemoveFieldbusDriver(1);
    std::weak_ptr<RecordingDriver> gone = mDriver;
    // The driver's last owner lets go, so the product's weak reference expires.
    mDriver.reset();
    ASSERT_TRUE(gone.expired());
    EXPECT_EQ(mProduct->GetConnectedFieldbusType(), "NO_DRV");

    mLog.Clear();
    // With no driver the product's fieldbus reads NO_DRV, so a TESTBUS configuration no longer
    // matches it.
    EXPECT_FALSE(mProduct->UpdateConfiguration(Configuration().Build())) << "it comes for another fieldbus now";
    EXPECT_FALSE(mProduct->CreateSystemData(1, 1, Presentation(0)));
    EXPECT_TRUE(mLog.Contains("GetServiceData, Unknown fieldbus : NO_DRV"));
}

TEST_F(VirtualProductTest, ClearingWithdrawsEveryRequestBeforeRelease)
{
    ASSERT_TRUE(InitializeWith(Configuration()));
    bool released = false;
    mProduct->GetSystemDataOfType(2, 5)->RegisterEvent([&released](CoreModule::SystemData*) { released = true; });
    mProduct->mpJournal->Clear();
    mProduct->ClearSystemDatas();
    EXPECT_TRUE(released);
    // Services are withdrawn before settings, each set in key order, and all before release.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"Remove (1,1)", "Remove (1,2)", "Remove (2,5)", "Remove (1,11)",
                                                   "Remove (1,12)"}));
    EXPECT_EQ(mDriver->ActiveCount(), 0u);

    mLog.Clear();
    // After clearing, both lookups fail and log in call order.
    EXPECT_FALSE(mProduct->DeleteSystemData(2, 5));
    EXPECT_FALSE(mProduct->DeleteSetting(1, 11));
    EXPECT_EQ(
        mLog.Texts(),
        (std::vector<std::string>{
            "[error] [product] " + gscLabel + "DeleteSystemData, Unable to find system data corresponding to (2, 5)",
            "[error] [product] " + gscLabel + "DeleteSetting, Unable to find system data corresponding to (1, 11)"}));
}

TEST_F(VirtualProductTest, ARefusedWithdrawalStillReleasesTheMeasurement)
{
    ASSERT_TRUE(InitializeWith(Configuration()));
    // The driver now refuses to drop requests.
    mDriver->RefuseRemovals(true);
    // The delete still succeeds and releases the measurement; only the container stays with the
    // product.
    EXPECT_TRUE(mProduct->DeleteSystemData(1, 1));
    EXPECT_TRUE(mProduct->HasContainer(1, 1)) << "the product keeps a container the driver still holds";
    // The driver still delivers to the kept container, but the product finds no measurement and
    // logs instead.
    EXPECT_EQ(mDriver->Answer(1, 1, 1, 3), 1);
    EXPECT_TRUE(mLog.Contains("UpdateSystemDataFromRawData, Unable to find system data corresponding to (1, 1)"));
    mDriver->RefuseRemovals(false);
}

// What the base refuses before anything reaches the device; the device's side is
// tested with the Modbus products on the simulated line.
TEST_F(VirtualProductTest, CommandsAndSettingWritesThatCannotStart)
{
    ConfigurationModule::sProductConfigurationType record = Catalogue();
    // A card command of one write step; the cases below fail before or at that step.
    record.mFieldbusContent["TESTBUS"].mCommands["reset"].mAuthenticationType = "none";
    record.mFieldbusContent["TESTBUS"].mCommands["reset"].mSteps = {
        {{"operation", "write"}, {"registerAddress", "1"}, {"regDataLength", "1"}, {"regValue", "1"}}};
    // Set on the prototype so that each clone made in the loop receives it.
    mPrototype.SetProductIdentityCard(std::make_shared<ProductModule::ProductIdentityCard>(record));
    Configuration withoutAddress;
    withoutAddress.mComm = {{"TESTBUS", {{"port", "1"}}}};
    struct sCase
    {
        const char* mName;
        Configuration mConfiguration;
        const char* mCommand;
        const char* mError;
    };
    const sCase cases[] = {
        {"a command the card does not know", Configuration(), "nope", "Unable to retrieve steps for command nope"},
        {"no address", withoutAddress, "reset", "Unable to register command to process."},
        {"the driver refuses the first step", Configuration(), "reset", "Unable to execute command."},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        // The old product's requests leave the driver before it is replaced.
        mProduct->ClearSystemDatas();
        mProduct.reset(static_cast<TestProduct*>(mPrototype.Clone()));
        // Without an address the product does not communicate; the test driver takes
        // no command step.
        InitializeWith(c.mConfiguration);
        mLog.Clear();
        bool called = false;
        // A refused command must not run its callback.
        EXPECT_FALSE(mProduct->ProcessCommand(
            c.mCommand, "", [&called](bool, ConfigurationModule::DictionnaryType&) { called = true; }));
        EXPECT_FALSE(called);
        EXPECT_TRUE(mLog.Contains("[error] [product] " + gscLabel + "ProcessCommand, " + c.mError))
            << ::testing::PrintToString(mLog.Texts());
    }

    mProduct->ClearSystemDatas();
    mProduct.reset(static_cast<TestProduct*>(mPrototype.Clone()));
    ASSERT_TRUE(InitializeWith(Configuration()));
    // TestProduct refuses the write request for setting 12, the last case below.
    mProduct->mFailedKeys = {KeyType(1, 12)};
    const struct
    {
        const char* mName;
        int mSetting;
        const char* mValue;
        const char* mError;
    } writes[] = {
        {"a setting the card does not know", 99, "5", "Setting not available in TESTBUS for tuple: (1,99)"},
        {"an empty value", 11, "", "UpdateSettings, Unable to update a setting with empty string value"},
        {"a setting not monitored", 13, "5",
         "UpdateSettings, Update of settings not monitored, VP:7, setting: (1, 13), value:5"},
        {"the product refuses the write", 12, "v2",
         "UpdateSettings, Failed to add fieldbus request for setting 12 for product of type TESTPRODUCT"},
    };
    for (const auto& c : writes)
    {
        SCOPED_TRACE(c.mName);
        mLog.Clear();
        mDriver->ClearRequests();
        EXPECT_FALSE(mProduct->UpdateSettings(1, c.mSetting, c.mValue));
        EXPECT_TRUE(mLog.Contains(c.mError)) << ::testing::PrintToString(mLog.Texts());
        // No case places a request on the driver.
        EXPECT_TRUE(mDriver->Requests().empty());
    }
    EXPECT_DOUBLE_EQ(mProduct->GetSettingOfType(1, 11)->GetActiveValue(), 12.5) << "a refused write changes nothing";

    // The callback's result gets productId replaced by 7 and commandId added, while other entries
    // such as value are kept.
    ConfigurationModule::DictionnaryType result = {{"productId", "x"}, {"value", "1"}};
    bool success = false;
    ConfigurationModule::DictionnaryType delivered;
    mProduct->CommandCallback(true, result, "RESET", [&](bool ok, ConfigurationModule::DictionnaryType& answer) {
        success = ok;
        delivered = answer;
    });
    EXPECT_TRUE(success);
    EXPECT_EQ(delivered,
              (ConfigurationModule::DictionnaryType{{"productId", "7"}, {"commandId", "RESET"}, {"value", "1"}}));
}

} // namespace
