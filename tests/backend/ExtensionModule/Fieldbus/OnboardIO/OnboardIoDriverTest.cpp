// The on-board input driver with its classes linked in: subscriptions, reports
// and their encodings, renewals, and the hand-over of reports to the fieldbus
// server thread.

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/Fieldbus/OnboardIO/OnboardIoDriver.h"
#include "ExtensionModule/FieldbusServer.h"
#include "support/LogCapture.h"
#include "support/RecordingHub.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

using namespace ExtensionModule;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Builds the prefix that starts the driver's log texts: "[extension] ", the implementation-defined
// typeid name of OnboardIoDriver*, "::", the method and ", ". The expected log lines depend on the
// driver naming itself the same way.
std::string Label(const char* method)
{
    return std::string("[extension] ") + typeid(OnboardIoDriver*).name() + "::" + method + ", ";
}

// A product's subscription: the reports its callback got.
struct Subscriber
{
    // The container is made subscribing (true) to the given input. Its callback appends the
    // container's raw bytes to mReports each time a report is handed to it. The callback captures
    // this, so a Subscriber must stay where it was built, and it is never copied or moved here.
    explicit Subscriber(eOnboardIoType type)
        : mContainer(true, type, 1, [this](IContainer* container) {
              mReports.push_back(static_cast<OnboardIoContainer*>(container)->GetTheContainerRawData().GetRawBytes());
          })
    {
    }
    // Declared before mContainer, so it is built first and destroyed after the container whose
    // callback writes to it.
    std::vector<Bytes> mReports;
    OnboardIoContainer mContainer;
};

// A container of another kind.
class ForeignContainer : public IContainer
{
public:
    // The empty overrides only make this a valid IContainer that is not an OnboardIoContainer, so
    // Request can be shown refusing it with NOT_SUPPORTED.
    void ResultCallback() override {}

private:
    void FlushMe() override {}
};

// Each test gets a fresh driver. Its hand-overs to the server thread are recorded in mServerCalls,
// and its controller messages are read from mHub. Nothing reaches a product until a test calls
// Deliver, which plays the server thread.
class OnboardIoDriverTest : public testing::Test
{
protected:
    void SetUp() override { Listen(mDriver); }

    // The fixture hears what the driver hands to the server thread.
    void Listen(OnboardIoDriver& driver)
    {
        // Each hand-over is recorded as (container, ready). The tests expect true for a report
        // waiting to be delivered, and false for a container taken back when its subscription ends
        // or the driver goes.
        driver.ConnectAsyncRequestCallBack(
            [this](IContainer* container, bool ready) { mServerCalls.emplace_back(container, ready); });
    }
    // A fresh driver the fixture hears, holding the given subscriptions; what filing them
    // sent and logged is forgotten.
    void FileOn(OnboardIoDriver& driver, const std::vector<Subscriber*>& subscribers)
    {
        // Listening comes first so the new driver's hand-overs are recorded from the start. The
        // later Sent() and mLog.Clear() drop the filing messages and logs, so a case sees only
        // what its own call caused.
        Listen(driver);
        for (Subscriber* subscriber : subscribers)
        {
            // Each container is still set to subscribe, so this files it; a second subscriber for
            // an input already held would be refused here.
            EXPECT_EQ(driver.Request(&subscriber->mContainer), NO_ERROR);
        }
        Sent();
        mLog.Clear();
    }

    // The "IO" types sent to the controller since the last call.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> types;
        for (const TestSupport::RecordingHub::sSent& sent : mHub.Sent())
        {
            // Every message the driver sends here is expected to go to the controller actor; only
            // its type string is kept for comparison.
            EXPECT_EQ(sent.mActor, CommunicationModule::IPC_ACTOR_CONTROLLER);
            types.push_back(sent.mType);
        }
        // Clearing makes each call return only what was sent since the previous one, so a bare
        // call to Sent() also serves to forget messages.
        mHub.Clear();
        return types;
    }
    // What the server thread would do with the containers queued since the last call.
    void Deliver()
    {
        std::vector<std::pair<IContainer*, bool>> calls;
        // The queue is swapped out first so that hand-overs made while callbacks run wait for the
        // next call, instead of changing the vector being walked.
        calls.swap(mServerCalls);
        for (const auto& call : calls)
        {
            // Only ready hand-overs reach the product; a withdrawn container (false) is skipped,
            // as the server thread must not use it.
            if (call.second)
            {
                call.first->ResultCallback();
            }
        }
    }
    eFieldbusErrorType Request(Subscriber& subscriber, bool subscribe)
    {
        // The container's subscription flag chooses between filing and ending, so it is set before
        // every request; one container can be ended with false and filed again with true.
        subscriber.mContainer.SetSubscription(subscribe);
        return mDriver.Request(&subscriber.mContainer);
    }

    // A report of input 1 and of input 2 reaches the subscriber named ("first",
    // "second" or "": nobody, so the input is free again); then each subscription
    // ends where it is filed and the driver holds nothing.
    void ExpectRoutesThenEnd(OnboardIoDriver& driver, Subscriber& first, Subscriber& second, const char* input1Reaches,
                             const char* input2Reaches)
    {
        // Each pair names an input and which subscriber, if any, a report on it must reach.
        const std::pair<eOnboardIoType, const char*> routes[] = {{ONBOARDIO_DIGITAL_INPUT_PULSE1, input1Reaches},
                                                                 {ONBOARDIO_DIGITAL_INPUT_PULSE2, input2Reaches}};
        for (const auto& route : routes)
        {
            // The reports are cleared per input so a report of input 1 is not taken for one of
            // input 2.
            first.mReports.clear();
            second.mReports.clear();
            driver.UpdateLocalInput(route.first, std::string("1"));
            Deliver();
            // First is checked before second, so a report that reached both would count as
            // "first".
            const std::string reached = !first.mReports.empty() ? "first" : (!second.mReports.empty() ? "second" : "");
            EXPECT_EQ(reached, route.second) << "input " << route.first;
            // An input nobody holds is free: released at the controller, open to a subscription.
            if (std::string(route.second).empty())
            {
                // A report on an input nobody holds makes the driver unregister it at the
                // controller, with "IOUNREG" and the input's suffix.
                EXPECT_EQ(Sent(), (std::vector<std::string>{std::string("IOUNREG") + OnboardIoSuffix(route.first)}));
                // A new subscriber must be accepted here, showing the input holds no leftover
                // entry; it is ended at once so it leaves nothing behind.
                Subscriber late(route.first);
                EXPECT_EQ(driver.Request(&late.mContainer), NO_ERROR);
                late.mContainer.SetSubscription(false);
                EXPECT_EQ(driver.Request(&late.mContainer), NO_ERROR);
                Sent();
            }
        }
        // Both are ended wherever they are filed. The results are not checked, because a
        // subscriber that was never filed, or was refused, gets BAD_PARAMETERS here.
        for (Subscriber* subscriber : {&first, &second})
        {
            subscriber->mContainer.SetSubscription(false);
            driver.Request(&subscriber->mContainer);
        }
        // Zero shows that no subscription was left under any input, including an entry emptied by
        // a move.
        EXPECT_EQ(driver.GetActiveRequestNumber(), 0);
        // The withdrawals queued by these ends are dropped so that a later Deliver does not see
        // them.
        mServerCalls.clear();
    }

    TestSupport::LogCapture mLog;
    TestSupport::RecordingHub mHub;
    // The interface object is given the recording hub and no server; the tests read the driver's
    // controller messages from mHub.
    ExtensionMI mExtensionMI{&mHub, nullptr};
    std::vector<std::pair<IContainer*, bool>> mServerCalls;
    // Declared last, so it is destroyed first, while mServerCalls still exists to take the
    // withdrawals its destructor hands over.
    OnboardIoDriver mDriver;
};

TEST_F(OnboardIoDriverTest, OneSubscriptionPerInputAndPerContainer)
{
    Subscriber first(ONBOARDIO_DIGITAL_INPUT_PULSE1);
    Subscriber second(ONBOARDIO_DIGITAL_INPUT_PULSE1);
    Subscriber probe(ONBOARDIO_TEMPERATURE_INTERNAL);
    Subscriber* const subscribers[] = {&first, &second, &probe};
    const std::string again = "[warning] " + Label("Request") +
                              "A request for I/O 1 has already been subscribed "
                              "and cannot be subscribed again!";
    const std::string never = "[warning] " + Label("Request") +
                              "A request for I/O 1 has never been subscribed and "
                              "cannot be unsubscribed!";
    struct Step
    {
        const char* what;
        // Index into subscribers: 0 first, 1 second, 2 probe.
        int subscriber;
        bool subscribe;
        eFieldbusErrorType result;
        std::vector<std::string> sent;
        std::string logged;
    };
    // The steps run in order on one driver, each building on what the earlier ones filed. After
    // the last step, second holds input 1 and probe holds the internal temperature (type 7,
    // "IOREGAITEMP"), which gives the two active requests checked below.
    const Step steps[] = {
        {"first subscription",
         0,
         true,
         NO_ERROR,
         {"IOREGCI1"},
         "[info] " + Label("Request") + "Set the container for I/O type 1"},
        {"another container on the same input", 1, true, BAD_PARAMETERS, {}, again},
        {"the same container again", 0, true, BAD_PARAMETERS, {}, again},
        {"another input", 2, true, NO_ERROR, {"IOREGAITEMP"}, "Set the container for I/O type 7"},
        {"end of a subscription that does not exist", 1, false, BAD_PARAMETERS, {}, never},
        {"end of the first",
         0,
         false,
         NO_ERROR,
         {"IOUNREGCI1"},
         "[info] " + Label("Request") + "Reset the container for I/O type 1"},
        {"its end again", 0, false, BAD_PARAMETERS, {}, never},
        {"the input is free again", 1, true, NO_ERROR, {"IOREGCI1"}, "Set the container for I/O type 1"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        mLog.Clear();
        mServerCalls.clear();
        EXPECT_EQ(Request(*subscribers[step.subscriber], step.subscribe), step.result);
        EXPECT_EQ(Sent(), step.sent);
        EXPECT_TRUE(mLog.Contains(step.logged)) << testing::PrintToString(mLog.Texts());
        // An accepted end takes the container out of the server's queue.
        const bool withdrawn = !step.subscribe && step.result == NO_ERROR;
        EXPECT_EQ(mServerCalls,
                  (withdrawn
                       ? std::vector<std::pair<IContainer*, bool>>{{&subscribers[step.subscriber]->mContainer, false}}
                       : std::vector<std::pair<IContainer*, bool>>{}));
    }
    EXPECT_EQ(mDriver.GetActiveRequestNumber(), 2);

    ForeignContainer foreign;
    // A null pointer and a container of another kind both get NOT_SUPPORTED with the same warning,
    // and send nothing.
    for (IContainer* container : {static_cast<IContainer*>(nullptr), static_cast<IContainer*>(&foreign)})
    {
        mLog.Clear();
        EXPECT_EQ(mDriver.Request(container), NOT_SUPPORTED);
        EXPECT_TRUE(mLog.Contains("[warning] " + Label("Request") + "Unsupported type of request!"));
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(OnboardIoDriverTest, ReportsAreEncodedForTheSubscriber)
{
    std::map<eOnboardIoType, std::unique_ptr<Subscriber>> subscribers;
    // Every type from the first pulse input up to PT100 gets its own subscriber, so a report of
    // any of them has somewhere to go; the loop walks the enumeration values between these two.
    for (int type = ONBOARDIO_DIGITAL_INPUT_PULSE1; type <= ONBOARDIO_TEMPERATURE_PT100; ++type)
    {
        const eOnboardIoType input = static_cast<eOnboardIoType>(type);
        subscribers[input].reset(new Subscriber(input));
        ASSERT_EQ(Request(*subscribers[input], true), NO_ERROR);
    }
    Sent();
    const std::string unable = "[error] " + Label("UpdateLocalInput") + "Unable to update onboardio with result!";
    const std::string unknown = "[error] " + Label("UpdateLocalInput") + "Unknown I/O type!";
    const std::string pulse =
        "[error] " + Label("UpdateDigitalPulseInput") + "Unable to convert digital pulse input value '";
    const std::string level = "[error] " + Label("UpdateLevelInput") + "Unable to convert analog input value '";
    const std::string temperature =
        "[error] " + Label("UpdateTemperaturInput") + "Unable to convert temperatur input value '";
    struct Report
    {
        eOnboardIoType type;
        const char* text; // null: a bool report
        bool flag;
        Bytes stored; // empty: nothing delivered
        std::string logged;
    };
    // Pulse counts are stored as 32-bit little-endian: 17 gives 11 00 00 00, and -1 gives ff ff ff
    // ff, logged as 4294967295. Analog values are scaled by 1000 and rounded: 2.5 gives 2500 (c4
    // 09) and 1.2345 gives 1235 (d3 04). Temperatures are scaled by 100: 21.37 gives 2137, and
    // -12.5 rounds to -13 (f3 ff ff ff). -1.005 is held just above -1.005, so it gives -100. A
    // newline in bad text is logged as '?'. Status inputs take only bool reports, and the others
    // take only text.
    const Report reports[] = {
        {ONBOARDIO_DIGITAL_INPUT_PULSE1,
         "17",
         false,
         {0x11, 0, 0, 0},
         "[debug] " + Label("UpdateDigitalPulseInput") + "Raw pulse count: 17"},
        {ONBOARDIO_DIGITAL_INPUT_PULSE2, "0", false, {0, 0, 0, 0}, "Raw pulse count: 0"},
        {ONBOARDIO_DIGITAL_INPUT_PULSE1, "-1", false, {0xff, 0xff, 0xff, 0xff}, "Raw pulse count: 4294967295"},
        {ONBOARDIO_DIGITAL_INPUT_PULSE1, "NAN", false, {}, pulse + "NAN' to int: stoi"},
        {ONBOARDIO_DIGITAL_INPUT_PULSE1, "pulses", false, {}, pulse + "pulses' to int: stoi"},
        {ONBOARDIO_DIGITAL_INPUT_PULSE2, "99999999999", false, {}, pulse + "99999999999' to int: stoi"},
        {ONBOARDIO_ANALOG_INPUT1,
         "2.5",
         false,
         {0xc4, 0x09, 0, 0},
         "[debug] " + Label("UpdateLevelInput") + "Raw analog input: 2500"},
        {ONBOARDIO_ANALOG_INPUT2, "1.2345", false, {0xd3, 0x04, 0, 0}, "Raw analog input: 1235"},
        {ONBOARDIO_ANALOG_INPUT1, "NAN", false, {}, level + "NAN' to double: not a number"},
        {ONBOARDIO_ANALOG_INPUT1, "-inf", false, {}, level + "-inf' to double: out of range"},
        {ONBOARDIO_ANALOG_INPUT1, "3e6", false, {}, level + "3e6' to double: out of range"},
        {ONBOARDIO_ANALOG_INPUT2, "1e39", false, {}, level + "1e39' to double: stof"},
        {ONBOARDIO_ANALOG_INPUT2, "volts\n[fatal]", false, {}, level + "volts?[fatal]' to double: stof"},
        {ONBOARDIO_TEMPERATURE_INTERNAL, "21.37", false, {0x59, 0x08, 0, 0}, ""},
        {ONBOARDIO_TEMPERATURE_PT100, "-0.125", false, {0xf3, 0xff, 0xff, 0xff}, ""},
        {ONBOARDIO_TEMPERATURE_PT100, "-1.005", false, {0x9c, 0xff, 0xff, 0xff}, ""},
        {ONBOARDIO_TEMPERATURE_INTERNAL, "warm", false, {}, temperature + "warm' to double: stof"},
        {ONBOARDIO_DIGITAL_INPUT_STATUS1,
         nullptr,
         true,
         {1},
         "[debug] " + Label("UpdateDigitalStatusInput") + "Raw status: 1"},
        {ONBOARDIO_DIGITAL_INPUT_STATUS2, nullptr, false, {0}, "Raw status: 0"},
        {ONBOARDIO_DIGITAL_INPUT_PULSE1, nullptr, true, {}, unknown},
        {ONBOARDIO_DIGITAL_INPUT_STATUS1, "1", false, {}, unknown},
    };
    for (const Report& report : reports)
    {
        SCOPED_TRACE(std::to_string(report.type) + " " + (report.text != nullptr ? report.text : "(bool)"));
        // The log and every subscriber's reports are cleared so only this report counts.
        mLog.Clear();
        for (auto& subscriber : subscribers)
        {
            subscriber.second->mReports.clear();
        }
        // A null text selects the bool overload and passes flag.
        if (report.text != nullptr)
        {
            mDriver.UpdateLocalInput(report.type, std::string(report.text));
        }
        else
        {
            mDriver.UpdateLocalInput(report.type, report.flag);
        }
        Deliver();
        const std::vector<Bytes> expected =
            report.stored.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{report.stored};
        // Deliver runs once, so the reported type's subscriber gets at most one report.
        EXPECT_EQ(subscribers[report.type]->mReports, expected);
        EXPECT_TRUE(report.logged.empty() || mLog.Contains(report.logged)) << testing::PrintToString(mLog.Texts());
        // The "Unable to update" error appears exactly when nothing is delivered, beside each
        // rejected report's own reason.
        EXPECT_EQ(mLog.Contains(unable), report.stored.empty());
        // Reports on subscribed inputs send nothing to the controller.
        EXPECT_TRUE(Sent().empty());
    }
}

TEST_F(OnboardIoDriverTest, ReportOfAnInputNobodyUsesReleasesIt)
{
    Subscriber used(ONBOARDIO_DIGITAL_INPUT_PULSE1);
    ASSERT_EQ(Request(used, true), NO_ERROR);
    Sent();
    // Neither pulse input 2 nor status input 2 has a subscriber, so each report forces one
    // unregistration, in report order.
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE2, std::string("5"));
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_STATUS2, true);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"IOUNREGCI2", "IOUNREGBI2"}));
    for (const char* number : {"2", "4"})
    {
        // The two log texts share the pulse wording and carry 2 and 4.
        EXPECT_TRUE(mLog.Contains("[error] " + Label("UpdateLocalInput") +
                                  "No subscription available for digital "
                                  "input pulse " +
                                  number + " => Force unregistration from controller!"));
    }
    // Nothing is queued for the server thread: the reports are dropped.
    EXPECT_TRUE(mServerCalls.empty());
}

TEST_F(OnboardIoDriverTest, CountsWaitingForTheirProductAreAddedNotReplaced)
{
    Subscriber counter(ONBOARDIO_DIGITAL_INPUT_PULSE1);
    Subscriber level(ONBOARDIO_ANALOG_INPUT1);
    ASSERT_EQ(Request(counter, true), NO_ERROR);
    ASSERT_EQ(Request(level, true), NO_ERROR);

    // Two reports before the server thread came round: one delivery of both.
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("3"));
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("4"));
    // Counts wait in the container until delivery: 3 then 4 give a single report of 7.
    Deliver();
    EXPECT_EQ(counter.mReports, (std::vector<Bytes>{{7, 0, 0, 0}}));
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("-2"));
    Deliver();
    // A negative count is kept: -2 is stored as fe ff ff ff.
    EXPECT_EQ(counter.mReports.back(), (Bytes{0xfe, 0xff, 0xff, 0xff}));
    // Handed back without a new report, nothing reaches the product.
    counter.mContainer.ResultCallback();
    EXPECT_EQ(counter.mReports.size(), 2u);

    // A sum beyond 32 bits is held at the limit, and said so.
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("2147483647"));
    mDriver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("5"));
    Deliver();
    // 2147483647 + 5 exceeds the 32-bit signed maximum, so the sum stays at 2147483647 (ff ff ff
    // 7f).
    EXPECT_EQ(counter.mReports.back(), (Bytes{0xff, 0xff, 0xff, 0x7f}));
    EXPECT_TRUE(mLog.Contains("[warning] " + Label("UpdateDigitalPulseInput") + "Pulse counts waiting"));

    // A level is a state: the latest report wins.
    mDriver.UpdateLocalInput(ONBOARDIO_ANALOG_INPUT1, std::string("1"));
    mDriver.UpdateLocalInput(ONBOARDIO_ANALOG_INPUT1, std::string("2"));
    Deliver();
    // Only 2 arrives, scaled to 2000 (d0 07); the report of 1 was replaced before delivery.
    EXPECT_EQ(level.mReports, (std::vector<Bytes>{{0xd0, 0x07, 0, 0}}));
}

TEST_F(OnboardIoDriverTest, RenewalMovesASubscriptionAndNeverLeavesAnEmptyEntry)
{
    const std::string taken = "[warning] " + Label("RenewRegistration") +
                              "A request for I/O 2 has already been subscribed and cannot be subscribed again!";
    struct Case
    {
        const char* what;
        bool firstOnInput1;  // the first subscriber holds input 1
        bool secondOnInput2; // the second holds input 2
        int newType;
        std::vector<std::string> sent;
        const char* input1Reaches; // "first", "second" or "" (nobody: released again)
        const char* input2Reaches;
        std::string logged;
    };
    // A move unregisters input 1 and registers input 2, even when input 1 held nobody. Renewing
    // onto a taken input, onto the same input or to an unknown type sends nothing and leaves the
    // subscription where it was.
    const Case cases[] = {
        {"move", true, false, 2, {"IOUNREGCI1", "IOREGCI2"}, "", "first", ""},
        {"from a free input", false, false, 2, {"IOUNREGCI1", "IOREGCI2"}, "", "", ""},
        {"onto a taken input", true, true, 2, {}, "first", "second", taken},
        {"to the same input", true, false, 1, {}, "first", "", ""},
        {"to no input",
         true,
         false,
         9,
         {},
         "first",
         "",
         "[warning] " + Label("RenewRegistration") + "Unknown I/O type!"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        // Each case gets its own driver so no case inherits another's subscriptions; FileOn hooks
        // it to the fixture.
        OnboardIoDriver driver;
        Subscriber first(ONBOARDIO_DIGITAL_INPUT_PULSE1);
        Subscriber second(ONBOARDIO_DIGITAL_INPUT_PULSE2);
        std::vector<Subscriber*> filed;
        if (test.firstOnInput1)
        {
            filed.push_back(&first);
        }
        if (test.secondOnInput2)
        {
            filed.push_back(&second);
        }
        FileOn(driver, filed);

        // The new type is a plain int, which lets 9 reach the driver's unknown-type check.
        driver.RenewRegistration(ONBOARDIO_DIGITAL_INPUT_PULSE1, test.newType);
        EXPECT_EQ(Sent(), test.sent);
        EXPECT_TRUE(test.logged.empty() || mLog.Contains(test.logged)) << testing::PrintToString(mLog.Texts());

        ExpectRoutesThenEnd(driver, first, second, test.input1Reaches, test.input2Reaches);
    }
}

TEST_F(OnboardIoDriverTest, RenewalByContainerMovesThatContainerOnly)
{
    const std::string taken = "[warning] " + Label("RenewSubscription") +
                              "A request for I/O 2 has already been subscribed and cannot be subscribed again!";
    struct Case
    {
        const char* what;
        bool firstFiled;         // the first (the asker, made for input 1) holds input 1
        eOnboardIoType secondOn; // the input the second holds (none: no subscription)
        int newType;
        bool renewed;
        std::vector<std::string> sent;
        const char* input1Reaches; // "first", "second" or "" (nobody: released again)
        const char* input2Reaches;
        std::string logged;
    };
    // Unlike RenewRegistration, renewal by container needs that container to hold a subscription:
    // an unfiled first is refused even though the second holds input 1.
    const Case cases[] = {
        {"its own subscription", true, ONBOARDIO_NONE, 2, true, {"IOUNREGCI1", "IOREGCI2"}, "", "first", ""},
        {"no subscription, another holds its input",
         false,
         ONBOARDIO_DIGITAL_INPUT_PULSE1,
         2,
         false,
         {},
         "second",
         "",
         "[warning] " + Label("RenewSubscription") + "The container holds no subscription and cannot be renewed!"},
        {"onto an input another holds", true, ONBOARDIO_DIGITAL_INPUT_PULSE2, 2, false, {}, "first", "second", taken},
        {"to where it is", true, ONBOARDIO_NONE, 1, true, {}, "first", "", ""},
        {"to no input",
         true,
         ONBOARDIO_NONE,
         9,
         false,
         {},
         "first",
         "",
         "[warning] " + Label("RenewSubscription") + "Unknown I/O type!"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        OnboardIoDriver driver;
        Subscriber first(ONBOARDIO_DIGITAL_INPUT_PULSE1);
        // When the second holds nothing it is still built for input 2, so the routes check that
        // input 2 stays free.
        Subscriber second(test.secondOn == ONBOARDIO_NONE ? ONBOARDIO_DIGITAL_INPUT_PULSE2 : test.secondOn);
        std::vector<Subscriber*> filed;
        if (test.firstFiled)
        {
            filed.push_back(&first);
        }
        if (test.secondOn != ONBOARDIO_NONE)
        {
            filed.push_back(&second);
        }
        FileOn(driver, filed);

        // The call goes through the IOnboardIoDriver interface, so the driver's override is what
        // runs.
        IOnboardIoDriver& onboard = driver;
        EXPECT_EQ(onboard.RenewSubscription(&first.mContainer, static_cast<eOnboardIoType>(test.newType)),
                  test.renewed);
        EXPECT_EQ(Sent(), test.sent);
        EXPECT_TRUE(test.logged.empty() || mLog.Contains(test.logged)) << testing::PrintToString(mLog.Texts());
        ExpectRoutesThenEnd(driver, first, second, test.input1Reaches, test.input2Reaches);
    }
}

TEST_F(OnboardIoDriverTest, RenewedSubscriptionEndsUnderItsNewInput)
{
    Subscriber counter(ONBOARDIO_DIGITAL_INPUT_PULSE1);
    ASSERT_EQ(Request(counter, true), NO_ERROR);
    mDriver.RenewRegistration(ONBOARDIO_DIGITAL_INPUT_PULSE1, ONBOARDIO_DIGITAL_INPUT_PULSE2);
    Sent();
    // Already filed (under input 2): not a second time under its own type.
    EXPECT_EQ(Request(counter, true), BAD_PARAMETERS);
    // This clears whatever filing and renewal queued, so only the end's withdrawal is compared.
    mServerCalls.clear();
    EXPECT_EQ(Request(counter, false), NO_ERROR);
    // The subscription is now filed under input 2, so its end unregisters input 2, not input 1.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"IOUNREGCI2"}));
    EXPECT_EQ(mServerCalls, (std::vector<std::pair<IContainer*, bool>>{{&counter.mContainer, false}}));
    EXPECT_TRUE(mLog.Contains("Reset the container for I/O type 2"));
    EXPECT_EQ(mDriver.GetActiveRequestNumber(), 0);
}

TEST_F(OnboardIoDriverTest, ADriverThatGoesLeavesNoContainerQueued)
{
    Subscriber counter(ONBOARDIO_DIGITAL_INPUT_PULSE1);
    std::vector<std::pair<IContainer*, bool>> calls;
    {
        // The driver is destroyed at the end of this block while a report for counter is still
        // queued.
        OnboardIoDriver driver;
        driver.ConnectAsyncRequestCallBack(
            [&calls](IContainer* container, bool ready) { calls.emplace_back(container, ready); });
        ASSERT_EQ(driver.Request(&counter.mContainer), NO_ERROR);
        driver.UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("1"));
    }
    // The report is handed over first with true; then the driver's destruction withdraws the same
    // container with false.
    EXPECT_EQ(calls,
              (std::vector<std::pair<IContainer*, bool>>{{&counter.mContainer, true}, {&counter.mContainer, false}}));
}

// Reports on one thread, subscriptions coming and going on another, delivery on
// the real fieldbus server thread: every pulse arrives, and a container freed
// after the end of its subscription is never used again.
TEST(OnboardIoDriverThreads, NoPulseIsLostAndNoEndedSubscriptionIsUsed)
{
    TestSupport::LogCapture log;
    TestSupport::RecordingHub hub;
    // A real server with no configuration service; through extensionMI it delivers the driver's
    // reports on its own thread.
    FieldbusServer server(nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>());
    ExtensionMI extensionMI(&hub, &server);
    std::shared_ptr<OnboardIoDriver> driver = std::make_shared<OnboardIoDriver>();
    // The driver must be registered before Start so the server thread handles its hand-overs.
    ASSERT_TRUE(server.RegisterNewFieldbus(driver, 1));
    server.Start();

    std::atomic<long> pulses{0};
    // The callback decodes the 32-bit count and adds it, so the total stays right when several
    // reports are merged into one delivery.
    OnboardIoContainer counter(true, ONBOARDIO_DIGITAL_INPUT_PULSE1, 1, [&pulses](IContainer* container) {
        int32_t count = 0;
        ASSERT_TRUE(OnboardIoContainer::DecodeInt32(
            static_cast<OnboardIoContainer*>(container)->GetTheContainerRawData().GetRawBytes(), count));
        pulses += count;
    });
    ASSERT_EQ(driver->Request(&counter), NO_ERROR);

    const int reports = 2000;
    std::atomic<bool> reporting{true};
    // Analog subscriptions are filed and ended while reports run; each container is freed at the
    // end of its iteration, right after its subscription ends.
    std::thread churn([&driver, &reporting]() {
        std::atomic<int> levels{0};
        while (reporting)
        {
            std::unique_ptr<OnboardIoContainer> level(
                new OnboardIoContainer(true, ONBOARDIO_ANALOG_INPUT1, 2, [&levels](IContainer* container) {
                    levels += static_cast<int>(
                        static_cast<OnboardIoContainer*>(container)->GetTheContainerRawData().GetRawBytes().size());
                }));
            ASSERT_EQ(driver->Request(level.get()), NO_ERROR);
            std::this_thread::yield();
            level->SetSubscription(false);
            ASSERT_EQ(driver->Request(level.get()), NO_ERROR);
        }
    });
    // 2000 pulse reports of 1, each paired with an analog report that keeps the churning
    // containers in use.
    for (int report = 0; report < reports; ++report)
    {
        driver->UpdateLocalInput(ONBOARDIO_DIGITAL_INPUT_PULSE1, std::string("1"));
        driver->UpdateLocalInput(ONBOARDIO_ANALOG_INPUT1, std::string("0.5"));
    }
    reporting = false;
    churn.join();

    // Delivery happens on the server thread, so the total is awaited; reaching exactly 2000 means
    // no pulse was lost or counted twice.
    EXPECT_TRUE(TestSupport::WaitUntil([&pulses]() { return pulses == reports; })) << pulses;
    // The subscription is ended before Stop so the driver holds nothing when the server goes.
    counter.SetSubscription(false);
    EXPECT_EQ(driver->Request(&counter), NO_ERROR);
    server.Stop();
    // Checked again after Stop, so that no late delivery added to the total.
    EXPECT_EQ(pulses, reports);
}

} // namespace
