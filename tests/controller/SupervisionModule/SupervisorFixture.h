#ifndef CONTROLLER_TESTS_SUPERVISIONMODULE_SUPERVISORFIXTURE_H
#define CONTROLLER_TESTS_SUPERVISIONMODULE_SUPERVISORFIXTURE_H

#include "SupervisionModule/Supervisor.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/RecordingOsal.h"
#include "support/RecordingServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace TestSupport
{

// A hub that also writes what is sent into the OS layer's journal, so that the
// order of commands and messages can be checked as one list:
// "Send 3 SUPERVISION/POWER_FAIL".
class JournalServer : public RecordingServer
{
public:
    explicit JournalServer(RecordingOsal& osal) : mOsal(osal) {}

    void SendMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) override
    {
        RecordingServer::SendMessage(actor, message);
        mOsal.mJournal.push_back("Send " + std::to_string(actor) + " " + message.GetIpcIdentifier() + "/" +
                                 message.GetIpcType());
    }

private:
    RecordingOsal& mOsal;
};

// A Supervisor on the recording OS layer, a recording hub, a timer notifier
// ticked by hand and a fake wall clock; the power LED states it sets are kept.
class SupervisorTest : public testing::Test
{
protected:
    using Supervisor = SupervisionModule::Supervisor;

    static constexpr CommunicationModule::eIpcActor gscBackend = CommunicationModule::IPC_ACTOR_BACKEND;
    static constexpr CommunicationModule::eIpcActor gscMiddleEnd = CommunicationModule::IPC_ACTOR_MIDDLEEND;
    static constexpr CommunicationModule::eIpcActor gscShell = CommunicationModule::IPC_ACTOR_MAINTENANCESHELL;
    static constexpr CommunicationModule::eIpcActor gscHistorian = CommunicationModule::IPC_ACTOR_HISTORIAN;

    SupervisorTest() : mClock(1700000000), mServer(mOsal), mSupervisor(new Supervisor())
    {
        mOsal.mWritableDirectories.insert("/media/sd-mmcblk1p1");
    }

    bool Initialize()
    {
        return mSupervisor->Initialize(&mTimer, &mServer, &mOsal, [this](int state) { mLeds.push_back(state); });
    }

    // One timer pass, `seconds` after the last.
    void Tick(long seconds = 0)
    {
        mClock.SetNow(mClock.Now() + seconds);
        mTimer.NotifyListeners();
    }

    void Deliver(CommunicationModule::eIpcActor sender, const std::string& type,
                 const std::string& parameters = std::string("{}"))
    {
        CommunicationModule::InterprocessMessage message;
        ASSERT_TRUE(
            message.Deserialize(R"({"id":"SUPERVISION","parameters":)" + parameters + R"(,"type":")" + type + R"("})"));
        mServer.Deliver(sender, message);
    }

    // Commands run and messages sent since the last call, in order, as
    // "RunCommand /etc/init.d/mongodb start" and "Send 3 SUPERVISION/PING".
    std::vector<std::string> Actions()
    {
        std::vector<std::string> actions;
        for (const std::string& entry : mOsal.mJournal)
        {
            if (entry.compare(0, 11, "RunCommand ") == 0 || entry.compare(0, 5, "Send ") == 0)
            {
                actions.push_back(entry);
            }
        }
        mOsal.mJournal.clear();
        return actions;
    }

    // `rounds` times: a tick every second and nothing done for 29 s, then the
    // actions at the 30th second.
    void ExpectEvery30s(const std::vector<std::string>& actions, int rounds)
    {
        for (int round = 0; round < rounds; ++round)
        {
            for (int second = 0; second < 29; ++second)
            {
                Tick(1);
            }
            EXPECT_EQ(std::vector<std::string>(), Actions()) << "round " << round;
            Tick(1);
            EXPECT_EQ(actions, Actions()) << "round " << round;
        }
    }

    // The start chain answered by everyone: database, middle end, historian, backend.
    void StartAll()
    {
        ASSERT_TRUE(Initialize());
        Tick(Supervisor::mscAnswerTimeout);
        Deliver(gscMiddleEnd, "START_ACK");
        Deliver(gscHistorian, "START_ACK");
        Deliver(gscBackend, "START_ACK");
        ASSERT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
        Actions();
        mLeds.clear();
        mServer.mSent.clear();
        mLogs.Clear();
    }

    // To the first monitoring cycle: the three applications get their PING.
    void StartCycle()
    {
        Tick(mSupervisor->GetNextCheckTime() - mClock.Now());
        ASSERT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_PING, mSupervisor->GetState());
    }

    std::vector<std::string> SentTexts(CommunicationModule::eIpcActor actor)
    {
        std::vector<std::string> texts;
        for (const RecordingServer::sSent& sent : mServer.mSent)
        {
            if (sent.mActor == actor)
            {
                texts.push_back(sent.mText);
            }
        }
        return texts;
    }

    FakeClock mClock;
    LogCapture mLogs;
    RecordingOsal mOsal;
    JournalServer mServer;
    UtilitiesModule::ITimerNotifier mTimer;
    std::vector<int> mLeds;
    std::unique_ptr<Supervisor> mSupervisor;
};

} // namespace TestSupport

#endif
