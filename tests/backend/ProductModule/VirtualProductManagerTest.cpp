// The virtual product manager with products cloned from the test plug-ins, over
// the test bus driver behind the real fieldbus server.

#include "ProductSideTestSupport.h"

#include "CoreModule/SystemData.h"
#include "ProductModule/IProductMI.h"
#include "ProductModule/ProductCatalog.h"
#include "ProductModule/VirtualProduct.h"
#include "ProductModule/VirtualProductManager.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using ProductModule::ProductCatalog;
using ProductModule::VirtualProduct;
using ProductModule::VirtualProductManager;
using ProductTests::CatalogueRecord;
using ProductTests::VirtualRecord;

// Forwards prototype registration to the catalogue; every other query answers null or status 0.
class CatalogueLink : public ProductModule::IProductMI
{
public:
    ProductCatalog* mpCatalog = nullptr;
    CoreModule::SystemData* GetVirtualProductSystemData(int, int, unsigned short) override { return nullptr; }
    bool RegisterNewProduct(std::shared_ptr<VirtualProduct> prototype, int catalogueId) override
    {
        return mpCatalog != nullptr && mpCatalog->RegisterNewProduct(prototype, catalogueId);
    }
    unsigned char GetDeviceCommStatus(const std::string&, unsigned char) override { return 0; }
};

// Prefix the manager's log lines carry before "Method, text".
const std::string gsLabel = "PN13ProductModule21VirtualProductManagerE::";

class VirtualProductManagerTest : public ::testing::Test
{
protected:
    // Order matters: the link points at the catalogue before the extension manager gets it, and
    // the products are configured before the catalogue, then the manager, is initialised.
    VirtualProductManagerTest()
    {
        mLink.mpCatalog = &mCatalog;
        mWorld.mExtensionManager.Initialize(&mLink);
        mWorld.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "product"),
                                            CatalogueRecord(2, "HEIR", "TESTPRODUCT"),
                                            CatalogueRecord(3, "COUNTER", "TESTCOUNTER")});
        EXPECT_TRUE(mCatalog.Initialize());
        mManager.Initialize();
    }

    // Line("info", "CreateVirtualProduct", "Virtual product 10 created") gives "[info] [product]
    // ", the label, then "CreateVirtualProduct, Virtual product 10 created".
    std::string Line(const char* level, const std::string& method, const std::string& text)
    {
        return std::string("[") + level + "] [product] " + gsLabel + method + ", " + text;
    }

    // Declared first, so it captures lines logged while the other members are built.
    TestSupport::LogCapture mLog;
    ProductTests::ProductWorld mWorld;
    CatalogueLink mLink;
    // Declared after mWorld and mLink because the initialisers use their members.
    ProductCatalog mCatalog{&mWorld.mExtensionManager, mWorld.mConfiguration};
    VirtualProductManager mManager{&mCatalog, &mWorld.mFieldbusServer};
};

TEST_F(VirtualProductManagerTest, CreatesProductsThatMeasure)
{
    ASSERT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(10, "TESTPRODUCT")));
    EXPECT_TRUE(mLog.Contains(Line("info", "CreateVirtualProduct", "Virtual product 10 created")));
    VirtualProduct* product = mManager.GiveMeVirtualProduct(10);
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->GetId(), 10);
    // The test bus answers with the register address: 300 * 0.5.
    double value = 0.0;
    int unit = 0;
    // Polled because the value arrives from the bus later; it reads 150.0 only after the first
    // answer.
    EXPECT_TRUE(ProductTests::WaitUntil(
        [&]() { return mManager.GetVirtualProductData(10, 1, 1, &value, &unit) && value == 150.0; }));
    EXPECT_FALSE(mManager.GetVirtualProductData(11, 1, 1, &value, &unit));

    struct sCase
    {
        const char* name;
        ConfigurationModule::sVirtualProductConfigurationType record;
        bool result;
        std::string line;
    };
    // Every case leaves only product 10: the deactivated record succeeds without creating
    // anything, and the others fail.
    const std::vector<sCase> cases = {
        {"deactivated", VirtualRecord(12, "TESTPRODUCT", "5", false), true, ""},
        {"existing", VirtualRecord(10, "HEIR", "6"), false,
         Line("error", "CreateVirtualProduct", "Failed to create virtual product 10: already exists")},
        {"unknown type", VirtualRecord(13, "NOPE"), false,
         Line("error", "CreateVirtualProduct", "Failed to create virtual product 13: instantiation error")},
        {"bad address", VirtualRecord(14, "TESTPRODUCT", "x1"), false,
         Line("error", "CreateVirtualProduct", "Failed to create virtual product 14: initialization error")},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        EXPECT_EQ(mManager.CreateVirtualProduct(c.record), c.result);
        if (!c.line.empty())
        {
            EXPECT_TRUE(mLog.Contains(c.line));
        }
        EXPECT_EQ(mManager.GetVirtualProductCount(), 1u);
    }
    EXPECT_EQ(mManager.GiveMeVirtualProduct(10), product) << "the existing product is untouched";

    // Without a fieldbus server, creation is refused and logged.
    VirtualProductManager withoutServer(&mCatalog, nullptr);
    EXPECT_FALSE(withoutServer.CreateVirtualProduct(VirtualRecord(20, "TESTPRODUCT")));
    EXPECT_TRUE(mLog.Contains(Line("error", "CreateVirtualProduct", "mpFieldbusServer == NULL")));
}

TEST_F(VirtualProductManagerTest, UpdatesCreatesOrDeletes)
{
    // Not there yet: created.
    EXPECT_TRUE(mManager.UpdateVirtualProduct(VirtualRecord(10, "TESTPRODUCT", "5")));
    EXPECT_TRUE(
        mLog.Contains(Line("info", "UpdateVirtualProduct",
                           "Failed to update virtual product 10: does not exist, will try to instanciate it.")));
    VirtualProduct* product = mManager.GiveMeVirtualProduct(10);
    ASSERT_NE(product, nullptr);

    // A new address: same product, new settings.
    EXPECT_TRUE(mManager.UpdateVirtualProduct(VirtualRecord(10, "TESTPRODUCT", "7")));
    EXPECT_TRUE(mLog.Contains(Line("info", "UpdateVirtualProduct", "Virtual product 10 updated")));
    EXPECT_EQ(mManager.GiveMeVirtualProduct(10), product);
    EXPECT_EQ(product->GetProductSettings().GetCommAddress(), "7");
    EXPECT_EQ(mManager.GetDeviceCommStatus("TESTBUS", 5), 0);

    // Another type cannot be applied: the product stays.
    EXPECT_FALSE(mManager.UpdateVirtualProduct(VirtualRecord(10, "HEIR", "7")));
    EXPECT_TRUE(
        mLog.Contains(Line("error", "UpdateVirtualProduct", "Failed to update virtual product 10: update error")));
    EXPECT_EQ(mManager.GiveMeVirtualProduct(10), product);

    // Deactivated: deleted, and that is a success.
    EXPECT_TRUE(mManager.UpdateVirtualProduct(VirtualRecord(10, "TESTPRODUCT", "7", false)));
    EXPECT_EQ(mManager.GiveMeVirtualProduct(10), nullptr);
    EXPECT_TRUE(mLog.Contains(Line("info", "DeleteVirtualProduct", "Virtual product 10 deleted and purged")));

    mLog.Clear();
    mManager.DeleteVirtualProduct(10);
    EXPECT_TRUE(mLog.Contains(Line("error", "DeleteVirtualProduct", "Virtual product 10 does not exist")));
    // GetFieldbusDriver gives a weak pointer; the driver is still registered, so lock() yields it.
    EXPECT_EQ(mWorld.mFieldbusServer.GetFieldbusDriver("TESTBUS").lock()->GetActiveRequestNumber(), 0)
        << "every request of the deleted product withdrawn";
}

TEST_F(VirtualProductManagerTest, StartUpCreationCountsDeactivatedRecords)
{
    // An empty list creates nothing, returns false and logs the info line.
    EXPECT_FALSE(mManager.InitializeProducts({}));
    EXPECT_TRUE(mLog.Contains(Line("info", "InitializeProducts", "No virtual products created")));

    mLog.Clear();
    // The deactivated record counts toward the result even though it creates nothing, so this
    // reports true with zero products.
    EXPECT_TRUE(mManager.InitializeProducts({VirtualRecord(10, "NOPE"), VirtualRecord(11, "TESTPRODUCT", "5", false)}));
    EXPECT_FALSE(mLog.Contains("No virtual products created"));
    EXPECT_EQ(mManager.GetVirtualProductCount(), 0u);

    EXPECT_TRUE(mManager.InitializeProducts(
        {VirtualRecord(10, "NOPE"), VirtualRecord(12, "TESTPRODUCT"), VirtualRecord(13, "HEIR", "6")}));
    // 12 and 13 are created; 10 fails on its unknown type.
    EXPECT_EQ(mManager.GetVirtualProductCount(), 2u);

    VirtualProductManager withoutCatalog(nullptr, &mWorld.mFieldbusServer);
    EXPECT_FALSE(withoutCatalog.InitializeProducts({VirtualRecord(14, "TESTPRODUCT")}));
    EXPECT_FALSE(withoutCatalog.ReloadVirtualProductsOfType(1, {VirtualRecord(14, "TESTPRODUCT")}));
    // Each of the two calls logs the null-catalogue line once.
    EXPECT_EQ(mLog.Count("mpProductCatalog == NULL"), 2);
}

TEST_F(VirtualProductManagerTest, ReloadRecreatesProductsOfTheTypeAndItsHeirs)
{
    const std::list<ConfigurationModule::sVirtualProductConfigurationType> records = {
        VirtualRecord(10, "TESTPRODUCT", "5"), VirtualRecord(11, "HEIR", "6"), VirtualRecord(12, "COUNTER", "7")};
    ASSERT_TRUE(mManager.InitializeProducts(records));
    VirtualProduct* counter = mManager.GiveMeVirtualProduct(12);

    // Records of other types only: nothing changes.
    EXPECT_FALSE(mManager.ReloadVirtualProductsOfType(1, {VirtualRecord(12, "COUNTER", "7")}));
    EXPECT_EQ(mManager.GiveMeVirtualProduct(12), counter);
    EXPECT_FALSE(mManager.ReloadVirtualProductsOfType(1, {}));

    mLog.Clear();
    // 10 and 11 are deleted and recreated, so the count stays 3.
    EXPECT_TRUE(mManager.ReloadVirtualProductsOfType(1, records));
    EXPECT_TRUE(mLog.Contains("Virtual product 10 deleted and purged"));
    EXPECT_TRUE(mLog.Contains("Virtual product 11 deleted and purged")) << "heir type reloaded too";
    EXPECT_FALSE(mLog.Contains("Virtual product 12 deleted"));
    EXPECT_EQ(mManager.GetVirtualProductCount(), 3u);
    EXPECT_EQ(mManager.GiveMeVirtualProduct(12), counter);

    // Products destroyed ahead of an unload come back without an error line.
    mManager.DeleteVirtualProductsOfType(1);
    EXPECT_EQ(mManager.GiveMeVirtualProduct(10), nullptr);
    EXPECT_NE(mManager.GiveMeVirtualProduct(11), nullptr) << "an heir keeps its own plug-in key";
    mLog.Clear();
    // Ids already gone are simply recreated, with no "does not exist" line.
    EXPECT_TRUE(mManager.ReloadVirtualProductsOfType(1, records));
    EXPECT_FALSE(mLog.Contains("does not exist"));
    EXPECT_NE(mManager.GiveMeVirtualProduct(10), nullptr);

    // Absent ids give the delete's error line and are created.
    mManager.DeleteVirtualProduct(10);
    mLog.Clear();
    EXPECT_TRUE(mManager.ReloadVirtualProductsOfType(1, records));
    EXPECT_TRUE(mLog.Contains(Line("error", "DeleteVirtualProduct", "Virtual product 10 does not exist")));
    EXPECT_NE(mManager.GiveMeVirtualProduct(10), nullptr);
}

TEST_F(VirtualProductManagerTest, RoutesCommandsInitialValuesAndSettingsByProductId)
{
    ASSERT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(10, "TESTPRODUCT")));
    ASSERT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(12, "COUNTER", "7")));
    bool called = false;
    // Records whether the manager ever called back.
    auto callback = [&called](bool, std::map<std::string, std::string>&) { called = true; };

    EXPECT_FALSE(mManager.ProcessVirtualProductCommand(99, "reset", "", callback));
    EXPECT_TRUE(mLog.Contains(
        Line("error", "ProcessVirtualProductCommand", "Failed to send commande on unknwon product : 99")));
    // The product cannot run commands yet: refused, never called back.
    EXPECT_FALSE(mManager.ProcessVirtualProductCommand(10, "reset", "1", callback));
    EXPECT_TRUE(mLog.Contains(
        Line("error", "ProcessVirtualProductCommand", "Unable to start the command (reset) on virtual product")));
    EXPECT_FALSE(called);

    EXPECT_FALSE(mManager.UpdateVirtualProductInitialValue(99, 1, 1, 5.0, true));
    EXPECT_TRUE(mLog.Contains(Line("error", "UpdateVirtualProductInitialValue",
                                   "Failed to send commande on unknwon product : 99, channelId : 1, service : 1")));
    // TESTPRODUCT takes no initial value, so the base's refusal comes through.
    EXPECT_FALSE(mManager.UpdateVirtualProductInitialValue(10, 1, 1, 5.0, true)) << "the base ignores it";

    // The counting product waits for its start, then counts from it.
    CoreModule::SystemData* counted = mManager.GiveMeVirtualProduct(12)->GetSystemDataOfType(1, 1);
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);
    EXPECT_TRUE(mManager.UpdateVirtualProductInitialValue(12, 1, 1, 1000.0, true));
    // 1150.0 is the start 1000.0 plus the bus's 150.0.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return counted->GetActiveValue() == 1150.0; }));

    mLog.Clear();
    mManager.UpdateVirtualProductSettings(99, 1, 11, "4");
    // An unknown product gets no log line.
    EXPECT_TRUE(mLog.Texts().empty()) << "an absent product is ignored quietly";
    mManager.UpdateVirtualProductSettings(10, 1, 11, "4");
    EXPECT_TRUE(mLog.Contains("UpdateSettings")) << "reaches the product";
}

TEST_F(VirtualProductManagerTest, CommunicationStatusOfTheFirstProductOnAnAddress)
{
    // As the expectations show, the fifth argument becomes the product's status; 21 and 20 share
    // address 5.
    ASSERT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(21, "TESTPRODUCT", "5", true, 3)));
    ASSERT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(20, "HEIR", "5", true, 7)));
    ASSERT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(22, "COUNTER", "9", true, 4)));
    // Product 20 answers 7 though created after 21.
    EXPECT_EQ(mManager.GetDeviceCommStatus("TESTBUS", 5), 7) << "lower id answers";
    EXPECT_EQ(mManager.GetDeviceCommStatus("TESTBUS", 9), 4);
    EXPECT_EQ(mManager.GetDeviceCommStatus("TESTBUS", 6), 0);
    EXPECT_EQ(mManager.GetDeviceCommStatus("SERIALBUS", 5), 0);
    mManager.DeleteVirtualProduct(20);
    // With 20 gone, 21 at the same address answers 3.
    EXPECT_EQ(mManager.GetDeviceCommStatus("TESTBUS", 5), 3);
}

// The network-management thread asks for communication status while the hub
// thread creates, updates and deletes products.
TEST_F(VirtualProductManagerTest, CommunicationStatusReadWhileProductsChange)
{
    std::atomic<bool> stop(false);
    std::atomic<int> reads(0);
    std::thread networkManagement([&]() {
        while (!stop)
        {
            const uint8_t status = mManager.GetDeviceCommStatus("TESTBUS", 5);
            // A read may see no product at address 5 (0), product 30 (2) or product 31 (3), and
            // never any other value, even mid-change.
            EXPECT_TRUE(status == 0 || status == 2 || status == 3) << static_cast<int>(status);
            ++reads;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round)
    {
        // Each round moves 30 from address 5 to 6, adds 31 at 5, then deletes both.
        EXPECT_TRUE(mManager.UpdateVirtualProduct(VirtualRecord(30, "TESTPRODUCT", "5", true, 2)));
        EXPECT_TRUE(mManager.UpdateVirtualProduct(VirtualRecord(30, "TESTPRODUCT", "6", true, 2)));
        EXPECT_TRUE(mManager.CreateVirtualProduct(VirtualRecord(31, "HEIR", "5", true, 3)));
        mManager.DeleteVirtualProduct(30);
        mManager.DeleteVirtualProduct(31);
    }
    // Makes sure the reader ran at least once while products changed.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return reads > 0; }));
    stop = true;
    networkManagement.join();
}

} // namespace
