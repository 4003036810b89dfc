/*
 * Exercises FieldbusServer through ServerFixture: it loads drivers named in a configuration
 * catalogue, keeps them in a registry by identifier, activates them, and hands queued driver
 * results to their containers on its own thread. Some tests start the server from catalogue
 * entries built with Fieldbus(identifier, name, settings). Others register mock drivers whose
 * asynchronous callback is captured into a local function; calling it with (container, true)
 * queues the container and with (container, false) withdraws it. Outcomes are checked in two ways:
 * against log lines prefixed by Label, and against counts recorded by result callbacks and polled
 * with WaitUntil, since answers arrive on another thread.
 */
#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace ExtensionModule;
using namespace ExtensionTests;
using testing::_;
using testing::Return;

namespace
{

// The type name comes from typeid(...).name(), whose text depends on the implementation, so the
// expected prefix is computed at run time rather than written out. Example: Label("Activate")
// gives "[extension] ", that name, "::Activate, ".
std::string Label(const char* method)
{
    return std::string("[extension] ") + typeid(FieldbusServer*).name() + "::" + method + ", ";
}

class FieldbusServerTest : public ServerFixture
{
protected:
    ExtensionMI mExtensionMI{nullptr, &mServer};

    // Locks the registry's weak pointer, so the result is empty when nothing is registered under
    // the identifier, as Driver(77) and Driver(3) after deletion show.
    std::shared_ptr<IFieldbusDriver> Driver(int identifier) { return mServer.GetFieldbusDriver(identifier).lock(); }

    // Starts the server thread with an empty catalogue.
    void StartEmpty()
    {
        // An empty catalogue still lets Initialize succeed and start the server thread, which the
        // mock-driver tests need before their queued containers are processed.
        mConfiguration->SetFieldbuses({});
        ASSERT_TRUE(mServer.Initialize());
    }
};

// Records result callbacks of Modbus containers, as a product would.
struct ProductSide
{
    // Guards both the answers and the callback thread id: callbacks write them on the server
    // thread while the test thread reads them.
    std::mutex mMutex;
    std::vector<std::pair<ModbusContainer*, std::vector<unsigned char>>> mAnswers;
    std::thread::id mCallbackThread;

    ModbusContainer::ResultProcessingCallback Callback()
    {
        // Captures this, so the ProductSide must outlive every container that carries this
        // callback. Results are copied when the callback runs, not when the test reads them.
        return [this](ModbusContainer* container) {
            std::lock_guard<std::mutex> lock(mMutex);
            mAnswers.emplace_back(container, container->GetResults());
            mCallbackThread = std::this_thread::get_id();
        };
    }
    // Matches answers by container address, so a container resubmitted several times, as with
    // cyclic reads, counts each answer.
    int Count(ModbusContainer* container)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int count = 0;
        for (const auto& answer : mAnswers)
        {
            count += answer.first == container ? 1 : 0;
        }
        return count;
    }
};

// Each request reads one item from slave 1 at the given address. The test below checks that the
// TESTBUS answer to address 0x1234 is the bytes 0x12, 0x34.
std::unique_ptr<ModbusContainer> ReadRequest(eModbusContainerRequestType type, int address,
                                             ModbusContainer::ResultProcessingCallback callback)
{
    std::unique_ptr<ModbusContainer> container(new ModbusContainer(type, callback));
    container->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, "1");
    container->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(address));
    container->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, "1");
    return container;
}

TEST_F(FieldbusServerTest, StartUpLoadsEveryCataloguedDriverAndActivatesThem)
{
    // Six entries cover one outcome each: a loadable driver (3), an unknown name (4), OLDBUS which
    // fails to load (5), a driver told to fail initialisation (6), a path-like name (7), and a
    // second entry for an already loaded name (8). Only identifiers 3 and 6 end up registered.
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS"), Fieldbus(4, "MISSING"), Fieldbus(5, "OLDBUS"),
                                   Fieldbus(6, "TEST+BUS", {{"initialize", "fail"}}), Fieldbus(7, "../BUS"),
                                   Fieldbus(8, "TESTBUS")});
    ASSERT_TRUE(mServer.Initialize());
    EXPECT_TRUE(mServer.IsRunning());

    const std::vector<std::string> expected = {
        "[info] " + Label("InitializeFieldbusDriver") + "Driver 'TESTBUS' initialized successfully!",
        "[error] " + Label("AddNewFieldbusToServer") + "Failed to load the extension MISSING",
        "[error] " + Label("AddNewFieldbusToServer") + "Failed to load the extension OLDBUS",
        "[error] " + Label("InitializeFieldbusDriver") + "Driver 'TEST+BUS' initialization failed!",
        "[error] " + Label("AddNewFieldbusToServer") + "Failed to initialise fieldbus driver TEST+BUS",
        "[error] " + Label("AddNewFieldbusToServer") + "Failed to load the extension ../BUS",
        // A second entry with a loaded name gets no driver.
        "[error] " + Label("InitializeFieldbusDriver") + "Driver 8 not found!",
        "[error] " + Label("AddNewFieldbusToServer") + "Failed to initialise fieldbus driver TESTBUS",
        "Nb of Extensions loaded: 2",
        "Extension TEST+BUS, version 1.9",
        "Extension TESTBUS, version 1.8.7",
    };
    for (const std::string& line : expected)
    {
        EXPECT_TRUE(mLog.Contains(line)) << line;
    }
    // A driver that failed to initialise stays registered and is offered activation.
    EXPECT_EQ(mServer.GetDriverCount(), 2u);
    // Identifier 6 failed to initialise yet is still returned, which is what the comment above
    // asserts.
    ASSERT_TRUE(Driver(6));

    mLog.Clear();
    // Activate returns false once any driver fails, yet TESTBUS is still activated, so one failure
    // does not stop the loop.
    EXPECT_FALSE(mServer.Activate());
    EXPECT_TRUE(mLog.Contains("[info] " + Label("Activate") + "Driver 'TESTBUS' activated successfully!"));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("Activate") + "Driver 'TEST+BUS' activation failed!"));
}

TEST_F(FieldbusServerTest, CatalogueOutcomesDecideWhetherTheThreadRuns)
{
    {
        mConfiguration->SetFieldbuses({});
        FieldbusServer server(&mManager, mConfiguration);
        EXPECT_TRUE(server.Initialize());
        EXPECT_TRUE(
            mLog.Contains("[info] " + Label("Initialize") + "No fieldbuses available in catalog configuration!"));
        EXPECT_TRUE(server.IsRunning());
        EXPECT_TRUE(server.Activate());
        server.Stop();
        EXPECT_FALSE(server.IsRunning());
    }
    {
        // An unreadable catalogue makes Initialize fail without starting the thread. The flag is
        // restored afterwards because later blocks and the fixture share this configuration.
        mConfiguration->mCatalogReadable = false;
        FieldbusServer server(&mManager, mConfiguration);
        EXPECT_FALSE(server.Initialize());
        EXPECT_TRUE(mLog.Contains("[info] " + Label("Initialize") + "Failed to load fieldbus catalog configuration!"));
        EXPECT_FALSE(server.IsRunning());
        server.WaitEndOfEmbedeedThread(); // returns at once
        mConfiguration->mCatalogReadable = true;
    }
    {
        // An empty weak pointer stands for a missing configuration service. Initialize,
        // NewFieldbusHasBeenRecorded and UpdateFieldbus each log the null message once, which
        // gives the count of 3 below.
        FieldbusServer server(&mManager, std::weak_ptr<ConfigurationModule::IConfigurationService>());
        EXPECT_FALSE(server.Initialize());
        EXPECT_TRUE(mLog.Contains("[error] " + Label("Initialize") + "wspConfiguration == NULL!"));
        EXPECT_FALSE(server.NewFieldbusHasBeenRecorded(3));
        EXPECT_FALSE(server.UpdateFieldbus(3));
        EXPECT_EQ(mLog.Count("wspConfiguration == NULL!"), 3);
        EXPECT_FALSE(server.IsRunning());
    }
}

TEST_F(FieldbusServerTest, DriverAnswersReachTheProductOnTheServerThread)
{
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS", {{"period_ms", "1"}})});
    ASSERT_TRUE(mServer.Initialize());
    ASSERT_TRUE(mServer.Activate());
    std::shared_ptr<IFieldbusDriver> driver = Driver(3);
    ASSERT_TRUE(driver);

    ProductSide product;
    std::unique_ptr<ModbusContainer> oneShot =
        ReadRequest(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 0x1234, product.Callback());
    // NO_ERROR only says the request was accepted; the answer comes later through the callback,
    // hence the wait.
    ASSERT_EQ(driver->Request(oneShot.get()), NO_ERROR);
    ASSERT_TRUE(WaitUntil([&]() { return product.Count(oneShot.get()) == 1; }));
    {
        std::lock_guard<std::mutex> lock(product.mMutex);
        EXPECT_EQ(product.mAnswers.front().second, (std::vector<unsigned char>{0x12, 0x34}));
        // The callback ran on a thread other than the test's, which is the server thread named in
        // the test title.
        EXPECT_NE(product.mCallbackThread, std::this_thread::get_id());
    }
    EXPECT_EQ(oneShot->GetFieldbusRequestId(), 1u);

    // A cyclic request is answered again and again; its owner withdraws it from
    // inside its own result callback (on the server thread) without deadlock.
    std::atomic<int> answers{0};
    // -1 marks "not withdrawn yet"; once the callback withdraws, it holds the error code returned
    // by that withdrawal.
    std::atomic<int> withdrawal{-1};
    std::atomic<bool> selfWithdrawal{true};
    std::unique_ptr<ModbusContainer> cyclic;
    cyclic = ReadRequest(MODBUS_REQ_DATA_CYCLIC_READ, 7, [&](ModbusContainer* container) {
        // The fifth answer triggers withdrawal. selfWithdrawal lets the second half reuse this
        // same callback without withdrawing from inside it.
        if (++answers == 5 && selfWithdrawal)
        {
            // Withdrawal is expressed by switching the container's type to MODBUS_REQ_REMOVE and
            // passing the same container to Request again.
            container->SetContainerRequestType(MODBUS_REQ_REMOVE);
            withdrawal = driver->Request(container);
        }
    });
    ASSERT_EQ(driver->Request(cyclic.get()), NO_ERROR);
    ASSERT_TRUE(WaitUntil([&]() { return withdrawal.load() != -1; }));
    EXPECT_EQ(withdrawal.load(), NO_ERROR);
    EXPECT_EQ(driver->GetActiveRequestNumber(), 0);
    // The pause gives a cyclic request that was not really withdrawn time to answer again, which
    // would push the count past 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers.load(), 5);

    // The same withdrawal from the product's own thread; then the container can go.
    answers = 0;
    selfWithdrawal = false;
    // The container is reused, so its type is set back to cyclic read before it is resubmitted.
    cyclic->SetContainerRequestType(MODBUS_REQ_DATA_CYCLIC_READ);
    ASSERT_EQ(driver->Request(cyclic.get()), NO_ERROR);
    ASSERT_TRUE(WaitUntil([&]() { return answers.load() >= 2; }));
    cyclic->SetContainerRequestType(MODBUS_REQ_REMOVE);
    EXPECT_EQ(driver->Request(cyclic.get()), NO_ERROR);
    // Snapshot taken after the removal returned; the container is destroyed next, so any later
    // answer would raise the count above this value.
    const int seen = answers.load();
    cyclic.reset();
    // A one-shot request already answered is no longer known to the driver.
    oneShot->SetContainerRequestType(MODBUS_REQ_REMOVE);
    // The one-shot request was answered and dropped by the driver, so removing it reports
    // DRIVER_ERROR.
    EXPECT_EQ(driver->Request(oneShot.get()), DRIVER_ERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers.load(), seen);
}

TEST_F(FieldbusServerTest, QueueKeepsOrderHoldsEachContainerOnceAndHonoursWithdrawals)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    // The mock driver stores the server's asynchronous callback into callback, letting the test
    // push containers as a driver would.
    ASSERT_TRUE(mServer.RegisterNewFieldbus(MakeMockDriver("MOCKBUS", &callback), 1));
    ASSERT_TRUE(callback);

    std::mutex mutex;
    std::vector<std::string> order;
    ActionContainer a, b, c, d;
    auto record = [&](const char* name) {
        // The name is captured by value; order and mutex are captured by reference and outlive
        // every action.
        return [&, name]() {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    };
    a.mAction = record("a");
    b.mAction = record("b");
    c.mAction = record("c");
    d.mAction = record("d");

    // Before the thread runs: a twice, b withdrawn, d withdrawn without being queued.
    callback(&a, true);
    callback(&b, true);
    callback(&a, true);
    callback(&c, true);
    callback(&b, false);
    callback(&d, false);
    // A null container leaves no trace in the order checked below.
    callback(nullptr, true);
    StartEmpty();
    // c is queued last, so once it has run, every earlier entry has been handled; this makes the
    // order check below deterministic.
    ASSERT_TRUE(WaitUntil([&]() { return c.mCalls.load() == 1; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    }
    EXPECT_EQ(a.mCalls.load(), 1);
    EXPECT_EQ(b.mCalls.load(), 0);
    EXPECT_EQ(d.mCalls.load(), 0);
}

TEST_F(FieldbusServerTest, ResultCallbackMayQueueAndWithdrawOnTheServerThread)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    ASSERT_TRUE(mServer.RegisterNewFieldbus(MakeMockDriver("MOCKBUS", &callback), 1));
    StartEmpty();

    ActionContainer first, second, third;
    // Runs on the server thread and calls back into the queue from there, so queuing and
    // withdrawing must work re-entrantly without deadlock.
    first.mAction = [&]() {
        callback(&third, true);
        callback(&third, false); // withdrawn again before it runs
        callback(&second, true);
        callback(&first, false); // itself: already off the queue
    };
    callback(&first, true);
    // second was queued from inside first, and third was withdrawn before its turn, so only second
    // runs.
    ASSERT_TRUE(WaitUntil([&]() { return second.mCalls.load() == 1; }));
    EXPECT_EQ(first.mCalls.load(), 1);
    EXPECT_EQ(third.mCalls.load(), 0);
}

TEST_F(FieldbusServerTest, WithdrawalWaitsForARunningResultCallback)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    ASSERT_TRUE(mServer.RegisterNewFieldbus(MakeMockDriver("MOCKBUS", &callback), 1));
    StartEmpty();

    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool release = false;
    ActionContainer container;
    // Signals that the action has started, then blocks for up to 20 s until the test releases it,
    // keeping the container in use.
    container.mAction = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        condition.notify_all();
        condition.wait_for(lock, std::chrono::seconds(20), [&]() { return release; });
    };
    callback(&container, true);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(condition.wait_for(lock, std::chrono::seconds(20), [&]() { return entered; }));
    }
    std::atomic<bool> withdrawn{false};
    // Withdrawal runs on its own thread because it is expected to block until the running action
    // returns.
    std::thread owner([&]() {
        callback(&container, false);
        withdrawn = true;
    });
    // The owner has had time to finish; withdrawn staying false shows it is waiting on the running
    // action.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(withdrawn.load()); // the callback still uses the container
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    condition.notify_all();
    // Joining only after the release: the withdrawal can return only once the action has ended.
    owner.join();
    EXPECT_TRUE(withdrawn.load());
    EXPECT_EQ(container.mCalls.load(), 1);
}

TEST_F(FieldbusServerTest, FailingResultCallbackIsLoggedAndTheThreadGoesOn)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    ASSERT_TRUE(mServer.RegisterNewFieldbus(MakeMockDriver("MOCKBUS", &callback), 1));
    StartEmpty();
    ActionContainer failing, next;
    // The exception is caught on the server thread and logged with its message, and the queue goes
    // on to next.
    failing.mAction = []() { throw std::runtime_error("bad answer"); };
    callback(&failing, true);
    callback(&next, true);
    ASSERT_TRUE(WaitUntil([&]() { return next.mCalls.load() == 1; }));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("ProcessResult") + "Result callback failed: bad answer"));
}

TEST_F(FieldbusServerTest, RegistryRules)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    auto first = MakeMockDriver("BUS");
    // Registering connects the server's asynchronous callback to the driver exactly once.
    EXPECT_CALL(*first, ConnectAsyncRequestCallBack(_)).Times(1);
    EXPECT_TRUE(mServer.RegisterNewFieldbus(first, 2));

    EXPECT_FALSE(mServer.AddFieldbusDriver(5, nullptr));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("AddFieldbusDriver") + "Fieldbus driver is not valid!"));
    // The identifier is taken: both AddFieldbusDriver and RegisterNewFieldbus log, and the first
    // driver stays in place.
    EXPECT_FALSE(mServer.RegisterNewFieldbus(MakeMockDriver("OTHER"), 2));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("AddFieldbusDriver") + "Fieldbus 2 already registered!"));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("RegisterNewFieldbus") +
                              "Unable to register new fieldbus 'OTHER' because it could not be added!"));
    EXPECT_EQ(Driver(2), first);

    // Same name under two identifiers: the higher identifier wins.
    auto low = MakeMockDriver("TWIN");
    auto high = MakeMockDriver("TWIN");
    // high is added before low, so a name lookup that picks the higher identifier does not depend
    // on insertion order.
    EXPECT_TRUE(mServer.AddFieldbusDriver(9, high));
    EXPECT_TRUE(mServer.AddFieldbusDriver(4, low));
    EXPECT_EQ(mServer.GetFieldbusDriver("TWIN").lock(), high);
    EXPECT_EQ(mServer.GetFieldbusDriver("BUS").lock(), first);
    EXPECT_FALSE(mServer.GetFieldbusDriver("NONE").lock());
    EXPECT_FALSE(Driver(77));
    EXPECT_EQ(mServer.GetDriverCount(), 3u);

    mServer.RemoveFieldbusDriver(9);
    // A second removal of the same identifier is harmless. The name then resolves to identifier 4,
    // and the count is BUS plus one TWIN.
    mServer.RemoveFieldbusDriver(9);
    EXPECT_EQ(mServer.GetFieldbusDriver("TWIN").lock(), low);
    EXPECT_EQ(mServer.GetDriverCount(), 2u);
}

TEST_F(FieldbusServerTest, ActivateTriesEveryDriver)
{
    // With no drivers at all, Activate succeeds.
    EXPECT_TRUE(mServer.Activate());
    auto one = MakeMockDriver("ONE");
    auto two = MakeMockDriver("TWO");
    auto three = MakeMockDriver("THREE");
    EXPECT_CALL(*one, Activate()).WillOnce(Return(NO_ERROR));
    EXPECT_CALL(*two, Activate()).WillOnce(Return(UNINITIALIZED_FIELDBUS));
    // A throwing Activate is logged as a failure like an error code, and the remaining drivers are
    // still tried.
    EXPECT_CALL(*three, Activate()).WillOnce([]() -> eFieldbusErrorType { throw std::runtime_error("broken"); });
    mServer.AddFieldbusDriver(1, one);
    mServer.AddFieldbusDriver(2, two);
    mServer.AddFieldbusDriver(3, three);
    EXPECT_FALSE(mServer.Activate());
    EXPECT_TRUE(mLog.Contains("[info] " + Label("Activate") + "Driver 'ONE' activated successfully!"));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("Activate") + "Driver 'TWO' activation failed!"));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("Activate") + "Driver 'THREE' activation failed!"));
}

TEST_F(FieldbusServerTest, CatalogueAdditionsLoadInitialiseAndActivate)
{
    StartEmpty();
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS"), Fieldbus(5, "OLDBUS")});

    // Reads entry 3 from the configuration, then loads, initialises and activates it in one call.
    EXPECT_TRUE(mServer.NewFieldbusHasBeenRecorded(3));
    EXPECT_TRUE(
        mLog.Contains("[info] " + Label("NewFieldbusHasBeenRecorded") + "Driver 'TESTBUS' activated successfully!"));
    ASSERT_TRUE(Driver(3));

    // The same identifier again: the add step refuses it and the caller logs its own failure too.
    EXPECT_FALSE(mServer.NewFieldbusHasBeenRecorded(3));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("AddNewFieldbusToServer") +
                              "Fieldbus '3' already registered to fieldbus server!"));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("NewFieldbusHasBeenRecorded") +
                              "Failed to add new recorded fieldbus 3 to catalog!"));

    // 99 is not in the catalogue, and OLDBUS (5) cannot be loaded, so the registry keeps only
    // driver 3.
    EXPECT_FALSE(mServer.NewFieldbusHasBeenRecorded(99));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("NewFieldbusHasBeenRecorded") +
                              "Failed to read new recorded fieldbus 99 from configuration!"));
    EXPECT_FALSE(mServer.NewFieldbusHasBeenRecorded(5));
    EXPECT_TRUE(mLog.Contains("Failed to add new recorded fieldbus 5 to catalog!"));
    EXPECT_EQ(mServer.GetDriverCount(), 1u);

    // Without an extension manager nothing can be loaded, and the call fails before any lookup.
    FieldbusServer withoutManager(nullptr, mConfiguration);
    EXPECT_FALSE(withoutManager.AddNewFieldbusToServer(Fieldbus(3, "TESTBUS")));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("AddNewFieldbusToServer") + "mpExtensionMgr == NULL"));
}

TEST_F(FieldbusServerTest, CatalogueUpdatesReinitialiseOrLoad)
{
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS", {{"period_ms", "5"}})});
    ASSERT_TRUE(mServer.Initialize());
    ASSERT_TRUE(mServer.Activate());
    std::shared_ptr<IFieldbusDriver> driver = Driver(3);
    ASSERT_TRUE(driver);

    // Registered: re-initialised with the new settings, not activated again.
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS", {{"period_ms", "9"}}), Fieldbus(6, "TEST+BUS")});
    mLog.Clear();
    EXPECT_TRUE(mServer.UpdateFieldbus(3));
    std::string period;
    // Settings are read back from the very driver object fetched before the update, showing it was
    // reinitialised in place rather than replaced.
    FieldbusSettings current = driver->GetCurrentSettings();
    EXPECT_TRUE(current.GetSettingValue("period_ms", period));
    EXPECT_EQ(period, "9");
    EXPECT_TRUE(mLog.Contains("Driver 'TESTBUS' initialized successfully!"));
    // An update of a registered driver must not activate it again.
    EXPECT_FALSE(mLog.Contains("activated"));
    EXPECT_EQ(Driver(3), driver);

    // Not registered: loaded, initialised and activated.
    EXPECT_TRUE(mServer.UpdateFieldbus(6));
    EXPECT_TRUE(mLog.Contains("[info] " + Label("UpdateFieldbus") + "Driver 'TEST+BUS' activated successfully!"));

    mLog.Clear();
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS", {{"initialize", "fail"}}), Fieldbus(5, "OLDBUS")});
    // Failed reinitialisation is logged twice: once for the driver and once for the catalogue
    // entry.
    EXPECT_FALSE(mServer.UpdateFieldbus(3));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("UpdateFieldbus") + "Failed to update fieldbus driver TESTBUS"));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("UpdateFieldbus") + "Failed to update fieldbus 3 from catalog!"));
    // 5 is in the catalogue, but its plug-in cannot be loaded, so it is reported as not available.
    EXPECT_FALSE(mServer.UpdateFieldbus(5));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("UpdateFieldbus") + "Fieldbus '5' not available in fieldbus server!"));
    EXPECT_FALSE(mServer.UpdateFieldbus(42));
    EXPECT_TRUE(mLog.Contains("[error] " + Label("UpdateFieldbus") +
                              "Failed to read new recorded fieldbus 42 from configuration!"));
}

TEST_F(FieldbusServerTest, DeletionRemovesTheDriverWhileItsUsersStaySafe)
{
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS", {{"period_ms", "1"}})});
    ASSERT_TRUE(mServer.Initialize());
    ASSERT_TRUE(mServer.Activate());

    mServer.DeleteFieldbus(77);
    EXPECT_TRUE(
        mLog.Contains("[error] " + Label("DeleteFieldbus") + "Fieldbus '77' is not registered to fieldbus server!"));
    // Deleting an unknown identifier must not unload the extension that is loaded.
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 1u);

    // A user still holding the driver keeps it working after the deletion.
    std::shared_ptr<IFieldbusDriver> held = Driver(3);
    std::weak_ptr<IFieldbusDriver> productView = held;
    ProductSide product;
    std::unique_ptr<ModbusContainer> cyclic = ReadRequest(MODBUS_REQ_DATA_CYCLIC_READ, 1, product.Callback());
    ASSERT_EQ(held->Request(cyclic.get()), NO_ERROR);

    // Deletion drops the registry entry and unloads the extension, yet the held driver keeps
    // answering: the count rises by more than 2.
    mServer.DeleteFieldbus(3);
    EXPECT_FALSE(Driver(3));
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 0u);
    const int before = product.Count(cyclic.get());
    ASSERT_TRUE(WaitUntil([&]() { return product.Count(cyclic.get()) > before + 2; }));

    // The last reference goes: the driver withdraws what it still had queued.
    held.reset();
    EXPECT_TRUE(productView.expired());
    const int after = product.Count(cyclic.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(product.Count(cyclic.get()), after);

    // A driver whose plug-in is not known to the manager: the unload error is logged.
    mServer.AddFieldbusDriver(8, MakeMockDriver("GHOST"));
    mServer.DeleteFieldbus(8);
    EXPECT_TRUE(mLog.Contains("[error] " + Label("DeleteFieldbus") +
                              "Failed to unload the extension GHOST: cant find requested Extension"));
    EXPECT_FALSE(Driver(8));
}

TEST_F(FieldbusServerTest, DriverOutlivingTheServerCallsBackHarmlessly)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    std::shared_ptr<IFieldbusDriver> driver = MakeMockDriver("MOCKBUS", &callback);
    ActionContainer container;
    {
        // The server lives only in this block, while the driver is held outside it and keeps the
        // captured callback.
        FieldbusServer server(&mManager, mConfiguration);
        ASSERT_TRUE(server.RegisterNewFieldbus(driver, 1));
        ASSERT_TRUE(server.Initialize());
        callback(&container, true);
        ASSERT_TRUE(WaitUntil([&]() { return container.mCalls.load() == 1; }));
    }
    // Called after the server is gone: the container is neither run again nor touched in a harmful
    // way, and its call count stays 1.
    callback(&container, true);
    callback(&container, false);
    EXPECT_EQ(container.mCalls.load(), 1);
}

TEST_F(FieldbusServerTest, RegistryIsSafeUnderConcurrentLookupsAndChanges)
{
    IFieldbusDriver::AsyncRequestCallbackFunction callback;
    ASSERT_TRUE(mServer.RegisterNewFieldbus(MakeMockDriver("STEADY", &callback), 1));
    StartEmpty();

    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int index = 0; index < 3; ++index)
    {
        // Readers look drivers up by name and by identifier and count them while the main thread
        // changes the registry, so locking in these paths must hold.
        readers.emplace_back([&]() {
            while (!stop)
            {
                if (std::shared_ptr<IFieldbusDriver> driver = mServer.GetFieldbusDriver("CHANGING").lock())
                {
                    found += driver->GetName() == "CHANGING" ? 1 : 0;
                }
                mServer.GetFieldbusDriver(2).lock();
                mServer.GetDriverCount();
            }
        });
    }
    ActionContainer container;
    // Queues and withdraws the same container in a loop, loading the result queue while the
    // registry changes.
    std::thread reporter([&]() {
        while (!stop)
        {
            callback(&container, true);
            callback(&container, false);
        }
    });
    // Adds and removes identifier 2 two hundred times; each registration must succeed because the
    // previous driver was removed.
    for (int round = 0; round < 200; ++round)
    {
        ASSERT_TRUE(mServer.RegisterNewFieldbus(MakeMockDriver("CHANGING"), 2));
        mServer.RemoveFieldbusDriver(2);
    }
    stop = true;
    for (std::thread& reader : readers)
    {
        reader.join();
    }
    reporter.join();
    // Only STEADY remains once every change has been undone.
    EXPECT_EQ(mServer.GetDriverCount(), 1u);
}

} // namespace
