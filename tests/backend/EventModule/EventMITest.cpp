// The event module's start-up and its "EVENT" messages, with the events of a
// configuration and measurements of a product interface.

#include "EventModule/EventMI.h"
#include "EventModule/EventManager.h"
#include "EventModule/EventNotifier.h"
#include "EventTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

using CommunicationModule::IPC_ACTOR_CONTROLLER;
using CommunicationModule::IPC_ACTOR_HISTORIAN;
using CommunicationModule::IPC_ACTOR_MIDDLEEND;
using EventTests::EventConfiguration;
using EventTests::MeasurementBoard;
using EventTests::ThresholdEvent;

namespace
{

// Starts EventMI against a recording hub, an in-memory event configuration and a measurement
// board, then sends it EVENT messages from several actors. Each check reads the alarm count of the
// module's event manager and the lines it logged. The fixture seeds three events, and only event 5
// can build an alarm: event 6 has event type 2, and event 7 points at a measurement the board
// lacks. Initialize must run before messages are delivered; when it fails, the handler is still
// registered and drops what arrives. gsClient is the type name of an EventMI pointer as typeid
// gives it, expected after "EVENT/" in the hub's registrations.
const std::string gsClient = typeid(EventModule::EventMI*).name();

class EventMITest : public testing::Test
{
protected:
    // Measurements (1,1,5) and (1,1,6) exist before the module starts, so alarms bound to them can
    // register their listeners during Initialize; alarm type 4 is the one AlarmTest calls HIGH.
    EventMITest() : mConfiguration(std::make_shared<EventConfiguration>())
    {
        mBoard.Add(1, 1, 5);
        mBoard.Add(1, 1, 6);
        mConfiguration->Put(ThresholdEvent(5, 4, 1, 1, 5, 100, 80, 70, 60));
        ConfigurationModule::sEventConfigurationType message = ThresholdEvent(6, 4, 1, 1, 6, 100, 80, 70, 60);
        // Event type 2 overwrites the 4 that ThresholdEvent sets, so Initialize reads this event,
        // logs it as a non-alarm event and builds nothing for it.
        message.mType = 2;
        mConfiguration->Put(message);
        mConfiguration->Put(ThresholdEvent(7, 4, 1, 9, 9, 100, 80, 70, 60)); // no such measurement
    }

    // Uses the manager returned by GetEventManager directly, so call it only after a successful
    // Initialize.
    std::size_t AlarmCount() { return mEvents->GetEventManager()->GetAlarmCount(); }
    void Deliver(CommunicationModule::eIpcActor sender, const std::string& text)
    {
        // Fails the test when the hub reports the text as not delivered; being an ASSERT in a void
        // helper, it ends only this helper, not the calling test.
        ASSERT_TRUE(mHub.Deliver(sender, text)) << text;
    }

    TestSupport::LogCapture mLog;
    TestSupport::RecordingHub mHub;
    MeasurementBoard mBoard;
    std::shared_ptr<EventConfiguration> mConfiguration;
    // Held by unique_ptr so a test can destroy the module part-way through and check that
    // destruction withdraws its hub registration.
    std::unique_ptr<EventModule::EventMI> mEvents{new EventModule::EventMI()};
};

TEST_F(EventMITest, StartUpBuildsTheAlarmsItCan)
{
    // Initialize reports success even though two of the three seeded events build no alarm; each
    // of them only leaves one of the log lines checked below.
    ASSERT_TRUE(mEvents->Initialize(&mHub, mConfiguration, &mBoard));
    EXPECT_EQ(std::vector<std::string>{"EVENT/" + gsClient}, mHub.Registrations());
    EXPECT_EQ(1u, AlarmCount());
    EXPECT_TRUE(mEvents->GetEventManager()->IsTimerRunning());
    EXPECT_TRUE(mLog.Contains("Non alarm event type not yet handled"));
    EXPECT_TRUE(mLog.Contains("Unable to register listener on null systemdata"));
    // Alarm occurrences leave through the hub.
    mBoard.GetVirtualProductSystemData(1, 1, 5)->SetActiveValue(1, 150.0);
    // The value 150 passes event 5's alarm level of 100, so exactly one ALARM occurrence reaches
    // the middle end through the hub.
    EXPECT_EQ(1u, EventTests::Occurrences(mHub).size());

    // Destroying the module unregisters it under the same "EVENT/" key it registered with.
    mEvents.reset();
    EXPECT_EQ(std::vector<std::string>{"EVENT/" + gsClient}, mHub.Unregistrations());
}

TEST_F(EventMITest, ConfigurationChangesFromTheMiddleEnd)
{
    ASSERT_TRUE(mEvents->Initialize(&mHub, mConfiguration, &mBoard));
    // Event 8, a low alarm on (1,1,6), is put in the configuration only after start-up, so it has
    // no alarm until a NEW_EVENT for it arrives.
    mConfiguration->Put(ThresholdEvent(8, 5, 1, 1, 6, 10, 20, 30, 60));
    // Put in the configuration only after the table has run, for the UPDATE_EVENT check at the
    // end.
    ConfigurationModule::sEventConfigurationType deactivated = ThresholdEvent(5, 4, 1, 1, 5, 100, 80, 70, 60);
    deactivated.mActivated = false;

    struct sCase
    {
        CommunicationModule::eIpcActor mSender;
        std::string mText;
        // Alarm count expected after this message; the cases share the module, so counts carry
        // over from one case to the next.
        std::size_t mAlarms;
        std::string mLine; // "" when nothing is logged at error or information level
    };
    // The id is a string here, so reading it as an integer throws and the whole message is
    // dropped.
    const std::string wrongKind = "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{\"id\":\"8\"}}";
    // Cases run in order: NEW_EVENT 8 takes the count from 1 to 2 and DELETE_EVENT 8 brings it
    // back to 1. Deleting 8 a second time changes nothing and logs nothing at the levels checked.
    // Unknown ids, the missing measurement of event 7, a missing id, senders other than the middle
    // end and unhandled message types all leave the count at 1.
    const sCase cases[] = {
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{\"id\":8}}", 2, ""},
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"DELETE_EVENT\",\"parameters\":{\"id\":8}}", 1, ""},
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"DELETE_EVENT\",\"parameters\":{\"id\":8}}", 1, ""},
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{\"id\":99}}", 1,
         "Failed to get event 99 from configuration."},
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{\"id\":7}}", 1,
         "Failed to instantiate event 7."},
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{}}", 1,
         "PN11EventModule7EventMIE::ProcessNewMessage, Missing parameter 'id'"},
        {IPC_ACTOR_MIDDLEEND, wrongKind, 1,
         "Message 'EVENT'/'NEW_EVENT' from actor 3 dropped: get_value< integer > called on string Value"},
        {IPC_ACTOR_HISTORIAN, "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{\"id\":8}}", 1,
         "Message 'EVENT'/'NEW_EVENT' from actor 5 dropped: accepted only from the middle end"},
        {IPC_ACTOR_CONTROLLER, "{\"id\":\"EVENT\",\"type\":\"DELETE_EVENT\",\"parameters\":{\"id\":5}}", 1,
         "from actor 2 dropped: accepted only from the middle end"},
        {IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"RENAME_EVENT\",\"parameters\":{\"id\":5}}", 1,
         "[info] [event] PN11EventModule7EventMIE::ProcessNewMessage, Message type (RENAME_EVENT) not yet handled."},
    };
    for (const sCase& test : cases)
    {
        // Cleared for each case so that Contains matches only lines produced by this message.
        mLog.Clear();
        Deliver(test.mSender, test.mText);
        EXPECT_EQ(test.mAlarms, AlarmCount()) << test.mText;
        if (test.mLine.empty())
        {
            for (const TestSupport::LogLine& line : mLog.Lines())
            {
                // For a quiet case, every line logged must have a priority above 5.
                EXPECT_GT(line.priority, 5) << test.mText << ": " << line.text;
            }
        }
        else
        {
            EXPECT_TRUE(mLog.Contains(test.mLine)) << test.mText;
        }
    }

    // An update re-reads the event: now deactivated, its alarm goes and none comes.
    mConfiguration->Put(deactivated);
    mLog.Clear();
    // UPDATE_EVENT re-reads event 5. Its old alarm is gone and the rebuild from the deactivated
    // record fails, so the count goes from 1 to 0 and both failures are logged.
    Deliver(IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"UPDATE_EVENT\",\"parameters\":{\"id\":5}}");
    EXPECT_EQ(0u, AlarmCount());
    EXPECT_TRUE(mLog.Contains("Deactivated alarm should not instanciate trigger"));
    EXPECT_TRUE(mLog.Contains("Failed to instantiate event 5."));
    EXPECT_TRUE(mHub.Sent().empty()); // nothing is ever answered
}

TEST_F(EventMITest, MessagesWithoutAnEventManagerAreDropped)
{
    // GetEvents now returns false, which fails Initialize and leaves the module without an event
    // manager.
    mConfiguration->SetReadable(false);
    EXPECT_FALSE(mEvents->Initialize(&mHub, mConfiguration, &mBoard));
    EXPECT_TRUE(mLog.Contains("Failed to get events from configuration."));
    EXPECT_EQ(nullptr, mEvents->GetEventManager());
    // The handler is registered all the same: what arrives is logged and dropped.
    Deliver(IPC_ACTOR_MIDDLEEND, "{\"id\":\"EVENT\",\"type\":\"NEW_EVENT\",\"parameters\":{\"id\":5}}");
    EXPECT_TRUE(mLog.Contains("dropped: the event module is not initialized"));

    EventModule::EventMI gone;
    std::shared_ptr<EventConfiguration> expired = std::make_shared<EventConfiguration>();
    // The weak_ptr expires before Initialize sees it, so the module cannot reach its
    // configuration; it logs that and returns false.
    std::weak_ptr<ConfigurationModule::IConfigurationService> handle = expired;
    expired.reset();
    EXPECT_FALSE(gone.Initialize(nullptr, handle, &mBoard));
    EXPECT_TRUE(mLog.Contains("Configuration module not available."));
}

TEST(EventNotifierTest, StampsAndSendsToTheMiddleEnd)
{
    TestSupport::LogCapture log;
    TestSupport::RecordingHub hub;
    EventModule::EventNotifier notifier(&hub);
    CommunicationModule::InterprocessMessage alarm("NONE", "NONE");
    CommunicationModule::InterprocessMessage other("NONE", "NONE");
    // The first argument picks the message type: 4 gives ALARM and 1 gives MESSAGE. The id becomes
    // EVENT and the receiver is the middle end, whatever the message was built with.
    EXPECT_TRUE(notifier.Notify(4, alarm));
    EXPECT_TRUE(notifier.Notify(1, other));
    ASSERT_EQ(2u, hub.Sent().size());
    EXPECT_EQ("{\"id\":\"EVENT\",\"parameters\":{},\"type\":\"ALARM\"}", hub.Sent()[0].mText);
    EXPECT_EQ("{\"id\":\"EVENT\",\"parameters\":{},\"type\":\"MESSAGE\"}", hub.Sent()[1].mText);
    EXPECT_EQ(IPC_ACTOR_MIDDLEEND, hub.Sent()[1].mActor);

    // With no hub to send through, Notify returns false and logs an error.
    EventModule::EventNotifier nowhere(nullptr);
    EXPECT_FALSE(nowhere.Notify(4, alarm));
    EXPECT_TRUE(
        log.Contains("[error] [event] PN11EventModule13EventNotifierE::Notify, Unable to send event notification"));
}

} // namespace
