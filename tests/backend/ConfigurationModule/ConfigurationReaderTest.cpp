// The configuration reader with the real driver against the MongoDB stand-in.

#include "ConfigurationModule/ConfigurationManager.h"
#include "ConfigurationModule/MongoConfigurationService.h"
#include "ConfigurationModule/MongoDatabase.h"

#include "support/LogCapture.h"
#include "support/MongoStandIn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace ConfigurationModule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TestSupport::LogCapture;
using TestSupport::MongoStandIn;

namespace
{

// Database name handed to ConfigurationManager and MongoConfigurationService::Initialize; the
// MongoDatabaseAccess tests spell the same name as the first part of namespaces such as
// "MiddleEndDb.Extra".
const char* const gsDatabase = "MiddleEndDb";

// Builds the exact start of an error line logged by the service: level, module tag, a fixed class
// token, "::", the operation, ", ", then the text. With an empty text it yields only the prefix,
// which the server fault tests match with find(...) == 0 because the driver's own message follows
// it.
std::string ServiceError(const std::string& operation, const std::string& text)
{
    return "[error] [configuration] PN19ConfigurationModule25MongoConfigurationServiceE::" + operation + ", " + text;
}

// Works for any record type with an mId field (fieldbus, virtual product, event) and keeps list
// order, so ElementsAre also checks the order in which the service returned the records.
template <typename Record>
std::vector<int> Ids(const std::list<Record>& records)
{
    std::vector<int> ids;
    for (const Record& record : records)
    {
        ids.push_back(record.mId);
    }
    return ids;
}

// Product tests identify catalog entries by name, in list order.
std::vector<std::string> Names(const std::list<sProductConfigurationType>& products)
{
    std::vector<std::string> names;
    for (const auto& product : products)
    {
        names.push_back(product.mName);
    }
    return names;
}

// rfind with position 0 only tests whether the line starts with "[error]", so lines of other
// levels are skipped while the captured order is kept.
std::vector<std::string> ErrorLines(LogCapture& log)
{
    std::vector<std::string> lines;
    for (const std::string& line : log.Texts())
    {
        if (line.rfind("[error]", 0) == 0)
        {
            lines.push_back(line);
        }
    }
    return lines;
}

// Retries until the condition holds: after a server restart the driver reconnects
// on a use of the failed connection, not by itself.
bool Eventually(const std::function<bool()>& condition)
{
    // Polls every 100 ms for at most 60 seconds; when the condition is a query, each failed poll
    // is also the use that lets the driver notice the broken connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Tests built on this fixture call Connect before touching mService; TearDown resets all three
// pointers whether or not Connect ran.
class ConfigurationReader : public ::testing::Test
{
protected:
    // Starts a MongoStandIn loaded from the named JSON file, then a ConfigurationManager on
    // gsDatabase connected to that server's host and port, and finally takes a strong reference to
    // its service.
    void Connect(const std::string& fixture)
    {
        mStandIn.reset(new MongoStandIn(fixture));
        ASSERT_TRUE(mStandIn->IsRunning());
        mManager.reset(new ConfigurationManager(gsDatabase));
        ASSERT_TRUE(mManager->Initialize(mStandIn->Host(), mStandIn->Port()));
        // GetConfigurationService hands out a weak pointer; locking it keeps the service alive for
        // the whole test body.
        mService = mManager->GetConfigurationService().lock();
        ASSERT_TRUE(mService);
    }

    // Released in reverse order of creation: the service reference, then the manager that owns the
    // service, then the server they were connected to.
    void TearDown() override
    {
        mService.reset();
        mManager.reset();
        mStandIn.reset();
    }

    // Owns the server for one test; resetting it ends that server.
    std::unique_ptr<MongoStandIn> mStandIn;
    std::unique_ptr<ConfigurationManager> mManager;
    // Strong reference obtained in Connect from the manager's weak pointer.
    std::shared_ptr<IConfigurationService> mService;
};

// ---------------------------------------------------------------- the twelve queries

TEST_F(ConfigurationReader, ReadsTheLoggingAndFieldbusCatalog)
{
    Connect("middleenddb.json");
    // Created after Connect, so start-up lines are not among the captured ones, only those of the
    // queries below.
    LogCapture log;

    sLoggingConfiguration logging;
    ASSERT_TRUE(mService->GetLoggingConfiguration(logging));
    EXPECT_EQ("info", logging.mLevel);
    EXPECT_THAT(logging.mModules,
                ElementsAre("communication", "configuration", "core", "event", "extension", "product"));

    std::list<sFieldbusConfigurationType> fieldbuses;
    ASSERT_TRUE(mService->GetFieldbusesFromCatalog(fieldbuses));
    EXPECT_THAT(Ids(fieldbuses), ElementsAre(1, 2));
    // Every setting arrives as text; timeout shows as "0.500000", the six-decimal double form,
    // rather than as written in the document.
    EXPECT_EQ((DictionnaryType{{"serialPort", "/dev/ttyS1"},
                               {"baudRate", "19200"},
                               {"dataLength", "8"},
                               {"stopBits", "1"},
                               {"parity", "E"},
                               {"timeout", "0.500000"},
                               {"nbRetry", "2"},
                               {"debug", "0"}}),
              fieldbuses.front().mSettings);

    sFieldbusConfigurationType fieldbus;
    ASSERT_TRUE(mService->GetFieldbusFromCatalog(2, fieldbus));
    EXPECT_EQ("ONBOARDIO", fieldbus.mName);
    // A fieldbus without settings still reads successfully, with an empty dictionary.
    EXPECT_TRUE(fieldbus.mSettings.empty());

    EXPECT_THAT(ErrorLines(log), IsEmpty());
}

TEST_F(ConfigurationReader, ReadsTheProductCatalog)
{
    Connect("middleenddb.json");
    LogCapture log;

    std::list<sProductConfigurationType> products;
    ASSERT_TRUE(mService->GetProductsFromCatalog(products));
    EXPECT_THAT(Names(products), ElementsAre("J9+", "CUSTOM_SERIALBUS", "TICKCOUNTER"));

    sProductConfigurationType meter;
    ASSERT_TRUE(mService->GetProductFromCatalog(1, meter));
    EXPECT_EQ("1.2", meter.mIdCardVersion);
    const sFieldbusContentType& content = meter.mFieldbusContent.at("SERIALBUS");
    EXPECT_EQ(12, content.mGroups.at(1).mLength);
    EXPECT_EQ(3u, content.mChannels.at(1).mServices.size());
    // Compared exactly as a double, so the large integer value must come through without rounding.
    EXPECT_EQ(2147483647.0, content.mChannels.at(1).mServices.at(2).mValueNotAvailable);
    // The expected value is a float widened to double; for -1 the widening is exact, so this
    // equals -1.0.
    EXPECT_EQ(static_cast<double>(-1.0f), content.mChannels.at(1).mSettings.at(2).mValueNotAvailable);
    EXPECT_THAT(content.mCommands.at("resetAll").mComposite, ElementsAre("resetCounters", "setTime"));
    // Authentication step values stay one text, commas and spaces included, and are not split into
    // numbers.
    EXPECT_EQ("12, 34, 56, 78", content.mAuthentications.at("unlock").mStepFront.at(0).at("regValue"));

    std::list<sProductConfigurationType> family;
    // "product" matches two entries and "J9+" one; the family list is reused, so each read
    // replaces its content rather than appending to it.
    ASSERT_TRUE(mService->GetProductsFromCatalogByType("product", family));
    EXPECT_THAT(Names(family), ElementsAre("CUSTOM_SERIALBUS", "TICKCOUNTER"));
    ASSERT_TRUE(mService->GetProductsFromCatalogByType("J9+", family));
    EXPECT_THAT(Names(family), ElementsAre("J9+"));
    // An unknown type still returns true with an empty list, so true only means the query ran.
    ASSERT_TRUE(mService->GetProductsFromCatalogByType("NOTHING", family));
    EXPECT_THAT(family, IsEmpty());

    EXPECT_THAT(ErrorLines(log), IsEmpty());
}

TEST_F(ConfigurationReader, ReadsTheVirtualProducts)
{
    Connect("middleenddb.json");
    LogCapture log;

    std::list<sVirtualProductConfigurationType> products;
    ASSERT_TRUE(mService->GetVirtualProducts(products));
    EXPECT_THAT(Ids(products), ElementsAre(10, 11, 12));
    EXPECT_TRUE(products.front().mActivated);
    EXPECT_EQ("5", products.front().mCommSettings.at("SERIALBUS").at("address"));
    // Settings are keyed by a pair of ints; values are text, with numbers in the same six-decimal
    // form as fieldbus settings.
    EXPECT_EQ("230", products.front().mSettings.at(std::make_pair(1, 1)));
    EXPECT_EQ("49.500000", products.front().mSettings.at(std::make_pair(1, 2)));

    sVirtualProductConfigurationType counter;
    ASSERT_TRUE(mService->GetVirtualProduct(12, counter));
    EXPECT_FALSE(counter.mActivated);
    EXPECT_EQ("TICKCOUNTER", counter.mType);
    EXPECT_EQ("ONBOARDIO", counter.mActiveComm);
    // Services are keyed by a tuple of two ints, unlike the pair used for settings.
    const sServiceSettingType& service = counter.mServices.at(std::make_tuple(1, 1));
    EXPECT_TRUE(service.mConfigurable);
    EXPECT_EQ(0.5, service.mResolution);
    EXPECT_EQ(100.0, service.mOffset);

    EXPECT_THAT(ErrorLines(log), IsEmpty());
}

TEST_F(ConfigurationReader, ReadsTheEvents)
{
    Connect("middleenddb.json");
    LogCapture log;

    std::list<sEventConfigurationType> events;
    ASSERT_TRUE(mService->GetEvents(events));
    EXPECT_THAT(Ids(events), ElementsAre(1, 2, 3, 4));

    sEventConfigurationType event;
    ASSERT_TRUE(mService->GetEvent(2, event));
    EXPECT_EQ(6, event.mProcessScopeEvent.mAlarmType);
    EXPECT_EQ(1.5, event.mProcessScopeEvent.mAlarmSettings.mHighAndLowThreshold.mLowHysteresis);
    EXPECT_EQ(std::make_tuple(1, 1), event.mProcessScopeEvent.mSystemDataId);

    std::list<sEventConfigurationType> alarms;
    ASSERT_TRUE(mService->GetAlarmEvents(alarms));
    // Only events 1, 2 and 4 count as alarms; event 3 is left out by the same filter that makes
    // the lookup below fail.
    EXPECT_THAT(Ids(alarms), ElementsAre(1, 2, 4));

    sEventConfigurationType alarm;
    ASSERT_TRUE(mService->GetAlarmEvent(4, alarm));
    EXPECT_TRUE(alarm.mProcessScopeEvent.mAlarmSettings.mBinary.mBinaryValue);
    EXPECT_EQ(30, alarm.mProcessScopeEvent.mAlarmSettings.mBinary.mDelay);

    // Checked before the failing lookup below, which is expected to log.
    EXPECT_THAT(ErrorLines(log), IsEmpty());

    // Event 3 exists, but not with scope 1.
    sEventConfigurationType notAnAlarm;
    EXPECT_FALSE(mService->GetAlarmEvent(3, notAnAlarm));
    // The alarm lookup matches on both id and scope, so nothing is found and the serializer
    // reports an empty object.
    EXPECT_TRUE(log.Contains("due to invalid or empty BSON object."));
}

// ---------------------------------------------------------------- missing and empty

TEST_F(ConfigurationReader, MissingDocumentIsRejectedByTheDecoder)
{
    Connect("middleenddb.json");
    // For a missing id 99 the error comes from the serializer, and each case must log exactly one
    // error line with this prefix; the service adds none of its own.
    const std::string prefix = "[error] [configuration] MongoConfigurationSerializer::Deserialize, ";
    const struct
    {
        // Each case pairs a lookup of an absent id with the message it must produce; the message
        // is also streamed as the failure text.
        std::function<bool(IConfigurationService&)> query;
        std::string message;
    } cases[] = {
        {[](IConfigurationService& s) {
             sFieldbusConfigurationType r;
             return s.GetFieldbusFromCatalog(99, r);
         },
         "Failed to deserialize Fieldbus configuration object due to invalid or empty BSON object."},
        {[](IConfigurationService& s) {
             sProductConfigurationType r;
             return s.GetProductFromCatalog(99, r);
         },
         "Failed to deserialize catalog product configuration object due to invalid or empty BSON object."},
        {[](IConfigurationService& s) {
             sVirtualProductConfigurationType r;
             return s.GetVirtualProduct(99, r);
         },
         "Failed to deserialize virtual product configuration object due to invalid or empty BSON object."},
        {[](IConfigurationService& s) {
             sEventConfigurationType r;
             return s.GetEvent(99, r);
         },
         "Failed to deserialize event configuration object #0 due to invalid or empty BSON object."},
        {[](IConfigurationService& s) {
             sEventConfigurationType r;
             return s.GetAlarmEvent(99, r);
         },
         "Failed to deserialize event configuration object #0 due to invalid or empty BSON object."},
    };
    for (const auto& c : cases)
    {
        // A fresh capture per case, so each ElementsAre sees only that case's line.
        LogCapture log;
        EXPECT_FALSE(c.query(*mService)) << c.message;
        EXPECT_THAT(ErrorLines(log), ElementsAre(prefix + c.message));
    }
}

TEST_F(ConfigurationReader, EmptyCollectionsGiveEmptyLists)
{
    Connect("empty-database.json");
    LogCapture log;
    // Each list starts with two default elements, so the checks below prove that the reads clear
    // their output rather than only leave it alone.
    std::list<sFieldbusConfigurationType> fieldbuses(2);
    std::list<sProductConfigurationType> products(2);
    std::list<sVirtualProductConfigurationType> virtualProducts(2);
    std::list<sEventConfigurationType> events(2);
    EXPECT_TRUE(mService->GetFieldbusesFromCatalog(fieldbuses));
    EXPECT_TRUE(mService->GetProductsFromCatalog(products));
    EXPECT_TRUE(mService->GetVirtualProducts(virtualProducts));
    EXPECT_TRUE(mService->GetEvents(events));
    EXPECT_THAT(fieldbuses, IsEmpty());
    EXPECT_THAT(products, IsEmpty());
    EXPECT_THAT(virtualProducts, IsEmpty());
    EXPECT_THAT(events, IsEmpty());
    EXPECT_THAT(ErrorLines(log), IsEmpty());

    sLoggingConfiguration logging;
    // The logging configuration is a single document, not a list: with none present the read fails
    // instead of returning an empty result.
    EXPECT_FALSE(mService->GetLoggingConfiguration(logging));
    EXPECT_TRUE(log.Contains("Failed to deserialize configuration object due to invalid or empty BSON object."));
}

// ---------------------------------------------------------------- broken documents among good ones

TEST_F(ConfigurationReader, BrokenFieldbusesAreDroppedOneByOne)
{
    Connect("config-reader-faults.json");
    LogCapture log;
    std::list<sFieldbusConfigurationType> fieldbuses;
    ASSERT_TRUE(mService->GetFieldbusesFromCatalog(fieldbuses));
    // Documents 2 and 3 are dropped with one line each while the read as a whole still succeeds
    // with the rest.
    EXPECT_THAT(Ids(fieldbuses), ElementsAre(1, 4));
    const std::string line =
        ServiceError("GetFieldbusesFromCatalog", "Could not deserialize fieldbus configuration object: ");
    // The logged document is printed in a shell-like form, and only its beginning is matched.
    EXPECT_EQ(1, log.Count(line + "{ _id: 2, name: \"NULL_SETTING\""));
    EXPECT_EQ(1, log.Count(line + "{ _id: 3, name: \"INT64_ID\""));
}

TEST_F(ConfigurationReader, BrokenProductsAreDroppedOneByOneWithSecretsMasked)
{
    Connect("config-reader-faults.json");
    LogCapture log;
    std::list<sProductConfigurationType> products;
    ASSERT_TRUE(mService->GetProductsFromCatalog(products));
    // Three products survive; the six dropped ones each give exactly one line, checked below.
    EXPECT_THAT(Names(products), ElementsAre("GOOD", "PRECISE_NOT_AVAILABLE", "GOOD_TOO"));

    const std::string line =
        ServiceError("GetProductsFromCatalog", "Could not deserialize product configuration object: ");
    // Counting the bare prefix makes sure no further drop lines appear beyond the six listed.
    EXPECT_EQ(6, log.Count(line));
    for (const char* dropped : {"2, name: \"NO_VALID_SERVICE\"", "3, name: \"BROKEN_WITH_SECRET\"",
                                "4, name: \"FLOAT_OUT_OF_RANGE\"", "5, name: \"SERVICE_NOT_AN_OBJECT\"",
                                "7, name: \"CHANNEL_NOT_AN_OBJECT\"", "9, name: \"TYPE_IS_NOT_TEXT\", type: 42"})
    {
        EXPECT_EQ(1, log.Count(line + "{ _id: " + dropped)) << dropped;
    }
    // The document is logged, its authentication step values are not.
    EXPECT_EQ(0, log.Count("SECRET-"));
    // Both the stepFront and the stepBack regValue of the logged broken product appear as "****".
    EXPECT_EQ(1, log.Count("regValue: \"****\" } ], stepBack: [ { operation: \"write\", registerAddress: \"20\", "
                           "regDataLength: \"2\", regValue: \"****\" } ]"));
    // Exactly one logged line carries a regValue of "1" as written.
    EXPECT_EQ(1, log.Count("regValue: \"1\""));

    // An integer format keeps the exact value of its "valueIfNotAvail" text.
    const sProductConfigurationType& precise = *std::next(products.begin());
    EXPECT_EQ(4294967295.0,
              precise.mFieldbusContent.at("SERIALBUS").mChannels.at(1).mServices.at(1).mValueNotAvailable);

    std::list<sProductConfigurationType> family;
    // The by-type read drops broken documents the same way and matches only GOOD and GOOD_TOO.
    ASSERT_TRUE(mService->GetProductsFromCatalogByType("X", family));
    EXPECT_THAT(Names(family), ElementsAre("GOOD", "GOOD_TOO"));
}

TEST_F(ConfigurationReader, BrokenVirtualProductsAndEventsAreDroppedOneByOne)
{
    Connect("config-reader-faults.json");
    LogCapture log;
    std::list<sVirtualProductConfigurationType> virtualProducts;
    ASSERT_TRUE(mService->GetVirtualProducts(virtualProducts));
    // Virtual product 2 is dropped with one service line; 1 and 3 are kept.
    EXPECT_THAT(Ids(virtualProducts), ElementsAre(1, 3));
    EXPECT_EQ(1, log.Count(ServiceError("GetVirtualProducts",
                                        "Could not deserialize virtual product configuration object: { _id: 2,")));

    // Events: one record serves the whole list, so a document that fails its header
    // check is named after the previous one; no reader line of their own.
    log.Clear();
    std::list<sEventConfigurationType> events;
    ASSERT_TRUE(mService->GetEvents(events));
    EXPECT_THAT(Ids(events), ElementsAre(1, 3, 5));
    const std::string decoder = "[error] [configuration] MongoConfigurationSerializer::";
    // Exactly these five serializer lines in this order, two of them for event #2; the event read
    // adds no service line of its own.
    EXPECT_THAT(ErrorLines(log),
                ElementsAre(decoder + "Deserialize, Failed to deserialize event configuration object #2 due to unknown "
                                      "scope value 5",
                            decoder + "Deserialize, Failed to deserialize event configuration object #2",
                            decoder + "DeserializeProcessEvent, Failed to deserialize process event configuration "
                                      "object due to unknown alarm type 7",
                            decoder + "Deserialize, Failed to deserialize event configuration object #4",
                            decoder + "Deserialize, Failed to deserialize event configuration object #5 due to "
                                      "invalid format."));

    std::list<sEventConfigurationType> alarms;
    ASSERT_TRUE(mService->GetAlarmEvents(alarms));
    EXPECT_THAT(Ids(alarms), ElementsAre(1, 5));
    // back() is event 5, the last alarm; its high-or-low threshold hysteresis comes through as
    // 0.5.
    EXPECT_EQ(0.5, alarms.back().mProcessScopeEvent.mAlarmSettings.mHighOrLowThreshold.mHysteresis);
}

TEST_F(ConfigurationReader, LoggingDocumentWithoutLoggingSection)
{
    Connect("config-reader-faults.json");
    LogCapture log;
    sLoggingConfiguration logging;
    // The document exists but lacks its logging section, and the serializer reports that case with
    // its own message.
    EXPECT_FALSE(mService->GetLoggingConfiguration(logging));
    EXPECT_THAT(ErrorLines(log),
                ElementsAre("[error] [configuration] MongoConfigurationSerializer::Deserialize, Failed to deserialize "
                            "configuration object due to unavailable logging module configuration."));
}

// ---------------------------------------------------------------- server faults

TEST_F(ConfigurationReader, ErrorReplyFailsTheQueryWithTheServersText)
{
    Connect("middleenddb.json");
    // From here on the ProductsCatalog collection answers with an error reply carrying this text;
    // other collections still answer normally.
    ASSERT_TRUE(mStandIn->Fail("ProductsCatalog", "simulated failure"));
    LogCapture log;
    // Starts with one element so the test shows that a failed list read leaves the list empty.
    std::list<sProductConfigurationType> products(1);
    EXPECT_FALSE(mService->GetProductsFromCatalog(products));
    EXPECT_THAT(products, IsEmpty());
    sProductConfigurationType product;
    EXPECT_FALSE(mService->GetProductFromCatalog(1, product));
    const std::vector<std::string> errors = ErrorLines(log);
    ASSERT_EQ(2u, errors.size());
    // The prefix must start the line; the server's text follows somewhere after it.
    EXPECT_EQ(0u, errors[0].find(ServiceError("GetProductsFromCatalog", "")));
    EXPECT_NE(std::string::npos, errors[0].find("simulated failure"));
    EXPECT_EQ(0u, errors[1].find(ServiceError("GetProductFromCatalog", "")));
    EXPECT_NE(std::string::npos, errors[1].find("simulated failure"));

    // Other collections are unaffected, and the same connection serves again once healed.
    std::list<sFieldbusConfigurationType> fieldbuses;
    EXPECT_TRUE(mService->GetFieldbusesFromCatalog(fieldbuses));
    // The same service and connection are used after Heal; no new Initialize is needed, and all
    // three products come back.
    ASSERT_TRUE(mStandIn->Heal());
    EXPECT_TRUE(mService->GetProductsFromCatalog(products));
    EXPECT_EQ(3u, products.size());
}

// name labels the test case; goAway and comeBack return false when the server action fails, which
// the tests assert.
struct Outage
{
    const char* name;
    std::function<bool(MongoStandIn&)> goAway;
    std::function<bool(MongoStandIn&)> comeBack;
};

// Test names in CTest show the case name, not the bytes.
void PrintTo(const Outage& value, std::ostream* out) { *out << value.name; }

// Instantiated with the stopped and killed kinds only.
class ServerOutage : public ConfigurationReader, public ::testing::WithParamInterface<Outage>
{
};

TEST_P(ServerOutage, QueriesFailWhileTheServerIsGoneAndSucceedOnceItIsBack)
{
    Connect("middleenddb.json");
    std::list<sVirtualProductConfigurationType> products;
    ASSERT_TRUE(mService->GetVirtualProducts(products));

    // While the server is away each query fails and logs exactly one service line, in call order.
    ASSERT_TRUE(GetParam().goAway(*mStandIn));
    {
        LogCapture log;
        EXPECT_FALSE(mService->GetVirtualProducts(products));
        sFieldbusConfigurationType fieldbus;
        EXPECT_FALSE(mService->GetFieldbusFromCatalog(1, fieldbus));
        const std::vector<std::string> errors = ErrorLines(log);
        ASSERT_EQ(2u, errors.size());
        EXPECT_EQ(0u, errors[0].find(ServiceError("GetVirtualProducts", "")));
        EXPECT_EQ(0u, errors[1].find(ServiceError("GetFieldbusFromCatalog", "")));
    }

    ASSERT_TRUE(GetParam().comeBack(*mStandIn));
    // Once a query succeeds, products is filled again with all three virtual products.
    EXPECT_TRUE(Eventually([&] { return mService->GetVirtualProducts(products); }));
    EXPECT_EQ(3u, products.size());
    sFieldbusConfigurationType fieldbus;
    EXPECT_TRUE(mService->GetFieldbusFromCatalog(1, fieldbus));
    EXPECT_EQ("SERIALBUS", fieldbus.mName);
}

const Outage gsStoppedAndStarted{"StoppedAndStarted", [](MongoStandIn& s) { return s.Stop(); },
                                 [](MongoStandIn& s) { return s.Start(); }};
const Outage gsKilledAndRelaunched{"KilledAndRelaunched",
                                   [](MongoStandIn& s) {
                                       // Kill reports nothing, so the lambda always claims
                                       // success.
                                       s.Kill();
                                       return true;
                                   },
                                   [](MongoStandIn& s) { return s.Relaunch(); }};
// comeBack does nothing and reports true; the server is expected to answer again without any
// further action, as DroppedConnectionIsReplacedOnTheNextQueries also relies on.
const Outage gsHungUp{"HungUp", [](MongoStandIn& s) { return s.Hangup(); }, [](MongoStandIn&) { return true; }};

// Case names come from Outage::name, so results read "StoppedAndStarted" and so on instead of an
// index.
std::string OutageName(const ::testing::TestParamInfo<Outage>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Kinds, ServerOutage, ::testing::Values(gsStoppedAndStarted, gsKilledAndRelaunched),
                         OutageName);

// The server restarted between two configuration messages: the first query after
// it finds the old connection dropped and is made again on a fresh one, so the
// message that asked for it is not lost.
class ServerRestart : public ConfigurationReader, public ::testing::WithParamInterface<Outage>
{
};

TEST_P(ServerRestart, TheFirstQueryAfterwardsSucceeds)
{
    Connect("middleenddb.json");
    std::list<sVirtualProductConfigurationType> products;
    // This first read uses the connection that the restart then breaks.
    ASSERT_TRUE(mService->GetVirtualProducts(products));
    ASSERT_TRUE(GetParam().goAway(*mStandIn));
    ASSERT_TRUE(GetParam().comeBack(*mStandIn));

    LogCapture log;
    sVirtualProductConfigurationType product;
    // No Eventually here: the very first query after the restart must succeed.
    EXPECT_TRUE(mService->GetVirtualProduct(10, product));
    EXPECT_EQ(10, product.mId);
    // A second restart checks the list read the same way, and no error line may appear for either
    // round.
    ASSERT_TRUE(GetParam().goAway(*mStandIn));
    ASSERT_TRUE(GetParam().comeBack(*mStandIn));
    EXPECT_TRUE(mService->GetVirtualProducts(products));
    EXPECT_EQ(3u, products.size());
    EXPECT_THAT(ErrorLines(log), IsEmpty());
}

// Runs all three kinds, the hang-up included.
INSTANTIATE_TEST_SUITE_P(Kinds, ServerRestart, ::testing::Values(gsStoppedAndStarted, gsKilledAndRelaunched, gsHungUp),
                         OutageName);

TEST_F(ConfigurationReader, DroppedConnectionIsReplacedOnTheNextQueries)
{
    Connect("middleenddb.json");
    // After the hang-up the server is still running; only the current connection is gone.
    ASSERT_TRUE(mStandIn->Hangup());
    std::list<sEventConfigurationType> events;
    EXPECT_TRUE(Eventually([&] { return mService->GetEvents(events); }));
    EXPECT_EQ(4u, events.size());
}

// ---------------------------------------------------------------- initialisation

TEST_F(ConfigurationReader, SecondInitializeFailsAndKeepsTheFirstConnection)
{
    Connect("middleenddb.json");
    LogCapture log;
    // A second Initialize on the same manager fails and logs one manager line; mService, taken
    // earlier, keeps serving (see the last check).
    EXPECT_FALSE(mManager->Initialize(mStandIn->Host(), mStandIn->Port()));
    EXPECT_THAT(ErrorLines(log), ElementsAre("[error] [configuration] PN19ConfigurationModule20ConfigurationManagerE::"
                                             "Initialize, Initialization of Mongo configuration service failed."));

    // A standalone service also refuses a second Initialize, even with another database and port
    // 1, and keeps serving from the first connection.
    MongoConfigurationService service;
    ASSERT_TRUE(service.Initialize(gsDatabase, mStandIn->Host(), mStandIn->Port()));
    EXPECT_FALSE(service.Initialize("OtherDb", mStandIn->Host(), 1));
    sFieldbusConfigurationType fieldbus;
    EXPECT_TRUE(service.GetFieldbusFromCatalog(1, fieldbus));
    EXPECT_TRUE(mService->GetFieldbusFromCatalog(1, fieldbus));
}

TEST(ConfigurationReaderStart, UnreachableServerFailsInitialisationAndEveryQuery)
{
    // The server is started and destroyed in an inner scope, so its port no longer has a
    // MongoStandIn behind it.
    int port = 0;
    {
        MongoStandIn gone("empty-database.json");
        ASSERT_TRUE(gone.IsRunning());
        port = gone.Port();
    }
    LogCapture log;
    ConfigurationManager manager(gsDatabase);
    EXPECT_FALSE(manager.Initialize("127.0.0.1", port));
    const std::vector<std::string> errors = ErrorLines(log);
    // Two lines: the MongoDatabase connect error naming host and port, then the manager's summary.
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[0].find("[error] [configuration] PN19ConfigurationModule13MongoDatabaseE::Initialize, Error "
                                 "connecting to mongoDB '127.0.0.1:" +
                                 std::to_string(port) + "': "));
    EXPECT_EQ("[error] [configuration] PN19ConfigurationModule20ConfigurationManagerE::Initialize, Initialization of "
              "Mongo configuration service failed.",
              errors[1]);

    log.Clear();
    // The manager still hands out a service after a failed Initialize; its queries fail with
    // "MongoDB not connected!" rather than the "connection is not available" of a service that was
    // never initialised.
    std::shared_ptr<IConfigurationService> service = manager.GetConfigurationService().lock();
    std::list<sEventConfigurationType> events;
    EXPECT_FALSE(service->GetEvents(events));
    sEventConfigurationType event;
    EXPECT_FALSE(service->GetEvent(1, event));
    EXPECT_THAT(ErrorLines(log),
                ElementsAre(ServiceError("GetEvents", "Unable to get all documents: MongoDB not connected!"),
                            ServiceError("GetEvent", "Unable to get one document: MongoDB not connected!")));
}

TEST(ConfigurationReaderStart, BadAddressIsAParseError)
{
    LogCapture log;
    MongoDatabase database;
    // Two hosts given as one address string fail at parsing the connection string, and the
    // database stays unconnected.
    EXPECT_FALSE(database.Initialize("127.0.0.1,127.0.0.2", 27017));
    EXPECT_FALSE(database.IsConnected());
    const std::vector<std::string> errors = ErrorLines(log);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("[error] [configuration] PN19ConfigurationModule13MongoDatabaseE::Initialize, Error "
                                 "parsing connection string '"));
}

TEST(ConfigurationReaderStart, QueriesBeforeInitialisationAreRefused)
{
    LogCapture log;
    MongoConfigurationService service;
    std::list<sFieldbusConfigurationType> fieldbuses(1);
    EXPECT_FALSE(service.GetFieldbusesFromCatalog(fieldbuses));
    // On refusal the output list keeps its element, unlike a failed query on a connected service,
    // which empties it.
    EXPECT_EQ(1u, fieldbuses.size()); // untouched
    sLoggingConfiguration logging;
    EXPECT_FALSE(service.GetLoggingConfiguration(logging));
    EXPECT_THAT(ErrorLines(log), ElementsAre(ServiceError("GetFieldbusesFromCatalog",
                                                          "Unable to get data because connection is not available."),
                                             ServiceError("GetLoggingConfiguration",
                                                          "Unable to get data because connection is not available.")));
}

TEST(ConfigurationReaderStart, ServiceLivesAsLongAsTheManager)
{
    // Only the manager holds an owning reference to its service: the weak pointer expires as soon
    // as the manager leaves scope, and no Initialize is needed for this.
    std::weak_ptr<IConfigurationService> service;
    {
        ConfigurationManager manager(gsDatabase);
        service = manager.GetConfigurationService();
        EXPECT_FALSE(service.expired());
    }
    EXPECT_TRUE(service.expired());
}

// ---------------------------------------------------------------- connection object

TEST(MongoDatabaseAccess, InsertsReadsAndDrops)
{
    MongoStandIn standIn("empty-database.json");
    ASSERT_TRUE(standIn.IsRunning());
    MongoConfigurationService library; // keeps the driver initialised
    MongoDatabase database;
    ASSERT_TRUE(database.Initialize(standIn.Host(), standIn.Port()));
    EXPECT_TRUE(database.IsConnected());

    mongo::BSONObjBuilder first;
    first.append("_id", 1).append("name", "A");
    // Insert takes one document or a vector of documents under a "database.collection" name.
    EXPECT_TRUE(database.InsertDocument("MiddleEndDb.Extra", first.obj()));
    mongo::BSONObjBuilder second;
    second.append("_id", 2).append("name", "B");
    mongo::BSONObjBuilder third;
    third.append("_id", 3).append("name", "B");
    EXPECT_TRUE(database.InsertDocument("MiddleEndDb.Extra", std::vector<mongo::BSONObj>{second.obj(), third.obj()}));

    // An empty Query returns every document; the filter on name "B" returns two of the three.
    EXPECT_EQ(3u, database.GetAllDocuments("MiddleEndDb.Extra", mongo::Query()).size());
    EXPECT_EQ(
        2u,
        database.GetAllDocuments("MiddleEndDb.Extra", mongo::Query(mongo::BSONObjBuilder().append("name", "B").obj()))
            .size());
    EXPECT_EQ("A", database
                       .GetOneDocument("MiddleEndDb.Extra",
                                       mongo::Query(mongo::BSONObjBuilder().append("_id", 1).obj()))["name"]
                       .str());
    // A missing _id gives an empty object rather than an exception.
    EXPECT_TRUE(
        database.GetOneDocument("MiddleEndDb.Extra", mongo::Query(mongo::BSONObjBuilder().append("_id", 9).obj()))
            .isEmpty());

    EXPECT_TRUE(database.DropCollection("MiddleEndDb.Extra"));
    // After the drop the collection reads as empty instead of failing.
    EXPECT_TRUE(database.GetAllDocuments("MiddleEndDb.Extra", mongo::Query()).empty());
    EXPECT_TRUE(database.DropDatabase("MiddleEndDb"));
}

TEST(MongoDatabaseAccess, UnconnectedOperationsRefuse)
{
    MongoDatabase database;
    EXPECT_FALSE(database.IsConnected());
    // Unconnected, the two drops report false, while the inserts and GetAllDocuments below throw
    // std::runtime_error instead.
    EXPECT_FALSE(database.DropCollection("MiddleEndDb.Extra"));
    EXPECT_FALSE(database.DropDatabase("MiddleEndDb"));
    EXPECT_THROW(database.InsertDocument("MiddleEndDb.Extra", mongo::BSONObj()), std::runtime_error);
    EXPECT_THROW(database.InsertDocument("MiddleEndDb.Extra", std::vector<mongo::BSONObj>()), std::runtime_error);
    EXPECT_THROW(database.GetAllDocuments("MiddleEndDb.Extra", mongo::Query()), std::runtime_error);
}

TEST(MongoDatabaseAccess, LargeCollectionsArriveWhole)
{
    // More documents than one reply batch: the rest comes with further requests.
    MongoStandIn standIn("empty-database.json");
    ASSERT_TRUE(standIn.IsRunning());
    MongoConfigurationService library;
    MongoDatabase database;
    ASSERT_TRUE(database.Initialize(standIn.Host(), standIn.Port()));
    std::vector<mongo::BSONObj> documents;
    // 250 documents, more than one reply batch holds.
    for (int i = 0; i < 250; ++i)
    {
        documents.push_back(mongo::BSONObjBuilder().append("_id", i).obj());
    }
    ASSERT_TRUE(database.InsertDocument("MiddleEndDb.Many", documents));
    const std::vector<mongo::BSONObj> read = database.GetAllDocuments("MiddleEndDb.Many", mongo::Query());
    ASSERT_EQ(250u, read.size());
    // The last document read has _id 249, so every batch came back in insertion order.
    EXPECT_EQ(249, read.back()["_id"].Int());
}

// ---------------------------------------------------------------- threads

TEST_F(ConfigurationReader, QueriesFromTwoThreadsShareTheConnection)
{
    // At start-up the main thread reads while the message hub thread may already ask.
    Connect("middleenddb.json");
    // Atomic because both threads count into it.
    std::atomic<int> failures{0};
    auto reader = [&](int rounds) {
        for (int i = 0; i < rounds; ++i)
        {
            std::list<sProductConfigurationType> products;
            sVirtualProductConfigurationType product;
            if (!mService->GetProductsFromCatalog(products) || products.size() != 3 ||
                !mService->GetVirtualProduct(10, product))
            {
                ++failures;
            }
        }
    };
    // Both threads run 20 rounds of the same two queries on the one shared mService at the same
    // time.
    std::thread other(reader, 20);
    reader(20);
    other.join();
    // Any failed query or wrong product count in either thread shows up here.
    EXPECT_EQ(0, failures.load());
}

} // namespace
