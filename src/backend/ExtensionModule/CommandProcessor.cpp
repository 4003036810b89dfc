/*
 * Runs a command as a list of steps, one at a time, through a fieldbus driver that it holds only
 * weakly. PrepareCommand stores the steps, the completion callback and the value, and Run sends
 * the first step. Each driver answer reaches StepAnswered, which keeps a token from a getToken
 * step and then sends the next step or calls the completion with success or failure. mBusy marks a
 * step in flight, and mClaimant is the thread that prepared or started a command. mStepsSent
 * numbers every step sent, so only the answer to the latest one is taken. The shared sLink lets
 * answers on other threads reach the processor, or drop out once it is destroyed.
 */
#include "ExtensionModule/CommandProcessor.h"

#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <condition_variable>
#include <exception>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const Log::eLogModuleType gscModule = Log::LOG_EXTENSION_MODULE;

const char* const gscOperation = "operation";
const char* const gscCount = "regDataLength";
const char* const gscValue = "regValue";
const char* const gscGetToken = "getToken";
const char* const gscBusy = "Unable to process more than one command simultaneously";

// A missing key and an empty entry both give an empty text.
std::string Entry(const ConfigurationModule::DictionnaryType& arDictionnary, const char* apKey)
{
    const auto found = arDictionnary.find(apKey);
    return found == arDictionnary.end() ? std::string() : found->second;
}

// A register count: a whole decimal number of at most 65535, blanks around it allowed.
bool ParseCount(const std::string& arText, unsigned long& arValue)
{
    // Only spaces count as blanks. An empty or all-blank text fails here. More than five digits
    // fail before the loop, so the value stays at most 99999 and cannot overflow. For example, "
    // 12 " gives 12, while "70000" passes the loop but fails the 0xFFFF check.
    const size_t first = arText.find_first_not_of(' ');
    const size_t last = arText.find_last_not_of(' ');
    if (first == std::string::npos || last - first + 1 > 5)
    {
        return false;
    }
    unsigned long value = 0;
    for (size_t index = first; index <= last; ++index)
    {
        const char digit = arText[index];
        if (digit < '0' || digit > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(digit - '0');
    }
    if (value > 0xFFFF)
    {
        return false;
    }
    arValue = value;
    return true;
}

// The catalogue's token and value operations as the plain reads and writes the
// driver runs; false with the reason when the step cannot be built.
bool MapStep(ConfigurationModule::DictionnaryType& arStep, const ConfigurationModule::DictionnaryType& arContext,
             std::string& arError)
{
    // A getToken step becomes a plain read. Its answer is stored as the token in StepAnswered.
    const std::string operation = Entry(arStep, gscOperation);
    if (operation == gscGetToken)
    {
        arStep[gscOperation] = "read";
    }
    else if (operation == "writeWithToken")
    {
        arStep[gscOperation] = "write";
        if (arContext.count("token") == 0 || arContext.count("tokenLength") == 0)
        {
            arError = "No token available to use this operation, please retrieve it before use";
            return false;
        }
        // Stored catalogues count the token's registers apart from the step's own:
        // the write asks for both, and carries the token's byte numbers, as read,
        // before the step's values. Where count and values then differ, the driver
        // refuses the step before any frame.
        unsigned long own = 0;
        unsigned long token = 0;
        if (!ParseCount(Entry(arStep, gscCount), own) || !ParseCount(Entry(arContext, "tokenLength"), token))
        {
            arError = "Token write with a register count that is not a number";
            return false;
        }
        // Example: a token "12, 34" with tokenLength "2", and a step count "1" with value "5",
        // give the count "3" and the value "12, 34, 5".
        arStep[gscCount] = std::to_string(own + token);
        // No trailing separator without values of its own: an empty piece is no register.
        const std::string value = Entry(arStep, gscValue);
        const std::string tokenText = Entry(arContext, "token");
        arStep[gscValue] = value.empty() ? tokenText : tokenText + ", " + value;
    }
    else if (operation == "writeValue")
    {
        arStep[gscOperation] = "write";
        // The value comes from the context that PrepareCommand and Run fill. It is appended after
        // the step's own values.
        const std::string value = Entry(arContext, "value");
        if (value.empty())
        {
            arError = "No value to write";
            return false;
        }
        const std::string own = Entry(arStep, gscValue);
        arStep[gscValue] = own.empty() ? value : own + ", " + value;
    }
    // Any other operation goes as it is: the driver decides what it runs.
    return true;
}
} // namespace

// What the driver holds of the processor: cut by the destructor, which waits for
// the answers running on other threads.
struct CommandProcessor::sLink
{
    // Guards both fields below. It is separate from the processor's mutex, so it is the one lock
    // the destructor and late answers share.
    std::mutex mMutex;
    std::condition_variable mIdle;
    // Cleared by the destructor, so answers that arrive after that return at once.
    CommandProcessor* mpProcessor = nullptr;
    // The number of answers running inside the processor. The destructor waits for it to reach 0.
    unsigned int mUses = 0;
};

// A negative address and no driver: PrepareCommand stores the steps but always reports false.
CommandProcessor::CommandProcessor() : CommandProcessor(-1, std::weak_ptr<IFieldbusDriver>()) {}

CommandProcessor::CommandProcessor(int address, std::weak_ptr<IFieldbusDriver> driver)
    : mAddress(address), wspFieldbusDriver(std::move(driver)), mSteps(), mCurrentStep(0), mCommandCallback(),
      mBusy(false), mContext(), mClaimant(), mStepsSent(0), mpLink(std::make_shared<sLink>())
{
    // Lets each answer lambda find the processor without holding the processor itself.
    mpLink->mpProcessor = this;
}

CommandProcessor::~CommandProcessor()
{
    // The pointer is cleared first so no new answer can enter. The wait then releases the link
    // mutex so running answers can count themselves down.
    std::unique_lock<std::mutex> lock(mpLink->mMutex);
    mpLink->mpProcessor = nullptr;
    mpLink->mIdle.wait(lock, [this]() { return mpLink->mUses == 0; });
}

void CommandProcessor::UpdateAddress(int address)
{
    // Taken under mMutex because SendNextStep reads mAddress under it for every step.
    std::lock_guard<std::mutex> lock(mMutex);
    mAddress = address;
}

bool CommandProcessor::ClaimedByOther() const
{
    // A default id means nothing is claimed. The calling thread's own claim does not block it.
    return mClaimant != std::thread::id() && mClaimant != std::this_thread::get_id();
}

bool CommandProcessor::PrepareCommand(std::vector<DictionnaryType>& steps, std::string value,
                                      CompletionCallbackType callback)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mBusy && !ClaimedByOther())
        {
            mCommandCallback = std::move(callback);
            mSteps = steps;
            mCurrentStep = 0;
            mContext.clear();
            mContext["value"] = value;
            // The steps stay stored, but the claim is dropped, so a later Run from any thread
            // fails only on the address check inside the step.
            if (mAddress < 0)
            {
                mClaimant = std::thread::id();
                return false;
            }
            mClaimant = std::this_thread::get_id();
            return true;
        }
    }
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "PrepareCommand"), gscBusy);
    return false;
}

bool CommandProcessor::Run()
{
    const std::string where = LoggingModule::LogLabel(this, "Run");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBusy || ClaimedByOther())
        {
            Log::LogErrorMessage(gscModule, where, gscBusy);
            return false;
        }
        if (mSteps.empty())
        {
            // Releases the claim so another thread can prepare a new command.
            mClaimant = std::thread::id();
            Log::LogErrorMessage(gscModule, where, "Unable to process empty command list");
            return false;
        }
        mClaimant = std::this_thread::get_id();
        mCurrentStep = 0;
        // Keeps only the value, so a token from an earlier run never reaches this run's writes.
        const std::string value = Entry(mContext, "value");
        mContext.clear();
        mContext["value"] = value;
    }
    if (SendNextStep())
    {
        return true;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Drops the claim only if no step went out and this thread still holds it.
    if (!mBusy && mClaimant == std::this_thread::get_id())
    {
        mClaimant = std::thread::id();
    }
    return false;
}

bool CommandProcessor::SendNextStep()
{
    const std::string where = LoggingModule::LogLabel(this, "SendNextStep");
    DictionnaryType step;
    std::weak_ptr<IFieldbusDriver> weakDriver;
    unsigned int index = 0;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns false once no steps are left; StepAnswered then reports a registration failure.
        if (mCurrentStep >= mSteps.size())
        {
            return false;
        }
        index = mCurrentStep;
        step = mSteps[index];
        // The current address is read for each step, so UpdateAddress takes effect from the next
        // step on.
        step["productAddress"] = std::to_string(mAddress);
        // A mapping error is only logged after the lock is released. mBusy and mCurrentStep are
        // left as they were.
        MapStep(step, mContext, error);
        weakDriver = wspFieldbusDriver;
    }
    if (!error.empty())
    {
        Log::LogErrorMessage(gscModule, where, error);
        return false;
    }
    // Released last, outside the lock: when the driver went meanwhile, its
    // destruction answers the step at once, on this thread.
    const std::shared_ptr<IFieldbusDriver> driver = weakDriver.lock();
    if (!driver)
    {
        Log::LogErrorMessage(gscModule, where, "Fieldbus driver not available.");
        return false;
    }

    bool wasBusy = false;
    uint64_t number = 0;
    {
        // In effect before the driver can answer.
        std::lock_guard<std::mutex> lock(mMutex);
        // Kept so that a rejected step restores the previous busy state.
        wasBusy = mBusy;
        mBusy = true;
        // While a step is in flight, mBusy guards the processor instead of the thread claim.
        mClaimant = std::thread::id();
        mCurrentStep = index + 1;
        // Tags this step's answer; any answer carrying an older number is ignored.
        number = ++mStepsSent;
    }
    const std::shared_ptr<sLink> link = mpLink;
    // Captures the link rather than the processor, so the callback stays valid after the processor
    // is gone.
    const std::function<void(bool, std::string)> answer = [link, number](bool success, std::string text) {
        CommandProcessor* processor = nullptr;
        {
            std::lock_guard<std::mutex> lock(link->mMutex);
            processor = link->mpProcessor;
            if (processor == nullptr)
            {
                return; // the product is gone: a late answer is dropped
            }
            ++link->mUses;
        }
        // Counts the use down and wakes the destructor even when StepAnswered throws.
        struct sRelease
        {
            sLink& mLink;
            ~sRelease()
            {
                {
                    std::lock_guard<std::mutex> lock(mLink.mMutex);
                    --mLink.mUses;
                }
                mLink.mIdle.notify_all();
            }
        } release{*link};
        processor->StepAnswered(number, success, text);
    };

    bool taken = false;
    try
    {
        taken = driver->ProcessCommand(step, answer);
    }
    catch (const std::exception& e)
    {
        Log::LogErrorMessage(gscModule, where, "Exception raised: " + PrintableText(e.what()));
    }
    catch (...)
    {
        Log::LogErrorMessage(gscModule, where, "Unknown exception");
    }
    // A rejection or an exception puts the step index and busy flag back, so the same step is the
    // next one sent.
    if (!taken)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCurrentStep = index;
            mBusy = wasBusy;
        }
        Log::LogErrorMessage(gscModule, where, "Fieldbus driver reject the first step registration.");
    }
    return taken;
}

// Takes the latest step number, so the answer passes StepAnswered's number check whenever a step
// is in flight.
void CommandProcessor::StepCallback(bool success, std::string answer)
{
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        number = mStepsSent;
    }
    StepAnswered(number, success, answer);
}

void CommandProcessor::StepAnswered(uint64_t aStep, bool aSuccess, const std::string& arAnswer)
{
    std::string failure;
    CompletionCallbackType completion;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Also drops an answer that arrives before any step was sent, since mCurrentStep is still
        // 0.
        if (!mBusy || aStep != mStepsSent || mCurrentStep == 0)
        {
            return; // not the answer awaited
        }
        if (!aSuccess)
        {
            failure = "Error occured during execution of the step " + std::to_string(mCurrentStep);
        }
        else
        {
            // SendNextStep has already advanced mCurrentStep, so the step just run is at
            // mCurrentStep - 1. The failure message above reports that 1-based number.
            const DictionnaryType& executed = mSteps[mCurrentStep - 1];
            if (Entry(executed, gscOperation) == gscGetToken)
            {
                if (arAnswer.empty())
                {
                    failure = std::string("Operation (") + gscGetToken + ") result is not the expected";
                }
                else
                {
                    mContext["token"] = arAnswer;
                    // The getToken step's register count as written in the catalogue. MapStep adds
                    // it to a later writeWithToken step's count.
                    mContext["tokenLength"] = Entry(executed, gscCount);
                }
            }
            // Done only after the last step's answer. Otherwise the next step is sent below, on
            // the answering thread.
            if (failure.empty() && mCurrentStep >= mSteps.size())
            {
                completion = mCommandCallback;
                mBusy = false;
                done = true;
            }
        }
    }
    if (!failure.empty())
    {
        Fail(failure);
        return;
    }
    if (done)
    {
        DictionnaryType result = {{"success", "true"}};
        if (completion)
        {
            completion(true, result);
        }
        return;
    }
    if (!SendNextStep())
    {
        unsigned int next = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // SendNextStep leaves mCurrentStep at the index of the step it could not send, so
            // adding 1 gives that step's 1-based number.
            next = mCurrentStep + 1;
        }
        Fail("Error occured during registration of the step " + std::to_string(next));
    }
}

void CommandProcessor::Fail(const std::string& arMessage)
{
    // Called outside mMutex, because it takes mMutex itself. It clears mBusy and passes the
    // message to the completion callback.
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "StepCallback"), arMessage);
    CompletionCallbackType completion;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        completion = mCommandCallback;
        mBusy = false;
    }
    DictionnaryType result = {{"success", "false"}, {"message", arMessage}};
    if (completion)
    {
        completion(false, result);
    }
}

} // namespace ExtensionModule
