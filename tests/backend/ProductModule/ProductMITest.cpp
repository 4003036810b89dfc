// The product message interface: messages delivered as the hub would, answers and
// data messages recorded as wire text, products from the test plug-ins over the
// test bus driver.

#include "ProductSideTestSupport.h"

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "ProductModule/ProductCatalog.h"
#include "ProductModule/ProductIdentityCard.h"
#include "ProductModule/ProductMI.h"
#include "ProductModule/VirtualProduct.h"
#include "ProductModule/VirtualProductManager.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using CommunicationModule::eIpcActor;
using CommunicationModule::IPC_ACTOR_CONTROLLER;
using CommunicationModule::IPC_ACTOR_HISTORIAN;
using CommunicationModule::IPC_ACTOR_MAINTENANCESHELL;
using CommunicationModule::IPC_ACTOR_MIDDLEEND;
using ProductModule::ProductMI;
using ProductTests::CatalogueRecord;
using ProductTests::RecordingHub;
using ProductTests::VirtualRecord;

// Drives a ProductMI through a RecordingHub so that each test reads like real traffic. Each test
// first sets catalogue and virtual product records in a ProductWorld configuration, then calls
// Initialize, then delivers JSON texts from chosen actors. It checks three things: what the hub
// recorded as sent, the lines the LogCapture caught, and which virtual products the manager holds.
// The extension manager must know the ProductMI before Initialize runs, and every record a message
// refers to must already be in the configuration when that message is delivered. Many case tables
// run in order and depend on the cases before them.
const std::string gsLabel = "PN13ProductModule9ProductMIE::";
// Client name that each handler registration and unregistration carries after its message id, as
// in "VIRTUALPRODUCT/" + gsClient.
const std::string gsClient = "PN13ProductModule9ProductMIE";

// Builds an error log line exactly as ProductMI writes it, for comparison with the LogCapture. For
// example, Error("X", "y") gives "[error] [product] " + gsLabel + "X, y".
std::string Error(const std::string& method, const std::string& text)
{
    return "[error] [product] " + gsLabel + method + ", " + text;
}

// A product that runs every command at once and reports it done.
class CommandProduct : public ProductTests::TestProduct
{
public:
    // The type name must match catalogue record 50, which the commands test adds by hand before
    // registering this prototype.
    CommandProduct() : ProductTests::TestProduct("CMDPRODUCT") {}
    CommandProduct(const CommandProduct& other) = default;
    // The manager builds each virtual product from a copy of the registered prototype, so the copy
    // must keep the type name.
    ProductModule::VirtualProduct* Clone() const override { return new CommandProduct(*this); }
    // The result is reported through CommandCallback before this method returns. The answer is
    // therefore already recorded when the test reads Answers right after Deliver, with no waiting.
    bool ProcessCommand(std::string command, std::string value, CommandCallbackType callback) override
    {
        // The status echoes the command value, so a command sent without a value yields "done:",
        // as the "finished without value" case expects.
        ConfigurationModule::DictionnaryType result = {{"status", "done:" + value}, {"success", "text"}};
        CommandCallback(true, result, command, callback);
        return true;
    }
};

// Members are built in declaration order and destroyed in reverse: the ProductMI goes first, then
// the hub and the world, and the log capture last. Log lines written during teardown are still
// caught.
class ProductMITest : public ::testing::Test
{
protected:
    ProductMITest()
    {
        // Giving the extension manager the ProductMI has to come before Initialize, which loads
        // the plug-ins through that manager.
        mWorld.mExtensionManager.Initialize(&mProductMI);
        // Default catalogue with only the TESTPRODUCT type; tests that need the counter or other
        // types replace it.
        mWorld.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "product")});
    }

    bool Initialize()
    {
        // Returns false when start-up finds no product to run; the table in
        // StartUpWithoutProductsFailsAndLeavesTheWatcherTimer lists the cases.
        return mProductMI.Initialize(&mHub, mWorld.mConfiguration, &mWorld.mExtensionManager, &mWorld.mFieldbusServer);
    }
    // Only meaningful after Initialize has created the manager.
    ProductModule::VirtualProductManager& Manager() { return *mProductMI.GetVirtualProductManager(); }
    // Returns nullptr for an id the manager does not hold; tests use this to see creation and
    // deletion.
    ProductModule::VirtualProduct* Product(int id) { return Manager().GiveMeVirtualProduct(id); }

    // Answers and other messages that are not the watcher's data messages.
    std::vector<std::string> Answers()
    {
        std::vector<std::string> answers;
        for (const RecordingHub::sSent& sent : mHub.Sent())
        {
            // Leaves out every "DATA_" message (DATA_INIT, DATA_UPDATE, DATA_DELETE) and
            // SETTINGS_UPDATE, which the watcher sends by itself. For example, an "ACCEPTED" reply
            // is kept and a "DATA_UPDATE" is dropped.
            if (sent.mType.compare(0, 5, "DATA_") != 0 && sent.mType != "SETTINGS_UPDATE")
            {
                // The actor number and a space come first, so an answer can be checked together
                // with the peer it went to.
                answers.push_back(std::to_string(sent.mActor) + " " + sent.mText);
            }
        }
        return answers;
    }

    TestSupport::LogCapture mLog;
    ProductTests::ProductWorld mWorld;
    RecordingHub mHub;
    ProductMI mProductMI;
};

TEST_F(ProductMITest, StartUpCreatesProductsAndAsksTheHistorianForStartingValues)
{
    // Before Initialize there is no manager data: lookups give nullptr and the bus status is 0.
    EXPECT_EQ(mProductMI.GetVirtualProductSystemData(10, 1, 1), nullptr) << "nothing before Initialize";
    EXPECT_EQ(mProductMI.GetDeviceCommStatus("TESTBUS", 5), 0);

    mWorld.mConfiguration->SetProducts(
        {CatalogueRecord(1, "TESTPRODUCT", "product"), CatalogueRecord(3, "COUNTER", "TESTCOUNTER")});
    mWorld.mConfiguration->SetVirtualProducts(
        {VirtualRecord(10, "TESTPRODUCT", "5", true, 2), VirtualRecord(12, "COUNTER", "7")});
    ASSERT_TRUE(Initialize());
    // The three handlers are registered in this order, each under the same client name.
    EXPECT_EQ(mHub.Registrations(),
              (std::vector<std::string>{"PRODUCTCATALOG/" + gsClient, "VIRTUALPRODUCT/" + gsClient,
                                        "AUTHORIZATION/" + gsClient}));
    EXPECT_TRUE(mProductMI.IsWatcherTimerRunning());
    // Product 10 provides channel 1 service 1 but no service 2, so only the first lookup succeeds.
    EXPECT_NE(mProductMI.GetVirtualProductSystemData(10, 1, 1), nullptr);
    EXPECT_EQ(mProductMI.GetVirtualProductSystemData(10, 1, 2), nullptr);
    EXPECT_EQ(mProductMI.GetDeviceCommStatus("TESTBUS", 5), 2);

    // The counter's measurement waits: the watcher asks the historian.
    const std::string request = "{\"id\":\"VIRTUALPRODUCT\",\"parameters\":{\"products\":[{\"productId\":12,"
                                "\"services\":[{\"channelId\":1,\"serviceId\":1}]}]},\"type\":\"DATA_INIT\"}";
    EXPECT_TRUE(mHub.WaitForSent(
        [&](const RecordingHub::sSent& sent) { return sent.mActor == IPC_ACTOR_HISTORIAN && sent.mText == request; }));
    // Product 10 needs no starting value and reports the value 150 with status 1 right away.
    EXPECT_TRUE(mHub.WaitForSent([](const RecordingHub::sSent& sent) {
        return sent.mActor == IPC_ACTOR_HISTORIAN && sent.mType == "DATA_UPDATE" &&
               sent.mText.find("{\"channelId\":1,\"serviceId\":1,\"status\":1,\"timestamp\":") != std::string::npos &&
               sent.mText.find("\"value\":150}") != std::string::npos;
    })) << "product 10 measures";

    // The historian's answer sets the start; the counter goes on from it.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_HISTORIAN,
                             "{\"id\":\"VIRTUALPRODUCT\",\"type\":\"DATA_INIT\",\"parameters\":{\"products\":[{"
                             "\"productId\":12,\"channelId\":1,\"serviceId\":1,\"value\":1000,\"status\":1}]}}"));
    EXPECT_TRUE(mHub.WaitForSent([](const RecordingHub::sSent& sent) {
        return sent.mType == "DATA_UPDATE" && sent.mText.find("\"productId\":12") != std::string::npos &&
               sent.mText.find("\"value\":1150}") != std::string::npos;
    }));
    // The message after << is only evaluated when the expectation fails, so front() is only read
    // on a non-empty vector.
    EXPECT_TRUE(Answers().empty()) << Answers().front();
}

TEST_F(ProductMITest, StartUpWithoutProductsFailsAndLeavesTheWatcherTimer)
{
    // Each case holds the records to load and the expected return of Initialize, which must also
    // match whether the watcher timer runs.
    struct sCase
    {
        const char* name;
        std::list<ConfigurationModule::sProductConfigurationType> catalogue;
        std::list<ConfigurationModule::sVirtualProductConfigurationType> products;
        bool result;
    };
    // A deactivated record still makes start-up succeed, while a missing catalogue or a missing
    // virtual product list makes it fail.
    for (const sCase& c : {sCase{"no virtual product", {CatalogueRecord(1, "TESTPRODUCT", "product")}, {}, false},
                           sCase{"empty catalogue", {}, {VirtualRecord(10, "TESTPRODUCT")}, false},
                           sCase{"only deactivated",
                                 {CatalogueRecord(1, "TESTPRODUCT", "product")},
                                 {VirtualRecord(10, "TESTPRODUCT", "5", false)},
                                 true}})
    {
        SCOPED_TRACE(c.name);
        // A fresh world, hub and ProductMI per case, so no registration or product carries over
        // from one case to the next.
        ProductTests::ProductWorld world;
        RecordingHub hub;
        ProductMI productMI;
        world.mExtensionManager.Initialize(&productMI);
        world.mConfiguration->SetProducts(c.catalogue);
        world.mConfiguration->SetVirtualProducts(c.products);
        EXPECT_EQ(productMI.Initialize(&hub, world.mConfiguration, &world.mExtensionManager, &world.mFieldbusServer),
                  c.result);
        EXPECT_EQ(productMI.IsWatcherTimerRunning(), c.result);
        // Registration happens before the configuration is judged, so a failed start still leaves
        // three handlers registered.
        EXPECT_EQ(hub.Registrations().size(), 3u) << "handlers are registered whatever the outcome";
    }
}

TEST_F(ProductMITest, DestructionUnregistersAndReleasesTheWatcher)
{
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT")});
    {
        // An inner scope lets the ProductMI be destroyed before the checks that follow, while mHub
        // outlives it and records the unregistrations.
        ProductTests::ProductWorld world;
        ProductMI productMI;
        world.mExtensionManager.Initialize(&productMI);
        world.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "product")});
        world.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT")});
        ASSERT_TRUE(
            productMI.Initialize(&mHub, world.mConfiguration, &world.mExtensionManager, &world.mFieldbusServer));
        // While a ProductMI with a watcher exists, the factory's static notifier is set.
        EXPECT_NE(CoreModule::SystemDataFactory::mspDataNotifier, nullptr);
    }
    // The destructor clears the static notifier, so a later ProductMI cannot reach a watcher that
    // no longer exists.
    EXPECT_EQ(CoreModule::SystemDataFactory::mspDataNotifier, nullptr);
    // Unregistration follows the same order as registration.
    EXPECT_EQ(mHub.Unregistrations(),
              (std::vector<std::string>{"PRODUCTCATALOG/" + gsClient, "VIRTUALPRODUCT/" + gsClient,
                                        "AUTHORIZATION/" + gsClient}));
}

TEST_F(ProductMITest, CatalogueMessagesAreAnsweredExactly)
{
    // The catalogue is still the fixture's default at this point, so only product 10 is created.
    // Counter 12 has no type yet, and Initialize's result is not needed.
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT"), VirtualRecord(12, "COUNTER", "7")});
    Initialize();
    ASSERT_NE(Product(10), nullptr);
    // The catalogue records are extended after start-up, so that ADD can read record 3 and create
    // the waiting counter 12. Record 4 names a type no plug-in provides.
    mWorld.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "product"),
                                        CatalogueRecord(3, "COUNTER", "TESTCOUNTER"),
                                        CatalogueRecord(4, "NOLIB", "product")});
    struct sCase
    {
        const char* name;
        eIpcActor sender;
        std::string text;
        // An empty answer means the case expects no reply at all, only the log line.
        std::string answer; // empty: none
        std::string line;
    };
    // Replies go back to the middle end, so each expected answer begins with its actor number.
    const std::string me = std::to_string(IPC_ACTOR_MIDDLEEND) + " ";
    // The cases run in order: "add" creates counter 12, and "delete" later removes it together
    // with catalogue card 3. In the log lines, actor 3 is the middle end and actor 5 is the
    // historian.
    const std::vector<sCase> cases = {
        {"add", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"ADD","parameters":{"id":3,"note":"x"}})",
         me + R"({"id":"PRODUCTCATALOG","parameters":{"id":3,"note":"x"},"type":"ACCEPTED"})",
         "Virtual product 12 created"},
        {"add without plug-in", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"ADD","parameters":{"id":4}})",
         me + R"({"id":"PRODUCTCATALOG","parameters":{"id":4},"type":"REJECTED"})",
         Error("ProcessProductCatalogMessage", "Error occured during load product (4) plugin")},
        {"update", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"UPDATE","parameters":{"id":1}})",
         me + R"({"id":"PRODUCTCATALOG","parameters":{"id":1},"type":"ACCEPTED"})", "Virtual product 10 created"},
        {"update without plug-in", IPC_ACTOR_MIDDLEEND,
         R"({"id":"PRODUCTCATALOG","type":"UPDATE","parameters":{"id":4}})",
         me + R"({"id":"PRODUCTCATALOG","parameters":{"id":4},"type":"REJECTED"})",
         Error("ProcessProductCatalogMessage", "Error occured during reload product (4) plugin")},
        {"delete", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"DELETE","parameters":{"id":3}})", "",
         "Virtual product 12 of type COUNTER deleted before its plug-in is unloaded"},
        {"missing id", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"ADD","parameters":{}})", "",
         Error("ProcessProductCatalogMessage", "Missing parameter 'id'")},
        {"id of another kind", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"ADD","parameters":{"id":"3"}})",
         "",
         Error("ProcessProductCatalogMessage", "Message 'PRODUCTCATALOG'/'ADD' from actor 3 dropped: "
                                               "get_value< integer > called on string Value")},
        {"other peer", IPC_ACTOR_HISTORIAN, R"({"id":"PRODUCTCATALOG","type":"ADD","parameters":{"id":3}})", "",
         Error("ProcessProductCatalogMessage",
               "Message 'PRODUCTCATALOG'/'ADD' from actor 5 dropped: accepted only from the middle end")},
        {"other type", IPC_ACTOR_MIDDLEEND, R"({"id":"PRODUCTCATALOG","type":"FOO","parameters":{"id":3}})", "",
         Error("ProcessProductCatalogMessage", "Ipc type (FOO) not yet handled")},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both recorders are cleared first, so the answer and the log line checked belong to this
        // case alone.
        mHub.Clear();
        mLog.Clear();
        ASSERT_TRUE(mHub.Deliver(c.sender, c.text));
        const std::vector<std::string> answers = Answers();
        if (c.answer.empty())
        {
            EXPECT_TRUE(answers.empty()) << answers.front();
        }
        else
        {
            EXPECT_EQ(answers, std::vector<std::string>{c.answer});
        }
        EXPECT_TRUE(mLog.Contains(c.line)) << c.line;
    }
    // After the refused update the product of the reloaded type runs again; the
    // deleted catalogue product's virtual product is gone.
    EXPECT_NE(Product(10), nullptr);
    // Deleting catalogue card 3 took its virtual product 12 with it, and the card can no longer be
    // found.
    EXPECT_EQ(Product(12), nullptr);
    EXPECT_FALSE(mProductMI.GetProductCatalog()->GetProductIdentityCard(3));

    // A direct call with a foreign id bypasses the hub's routing; the handler then logs that the
    // id is not its own.
    CommunicationModule::InterprocessMessage stray("OTHER", "ADD");
    mProductMI.ProcessProductCatalogMessage(IPC_ACTOR_MIDDLEEND, stray);
    EXPECT_TRUE(mLog.Contains(Error("ProcessProductCatalogMessage", "Message with id 'OTHER' not handled here!")));
}

// "REJECTED" tells the truth: a refused update leaves the catalogue product and its
// virtual products running as before.
TEST_F(ProductMITest, RefusedCatalogueUpdatesLeaveTheProductRunning)
{
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT")});
    ASSERT_TRUE(Initialize());
    ProductModule::VirtualProduct* running = Product(10);
    ASSERT_NE(running, nullptr);
    const std::string update = R"({"id":"PRODUCTCATALOG","type":"UPDATE","parameters":{"id":1}})";
    const std::string rejected = std::to_string(IPC_ACTOR_MIDDLEEND) + " " +
                                 R"({"id":"PRODUCTCATALOG","parameters":{"id":1},"type":"REJECTED"})";

    // The record can no longer be read (a document the reader refuses): nothing changes,
    // not even for a moment.
    mWorld.mConfiguration->SetProducts({});
    mHub.Clear();
    mLog.Clear();
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, update));
    EXPECT_EQ(Answers(), std::vector<std::string>{rejected});
    // The pointer is compared, not just checked for null: the product was not deleted and built
    // again.
    EXPECT_EQ(Product(10), running);
    EXPECT_FALSE(mLog.Contains("deleted before its plug-in is unloaded"));
    EXPECT_TRUE(mLog.Contains("NewProductHasBeenRecorded, Failed to read new recorded product 1 from configuration."));
    EXPECT_TRUE(mWorld.mExtensionManager.GetExtension("TESTPRODUCT").lock());

    // The record is read but its plug-in cannot be loaded: the product comes back as it
    // was, and so do its virtual products, measuring.
    mWorld.mConfiguration->SetProducts({CatalogueRecord(1, "TESTPRODUCT", "NOLIB")});
    mHub.Clear();
    mLog.Clear();
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, update));
    EXPECT_EQ(Answers(), std::vector<std::string>{rejected});
    EXPECT_TRUE(mLog.Contains("[info] [product] PN13ProductModule14ProductCatalogE::UpdateProduct, Catalogue product "
                              "1 kept as it was"));
    // The card keeps its former type "product" rather than the refused "NOLIB".
    std::shared_ptr<ProductModule::ProductIdentityCard> card =
        mProductMI.GetProductCatalog()->GetProductIdentityCard(1);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->GetProductType(), "product");
    ASSERT_NE(Product(10), nullptr);
    // The system data is fetched again, since product 10 was rebuilt. Waiting for 150 shows it
    // measures again.
    CoreModule::SystemData* measured = mProductMI.GetVirtualProductSystemData(10, 1, 1);
    ASSERT_NE(measured, nullptr);
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return measured->GetActiveValue() == 150.0; }));
}

TEST_F(ProductMITest, VirtualProductMessagesChangeProductsWithoutAnswer)
{
    // Only a deactivated record at start-up: nothing is created, yet Initialize succeeds and
    // starts the watcher.
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT", "5", false)});
    ASSERT_TRUE(Initialize());
    EXPECT_TRUE(mProductMI.IsWatcherTimerRunning()) << "a deactivated record counts at start-up";

    // New records for the messages below: 11 is active, 13 is deactivated, and 14 has a type that
    // cannot be created.
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(11, "TESTPRODUCT", "5"),
                                               VirtualRecord(13, "TESTPRODUCT", "6", false),
                                               VirtualRecord(14, "NOPE")});
    struct sCase
    {
        const char* name;
        eIpcActor sender;
        std::string type;
        std::string parameters;
        std::string line;
        std::function<bool()> check;
    };
    // The cases run in order and share state: 11 is created, updated to address "8", then
    // deactivated and deleted, so "delete absent" finds it gone.
    const std::vector<sCase> cases = {
        {"add", IPC_ACTOR_MIDDLEEND, "ADD", R"({"id":11})", "Virtual product 11 created",
         [&]() { return Product(11) != nullptr; }},
        {"add deactivated", IPC_ACTOR_MIDDLEEND, "ADD", R"({"id":13})",
         "[debug] [product] " + gsLabel +
             "ProcessVirtualProductMessage, Product (13) is not activated, then not instanciated",
         [&]() { return Product(13) == nullptr; }},
        {"add unknown", IPC_ACTOR_MIDDLEEND, "ADD", R"({"id":99})",
         Error("ProcessVirtualProductMessage", "Unable to retrieve virtual product (99) configuration."), nullptr},
        {"add failing", IPC_ACTOR_MIDDLEEND, "ADD", R"({"id":14})",
         Error("ProcessVirtualProductMessage", "Unable to create virtual product (14)."), nullptr},
        {"update", IPC_ACTOR_MIDDLEEND, "UPDATE", R"({"id":11})", "Virtual product 11 updated",
         [&]() { return Product(11)->GetProductSettings().GetCommAddress() == "8"; }},
        {"update failing", IPC_ACTOR_MIDDLEEND, "UPDATE", R"({"id":14})",
         Error("ProcessVirtualProductMessage", "Unable to update virtual product (14)."), nullptr},
        {"missing id", IPC_ACTOR_MIDDLEEND, "DELETE", R"({})",
         Error("ProcessVirtualProductMessage", "Missing parameter 'id'!"), nullptr},
        {"id of another kind", IPC_ACTOR_MIDDLEEND, "DELETE", R"({"id":[11]})",
         "Message 'VIRTUALPRODUCT'/'DELETE' from actor 3 dropped: get_value< integer > called on Array Value",
         [&]() { return Product(11) != nullptr; }},
        {"other peer", IPC_ACTOR_MAINTENANCESHELL, "DELETE", R"({"id":11})",
         "Message 'VIRTUALPRODUCT'/'DELETE' from actor 4 dropped: accepted only from the middle end",
         [&]() { return Product(11) != nullptr; }},
        {"update deactivated", IPC_ACTOR_MIDDLEEND, "UPDATE", R"({"id":11})",
         "[debug] [product] " + gsLabel + "ProcessVirtualProductMessage, Product (11) is deactivated, then deleted",
         [&]() { return Product(11) == nullptr; }},
        {"delete absent", IPC_ACTOR_MIDDLEEND, "DELETE", R"({"id":11})", "Virtual product 11 does not exist", nullptr},
        {"other type", IPC_ACTOR_MIDDLEEND, "FOO", R"({"id":11})",
         Error("ProcessVirtualProductMessage", " Message type (FOO) not handled"), nullptr},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The record is changed just before "update" so that the update has a new address to pick
        // up.
        if (std::string(c.name) == "update")
        {
            mWorld.mConfiguration->PutVirtualProduct(VirtualRecord(11, "TESTPRODUCT", "8"));
        }
        // Deactivating the record makes the next UPDATE delete product 11 instead of updating it.
        if (std::string(c.name) == "update deactivated")
        {
            mWorld.mConfiguration->PutVirtualProduct(VirtualRecord(11, "TESTPRODUCT", "8", false));
        }
        mLog.Clear();
        ASSERT_TRUE(mHub.Deliver(c.sender, R"({"id":"VIRTUALPRODUCT","type":")" + c.type + R"(","parameters":)" +
                                               c.parameters + "}"));
        EXPECT_TRUE(mLog.Contains(c.line)) << c.line;
        if (c.check)
        {
            EXPECT_TRUE(c.check());
        }
    }
    // The hub is never cleared in this test, so this covers every message since Initialize: none
    // of these handlers replies.
    EXPECT_TRUE(Answers().empty()) << Answers().front();
    // Deleting product 11 sends DATA_DELETE messages for its data.
    EXPECT_TRUE(mHub.WaitForSent([](const RecordingHub::sSent& sent) {
        return sent.mType == "DATA_DELETE" && sent.mText.find("\"productId\":11") != std::string::npos;
    })) << "the deleted product's measurements are reported gone";
}

TEST_F(ProductMITest, WatcherTimerStartsOnlyOnceAProductMayExist)
{
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(13, "TESTPRODUCT", "6", false)});
    // The configuration is empty when Initialize runs, so start-up fails and the watcher stays
    // off.
    mWorld.mConfiguration->SetVirtualProducts({});
    EXPECT_FALSE(Initialize());
    EXPECT_FALSE(mProductMI.IsWatcherTimerRunning());
    mWorld.mConfiguration->SetVirtualProducts(
        {VirtualRecord(13, "TESTPRODUCT", "6", false), VirtualRecord(11, "TESTPRODUCT", "5")});
    // Adding a deactivated record creates nothing, so the timer stays off.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, R"({"id":"VIRTUALPRODUCT","type":"ADD","parameters":{"id":13}})"));
    EXPECT_FALSE(mProductMI.IsWatcherTimerRunning());
    // The first product actually created starts the timer.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, R"({"id":"VIRTUALPRODUCT","type":"ADD","parameters":{"id":11}})"));
    EXPECT_TRUE(mProductMI.IsWatcherTimerRunning());
}

TEST_F(ProductMITest, CommandsAreAnsweredOnceAtOnceOrAtTheirEnd)
{
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT")});
    ASSERT_TRUE(Initialize());
    // A product type that runs commands, registered like a plug-in's prototype.
    ASSERT_TRUE(mProductMI.GetProductCatalog()->AddProductIdentityCard(
        std::make_shared<ProductModule::ProductIdentityCard>(CatalogueRecord(50, "CMDPRODUCT", "product"))));
    ASSERT_TRUE(mProductMI.RegisterNewProduct(std::make_shared<CommandProduct>(), 50));
    ConfigurationModule::sVirtualProductConfigurationType record = VirtualRecord(60, "CMDPRODUCT");
    // Services and settings are cleared so that the command product is built with nothing to set
    // up.
    record.mServices.clear();
    record.mSettings.clear();
    mWorld.mConfiguration->PutVirtualProduct(record);
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, R"({"id":"VIRTUALPRODUCT","type":"ADD","parameters":{"id":60}})"));
    ASSERT_NE(Product(60), nullptr);

    // The same refusal is expected when commandId is missing and when productId is not a number.
    const std::string missing =
        R"({"id":"VIRTUALPRODUCT","parameters":{"message":"Missing parameters 'productId' or 'id' or 'commandId'","success":false},"type":"COMMAND_PRODUCT"})";
    struct sCase
    {
        const char* name;
        eIpcActor sender;
        std::string parameters;
        std::string answer;
    };
    // Each case expects exactly one answer sent back to its sender. The finished answers echo id
    // and productId as strings, for example "7" and "60".
    const std::vector<sCase> cases = {
        {"no commandId", IPC_ACTOR_MIDDLEEND, R"({"productId":10,"id":7})", missing},
        {"productId of another kind", IPC_ACTOR_MAINTENANCESHELL, R"({"productId":"10","id":7,"commandId":"reset"})",
         missing},
        {"absent product", IPC_ACTOR_MIDDLEEND, R"({"productId":99,"id":7,"commandId":"reset"})",
         R"({"id":"VIRTUALPRODUCT","parameters":{"message":"Unable to start command reset on product 99","success":false},"type":"COMMAND_PRODUCT"})"},
        {"product without commands", IPC_ACTOR_MAINTENANCESHELL, R"({"productId":10,"id":7,"commandId":"reset"})",
         R"({"id":"VIRTUALPRODUCT","parameters":{"message":"Unable to start command reset on product 10","success":false},"type":"COMMAND_PRODUCT"})"},
        {"finished", IPC_ACTOR_MIDDLEEND, R"({"productId":60,"id":7,"commandId":"reset","value":"2"})",
         R"({"id":"VIRTUALPRODUCT","parameters":{"commandId":"reset","id":"7","productId":"60","status":"done:2","success":true},"type":"COMMAND_PRODUCT"})"},
        {"finished without value", IPC_ACTOR_MIDDLEEND, R"({"productId":60,"id":8,"commandId":"sync"})",
         R"({"id":"VIRTUALPRODUCT","parameters":{"commandId":"sync","id":"8","productId":"60","status":"done:","success":true},"type":"COMMAND_PRODUCT"})"},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        mHub.Clear();
        ASSERT_TRUE(mHub.Deliver(c.sender, R"({"id":"VIRTUALPRODUCT","type":"COMMAND_PRODUCT","parameters":)" +
                                               c.parameters + "}"));
        // The expected answer is prefixed with the sender, so a reply to the wrong peer fails the
        // case.
        EXPECT_EQ(Answers(), std::vector<std::string>{std::to_string(c.sender) + " " + c.answer});
    }
}

TEST_F(ProductMITest, InitialValuesOnlyFromTheHistorianElementByElement)
{
    mWorld.mConfiguration->SetProducts(
        {CatalogueRecord(1, "TESTPRODUCT", "product"), CatalogueRecord(3, "COUNTER", "TESTCOUNTER")});
    ConfigurationModule::sVirtualProductConfigurationType counter = VirtualRecord(12, "COUNTER", "7");
    // Counter 12 gets a second service (1, 2), giving one product with two values that wait apart.
    counter.mServices[std::make_tuple(1, 2)] = ConfigurationModule::sServiceSettingType();
    mWorld.mConfiguration->SetVirtualProducts({counter, VirtualRecord(13, "COUNTER", "8")});
    ASSERT_TRUE(Initialize());
    CoreModule::SystemData* first = mProductMI.GetVirtualProductSystemData(12, 1, 1);
    CoreModule::SystemData* second = mProductMI.GetVirtualProductSystemData(12, 1, 2);
    CoreModule::SystemData* other = mProductMI.GetVirtualProductSystemData(13, 1, 1);
    ASSERT_TRUE(first && second && other);

    auto dataInit = [](const std::string& products) {
        return R"({"id":"VIRTUALPRODUCT","type":"DATA_INIT","parameters":{"products":)" + products + "}}";
    };
    // Not from the historian: nothing applied.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND,
                             dataInit(R"([{"productId":12,"channelId":1,"serviceId":1,"value":5,"status":1}])")));
    EXPECT_TRUE(mLog.Contains(Error("ProcessVirtualProductMessage",
                                    "Message 'VIRTUALPRODUCT'/'DATA_INIT' from actor 3 dropped: accepted only from "
                                    "the historian")));
    EXPECT_EQ(first->GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);

    // A broken element is skipped with a line, the others are applied; a value not
    // valid still ends the wait, and "nan" is read as the message layer writes it.
    mLog.Clear();
    // The batch holds a bare number, an element without status, a string value, a valid element, a
    // "nan" value with status 2, and an unknown product 99.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_HISTORIAN, dataInit(R"([
        7,
        {"productId":12,"channelId":1,"serviceId":1,"value":1000.5},
        {"productId":12,"channelId":1,"serviceId":1,"value":"1000","status":1},
        {"productId":12,"channelId":1,"serviceId":1,"value":1000.5,"status":1},
        {"productId":12,"channelId":1,"serviceId":2,"value":"nan","status":2},
        {"productId":99,"channelId":1,"serviceId":1,"value":1,"status":1}])")));
    // Exactly two elements are logged as missing parameters. The other elements are still applied
    // or logged on their own.
    EXPECT_EQ(mLog.Count(Error("InitialiseProductData", "Missing product parameters 'productId' or 'channelId' or "
                                                        "'serviceId' or 'value' or 'status'")),
              2);
    EXPECT_TRUE(mLog.Contains("Failed to send commande on unknwon product : 99, channelId : 1, service : 1"));
    // The valid element starts service 1 at 1000.5, and later updates reach 1150.5.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return first->GetActiveValue() == 1150.5; }));
    // The "nan" element still ends service 2's wait, and the count then starts from 0.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return second->GetActiveValue() == 302.0; })) << "counts from 0";
    // Product 13 was not named in the batch and keeps waiting.
    EXPECT_EQ(other->GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);

    // More elements than a 16-bit index reaches: the last one still counts.
    std::ostringstream many;
    many << "[";
    // 70000 fillers put the real element past index 65535, the last index a 16-bit counter
    // reaches.
    for (int index = 0; index < 70000; ++index)
    {
        many << "0,";
    }
    many << R"({"productId":13,"channelId":1,"serviceId":1,"value":20,"status":1}])";
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_HISTORIAN, dataInit(many.str())));
    // Product 13 starts at 20 and reaches 170, showing the last element was applied.
    EXPECT_TRUE(ProductTests::WaitUntil([&]() { return other->GetActiveValue() == 170.0; }));

    mLog.Clear();
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_HISTORIAN, R"({"id":"VIRTUALPRODUCT","type":"DATA_INIT","parameters":{}})"));
    EXPECT_TRUE(mLog.Contains(Error("InitialiseProductData", "Missing parameter 'products'")));
    // An object given as "products" is dropped with the reader's message, logged with actor 5, the
    // historian.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_HISTORIAN, dataInit(R"({"productId":12})")));
    EXPECT_TRUE(mLog.Contains("Message 'VIRTUALPRODUCT'/'DATA_INIT' from actor 5 dropped: get_value< Array > called "
                              "on Object Value"));
    EXPECT_TRUE(Answers().empty());
}

TEST_F(ProductMITest, SettingChangesAndCacheReload)
{
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT")});
    ASSERT_TRUE(Initialize());
    const std::string missing = Error("ProcessVirtualProductMessage",
                                      "Missing parameters 'productId' or 'channelId' or 'settingId' or 'value'");
    // A missing value, a numeric value and a non-integer productId all give the same
    // missing-parameters line.
    for (const char* parameters : {R"({"productId":10,"channelId":1,"settingId":11})",
                                   R"({"productId":10,"channelId":1,"settingId":11,"value":4})",
                                   R"({"productId":10.5,"channelId":1,"settingId":11,"value":"4"})"})
    {
        SCOPED_TRACE(parameters);
        mLog.Clear();
        ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND,
                                 std::string(R"({"id":"VIRTUALPRODUCT","type":"SETTINGS_UPDATE","parameters":)") +
                                     parameters + "}"));
        EXPECT_TRUE(mLog.Contains(missing));
    }
    mLog.Clear();
    // An empty string passes the message checks and is refused by the product's own settings
    // update.
    ASSERT_TRUE(mHub.Deliver(
        IPC_ACTOR_MIDDLEEND,
        R"({"id":"VIRTUALPRODUCT","type":"SETTINGS_UPDATE","parameters":{"productId":10,"channelId":1,"settingId":11,"value":""}})"));
    EXPECT_FALSE(mLog.Contains(missing));
    EXPECT_TRUE(mLog.Contains("UpdateSettings, Unable to update a setting with empty string value"))
        << "reaches the product";

    // A reset of the middle end's link sends every value again; other peers' do not.
    EXPECT_TRUE(mHub.WaitForSent([](const RecordingHub::sSent& sent) { return sent.mType == "DATA_UPDATE"; }));
    // RESET from any peer other than the middle end reloads nothing.
    for (eIpcActor peer : {IPC_ACTOR_HISTORIAN, IPC_ACTOR_MAINTENANCESHELL, IPC_ACTOR_CONTROLLER})
    {
        ASSERT_TRUE(mHub.Deliver(peer, R"({"id":"AUTHORIZATION","type":"RESET","parameters":{}})"));
    }
    EXPECT_FALSE(mLog.Contains("Reload cache!"));
    // Clearing here ensures the SETTINGS_UPDATE found below was sent after the middle end's RESET.
    mHub.Clear();
    // An ACK_ACCEPTED from the middle end does not reload the cache either; only its RESET does.
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, R"({"id":"AUTHORIZATION","type":"ACK_ACCEPTED","parameters":{}})"));
    EXPECT_FALSE(mLog.Contains("Reload cache!"));
    ASSERT_TRUE(mHub.Deliver(IPC_ACTOR_MIDDLEEND, R"({"id":"AUTHORIZATION","type":"RESET","parameters":{}})"));
    EXPECT_TRUE(mLog.Contains("[info] [product] " + gsLabel + "ProcessOtherMessage, Reload cache!"));
    EXPECT_TRUE(mHub.WaitForSent([](const RecordingHub::sSent& sent) {
        return sent.mType == "SETTINGS_UPDATE" && sent.mActor == IPC_ACTOR_MIDDLEEND &&
               sent.mText.find("\"productId\":10") != std::string::npos;
    })) << "settings go out again even when unchanged";
}

// Whatever a peer sends, no handler lets an exception out to the hub.
TEST_F(ProductMITest, MalformedMessagesAreContained)
{
    mWorld.mConfiguration->SetVirtualProducts({VirtualRecord(10, "TESTPRODUCT")});
    ASSERT_TRUE(Initialize());
    const std::vector<std::string> texts = {
        R"({"id":"PRODUCTCATALOG","type":"UPDATE","parameters":{"id":true}})",
        R"({"id":"PRODUCTCATALOG","type":"DELETE","parameters":{"id":{"a":1}}})",
        R"({"id":"VIRTUALPRODUCT","type":"ADD","parameters":{"id":null}})",
        R"({"id":"VIRTUALPRODUCT","type":"UPDATE","parameters":{"id":1.5}})",
        R"({"id":"VIRTUALPRODUCT","type":"COMMAND_PRODUCT","parameters":{"productId":10,"id":7,"commandId":5}})",
        R"({"id":"VIRTUALPRODUCT","type":"COMMAND_PRODUCT","parameters":{"productId":10,"id":7,"commandId":"x","value":[1]}})",
        R"({"id":"VIRTUALPRODUCT","type":"DATA_INIT","parameters":{"products":"all"}})",
        R"({"id":"VIRTUALPRODUCT","type":"DATA_INIT","parameters":{"products":[{"productId":[],"channelId":{},"serviceId":"1","value":true,"status":null}]}})",
    };
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text);
        // Every text is delivered from both the middle end and the historian, so the peer check
        // and the parameter reading are both exercised.
        for (eIpcActor peer : {IPC_ACTOR_MIDDLEEND, IPC_ACTOR_HISTORIAN})
        {
            EXPECT_NO_THROW(mHub.Deliver(peer, text));
        }
    }
    EXPECT_NE(Product(10), nullptr);
    // The two COMMAND_PRODUCT texts, each from two peers, give the four refusals. No other text
    // gets an answer.
    EXPECT_EQ(Answers().size(), 4u) << "each malformed command is refused with an answer";
}

} // namespace
