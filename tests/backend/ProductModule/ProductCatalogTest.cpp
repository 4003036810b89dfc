// The product catalogue over the real loader and the test product plug-ins.

#include "ProductSideTestSupport.h"

#include "ProductModule/IProductMI.h"
#include "ProductModule/ProductCatalog.h"
#include "ProductModule/ProductIdentityCard.h"
#include "ProductModule/VirtualProduct.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{

using ProductModule::ProductCatalog;
using ProductTests::CatalogueRecord;

// How a loaded plug-in's prototype reaches the catalogue (the product interface's part).
class CatalogueLink : public ProductModule::IProductMI
{
public:
    // Set by the fixture before any plug-in loads; while null, registration from a plug-in is
    // refused.
    ProductCatalog* mpCatalog = nullptr;
    // The other queries of the product interface are not used here and return fixed values.
    CoreModule::SystemData* GetVirtualProductSystemData(int, int, unsigned short) override { return nullptr; }
    bool RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int catalogueId) override
    {
        // Forwards the prototype of a loaded plug-in to the catalogue, whose answer decides
        // whether the load succeeds.
        return mpCatalog != nullptr && mpCatalog->RegisterNewProduct(prototype, catalogueId);
    }
    unsigned char GetDeviceCommStatus(const std::string&, unsigned char) override { return 0; }
};

// Expected prefixes of the catalogue's and the factory's log labels, in the form LogLabel
// produces: the mangled pointer-type name followed by "::".
const std::string gsCatalogLabel = "PN13ProductModule14ProductCatalogE::";
const std::string gsFactoryLabel = "PN13ProductModule21VirtualProductFactoryE::";

class ProductCatalogTest : public ::testing::Test
{
protected:
    ProductCatalogTest()
    {
        // The link must point at the catalogue before the extension manager is initialized with
        // it, because plug-ins loaded later register through the link.
        mLink.mpCatalog = &mCatalog;
        mWorld.mExtensionManager.Initialize(&mLink);
    }

    // Returns -1 when there is no prototype for the name or the prototype has no card; otherwise
    // returns the card's product identifier.
    int CardOf(const std::string& type)
    {
        std::shared_ptr<ProductModule::VirtualProduct> prototype = mCatalog.GetRegisteredVirtualProduct(type);
        if (!prototype || !prototype->GetProductIdentityCard())
        {
            return -1;
        }
        return prototype->GetProductIdentityCard()->GetProductIdentifier();
    }

    // Declared first so that it captures lines logged while the members after it are built.
    TestSupport::LogCapture mLog;
    ProductTests::ProductWorld mWorld;
    CatalogueLink mLink;
    // Declared after mWorld, whose extension manager and configuration it is built from.
    ProductCatalog mCatalog{&mWorld.mExtensionManager, mWorld.mConfiguration};
};

TEST_F(ProductCatalogTest, LoadsOnePluginPerCatalogueProductAndRegistersItsPrototype)
{
    // As the notes show, type "product" loads the library named after the product, and any other
    // type loads the library of that type, so the first three records load and the last two fail.
    mWorld.mConfiguration->SetProducts({
        CatalogueRecord(1, "TESTPRODUCT", "product"), // libTESTPRODUCT.so under TESTPRODUCT
        CatalogueRecord(2, "HEIR", "TESTPRODUCT"),    // libTESTPRODUCT.so again, under HEIR
        CatalogueRecord(3, "COUNTER", "TESTCOUNTER"), // libTESTCOUNTER.so under COUNTER
        CatalogueRecord(4, "Missing", "Product"),     // libProduct.so: no such file
        CatalogueRecord(5, "../evil", "product"),     // refused by the loader
    });
    ASSERT_TRUE(mCatalog.Initialize());

    // Three prototypes register, and the extension count of 4 is those three plus TESTBUS; the
    // failed records 4 and 5 leave no card behind.
    EXPECT_EQ(mCatalog.NbOfRegisteredVirtualProduct(), 3u);
    EXPECT_EQ(CardOf("TESTPRODUCT"), 1);
    EXPECT_EQ(CardOf("HEIR"), 2);
    EXPECT_EQ(CardOf("COUNTER"), 3);
    EXPECT_EQ(mWorld.mExtensionManager.GetLoadedExtensionsCount(), 4u) << "TESTBUS and three products";
    for (int id : {4, 5})
    {
        EXPECT_FALSE(mCatalog.GetProductIdentityCard(id)) << "no card left behind for " << id;
    }
    EXPECT_EQ(mCatalog.GetProductName(2), "HEIR");
    // An identifier without a card gives an empty name.
    EXPECT_EQ(mCatalog.GetProductName(4), "");
    EXPECT_TRUE(mLog.Contains("libProduct.so")) << "the type names the library";
    EXPECT_TRUE(mLog.Contains("[error] [product] " + gsCatalogLabel +
                              "AddNewProductToCatalog, Failed to load the extension Missing"));
    EXPECT_TRUE(mLog.Contains("Failed to load the extension ../evil"));
    EXPECT_TRUE(
        mLog.Contains(gsFactoryLabel + "RegisterNewVirtualProduct, New virtual product registered to factory: HEIR"));
    EXPECT_TRUE(mLog.Contains("Nb of Extensions loaded: 4"));

    // Clones carry the card of their catalogue product.
    std::unique_ptr<ProductModule::VirtualProduct> clone(mCatalog.CreateProduct("HEIR"));
    // CreateProduct hands back a new object that the caller owns; the clone shares the very card
    // object the catalogue holds for identifier 2.
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetProductIdentityCard(), mCatalog.GetProductIdentityCard(2));
    EXPECT_TRUE(mLog.Contains("CreateVirtualProductOfType, virtual product created: HEIR"));
    // A name with no registered prototype yields nullptr and a factory warning.
    EXPECT_EQ(mCatalog.CreateProduct("Missing"), nullptr);
    EXPECT_TRUE(mLog.Contains("[warning] [product] " + gsFactoryLabel +
                              "CreateVirtualProductOfType, virtual product not available: Missing"));
}

TEST_F(ProductCatalogTest, InitializeFailsWithoutAnyLoadedProduct)
{
    struct sCase
    {
        const char* name;
        bool readable;
        bool emptyCatalogue;
        const char* line;
    };
    // Each case ends with no product loaded: an empty catalogue, an unreadable configuration, or a
    // single record whose library is missing.
    for (const sCase& c :
         {sCase{"empty", true, true, "Initialize, No products loaded."},
          sCase{"unreadable", false, false, "Initialize, Failed to get product catalog configuration."},
          sCase{"only broken", true, false, "Initialize, No products loaded."}})
    {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        mWorld.mConfiguration->SetReadable(c.readable);
        // Following the first test's naming rule, "NOPE" with type "product" needs a library named
        // after NOPE, which the test product plug-ins do not include.
        mWorld.mConfiguration->SetProducts(
            c.emptyCatalogue
                ? std::list<ConfigurationModule::sProductConfigurationType>{}
                : std::list<ConfigurationModule::sProductConfigurationType>{CatalogueRecord(7, "NOPE", "product")});
        // A fresh catalogue per case, so products loaded by an earlier case cannot count.
        ProductCatalog catalog(&mWorld.mExtensionManager, mWorld.mConfiguration);
        EXPECT_FALSE(catalog.Initialize());
        EXPECT_TRUE(mLog.Contains(c.line));
    }
    // An empty weak_ptr gives the catalogue no configuration at all, which fails before any
    // catalogue is read.
    ProductCatalog orphan(&mWorld.mExtensionManager, std::weak_ptr<ConfigurationModule::IConfigurationService>());
    EXPECT_FALSE(orphan.Initialize());
    EXPECT_TRUE(mLog.Contains("Initialize, Configuration not available."));
}

TEST_F(ProductCatalogTest, RefusesDuplicatesAndUnknownCatalogueEntries)
{
    mWorld.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "product")});
    ASSERT_TRUE(mCatalog.Initialize());
    // A snapshot used below to show that a refused record loads no plug-in.
    const std::size_t loaded = mWorld.mExtensionManager.GetLoadedExtensionsCount();

    // Same identifier again: refused before anything is loaded.
    EXPECT_FALSE(mCatalog.AddNewProductToCatalog(CatalogueRecord(1, "OTHER", "TESTCOUNTER")));
    // The duplicate identifier is caught when its card is added, before TESTCOUNTER is loaded, so
    // the extension count is unchanged and card 1 still belongs to TESTPRODUCT.
    EXPECT_TRUE(mLog.Contains("AddProductIdentityCard, Product identity card already in the catalog: 1"));
    EXPECT_TRUE(mLog.Contains("AddNewProductToCatalog, Could not add new product identity card to catalog"));
    EXPECT_EQ(mWorld.mExtensionManager.GetLoadedExtensionsCount(), loaded);
    EXPECT_EQ(CardOf("TESTPRODUCT"), 1);

    // A prototype for an entry without card is refused, and so is its loading.
    EXPECT_FALSE(mWorld.mExtensionManager.LoadExtension("STRAY", "TESTCOUNTER", 42));
    EXPECT_TRUE(mLog.Contains("RegisterNewProduct, Unable to register new product 'TESTCOUNTER' because product "
                              "identity card is not available in the catalog."));

    // Deleting an entry the catalogue does not hold.
    mLog.Clear();
    // Removing an identifier that is not held logs two errors, one from the removal and one from
    // DeleteProduct.
    mCatalog.DeleteProduct(9);
    EXPECT_TRUE(mLog.Contains("[error] [product] " + gsCatalogLabel +
                              "RemoveProductFromCatalog, Identity card for product 9not available."));
    EXPECT_TRUE(mLog.Contains("DeleteProduct, Failed to remove product 9 from catalog."));

    // A duplicate prototype name keeps the first prototype.
    std::shared_ptr<ProductModule::VirtualProduct> first = mCatalog.GetRegisteredVirtualProduct("TESTPRODUCT");
    // A second prototype under an existing name is refused at info level, and the first prototype
    // stays in place.
    EXPECT_FALSE(mCatalog.RegisterNewVirtualProduct("TESTPRODUCT", std::make_shared<ProductTests::TestProduct>()));
    EXPECT_TRUE(mLog.Contains("[info] [product] " + gsFactoryLabel +
                              "RegisterNewVirtualProduct, virtual product already registered: TESTPRODUCT"));
    EXPECT_EQ(mCatalog.GetRegisteredVirtualProduct("TESTPRODUCT"), first);
}

TEST_F(ProductCatalogTest, CatalogueChangesLoadUnloadAndReloadWithHeirs)
{
    mWorld.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "product"),
                                        CatalogueRecord(2, "HEIR", "TESTPRODUCT"),
                                        CatalogueRecord(3, "OTHER", "TESTCOUNTER")});
    // A new product comes with its heirs, not with unrelated products.
    ASSERT_TRUE(mCatalog.NewProductHasBeenRecorded(1));
    // Recording product 1 also loads its heir HEIR (type TESTPRODUCT), but not OTHER, whose type
    // is unrelated.
    EXPECT_EQ(CardOf("TESTPRODUCT"), 1);
    EXPECT_EQ(CardOf("HEIR"), 2);
    EXPECT_FALSE(mCatalog.IsVirtualProductRegistered("OTHER"));

    std::list<std::string> heirs;
    // Fills the list with the names of catalogue products whose type is the given name.
    mCatalog.GetHeirProductsName("TESTPRODUCT", heirs);
    EXPECT_EQ(heirs, std::list<std::string>{"HEIR"});

    // An update unloads and loads again: a new prototype; the heir's card is kept.
    std::shared_ptr<ProductModule::VirtualProduct> old = mCatalog.GetRegisteredVirtualProduct("TESTPRODUCT");
    mLog.Clear();
    // The update unloads the prototype and loads it again, so the prototype pointer changes.
    // Re-adding the heir finds its card 2 already present, which it logs, and keeps that card.
    ASSERT_TRUE(mCatalog.UpdateProduct(1));
    EXPECT_NE(mCatalog.GetRegisteredVirtualProduct("TESTPRODUCT"), old);
    EXPECT_EQ(CardOf("TESTPRODUCT"), 1);
    EXPECT_EQ(CardOf("HEIR"), 2);
    EXPECT_TRUE(mLog.Contains("virtual product unregistered: TESTPRODUCT"));
    EXPECT_TRUE(mLog.Contains("Product identity card already in the catalog: 2"));

    // Delete: prototype, card and plug-in key go.
    mCatalog.DeleteProduct(1);
    EXPECT_FALSE(mCatalog.IsVirtualProductRegistered("TESTPRODUCT"));
    EXPECT_FALSE(mCatalog.GetProductIdentityCard(1));
    EXPECT_THROW(mWorld.mExtensionManager.GetExtension("TESTPRODUCT"), std::runtime_error);
    EXPECT_TRUE(mCatalog.IsVirtualProductRegistered("HEIR"));

    // A catalogue product the database no longer has.
    EXPECT_FALSE(mCatalog.NewProductHasBeenRecorded(8));
    // Identifier 8 is not in the configuration's product list.
    EXPECT_TRUE(mLog.Contains("NewProductHasBeenRecorded, Failed to read new recorded product 8 from configuration."));
    // One whose plug-in cannot be loaded.
    mWorld.mConfiguration->SetProducts({CatalogueRecord(9, "NOLIB", "product")});
    // SetProducts replaces the whole list, and NOLIB has no library, so adding it fails.
    EXPECT_FALSE(mCatalog.NewProductHasBeenRecorded(9));
    EXPECT_TRUE(mLog.Contains("NewProductHasBeenRecorded, Failed to add new recorded product 9 to catalog."));
}

} // namespace
