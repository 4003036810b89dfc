/*
 * Stands in for the interprocess hub inside tests: it records registrations, unregistrations and
 * sent messages behind one mutex, and lets the test deliver wire text to the registered handlers
 * itself. SendMessage appends to mSent and wakes WaitForSent, which lets a test thread wait for a
 * message that another thread sends. Deliver copies the matching handlers under the lock and calls
 * them after releasing it, so handlers may register, unregister or send without deadlocking. The
 * query methods return copies, so a test can inspect them while sends go on.
 */
#ifndef TESTS_SUPPORT_RECORDINGHUB_H
#define TESTS_SUPPORT_RECORDINGHUB_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{

// The hub as a handler sees it: registrations are kept, Deliver runs the handlers
// of a message on the calling thread (the test plays the hub thread), and every
// message sent is recorded as wire text with its actor. Sends may come from any
// thread.
class RecordingHub : public CommunicationModule::IInterprocessCommunicationServer
{
public:
    // One recorded send: the target actor, the message type as GetIpcType reported it, and the
    // serialized text.
    struct sSent
    {
        CommunicationModule::eIpcActor mActor;
        std::string mType;
        std::string mText;
    };

    void RegisterToMessage(const std::string& id, const std::string& client,
                           const std::function<void(CommunicationModule::eIpcActor,
                                                    CommunicationModule::InterprocessMessage&)>& handler) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Duplicates are kept; handlers of one id run in the order of these appends.
        mHandlers.push_back({id, client, handler});
    }
    void UnregisterFromMessage(const std::string& id, const std::string& client) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Every entry with this id and client is removed, and the call is recorded even when none
        // matched.
        mHandlers.remove_if([&](const sHandler& handler) { return handler.mId == id && handler.mClient == client; });
        mUnregistered.push_back(id + "/" + client);
    }
    void SendMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) override
    {
        std::string text;
        // A failed serialization fails the test but is still recorded, with whatever text was
        // produced.
        EXPECT_TRUE(message.Serialize(text));
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.push_back({actor, message.GetIpcType(), text});
        // Wakes every WaitForSent caller so it checks its condition again.
        mSentChanged.notify_all();
    }

    // Runs the handlers registered for the message's id; false when it is no message.
    bool Deliver(CommunicationModule::eIpcActor actor, const std::string& text)
    {
        CommunicationModule::InterprocessMessage message("NONE", "NONE");
        if (!message.Deserialize(text))
        {
            return false;
        }
        // The copy decides who runs: handlers added during delivery are not called for this
        // message, and handlers removed during delivery still are.
        std::vector<sHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const sHandler& handler : mHandlers)
            {
                if (handler.mId == message.GetIpcIdentifier())
                {
                    handlers.push_back(handler);
                }
            }
        }
        for (sHandler& handler : handlers)
        {
            handler.mHandler(actor, message);
        }
        return true;
    }

    std::vector<std::string> Registrations()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> result;
        for (const sHandler& handler : mHandlers)
        {
            result.push_back(handler.mId + "/" + handler.mClient);
        }
        return result;
    }
    std::vector<std::string> Unregistrations()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUnregistered;
    }
    std::vector<sSent> Sent()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    // What was sent, each as "<actor> <wire text>".
    std::vector<std::string> SentTexts()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> texts;
        for (const sSent& sent : mSent)
        {
            // The actor is written as its integer value, for example "1 " followed by the wire
            // text.
            texts.push_back(std::to_string(sent.mActor) + " " + sent.mText);
        }
        return texts;
    }
    // Messages of that type sent so far, as wire texts.
    std::vector<std::string> SentOfType(const std::string& type)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> texts;
        for (const sSent& sent : mSent)
        {
            if (sent.mType == type)
            {
                texts.push_back(sent.mText);
            }
        }
        return texts;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the record of sends is emptied; registrations and unregistrations stay.
        mSent.clear();
    }
    // Waits until a sent message satisfies the condition.
    bool WaitForSent(const std::function<bool(const sSent&)>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked before waiting, so a message sent before this call also counts;
        // false means the timeout passed with no match.
        return mSentChanged.wait_for(lock, timeout, [&]() {
            for (const sSent& sent : mSent)
            {
                if (condition(sent))
                {
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct sHandler
    {
        std::string mId;
        std::string mClient;
        std::function<void(CommunicationModule::eIpcActor, CommunicationModule::InterprocessMessage&)> mHandler;
    };

    std::mutex mMutex;
    std::condition_variable mSentChanged;
    // A list, so remove_if can drop several entries of one client in place.
    std::list<sHandler> mHandlers;
    // Each entry reads "<id>/<client>", in call order.
    std::vector<std::string> mUnregistered;
    std::vector<sSent> mSent;
};

} // namespace TestSupport

#endif
