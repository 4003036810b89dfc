// The sandbox's Modbus product fixtures (sandbox/fixtures/modbus-products.json
// and its simulated line sandbox/modbus/fixtures/modbus-products.json) as the
// backend meets them: documents read by the configuration reader from the
// MongoDB stand-in, every product plug-in loaded for its catalogue document, the
// virtual products created on the real Modbus driver over the simulated line.

#include "ModbusProductTestSupport.h"

#include "ConfigurationModule/MongoConfigurationService.h"
#include "CoreModule/SystemData.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusTestSupport.h"
#include "support/LogCapture.h"
#include "support/MongoStandIn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <list>
#include <sstream>

namespace
{

using namespace ProductTests;

// Reads the product fixture through the configuration reader and loads a plug-in for each
// catalogue product. Each configured device is then created on the serial driver over the
// simulated line. Finally it waits for every measurement and setting to reach its expected state
// and checks the frames on the line.
TEST(CatalogueFixture, EveryPluginServesItsDocumentAndTheDevicesAreRead)
{
    TestSupport::LogCapture wLog;
    // The database server starts from the product fixture document, and the configuration reader
    // connects to it by host and port under the MiddleEndDb name.
    TestSupport::MongoStandIn wDatabase("modbus-products.json");
    ASSERT_TRUE(wDatabase.IsRunning());
    auto wpConfiguration = std::make_shared<ConfigurationModule::MongoConfigurationService>();
    ASSERT_TRUE(wpConfiguration->Initialize("MiddleEndDb", wDatabase.Host(), wDatabase.Port()));

    SerialBusTests::Line wLine;
    // The simulated line is loaded from its own fixture file in the source tree; a failed load
    // prints the error text it returned.
    std::ifstream wFile(std::string(TARVO_SOURCE_DIR) + "/sandbox/modbus/fixtures/modbus-products.json");
    std::stringstream wFixture;
    wFixture << wFile.rdbuf();
    std::string wError;
    ASSERT_TRUE(wLine->LoadFixture(wFixture.str(), wError)) << wError;

    CatalogueStandIn wCatalogue;
    ExtensionModule::ExtensionManager wManager(ExtensionDirectory());
    ASSERT_TRUE(wManager.Initialize(&wCatalogue));
    ExtensionModule::FieldbusServer wServer(&wManager, wpConfiguration);
    ExtensionModule::ExtensionMI wExtensionMI(nullptr, &wServer);
    ConfigurationModule::sFieldbusConfigurationType wSerialBus;
    // Fieldbus 1 of the catalogue is added with its port moved to the simulated line's device, and
    // the server is activated and started before any product exists.
    ASSERT_TRUE(wpConfiguration->GetFieldbusFromCatalog(1, wSerialBus));
    wSerialBus.mSettings["serialPort"] = wLine.Device(); // the sandbox links its port name instead
    ASSERT_TRUE(wServer.AddNewFieldbusToServer(wSerialBus));
    ASSERT_TRUE(wServer.Activate());
    wServer.Start();

    // One prototype per catalogue document, its plug-in named as the backend names it.
    std::list<ConfigurationModule::sProductConfigurationType> wProducts;
    ASSERT_TRUE(wpConfiguration->GetProductsFromCatalog(wProducts));
    EXPECT_EQ(wProducts.size(), 19u);
    std::map<std::string, int> wIdByName;
    for (const ConfigurationModule::sProductConfigurationType& wProduct : wProducts)
    {
        SCOPED_TRACE(wProduct.mName);
        wCatalogue.mCards[wProduct.mId] = std::make_shared<ProductModule::ProductIdentityCard>(wProduct);
        // A document of type product names its own plug-in, while any other type, such as
        // CUSTOM_SERIALBUS, names the plug-in library by that type.
        const std::string wLibrary = wProduct.mType == "product" ? wProduct.mName : wProduct.mType;
        // Loading fills the catalogue's prototype for the product's id, which the type check and
        // the device creation below read.
        ASSERT_TRUE(wManager.LoadExtension(wProduct.mName, wLibrary, wProduct.mId));
        wIdByName[wProduct.mName] = wProduct.mId;
        // Products of the custom type are left out of the type-text check.
        if (wProduct.mType != "CUSTOM_SERIALBUS")
        {
            EXPECT_EQ(wCatalogue.mPrototypes[wProduct.mId]->GetProductType(), wProduct.mName)
                << "a model's type text is its document's name";
        }
    }

    std::list<ConfigurationModule::sVirtualProductConfigurationType> wDevices;
    ASSERT_TRUE(wpConfiguration->GetVirtualProducts(wDevices));
    // Four devices are configured, and each names its product by document name, which the
    // name-to-id map turns into the prototype to clone.
    ASSERT_EQ(wDevices.size(), 4u);
    std::map<int, std::unique_ptr<ProductModule::VirtualProduct>> wProductsById;
    for (const ConfigurationModule::sVirtualProductConfigurationType& wDevice : wDevices)
    {
        SCOPED_TRACE(wDevice.mType);
        ASSERT_EQ(wIdByName.count(wDevice.mType), 1u);
        std::unique_ptr<ProductModule::VirtualProduct> wpProduct(
            wCatalogue.mPrototypes[wIdByName[wDevice.mType]]->Clone());
        // Each clone is initialized on the server with its device's settings and reports the
        // document name as its type.
        ASSERT_TRUE(wpProduct->Initialize(&wServer, ExtensionModule::ProductSettings(wDevice)));
        EXPECT_EQ(wpProduct->GetProductType(), wDevice.mType);
        wProductsById[wDevice.mId] = std::move(wpProduct);
    }

    auto wValidity = [&](int aProduct, uint16_t aService) {
        // A missing measurement yields -1, so the wait keeps polling instead of dereferencing
        // null.
        CoreModule::SystemData* wpData = wProductsById[aProduct]->GetSystemDataOfType(1, aService);
        return wpData == nullptr ? -1 : wpData->GetActiveValueValidity();
    };
    auto wValue = [&](int aProduct, uint16_t aService) {
        return wProductsById[aProduct]->GetSystemDataOfType(1, aService)->GetActiveValue();
    };
    auto wText = [&](int aProduct, uint16_t aService) {
        return wProductsById[aProduct]->GetSystemDataOfType(1, aService)->GetActiveStringValue();
    };
    // Polls until device 1 has services 1 to 8 at validity 1 and each other listed service at its
    // exact code; on time-out the captured log is printed.
    EXPECT_TRUE(WaitUntil([&]() {
        for (uint16_t wService : {1, 2, 3, 4, 5, 6, 7, 8})
        {
            if (wValidity(1, wService) != 1)
            {
                return false;
            }
        }
        return wValidity(1, 9) == 2 && wValidity(2, 1) == 1 && wValidity(2, 9) == 1 && wValidity(3, 5) == 3 &&
               wValidity(4, 5) == 4;
    })) << ::testing::PrintToString(wLog.Texts());
    // Checks the values read: a voltage within 2.6 of 230, a counter at or above 1250, exact
    // values, and two text measurements.
    EXPECT_NEAR(wValue(1, 1), 230.0, 2.6) << "voltage around 230 V";
    EXPECT_GE(wValue(1, 4), 1250.0) << "an energy counter that moves on";
    EXPECT_DOUBLE_EQ(wValue(1, 5), 50.0);
    EXPECT_EQ(wValue(1, 6), 1.0) << "a float in little-endian registers";
    EXPECT_EQ(wText(1, 7), "J9-001");
    EXPECT_EQ(wText(1, 8), "2.10.5");
    EXPECT_DOUBLE_EQ(wValue(2, 1), 229.8);
    EXPECT_EQ(wValue(2, 9), 66.0);
    // Setting 1 of device 1 and setting 2 of device 2 are polled until the values read from the
    // line arrive; the float is compared within 1e-5.
    EXPECT_TRUE(WaitUntil([&]() { return wProductsById[1]->GetSettingOfType(1, 1)->GetActiveValue() == 40.0; }));
    EXPECT_TRUE(WaitUntil(
        [&]() { return std::fabs(wProductsById[2]->GetSettingOfType(1, 2)->GetActiveValue() - 3.14159) < 1e-5; }));

    // J9+ on slave 5: the time is broadcast, and its group of four is one block read.
    bool wBroadcast = false;
    for (const std::string& wHex : wLine.Hex())
    {
        // A frame starting 00 is addressed to Modbus address 0, the broadcast address, and any
        // such frame whose function byte is 41 counts.
        wBroadcast = wBroadcast || wHex.compare(0, 5, "00 41") == 0;
    }
    EXPECT_TRUE(wBroadcast);
    // Clearing and then waiting for 30 new frames, for up to 20 seconds, means the reads checked
    // below were all sent after start-up.
    wLine->ClearFrames();
    ASSERT_TRUE(wLine->WaitForFrames(30, std::chrono::seconds(20)));
    int wBlockReads = 0;
    for (const ModbusSimulation::RecordedFrame& wFrame : wLine->Frames())
    {
        // Only frames to slave 5 with function 3 and a start word from 100 to 107 are checked.
        if (wFrame.Slave() != 5 || wFrame.Function() != 3 || wFrame.Word(2) < 100 || wFrame.Word(2) >= 108)
        {
            continue;
        }
        // Each such read must cover the whole group: slave 5, function 3, start 0x0064 = 100,
        // count 8, so registers 100 to 107. Six bytes in hex with separating spaces make 17
        // characters.
        EXPECT_EQ(ModbusSimulation::ToHex(wFrame.mBytes).substr(0, 17), "05 03 00 64 00 08")
            << "no single read inside the group";
        ++wBlockReads;
    }
    EXPECT_GT(wBlockReads, 0);

    // The devices drop their system data before they are destroyed, and only then is the fieldbus
    // deleted and the server stopped.
    for (auto& wEntry : wProductsById)
    {
        wEntry.second->ClearSystemDatas();
    }
    wProductsById.clear();
    wServer.DeleteFieldbus(1);
    wServer.Stop();
}

} // namespace
