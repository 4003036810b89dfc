/*
 * Tests the supervisor that answers supervision messages. A recording hub stands in for the
 * message server: it keeps each handler under "identifier/client", each unregistration and each
 * sent message as text. A polling worker thread stands in for the fieldbus server, so the test can
 * see whether it was stopped. Each case builds a fresh supervisor and calls the handler it
 * registered directly. It then checks the thread state, the answer sent, the log line, and that
 * destroying the supervisor removed its handler.
 */
#include "CommunicationModule/Supervisor.h"

#include "support/LogCapture.h"
#include "UtilitiesModule/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

using namespace CommunicationModule;

namespace
{

// Hub stand-in: keeps registrations and what was sent.
class RecordingServer : public IInterprocessCommunicationServer
{
public:
    void RegisterToMessage(const std::string& id, const std::string& client,
                           const std::function<void(eIpcActor, InterprocessMessage&)>& handler) override
    {
        // The key joins identifier and client with a slash, so the supervisor's registration is
        // found under gsClient, which has that same form; a second registration under the same key
        // replaces the first.
        mHandlers[id + "/" + client] = handler;
    }
    void UnregisterFromMessage(const std::string& id, const std::string& client) override
    {
        mHandlers.erase(id + "/" + client);
        // Kept in call order so a test can check that the supervisor unregisters exactly once and
        // under the key it registered with.
        mUnregistered.push_back(id + "/" + client);
    }
    void SendMessage(eIpcActor actor, InterprocessMessage& message) override
    {
        // Records the actor number, then identifier and type; for example, actor 2 answering with
        // SUPERVISION/PING_ACK gives "2 SUPERVISION/PING_ACK", the text the case tables compare
        // against.
        mSent.push_back(std::to_string(actor) + " " + message.GetIpcIdentifier() + "/" + message.GetIpcType());
        // Notes, at the moment of each send, whether the watched thread had already ended; the
        // entry is false when no thread is watched.
        mThreadEndedAtSend.push_back(mpWatched != nullptr && !mpWatched->IsRunning());
    }

    std::map<std::string, std::function<void(eIpcActor, InterprocessMessage&)>> mHandlers;
    std::vector<std::string> mUnregistered;
    std::vector<std::string> mSent;
    std::vector<bool> mThreadEndedAtSend;
    // Thread whose state each send records; left null, every recorded entry is false.
    UtilitiesModule::Thread* mpWatched = nullptr;
};

// Stands for the fieldbus server thread.
class WorkerThread : public UtilitiesModule::Thread
{
public:
    // Stopping in the destructor ends the thread before the object goes away, for cases whose
    // message does not stop it.
    ~WorkerThread() override { Stop(); }
    void Run() override
    {
        // Sleeps briefly until a stop is requested, so IsRunning stays true until someone stops
        // it.
        while (!IsStopRequested())
        {
            Sleep(0.05);
        }
    }
};

// The key RecordingServer builds from the supervisor's own registration.
const char* const gsClient = "SUPERVISION/PN19CommunicationModule10SupervisorE";

struct Case
{
    eIpcActor actor;
    const char* identifier;
    const char* type;
    const char* sent; // "" for no answer
    // Whether the message must end the fieldbus thread, and so whether its answer must leave only
    // after that end.
    bool stopsThread;
    // A fragment that must appear in the captured log; several cases give only part of the line.
    const char* logged;
};

TEST(Supervisor, AnswersTheControllerAndDropsEverythingElse)
{
    const Case cases[] = {
        {IPC_ACTOR_CONTROLLER, "SUPERVISION", "PING", "2 SUPERVISION/PING_ACK", false,
         "[debug] [communication] PN19CommunicationModule10SupervisorE::ProcessNewMessage, "
         "Ping message is received from Controller"},
        {IPC_ACTOR_CONTROLLER, "SUPERVISION", "POWER_FAIL", "2 SUPERVISION/STOP_ACK", true,
         "PowerFail message is received from Controller"},
        {IPC_ACTOR_CONTROLLER, "SUPERVISION", "REBOOT", "", false,
         "[error] [communication] PN19CommunicationModule10SupervisorE::ProcessNewMessage, Message Type not yet "
         "handled"},
        {IPC_ACTOR_CONTROLLER, "SUPERVISION", "START_ACK", "", false, "Message Type not yet handled"},
        {IPC_ACTOR_CONTROLLER, "IO", "PING", "", false, "Message Id not yet handled"},
        {IPC_ACTOR_MIDDLEEND, "SUPERVISION", "POWER_FAIL", "", false,
         "SUPERVISION message 'POWER_FAIL' from actor 3 dropped: only the controller may send it"},
        {IPC_ACTOR_MAINTENANCESHELL, "SUPERVISION", "PING", "", false, "from actor 4 dropped"},
        {IPC_ACTOR_HISTORIAN, "SUPERVISION", "POWER_FAIL", "", false, "from actor 5 dropped"},
    };
    // Each case gets its own log capture, hub, thread and supervisor, so no registration, send or
    // stop carries over between cases.
    for (const Case& c : cases)
    {
        TestSupport::LogCapture log;
        RecordingServer server;
        WorkerThread fieldbus;
        // The watch is set before the supervisor exists, so every send it makes records the
        // thread's state.
        server.mpWatched = &fieldbus;
        fieldbus.Start();
        {
            // The inner scope ends the supervisor before the checks after it, which test the
            // unregistration done on destruction.
            Supervisor supervisor(&server, &fieldbus);
            ASSERT_EQ(server.mHandlers.count(gsClient), 1u);
            InterprocessMessage message(c.identifier, c.type);
            // Calls the handler as the hub would on receipt, with the case's sender actor.
            server.mHandlers[gsClient](c.actor, message);
            EXPECT_EQ(fieldbus.IsRunning(), !c.stopsThread) << c.type;
            // An empty sent text means no answer may be sent at all.
            if (*c.sent == '\0')
            {
                EXPECT_TRUE(server.mSent.empty()) << c.type << " " << c.actor;
            }
            else
            {
                ASSERT_EQ(server.mSent.size(), 1u) << c.type;
                EXPECT_EQ(server.mSent[0], c.sent);
                // The answer to a power fail leaves only once the thread has ended.
                EXPECT_EQ(server.mThreadEndedAtSend[0], c.stopsThread);
            }
            EXPECT_TRUE(log.Contains(c.logged)) << c.type << " " << c.actor;
        }
        // Destruction must remove the handler and record exactly one unregistration with the same
        // key.
        EXPECT_EQ(server.mHandlers.count(gsClient), 0u);
        EXPECT_EQ(server.mUnregistered, std::vector<std::string>{gsClient});
    }
}

TEST(Supervisor, PowerFailWithoutFieldbusServerIsStillAnsweredEveryTime)
{
    RecordingServer server;
    // With a null fieldbus thread, a power fail is still answered with STOP_ACK, and a second one
    // gets the same answer.
    Supervisor supervisor(&server, nullptr);
    for (int i = 0; i < 2; ++i)
    {
        InterprocessMessage message("SUPERVISION", "POWER_FAIL");
        server.mHandlers[gsClient](IPC_ACTOR_CONTROLLER, message);
    }
    EXPECT_EQ(server.mSent, (std::vector<std::string>{"2 SUPERVISION/STOP_ACK", "2 SUPERVISION/STOP_ACK"}));
}

TEST(Supervisor, NotifyStartGoesToTheControllerOrLogsWithoutHub)
{
    RecordingServer server;
    Supervisor supervisor(&server, nullptr);
    // With a hub, the start notice goes to actor 2 as SUPERVISION/START_ACK.
    supervisor.NotifyStart();
    EXPECT_EQ(server.mSent, std::vector<std::string>{"2 SUPERVISION/START_ACK"});

    TestSupport::LogCapture log;
    // A supervisor with no hub cannot send; NotifyStart only logs an error naming itself.
    Supervisor orphan(nullptr, nullptr);
    orphan.NotifyStart();
    EXPECT_TRUE(log.Contains(
        "[error] [communication] PN19CommunicationModule10SupervisorE::NotifyStart, Ipc Manager is not defined"));
}

} // namespace
