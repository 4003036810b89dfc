// A product plug-in and a driver plug-in loaded through the real loader, with the
// fieldbus server thread delivering the driver's answers to the product.

#include "ProductTestSupport.h"

#include "CoreModule/SystemData.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/ExtensionTestSupport.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ProductModule/IProductMI.h"
#include "ProductModule/ProductIdentityCard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{

using ExtensionModule::ProductSettings;

// Gives each registered prototype the card of its catalogue entry, as the product
// catalogue does.
class CatalogueStandIn : public ProductModule::IProductMI
{
public:
    // Cards keyed by catalogue id, which the test fills before any product loads;
    // RegisterNewProduct accepts only ids found here.
    std::map<int, std::shared_ptr<ProductModule::ProductIdentityCard>> mCards;
    // Each accepted prototype, keyed by catalogue id; a later registration under the same id
    // replaces the earlier one, and the tests clone their products from these.
    std::map<int, std::shared_ptr<ProductModule::VirtualProduct>> mPrototypes;

    CoreModule::SystemData* GetVirtualProductSystemData(int, int, unsigned short) override { return nullptr; }
    // Refuses a null prototype or an id without a card by returning false. Otherwise it attaches
    // the card and keeps the prototype. This is why loading under entry 4 fails in the first test.
    bool RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int catalogueId) override
    {
        const auto card = mCards.find(catalogueId);
        if (!prototype || card == mCards.end())
        {
            return false;
        }
        // The card goes on the prototype before it is stored, so every clone made from it shares
        // the same card pointer, as the check after Clone expects.
        prototype->SetProductIdentityCard(card->second);
        mPrototypes[catalogueId] = prototype;
        return true;
    }
    // Reports status 0 for every device.
    unsigned char GetDeviceCommStatus(const std::string&, unsigned char) override { return 0; }
};

// Catalogue entry 3 on TESTBUS. Its channel 1 has service 1 at register 300 with resolution 0.5,
// and setting 11 at register 7. Given the driver's register-address answers, that yields 150
// before the offset for the service and 7 for the setting.
ConfigurationModule::sProductConfigurationType Catalogue()
{
    ConfigurationModule::sProductConfigurationType record;
    record.mId = 3;
    record.mName = "TESTPRODUCT";
    record.mType = "product";
    record.mSupportedFieldbus = {"TESTBUS"};
    // operator[] creates the TESTBUS content and channel 1 on first use, so the record needs no
    // prior setup.
    ConfigurationModule::sChannelConfigType& channel = record.mFieldbusContent["TESTBUS"].mChannels[1];
    channel.mServices[1].mId = 1;
    channel.mServices[1].mAddress = 300;
    channel.mServices[1].mLength = 1;
    channel.mServices[1].mResolution = 0.5;
    channel.mServices[1].mFormatId = ConfigurationModule::VALUE_FORMAT_U16;
    channel.mSettings[11].mId = 11;
    channel.mSettings[11].mAddress = 7;
    channel.mSettings[11].mLength = 1;
    channel.mSettings[11].mFormatId = ConfigurationModule::VALUE_FORMAT_U16;
    return record;
}

// Settings for one TESTPRODUCT instance on TESTBUS with the given slave address, the measured
// service (1, 1) carrying the given offset, and the setting (1, 11) with initial text "0".
ProductSettings Settings(double offset, const std::string& address = "5")
{
    // Only the offset is set; the rest of the presentation keeps its defaults.
    ConfigurationModule::sServiceSettingType presentation;
    presentation.mOffset = offset;
    return ProductSettings(40, "TESTPRODUCT", "TESTBUS", 0, {{"TESTBUS", {{"address", address}}}},
                           {{std::make_tuple(1, 1), presentation}}, {{std::make_pair(1, 11), "0"}});
}

// Loads the real plug-ins, clones the registered prototype, and checks that driver answers arrive
// as scaled values. It then changes offset and address, withdraws every request, and finally
// checks that no answer arrives for data that no longer exists.
TEST(ProductPlugin, LoadedProductTurnsDriverAnswersIntoValues)
{
    TestSupport::LogCapture log;
    auto configuration = std::make_shared<ExtensionTests::FakeConfigurationService>();
    // The bus gets a period_ms setting of 2, passed to the driver through the configuration.
    configuration->SetFieldbuses({ExtensionTests::Fieldbus(1, "TESTBUS", {{"period_ms", "2"}})});
    CatalogueStandIn catalogue;
    catalogue.mCards[3] = std::make_shared<ProductModule::ProductIdentityCard>(Catalogue());

    ExtensionModule::ExtensionManager manager(ExtensionTests::PluginDirectory());
    // The manager needs the catalogue before loading, because a product plug-in registers its
    // prototype through it.
    ASSERT_TRUE(manager.Initialize(&catalogue));
    ExtensionModule::FieldbusServer server(&manager, configuration);
    ExtensionModule::ExtensionMI extensionMI(nullptr, &server); // how driver plug-ins reach the server
    ASSERT_TRUE(server.Initialize());
    // The server is initialized and activated before the product plug-in loads, and the
    // ExtensionMI above already exists at that point.
    ASSERT_TRUE(server.Activate());
    ASSERT_TRUE(manager.LoadExtension("TESTPRODUCT", "TESTPRODUCT", 3));
    ASSERT_EQ(catalogue.mPrototypes.count(3), 1u);
    EXPECT_FALSE(manager.LoadExtension("TESTPRODUCT-2", "TESTPRODUCT", 4)) << "no card for entry 4";

    // Clone hands back a new object that this unique_ptr owns; the prototype stays in the
    // catalogue.
    std::unique_ptr<ProductModule::VirtualProduct> product(catalogue.mPrototypes[3]->Clone());
    EXPECT_EQ(product->GetProductIdentityCard(), catalogue.mCards[3]);
    ASSERT_TRUE(product->Initialize(&server, Settings(1.5)));
    EXPECT_EQ(product->GetConnectedFieldbusType(), "TESTBUS");

    // The test driver answers a read with its register address: 300 * 0.5 + 1.5.
    CoreModule::SystemData* measurement = product->GetSystemDataOfType(1, 1);
    ASSERT_NE(measurement, nullptr);
    // Polls, because the answer is decoded on the fieldbus server thread and not on the test
    // thread.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return measurement->GetActiveValue() == 151.5; }));
    // A good answer leaves the measurement with validity 1.
    EXPECT_EQ(measurement->GetActiveValueValidity(), 1);
    CoreModule::SystemData* setting = product->GetSettingOfType(1, 11);
    ASSERT_NE(setting, nullptr);
    // The setting carries no offset, so it shows the driver's answer for register 7 unchanged.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return setting->GetActiveValue() == 7; }));

    // A new offset recreates the measurement; a new address sends the requests again.
    ASSERT_TRUE(product->UpdateConfiguration(Settings(-0.5, "6")));
    // The pointer is fetched again because the measurement was recreated; the earlier one must not
    // be used.
    measurement = product->GetSystemDataOfType(1, 1);
    ASSERT_NE(measurement, nullptr);
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return measurement->GetActiveValue() == 149.5; }));
    EXPECT_FALSE(log.Contains("Failed to update communication"));

    // Withdraws every request, so the driver should hold none afterwards.
    product->ClearSystemDatas();
    std::shared_ptr<ExtensionModule::IFieldbusDriver> driver = server.GetFieldbusDriver("TESTBUS").lock();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->GetActiveRequestNumber(), 0) << "every request withdrawn";
    // The product is destroyed before the server stops, and no late answer may refer to its data.
    product.reset();
    server.Stop();
    EXPECT_EQ(log.Count("Unable to find system data corresponding to"), 0);
}

// Checks that a non-numeric address makes Initialize fail and creates no system data.
TEST(ProductPlugin, ProductRefusesABadAddress)
{
    TestSupport::LogCapture log;
    auto configuration = std::make_shared<ExtensionTests::FakeConfigurationService>();
    // This bus has no period setting, and the server here is initialized but never activated.
    configuration->SetFieldbuses({ExtensionTests::Fieldbus(1, "TESTBUS")});
    CatalogueStandIn catalogue;
    catalogue.mCards[3] = std::make_shared<ProductModule::ProductIdentityCard>(Catalogue());
    ExtensionModule::ExtensionManager manager(ExtensionTests::PluginDirectory());
    ASSERT_TRUE(manager.Initialize(&catalogue));
    ExtensionModule::FieldbusServer server(&manager, configuration);
    ExtensionModule::ExtensionMI extensionMI(nullptr, &server); // how driver plug-ins reach the server
    ASSERT_TRUE(server.Initialize());
    ASSERT_TRUE(manager.LoadExtension("TESTPRODUCT", "TESTPRODUCT", 3));

    std::unique_ptr<ProductModule::VirtualProduct> product(catalogue.mPrototypes[3]->Clone());
    // "x1" is not accepted as a slave address, so communication setup fails and so does
    // Initialize.
    EXPECT_FALSE(product->Initialize(&server, Settings(0, "x1")));
    EXPECT_TRUE(log.Contains("InitializeCommunication, No valid slave address."));
    EXPECT_TRUE(log.Contains("Initialize, Failed to initialize communication using fieldbus TESTBUS"));
    // After the failed initialization the measured service has no system data.
    EXPECT_EQ(product->GetSystemDataOfType(1, 1), nullptr);
    server.Stop();
}

} // namespace
