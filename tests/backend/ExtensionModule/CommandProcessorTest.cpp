/*
 * Drives CommandProcessor through StepDriver, a driver double that records each step handed to
 * ProcessCommand, takes or refuses it by a queued script, and keeps the answer callbacks until the
 * test calls Answer. Each test prepares a command with PrepareCommand, starts it with Run, then
 * answers the taken steps one by one. Answering moves the processor forward: the next step is sent
 * from inside the answer, so Steps() grows with each Answer call. Checks cover the steps sent, the
 * completion delivered through Completions, and the errors logged under gsLabel.
 */
#include "ExtensionModule/CommandProcessor.h"
#include "ExtensionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace
{

using namespace ExtensionModule;
using ExtensionTests::MakeMockDriver;
using ExtensionTests::MockDriver;
typedef ConfigurationModule::DictionnaryType Dictionnary;

// Prefix of every error the processor logs. The type name from typeid is implementation-defined,
// so it is built at run time rather than written out.
const std::string gsLabel = std::string("[error] [extension] ") + typeid(CommandProcessor*).name() + "::";

// A driver that keeps every step it is given with its answer callback, takes or
// refuses steps as told, and answers them when the test says so.
class StepDriver
{
public:
    StepDriver() : mpDriver(MakeMockDriver("SERIALBUS"))
    {
        // This default is the mock's only behaviour for ProcessCommand; the nice mock keeps calls
        // without an expectation from producing warnings.
        ON_CALL(*mpDriver, ProcessCommand(testing::_, testing::_))
            .WillByDefault([this](Dictionnary& step, std::function<void(bool, std::string)> answer) {
                // Locked because steps can arrive from the processor on the answering thread of
                // TwoThreadsClaimOneProcessor while the test thread reads Steps() or Waiting().
                std::lock_guard<std::mutex> lock(mMutex);
                // A script entry of true refuses and false takes, and an empty script takes. Each
                // call consumes one entry, so {false, true} takes the first step, refuses the
                // second and takes all later ones.
                const bool take = mRefusals.empty() || !mRefusals.front();
                if (!mRefusals.empty())
                {
                    mRefusals.pop_front();
                }
                // Refused steps are recorded too, so Steps() and the sent values in the tables
                // include them.
                mSteps.push_back(step);
                // Only taken steps keep their callback, so Answer can never reach a refused step.
                if (take)
                {
                    mAnswers.push_back(answer);
                }
                // The processor treats false as a registration failure of the step.
                return take;
            });
    }

    // The next steps are taken (false) or refused (true), in order; then taken.
    void Refuse(std::deque<bool> refusals)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefusals = std::move(refusals);
    }
    // Answers the oldest step taken and not yet answered.
    void Answer(bool success, const std::string& text = "")
    {
        std::function<void(bool, std::string)> answer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // An ASSERT in a void function returns from Answer only: the test fails and no
            // callback runs.
            ASSERT_FALSE(mAnswers.empty()) << "no step to answer";
            answer = mAnswers.front();
            mAnswers.pop_front();
        }
        // Called outside the lock because the processor reacts by sending its next step, which
        // re-enters ProcessCommand and would deadlock on the non-recursive mMutex.
        answer(success, text);
    }
    std::vector<Dictionnary> Steps()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy so callers can inspect it while other threads add steps.
        return mSteps;
    }
    size_t Waiting()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taken steps not yet answered; the tests expect zero at the end, meaning every taken step
        // got its answer.
        return mAnswers.size();
    }

    std::shared_ptr<testing::NiceMock<MockDriver>> mpDriver;

private:
    std::mutex mMutex;
    std::deque<bool> mRefusals;
    std::vector<Dictionnary> mSteps;
    std::deque<std::function<void(bool, std::string)>> mAnswers;
};

// Builds a step without productAddress; the processor adds it from its own address, which the
// tests check on every sent step.
Dictionnary Step(const std::string& operation, const std::string& count = "1", const std::string& value = "",
                 const std::string& address = "10")
{
    return {{"operation", operation}, {"registerAddress", address}, {"regDataLength", count}, {"regValue", value}};
}

// Completions of the commands run, in order.
struct Completions
{
    std::vector<std::pair<bool, Dictionnary>> mAll;
    CommandProcessor::CompletionCallbackType Callback()
    {
        // Captures this, so the Completions object must outlive any answer the processor may still
        // deliver.
        return [this](bool success, Dictionnary& result) { mAll.emplace_back(success, result); };
    }
};

class CommandProcessorTest : public testing::Test
{
protected:
    bool Start(std::vector<Dictionnary> steps, const std::string& value = "")
    {
        // Run is only called when PrepareCommand succeeded; false means either refused.
        return mProcessor.PrepareCommand(steps, value, mDone.Callback()) && mProcessor.Run();
    }

    TestSupport::LogCapture mLog;
    StepDriver mDriver;
    // Declared after mDriver so the driver exists when its pointer is handed over; the product
    // address is 5.
    CommandProcessor mProcessor{5, mDriver.mpDriver};
    Completions mDone;
};

// The token's byte numbers go out in front of the step's own values, and the count
// is the step's own plus the registers the token was read from. A catalogue that
// counts only its own values thus asks for fewer registers than it gives values:
// the Modbus driver refuses such a step, and the command ends with that refusal.
TEST_F(CommandProcessorTest, ATokenWriteCountsTheTokenRegistersAndCarriesItsBytes)
{
    // The driver sees getToken as a plain read with the processor's product address added.
    const Dictionnary read = {{"operation", "read"},
                              {"productAddress", "5"},
                              {"registerAddress", "20"},
                              {"regDataLength", "2"},
                              {"regValue", ""}};
    // Worked example: the step counts 3 registers and the token came from 2, so 5 registers; the
    // values are the 4 token numbers followed by the step's own 3, so 7 values.
    const Dictionnary write = {{"operation", "write"},
                               {"productAddress", "5"},
                               {"registerAddress", "30"},
                               {"regDataLength", "5"},
                               {"regValue", "10, 20, 30, 40, 1, 2, 3"}};
    struct sCase
    {
        const char* mName;
        bool mRefused; // the driver refuses the write, as the Modbus driver does (5 registers, 7 values)
        std::pair<bool, Dictionnary> mEnd;
    };
    const sCase cases[] = {
        {"taken", false, {true, {{"success", "true"}}}},
        {"refused",
         true,
         {false, {{"success", "false"}, {"message", "Error occured during registration of the step 2"}}}},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        StepDriver driver;
        // The read is always taken; the write is refused only in the refused case.
        driver.Refuse({false, c.mRefused});
        CommandProcessor processor(5, driver.mpDriver);
        Completions done;
        std::vector<Dictionnary> steps = {Step("getToken", "2", "", "20"),
                                          Step("writeWithToken", "3", "1, 2, 3", "30")};
        ASSERT_TRUE(processor.PrepareCommand(steps, "", done.Callback()) && processor.Run());
        ASSERT_EQ(driver.Steps(), std::vector<Dictionnary>{read});
        // Answering the read with the token text makes the processor send the write before Answer
        // returns.
        driver.Answer(true, "10, 20, 30, 40");
        EXPECT_EQ(driver.Steps(), (std::vector<Dictionnary>{read, write}));
        // A taken write leaves the command open until answered; in the refused case the completion
        // was already delivered during the previous Answer.
        if (!c.mRefused)
        {
            EXPECT_TRUE(done.mAll.empty());
            driver.Answer(true);
        }
        EXPECT_EQ(done.mAll, (std::vector<std::pair<bool, Dictionnary>>{c.mEnd}));
        EXPECT_EQ(driver.Waiting(), 0u);
    }

    // The token of a command is gone with it.
    ASSERT_TRUE(Start({Step("getToken", "1")}));
    // Answering the only step completes the command, leaving one completion in mDone.
    mDriver.Answer(true, "1, 2");
    // The first step needs a token and none is held, so it is refused before reaching the driver
    // and Start returns false.
    ASSERT_FALSE(Start({Step("writeWithToken", "1", "7")}));
    EXPECT_TRUE(mLog.Contains(gsLabel +
                              "SendNextStep, No token available to use this operation, please retrieve it before use"));
    EXPECT_EQ(mDone.mAll.size(), 1u) << "a command whose first step was not sent is not completed";
}

TEST_F(CommandProcessorTest, StepsAndTheirFailures)
{
    struct sCase
    {
        const char* mName;
        std::vector<Dictionnary> mSteps;
        std::string mValue;
        std::deque<bool> mRefusals;        // per step sent: refused?
        std::vector<std::string> mAnswers; // per step taken: "!" fails it, else its text
        bool mStarted;
        std::vector<std::string> mSentValues; // regValue of each step sent
        const char* mMessage;                 // completion: nullptr success, "" none, else failure message
        const char* mError;                   // a logged error
    };
    // Patterns shown by the table: writeValue joins the command's value after the step's own with
    // ", ", so "7" and "9" become "7, 9"; a count that is not a number fails the token write's
    // registration without sending it; an empty getToken answer fails the command; the same
    // rejection text is logged whether the first or a later step is refused.
    const sCase cases[] = {
        {"writeValue after the step's own value",
         {Step("writeValue", "2", "7")},
         "9",
         {},
         {""},
         true,
         {"7, 9"},
         nullptr,
         nullptr},
        {"writeValue alone", {Step("writeValue", "1", "")}, "9", {}, {""}, true, {"9"}, nullptr, nullptr},
        {"writeValue without a value",
         {Step("writeValue", "1", "7")},
         "",
         {},
         {},
         false,
         {},
         "",
         "SendNextStep, No value to write"},
        {"a token write before any token",
         {Step("read"), Step("writeWithToken")},
         "",
         {},
         {"1, 2"},
         true,
         {""},
         "Error occured during registration of the step 2",
         "SendNextStep, No token available to use this operation, please retrieve it before use"},
        {"a token write whose count is no number",
         {Step("getToken", "1"), Step("writeWithToken", "x", "1")},
         "",
         {},
         {"1, 2"},
         true,
         {""},
         "Error occured during registration of the step 2",
         nullptr},
        {"a token read whose count is no number",
         {Step("getToken", "one"), Step("writeWithToken", "1", "1")},
         "",
         {},
         {"1, 2"},
         true,
         {""},
         "Error occured during registration of the step 2",
         nullptr},
        {"a token write without values of its own carries the token alone",
         {Step("getToken", "1"), Step("writeWithToken", "1", "")},
         "",
         {},
         {"190, 239", ""},
         true,
         {"", "190, 239"},
         nullptr,
         nullptr},
        {"an empty token",
         {Step("getToken"), Step("write")},
         "",
         {},
         {""},
         true,
         {""},
         "Operation (getToken) result is not the expected",
         nullptr},
        {"the second of three steps fails",
         {Step("read"), Step("write", "1", "1"), Step("write", "1", "2")},
         "",
         {},
         {"0, 1", "!"},
         true,
         {"", "1"},
         "Error occured during execution of the step 2",
         nullptr},
        {"the driver refuses the second step",
         {Step("read"), Step("read")},
         "",
         {false, true},
         {"0, 1"},
         true,
         {"", ""},
         "Error occured during registration of the step 2",
         "SendNextStep, Fieldbus driver reject the first step registration."},
        {"the driver refuses the first step",
         {Step("read")},
         "",
         {true},
         {},
         false,
         {""},
         "",
         "SendNextStep, Fieldbus driver reject the first step registration."},
        {"no step", {}, "", {}, {}, false, {}, "", "Run, Unable to process empty command list"},
        {"other operations go as they are",
         {Step("writeTime", "6", ""), Step("erase")},
         "",
         {},
         {"", ""},
         true,
         {"", ""},
         nullptr,
         nullptr},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TestSupport::LogCapture log;
        StepDriver driver;
        driver.Refuse(c.mRefusals);
        CommandProcessor processor(5, driver.mpDriver);
        Completions done;
        std::vector<Dictionnary> steps = c.mSteps;
        // mStarted covers both calls: a refusal by PrepareCommand or by Run gives false.
        EXPECT_EQ(processor.PrepareCommand(steps, c.mValue, done.Callback()) && processor.Run(), c.mStarted);
        for (const std::string& answer : c.mAnswers)
        {
            // "!" fails the step with empty text; answers go in order and each may send the next
            // step.
            driver.Answer(answer != "!", answer == "!" ? "" : answer);
        }
        std::vector<std::string> sent;
        for (const Dictionnary& step : driver.Steps())
        {
            // at() throws on a missing key, so every sent step must carry regValue and
            // productAddress.
            sent.push_back(step.at("regValue"));
            EXPECT_EQ(step.at("productAddress"), "5");
        }
        EXPECT_EQ(sent, c.mSentValues);
        EXPECT_EQ(driver.Waiting(), 0u);
        // The completion is either the success dictionary, nothing at all for commands that never
        // started, or a failure whose message is also logged by StepCallback.
        if (c.mMessage == nullptr)
        {
            EXPECT_EQ(done.mAll, (std::vector<std::pair<bool, Dictionnary>>{{true, {{"success", "true"}}}}));
        }
        else if (*c.mMessage == '\0')
        {
            EXPECT_TRUE(done.mAll.empty());
        }
        else
        {
            EXPECT_EQ(done.mAll, (std::vector<std::pair<bool, Dictionnary>>{
                                     {false, {{"success", "false"}, {"message", c.mMessage}}}}));
            EXPECT_TRUE(log.Contains(gsLabel + "StepCallback, " + c.mMessage));
        }
        if (c.mError != nullptr)
        {
            EXPECT_TRUE(log.Contains(gsLabel + c.mError)) << ::testing::PrintToString(log.Texts());
        }
    }
}

TEST_F(CommandProcessorTest, ACommandArrivingWhileOneRunsIsRefusedAndLeavesItAlone)
{
    ASSERT_TRUE(Start({Step("read"), Step("write", "1", "3")}));
    Completions other;
    std::vector<Dictionnary> steps = {Step("write", "1", "9")};
    // Both calls are refused while the first command runs, and each logs its own message once.
    EXPECT_FALSE(mProcessor.PrepareCommand(steps, "", other.Callback()));
    EXPECT_FALSE(mProcessor.Run());
    EXPECT_EQ(mLog.Count(gsLabel + "PrepareCommand, Unable to process more than one command simultaneously"), 1);
    EXPECT_EQ(mLog.Count(gsLabel + "Run, Unable to process more than one command simultaneously"), 1);

    // Changing the address mid-command affects the step sent next: the write goes to 6.
    mProcessor.UpdateAddress(6);
    mDriver.Answer(true, "1, 2");
    mDriver.Answer(true);
    ASSERT_EQ(mDriver.Steps().size(), 2u);
    EXPECT_EQ(mDriver.Steps()[1].at("regValue"), "3") << "the running command's own step";
    EXPECT_EQ(mDriver.Steps()[1].at("productAddress"), "6") << "sent after the address changed";
    EXPECT_EQ(mDone.mAll.size(), 1u);
    EXPECT_TRUE(other.mAll.empty());

    // Free again; a negative address refuses every command.
    EXPECT_TRUE(Start({Step("read")}));
    mDriver.Answer(true, "0, 0");
    // A negative address makes PrepareCommand refuse.
    mProcessor.UpdateAddress(-1);
    EXPECT_FALSE(mProcessor.PrepareCommand(steps, "", other.Callback()));
}

TEST_F(CommandProcessorTest, NoDriverNoCommand)
{
    // An empty weak_ptr: PrepareCommand still accepts, and the missing driver is only found when
    // Run tries to send the first step.
    CommandProcessor processor(5, std::weak_ptr<IFieldbusDriver>());
    std::vector<Dictionnary> steps = {Step("read")};
    EXPECT_TRUE(processor.PrepareCommand(steps, "", mDone.Callback()));
    EXPECT_FALSE(processor.Run());
    EXPECT_TRUE(mLog.Contains(gsLabel + "SendNextStep, Fieldbus driver not available."));
    bool prepared = false;
    // Prepared on another thread so that a claim still held by the thread whose Run failed would
    // show up as a refusal.
    std::thread other([&]() { prepared = processor.PrepareCommand(steps, "", mDone.Callback()); });
    other.join();
    EXPECT_TRUE(prepared) << "not left claimed by the thread that failed to run it";
}

// The hub thread (requests) and the timer thread (periodic commands) claim the
// processor; the driver answers on a third thread. Every command that started is
// completed once, by its own callback; the others are refused.
TEST_F(CommandProcessorTest, TwoThreadsClaimOneProcessor)
{
    std::atomic<bool> stop(false);
    // Answers every taken step with "1, 2": it serves as the token for getToken, and the writes
    // receive the same text.
    std::thread answering([&]() {
        while (!stop)
        {
            if (mDriver.Waiting() != 0)
            {
                mDriver.Answer(true, "1, 2");
            }
            std::this_thread::yield();
        }
    });
    // Kept per thread so that a completion counted for the wrong claimer shows up.
    std::atomic<int> started[2] = {{0}, {0}};
    std::atomic<int> completed[2] = {{0}, {0}};
    auto run = [&](int who) {
        for (int round = 0; round < 300; ++round)
        {
            std::vector<Dictionnary> steps = {Step("getToken", "1"), Step("writeWithToken", "1", "7")};
            // who is captured by value, so each completion counts for the thread that started the
            // command.
            if (mProcessor.PrepareCommand(steps, "",
                                          [&, who](bool success, Dictionnary&) {
                                              EXPECT_TRUE(success);
                                              ++completed[who];
                                          }) &&
                mProcessor.Run())
            {
                ++started[who];
            }
            std::this_thread::yield();
        }
    };
    std::thread hub(run, 0);
    std::thread timer(run, 1);
    hub.join();
    timer.join();
    // The last completions can come from the answering thread after both claimers have finished,
    // hence the wait.
    ASSERT_TRUE(TestSupport::WaitUntil([&]() { return completed[0] + completed[1] == started[0] + started[1]; }));
    // Stopped only once every started command has completed, so no taken step is left unanswered.
    stop = true;
    answering.join();
    EXPECT_EQ(completed[0].load(), started[0].load());
    EXPECT_EQ(completed[1].load(), started[1].load());
    EXPECT_GT(started[0] + started[1], 0);
    for (const Dictionnary& step : mDriver.Steps())
    {
        if (step.at("operation") == "write")
        {
            // A write mixing another command's token or values would differ from the token
            // followed by the own value 7.
            EXPECT_EQ(step.at("regValue"), "1, 2, 7") << "each write carries its own command's token";
        }
    }
}

// The product went while a step was with the driver: the late answer finds no
// processor and is dropped.
TEST_F(CommandProcessorTest, ALateAnswerAfterTheProcessorWentIsDropped)
{
    StepDriver driver;
    // Held by unique_ptr so it can be destroyed while a step is still with the driver.
    auto processor = std::make_unique<CommandProcessor>(5, driver.mpDriver);
    std::vector<Dictionnary> steps = {Step("read"), Step("read")};
    ASSERT_TRUE(processor->PrepareCommand(steps, "", mDone.Callback()));
    ASSERT_TRUE(processor->Run());
    processor.reset();
    // The callback held by the driver runs after the processor is gone.
    driver.Answer(true, "1, 2");
    EXPECT_TRUE(mDone.mAll.empty());
    // The second read is never sent.
    EXPECT_EQ(driver.Steps().size(), 1u);
}

} // namespace
