#ifndef CONTROLLER_TESTS_IOMODULE_IOTESTFIXTURE_H
#define CONTROLLER_TESTS_IOMODULE_IOTESTFIXTURE_H

#include "CommunicationModule/InterprocessMessage.h"
#include "UtilitiesModule/ITimerNotifier.h"
#include "support/BoardFolderOsal.h"
#include "support/LogCapture.h"
#include "support/RecordingServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A fake board tree in a temporary folder, a hub that records what is sent, and a
// timer notifier that the test ticks by hand (each Tick is one 50 ms pass).
class IoTest : public ::testing::Test
{
protected:
    void SetUp() override { mOsal.LayOutBoard(); }

    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i)
        {
            mNotifier.NotifyListeners();
        }
    }

    // What was sent since the last call, as "actor text".
    std::vector<std::string> TakeSent()
    {
        std::vector<std::string> sent;
        for (const TestSupport::RecordingServer::sSent& message : mServer.mSent)
        {
            sent.push_back(std::to_string(static_cast<int>(message.mActor)) + " " + message.mText);
        }
        mServer.mSent.clear();
        return sent;
    }

    // An "IO" report to the backend as it goes on the wire.
    static std::string Report(const std::string& type, const std::string& valueJson)
    {
        return R"(1 {"id":"IO","parameters":{"value":)" + valueJson + R"(},"type":")" + type + R"("})";
    }

    void Deliver(CommunicationModule::eIpcActor sender, const std::string& type, const std::string& parameters = "{}")
    {
        CommunicationModule::InterprocessMessage message;
        ASSERT_TRUE(message.Deserialize(R"({"id":"IO","parameters":)" + parameters + R"(,"type":")" + type + R"("})"));
        mServer.Deliver(sender, message);
    }

    TestSupport::LogCapture mLog;
    TestSupport::BoardFolderOsal mOsal;
    TestSupport::RecordingServer mServer;
    UtilitiesModule::ITimerNotifier mNotifier;
};

#endif
