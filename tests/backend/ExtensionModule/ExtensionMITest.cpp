// The extension message interface seen from the hub: the real fieldbus server and
// loader over the test plug-ins, driver doubles where a test needs a driver's
// answer, and the real libONBOARDIO.so behind "IO" reports.

#include "CommunicationModule/InterprocessMessage.h"
#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/Extension.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IOnboardIoDriver.h"
#include "ExtensionTestSupport.h"
#include "support/RecordingHub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace ExtensionModule;
using namespace ExtensionTests;
using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using testing::_;

namespace
{

// Actors appear by number in Sent() and in the logs: in these tests controller is 2, middle end 3,
// shell 4, historian 5.
const eIpcActor gscController = CommunicationModule::IPC_ACTOR_CONTROLLER;
const eIpcActor gscMiddleEnd = CommunicationModule::IPC_ACTOR_MIDDLEEND;
const eIpcActor gscShell = CommunicationModule::IPC_ACTOR_MAINTENANCESHELL;
const eIpcActor gscHistorian = CommunicationModule::IPC_ACTOR_HISTORIAN;

std::string Label(const char* method)
{
    // Log prefix of ExtensionMI's messages; the typeid name is implementation-defined and so is
    // built at run time.
    return std::string("[extension] ") + typeid(ExtensionMI*).name() + "::" + method + ", ";
}

std::string Text(const std::string& identifier, const std::string& type, const std::string& parameters = "{}")
{
    // Keys are written in the order id, parameters, type, which the tests expect from serialized
    // messages, so expected strings compare exactly; parameters is inserted as raw JSON.
    return "{\"id\":\"" + identifier + "\",\"parameters\":" + parameters + ",\"type\":\"" + type + "\"}";
}

class ExtensionMITest : public ServerFixture
{
protected:
    // What was sent since the last call, each as "<actor> <wire text>".
    std::vector<std::string> Sent()
    {
        std::vector<std::string> texts = mHub.SentTexts();
        // Cleared so that each check sees only the messages of the step under test.
        mHub.Clear();
        return texts;
    }
    // The ASSERT returns from Deliver only, failing the test when the hub does not accept the
    // text.
    void Deliver(eIpcActor actor, const std::string& text) { ASSERT_TRUE(mHub.Deliver(actor, text)) << text; }

    TestSupport::RecordingHub mHub;
    // Built after mHub and over the fixture's server; it registers its families with the hub when
    // constructed.
    std::unique_ptr<ExtensionMI> mpExtensionMI{new ExtensionMI(&mHub, &mServer)};
};

// An on-board input driver double: the reports it was handed.
class ReportedInputs : public IOnboardIoDriver
{
public:
    void UpdateLocalInput(eOnboardIoType aType, const std::string& arValueString) override
    {
        // Recorded as "<type number> '<text>'" or "<type number> true|false", the forms the case
        // tables expect.
        mCalls.push_back(std::to_string(aType) + " '" + arValueString + "'");
    }
    void UpdateLocalInput(eOnboardIoType aType, bool aValueBool) override
    {
        mCalls.push_back(std::to_string(aType) + (aValueBool ? " true" : " false"));
    }
    bool RenewSubscription(const OnboardIoContainer*, eOnboardIoType) override { return false; }
    std::vector<std::string> mCalls;
};

TEST_F(ExtensionMITest, SubscribesItsFourFamiliesForItsLifetime)
{
    const std::string client = typeid(ExtensionMI*).name();
    // Each family is registered under the interface's typeid name as client.
    const std::vector<std::string> families = {"FIELDBUSCATALOG/" + client, "IO/" + client, "DIRECTACCESS/" + client,
                                               "ANALYZER/" + client};
    EXPECT_EQ(mHub.Registrations(), families);
    // The static accessor reports the live instance's server and gives null once it is destroyed.
    EXPECT_EQ(ExtensionMI::GetTheFieldbusServer(), &mServer);

    mpExtensionMI.reset();
    EXPECT_EQ(mHub.Unregistrations(), families);
    EXPECT_EQ(ExtensionMI::GetTheFieldbusServer(), nullptr);
    // With the interface gone, a registration sends nothing.
    ExtensionMI::RegisterProductOnOnboardIo(ONBOARDIO_DIGITAL_INPUT_PULSE1, true);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ExtensionMITest, FieldbusCatalogueChangesFromTheMiddleEndAreAnswered)
{
    // Fieldbus 3 names the test plug-in, 5 a name containing a path, and 4 is absent from the
    // catalogue, so loading or reloading 4 fails.
    mConfiguration->SetFieldbuses({Fieldbus(3, "TESTBUS"), Fieldbus(5, "../TESTBUS")});
    const std::string where = "[error] " + Label("ProcessNewMessage");
    struct Case
    {
        eIpcActor actor;
        const char* type;
        const char* parameters;
        const char* answer; // type of the message sent back, "" for none
        std::string logged;
    };
    // ADD and UPDATE are answered to the sender with ACCEPTED or REJECTED and the request's
    // parameters; DELETE never is, and a second DELETE logs that the bus is not registered. An id
    // given as a string is dropped; only the middle end is heard.
    const Case cases[] = {
        {gscMiddleEnd, "ADD", "{\"id\":3}", "ACCEPTED", "Driver 'TESTBUS' activated successfully!"},
        {gscMiddleEnd, "ADD", "{\"id\":4}", "REJECTED", where + "Error occured during load fieldbus (4) plugin"},
        // A plug-in name with a path never reaches the loader.
        {gscMiddleEnd, "ADD", "{\"id\":5}", "REJECTED", "Extension name '../TESTBUS' refused"},
        {gscMiddleEnd, "UPDATE", "{\"id\":3}", "ACCEPTED", "Driver 'TESTBUS' initialized successfully!"},
        {gscMiddleEnd, "UPDATE", "{\"id\":4}", "REJECTED", where + "Error occured during reload fieldbus (4) plugin"},
        {gscMiddleEnd, "DELETE", "{\"id\":3}", "", ""},
        {gscMiddleEnd, "DELETE", "{\"id\":3}", "", "Fieldbus '3' is not registered to fieldbus server!"},
        {gscMiddleEnd, "RENAME", "{\"id\":3}", "",
         "[warning] " + Label("ProcessNewMessage") + "Unhandled message type (RENAME)"},
        {gscMiddleEnd, "ADD", "{}", "", where + "Missing parameter 'id'"},
        {gscMiddleEnd, "ADD", "{\"id\":\"3\"}", "", where + "Message 'FIELDBUSCATALOG'/'ADD' from actor 3 dropped: "},
        {gscController, "ADD", "{\"id\":3}", "",
         where + "Message 'FIELDBUSCATALOG'/'ADD' from actor 2 dropped: accepted only from the middle end"},
        {gscShell, "DELETE", "{\"id\":3}", "", "from actor 4 dropped: accepted only from the middle end"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::to_string(test.actor) + " " + test.type + " " + test.parameters);
        mLog.Clear();
        Deliver(test.actor, Text("FIELDBUSCATALOG", test.type, test.parameters));
        // The answer goes back to the actor that sent the request.
        const std::vector<std::string> expected =
            *test.answer == '\0' ? std::vector<std::string>{}
                                 : std::vector<std::string>{std::to_string(test.actor) + " " +
                                                            Text("FIELDBUSCATALOG", test.answer, test.parameters)};
        EXPECT_EQ(Sent(), expected);
        EXPECT_TRUE(test.logged.empty() || mLog.Contains(test.logged)) << testing::PrintToString(mLog.Texts());
    }
    // 3 was deleted and the others never loaded, so no driver remains.
    EXPECT_EQ(mServer.GetDriverCount(), 0u);
}

TEST_F(ExtensionMITest, ReportsOfTheControllerReachTheOnboardDriver)
{
    ReportedInputs driver;
    ExtensionMI::SetTheOnboardIoDriver(&driver);
    const std::string error = "[error] " + Label("ProcessNewMessage");
    const std::string unhandled = "[warning] " + Label("ProcessNewMessage") + "Unhandled message type (";
    struct Case
    {
        eIpcActor actor;
        const char* type;
        const char* parameters;
        const char* call; // "" for none
        std::string logged;
    };
    // Each report type maps to one input number, from CI1 as 1 to AIPT100 as 8. String values pass
    // through unparsed, even "NAN". Binary inputs need a JSON boolean and the others a JSON
    // string; the wrong JSON type is dropped. Registration types are unhandled on receipt, and
    // only the controller is heard.
    const Case cases[] = {
        {gscController, "IOUPDBI2", "{\"value\":true}", "4 true", ""},
        {gscController, "IOUPDBI1", "{\"value\":false}", "3 false", ""},
        {gscController, "IOUPDCI1", "{\"value\":\"17\"}", "1 '17'", ""},
        {gscController, "IOUPDCI2", "{\"value\":\"NAN\"}", "2 'NAN'", ""},
        {gscController, "IOUPDAIIN1", "{\"value\":\"2.5\"}", "5 '2.5'", ""},
        {gscController, "IOUPDAIIN2", "{\"value\":\"0\"}", "6 '0'", ""},
        {gscController, "IOUPDAITEMP", "{\"value\":\"21.37\"}", "7 '21.37'", ""},
        {gscController, "IOUPDAIPT100", "{\"value\":\"-1\"}", "8 '-1'", ""},
        {gscController, "IOUPDAIPT", "{\"value\":\"1\"}", "", unhandled + "IOUPDAIPT)"},
        {gscController, "IOREGCI1", "{\"value\":\"1\"}", "", unhandled + "IOREGCI1)"},
        {gscController, "IOUPDCI1", "{}", "", error + "Missing parameter 'value'!"},
        {gscController, "IOUPDBI1", "{\"value\":\"true\"}", "",
         error + "Message 'IO'/'IOUPDBI1' from actor 2 dropped: "},
        {gscController, "IOUPDCI1", "{\"value\":17}", "", error + "Message 'IO'/'IOUPDCI1' from actor 2 dropped: "},
        {gscMiddleEnd, "IOUPDCI1", "{\"value\":\"17\"}", "",
         error + "Message 'IO'/'IOUPDCI1' from actor 3 dropped: accepted only from the controller"},
        {gscHistorian, "IOUPDBI1", "{\"value\":true}", "", "from actor 5 dropped: accepted only from the controller"},
        {gscShell, "IOUPDAITEMP", "{\"value\":\"99\"}", "", "from actor 4 dropped: accepted only from the controller"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::to_string(test.actor) + " " + test.type + " " + test.parameters);
        mLog.Clear();
        driver.mCalls.clear();
        Deliver(test.actor, Text("IO", test.type, test.parameters));
        const std::vector<std::string> expected =
            *test.call == '\0' ? std::vector<std::string>{} : std::vector<std::string>{test.call};
        EXPECT_EQ(driver.mCalls, expected);
        EXPECT_TRUE(test.logged.empty() || mLog.Contains(test.logged)) << testing::PrintToString(mLog.Texts());
    }
    // With no on-board driver set, reports are only warned about.
    ExtensionMI::SetTheOnboardIoDriver(nullptr);
    Deliver(gscController, Text("IO", "IOUPDCI1", "{\"value\":\"1\"}"));
    EXPECT_TRUE(mLog.Contains("[warning] " + Label("ProcessNewMessage") + "mspOnboardIoDriver == NULL!"));
    // Reports are never answered.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ExtensionMITest, InputRegistrationsGoToTheController)
{
    std::vector<std::string> expected;
    // Runs from ONBOARDIO_NONE to one past the last type, so types without a suffix are covered as
    // well; those send nothing.
    for (int type = ONBOARDIO_NONE; type <= ONBOARDIO_TEMPERATURE_PT100 + 1; ++type)
    {
        for (bool subscribe : {true, false})
        {
            ExtensionMI::RegisterProductOnOnboardIo(static_cast<eOnboardIoType>(type), subscribe);
            if (OnboardIoSuffix(type) != nullptr)
            {
                // For each type the subscription comes first, then its release, all to the
                // controller.
                expected.push_back("2 " +
                                   Text("IO", std::string(subscribe ? "IOREG" : "IOUNREG") + OnboardIoSuffix(type)));
            }
        }
    }
    const std::vector<std::string> sent = Sent();
    EXPECT_EQ(sent, expected);
    // Eight types with a suffix, each sent once to subscribe and once to release.
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent[0], "2 {\"id\":\"IO\",\"parameters\":{},\"type\":\"IOREGCI1\"}");
    EXPECT_EQ(sent[15], "2 {\"id\":\"IO\",\"parameters\":{},\"type\":\"IOUNREGAIPT100\"}");
}

TEST_F(ExtensionMITest, DirectAccessGoesThroughTheNamedDriverAndItsAnswerBack)
{
    struct sAccess
    {
        eDirectOperation mOperation;
        std::string mRequest;
        IFieldbusDriver::FieldbusCallbackType mAnswer;
    };
    std::vector<sAccess> accesses;
    bool refuse = false;
    auto driver = MakeMockDriver("MODBUSLINE");
    // Records the serialized request and the answer callback unless refuse is set; a refused
    // access is not recorded and nothing is sent back for it.
    ON_CALL(*driver, ProcessDirectAccess(_, _, _))
        .WillByDefault([&](eDirectOperation operation, InterprocessMessage& request,
                           IFieldbusDriver::FieldbusCallbackType answer) {
            std::string text;
            request.Serialize(text);
            if (!refuse)
            {
                accesses.push_back({operation, text, answer});
            }
        });
    ASSERT_TRUE(mServer.AddFieldbusDriver(7, driver));
    const std::string where = "[error] " + Label("ProcessDirectAccessMessage");

    // Refused before any driver: answered at once with the request's type.
    struct Failure
    {
        eIpcActor actor;
        const char* type;
        const char* parameters;
        const char* error;
    };
    // Answered with the request's own type, an errorMessage and success as the string "false".
    // DAXX on an unknown bus still gets the bus error, so the bus is checked before the type.
    const Failure failures[] = {
        {gscShell, "DARD_MODBUS_REQUEST", "{\"fieldbusName\":\"NOBUS\"}", "Fieldbus not yet registered"},
        {gscHistorian, "DAWD_MODBUS_REQUEST", "{}", "No fieldbus name provided to treat direct access request"},
        {gscController, "DAXX", "{\"fieldbusName\":\"NOBUS\"}", "Fieldbus not yet registered"},
    };
    for (const Failure& failure : failures)
    {
        SCOPED_TRACE(failure.type);
        mLog.Clear();
        Deliver(failure.actor, Text("DIRECTACCESS", failure.type, failure.parameters));
        EXPECT_EQ(Sent(), (std::vector<std::string>{std::to_string(failure.actor) + " " +
                                                    Text("DIRECTACCESS", failure.type,
                                                         std::string("{\"errorMessage\":\"") + failure.error +
                                                             "\",\"success\":\"false\"}")}));
        EXPECT_TRUE(mLog.Contains(where + failure.error));
    }

    // Through the driver: it answers later, from its own thread.
    const std::string read = "{\"fieldbusName\":\"MODBUSLINE\",\"productAddress\":5,\"regDataLength\":1,"
                             "\"registerAddress\":100}";
    Deliver(gscShell, Text("DIRECTACCESS", "DARD_MODBUS_REQUEST", read));
    // DARD maps to DIRECT_READ_REGISTER and DAWD to DIRECT_WRITE_REGISTER; the whole request
    // reaches the driver.
    Deliver(gscMiddleEnd, Text("DIRECTACCESS", "DAWD_MODBUS_REQUEST", "{\"fieldbusName\":\"MODBUSLINE\"}"));
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0].mOperation, DIRECT_READ_REGISTER);
    EXPECT_EQ(accesses[0].mRequest, Text("DIRECTACCESS", "DARD_MODBUS_REQUEST", read));
    EXPECT_EQ(accesses[1].mOperation, DIRECT_WRITE_REGISTER);
    // Nothing goes out until the driver answers.
    EXPECT_TRUE(Sent().empty());
    // Each answer goes to the actor that asked, 4 and 3, with REQUEST replaced by RESPONSE and the
    // dictionary as parameters.
    std::thread answering([&accesses]() {
        ConfigurationModule::DictionnaryType answer = {
            {"productAddress", "5"}, {"registerAddress", "100"}, {"regDataLength", "1"}, {"regValue", "0, 42"}};
        accesses[0].mAnswer(answer);
        ConfigurationModule::DictionnaryType failed = {{"success", "false"}, {"errorMessage", "Timeout"}};
        accesses[1].mAnswer(failed);
    });
    answering.join();
    // Parameters come in byte order: "regDataLength" and "regValue" sort before "registerAddress"
    // because uppercase letters sort before lowercase ones.
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          "4 " + Text("DIRECTACCESS", "DARD_MODBUS_RESPONSE",
                                      "{\"productAddress\":\"5\",\"regDataLength\":\"1\",\"regValue\":\"0, 42\","
                                      "\"registerAddress\":\"100\"}"),
                          "3 " + Text("DIRECTACCESS", "DAWD_MODBUS_RESPONSE",
                                      "{\"errorMessage\":\"Timeout\",\"success\":\"false\"}")}));

    // Not answered: an unknown type, an access the driver refuses, one it fails on.
    mLog.Clear();
    // A known bus with an unknown type gets only a warning.
    Deliver(gscShell, Text("DIRECTACCESS", "DAXX", "{\"fieldbusName\":\"MODBUSLINE\"}"));
    EXPECT_TRUE(mLog.Contains("[warning] " + Label("ProcessDirectAccessMessage") + "Unhandled message type (DAXX)"));
    refuse = true;
    Deliver(gscShell, Text("DIRECTACCESS", "DARD_MODBUS_REQUEST", read));
    // A driver that throws: ProcessNewMessage catches it and logs the message as dropped with the
    // exception's text.
    ON_CALL(*driver, ProcessDirectAccess(_, _, _))
        .WillByDefault([](eDirectOperation, InterprocessMessage&, IFieldbusDriver::FieldbusCallbackType) {
            throw std::runtime_error("value type is string");
        });
    Deliver(gscShell, Text("DIRECTACCESS", "DARD_MODBUS_REQUEST", read));
    EXPECT_TRUE(
        mLog.Contains("[error] " + Label("ProcessNewMessage") +
                      "Message 'DIRECTACCESS'/'DARD_MODBUS_REQUEST' from actor 4 dropped: value type is string"));
    // A fieldbus name that is not a string is dropped without an answer.
    Deliver(gscShell, Text("DIRECTACCESS", "DARD_MODBUS_REQUEST", "{\"fieldbusName\":7}"));
    EXPECT_TRUE(Sent().empty());
    // None of the last three accesses was recorded.
    EXPECT_EQ(accesses.size(), 2u);

    // An answer that comes after the interface went finds nobody to send it.
    mpExtensionMI.reset();
    ConfigurationModule::DictionnaryType late = {{"regValue", "1"}};
    // The driver still holds the callback; calling it after the interface is gone sends nothing.
    accesses[0].mAnswer(late);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ExtensionMITest, BusStatisticsComeFromTheModbusDriver)
{
    const std::string where = "[error] " + Label("ProcessAnalyzerModbusMessage");
    // Without a suitable driver the shell gets success false.
    const std::string refused = "4 " + Text("ANALYZER", "MODBUS", "{\"success\":false}");
    Deliver(gscShell, Text("ANALYZER", "MODBUS", "{\"id\":12}"));
    EXPECT_EQ(Sent(), std::vector<std::string>{refused});
    EXPECT_TRUE(mLog.Contains(where + "No modbus driver"));

    auto driver = MakeMockDriver("SERIALBUS");
    // The stub answers only a request for 0 and STATS_ALL_VALUES.
    ON_CALL(*driver, GetStatisticRecord(_, 0, STATS_ALL_VALUES))
        .WillByDefault([](std::map<int, std::map<eStatisticIdentifier, unsigned int>>& statistics, int,
                          eStatisticIdentifier) {
            // 4000000000 does not fit a signed 32-bit int, which shows that the counters go out
            // unsigned.
            statistics[2] = {{STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1, 5}, {STATS_PRODUCT_OK_FRAMES_SUM_X1, 4000000000u}};
            statistics[10] = {{STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1, 7}};
            return true;
        });
    ASSERT_TRUE(mServer.AddFieldbusDriver(1, driver));
    Deliver(gscShell, Text("ANALYZER", "MODBUS", "{\"id\":12}"));
    // Keys in byte order: slave 10 before slave 2.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"4 " + Text("ANALYZER", "MODBUS",
                                                            "{\"data\":{\"10\":{\"1\":7},\"2\":{\"1\":5,\"8\":"
                                                            "4000000000}},\"id\":12,\"success\":true}")}));
    // A request without an id is refused to its sender, the historian here.
    Deliver(gscHistorian, Text("ANALYZER", "MODBUS", "{}"));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"5 " + Text("ANALYZER", "MODBUS", "{\"success\":false}")}));
    EXPECT_TRUE(mLog.Contains(where + "Missing ID in the parameters"));

    mLog.Clear();
    // Other analyzer types are ignored without an answer or a log line.
    Deliver(gscShell, Text("ANALYZER", "BACNET", "{\"id\":12}"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(mLog.Texts().empty()) << testing::PrintToString(mLog.Texts());
}

TEST(ExtensionMIWithoutServer, RefusesWhatNeedsTheFieldbusServer)
{
    TestSupport::LogCapture log;
    TestSupport::RecordingHub hub;
    // No fieldbus server: the catalogue ADD only gets a warning, direct access is answered with an
    // error, and the analyzer with success false.
    ExtensionMI extensionMI(&hub, nullptr);
    hub.Deliver(gscMiddleEnd, Text("FIELDBUSCATALOG", "ADD", "{\"id\":3}"));
    hub.Deliver(gscShell, Text("DIRECTACCESS", "DARD_MODBUS_REQUEST", "{\"fieldbusName\":\"SERIALBUS\"}"));
    hub.Deliver(gscShell, Text("ANALYZER", "MODBUS", "{\"id\":1}"));
    EXPECT_EQ(hub.SentTexts(),
              (std::vector<std::string>{"4 " + Text("DIRECTACCESS", "DARD_MODBUS_REQUEST",
                                                    "{\"errorMessage\":\"No fieldbus server available to process "
                                                    "request\",\"success\":\"false\"}"),
                                        "4 " + Text("ANALYZER", "MODBUS", "{\"success\":false}")}));
    EXPECT_TRUE(log.Contains("[warning] " + Label("ProcessNewMessage") + "mspFieldbusServer == NULL!"));
    EXPECT_TRUE(log.Contains("[error] " + Label("ProcessAnalyzerModbusMessage") +
                             "No fieldbus server available to process request"));
}

// libONBOARDIO.so loaded from the catalogue as the backend does: reports of the
// controller reach a subscriber (this program's own copy of the container) on the
// fieldbus server thread.
TEST(OnboardIoPlugin, LoadedFromTheCatalogueItPassesReportsToItsSubscribers)
{
    TestSupport::LogCapture log;
    std::shared_ptr<FakeConfigurationService> configuration = std::make_shared<FakeConfigurationService>();
    // The server is initialized over an empty catalogue; the plug-in is added afterwards by
    // message, as the backend does.
    configuration->SetFieldbuses({});
    ExtensionManager manager(TARVO_ONBOARDIO_PLUGIN_DIR);
    FieldbusServer server(&manager, configuration);
    TestSupport::RecordingHub hub;
    ExtensionMI extensionMI(&hub, &server);
    ASSERT_TRUE(server.Initialize());

    configuration->SetFieldbuses({Fieldbus(8, "ONBOARDIO", {{"whatever", "1"}})});
    ASSERT_TRUE(hub.Deliver(gscMiddleEnd, Text("FIELDBUSCATALOG", "ADD", "{\"id\":8}")));
    EXPECT_EQ(hub.SentTexts(), (std::vector<std::string>{"3 " + Text("FIELDBUSCATALOG", "ACCEPTED", "{\"id\":8}")}));
    hub.Clear();
    std::shared_ptr<IFieldbusDriver> driver = server.GetFieldbusDriver("ONBOARDIO").lock();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->GetVersion(), "1.8.7");
    EXPECT_EQ(driver->GetCurrentSettings().GetIdentifier(), -1);
    EXPECT_EQ(manager.GetExtension("ONBOARDIO").lock()->GetExtensionVersion(), "1.1");

    std::mutex mutex;
    std::vector<unsigned char> bytes;
    std::thread::id thread;
    // Subscribes to analog input 1 with 4 bytes of data. The callback runs on the server thread,
    // so it copies the bytes and its thread id under the mutex.
    OnboardIoContainer level(true, ONBOARDIO_ANALOG_INPUT1, 4, [&](IContainer* container) {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = static_cast<OnboardIoContainer*>(container)->GetTheContainerRawData().GetRawBytes();
        thread = std::this_thread::get_id();
    });
    // Requesting the subscription sends IOREGAIIN1 to the controller.
    ASSERT_EQ(driver->Request(&level), NO_ERROR);
    ASSERT_TRUE(hub.Deliver(gscController, Text("IO", "IOUPDAIIN1", "{\"value\":\"2.5\"}")));
    // A report for an input nobody subscribed to is answered with its release, IOUNREGCI2.
    ASSERT_TRUE(hub.Deliver(gscController, Text("IO", "IOUPDCI2", "{\"value\":\"1\"}")));
    // Reports reach the subscriber asynchronously, hence the wait.
    EXPECT_TRUE(WaitUntil([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return !bytes.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(bytes, (std::vector<unsigned char>{0xc4, 0x09, 0, 0}));
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    // Releasing the subscription sends IOUNREGAIIN1.
    level.SetSubscription(false);
    EXPECT_EQ(driver->Request(&level), NO_ERROR);
    EXPECT_EQ(hub.SentTexts(),
              (std::vector<std::string>{"2 " + Text("IO", "IOREGAIIN1"), "2 " + Text("IO", "IOUNREGCI2"),
                                        "2 " + Text("IO", "IOUNREGAIIN1")}));

    // Only the entry points are exported.
    void* library =
        dlopen((std::string(TARVO_ONBOARDIO_PLUGIN_DIR) + "/libONBOARDIO.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD only returns a handle for a library already loaded, so this also checks that the
    // catalogue loaded this very file.
    ASSERT_NE(library, nullptr);
    for (const char* symbol :
         {"GetExtensionName", "GetExtensionVersion", "GetExtensionModuleVersion", "RegisterExtension"})
    {
        EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
    }
    // Internal symbols of the plug-in must not be found.
    for (const char* symbol :
         {"_ZN15ExtensionModule15OnboardIoDriverC1Ev", "_ZN15ExtensionModule18OnboardIoContainer10StageCountEi"})
    {
        EXPECT_EQ(dlsym(library, symbol), nullptr) << symbol;
    }
    // Releases the reference taken by the dlopen above.
    dlclose(library);

    // The test's own reference is released first so that DELETE can unload the extension.
    driver.reset();
    ASSERT_TRUE(hub.Deliver(gscMiddleEnd, Text("FIELDBUSCATALOG", "DELETE", "{\"id\":8}")));
    EXPECT_EQ(manager.GetLoadedExtensionsCount(), 0u);
    // After unloading, the on-board driver is gone and reports are only warned about.
    ASSERT_TRUE(hub.Deliver(gscController, Text("IO", "IOUPDAIIN1", "{\"value\":\"2.5\"}")));
    EXPECT_TRUE(log.Contains("mspOnboardIoDriver == NULL!"));
    // Stopped before the log count so that nothing more is logged by the server thread.
    server.Stop();
    // The one error: the forced release of the input nobody uses.
    EXPECT_EQ(log.Count("[error]"), 1) << testing::PrintToString(log.Texts());
}

} // namespace
