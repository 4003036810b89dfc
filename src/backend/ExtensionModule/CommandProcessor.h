#ifndef EXTENSIONMODULE_COMMANDPROCESSOR_H
#define EXTENSIONMODULE_COMMANDPROCESSOR_H

// Runs one device command of one virtual product as a sequence of steps, one at a
// time, on the product's fieldbus driver; keeps the token a "getToken" step reads
// for a later "writeWithToken" step, and reports the end of a command once.
//
// Threads: PrepareCommand and Run on the message hub thread (requested commands)
// or the periodic-command timer thread; UpdateAddress on the hub thread;
// StepCallback, the later steps and the completion callback on the thread the
// driver answers on (the fieldbus server thread; or, for a step the driver drops
// when it goes, the thread that destroys the driver).
// Lock: mMutex guards every field below; it is never held across a driver call or
// a callback, and no other lock is taken under it.
// One command at a time: PrepareCommand claims the processor for the calling
// thread until that thread's Run (or until it refuses); a command running, or
// claimed by another thread, is refused and left alone. A step's busy mark and
// number are in effect before the driver sees it, so its answer always finds it
// current; an answer that is not the one awaited is dropped.
// Lifetime: the driver holds only a link to the processor. The destructor cuts
// it and waits for an answer running on another thread, so a late answer finds
// nothing. A completion callback must not destroy its processor.

#include "ConfigurationModule/ConfigurationTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ExtensionModule
{

class IFieldbusDriver;

class CommandProcessor
{
public:
    typedef ConfigurationModule::DictionnaryType DictionnaryType;
    typedef std::function<void(bool, DictionnaryType&)> CompletionCallbackType;

    CommandProcessor();
    CommandProcessor(int address, std::weak_ptr<IFieldbusDriver> driver);
    virtual ~CommandProcessor();

    CommandProcessor(const CommandProcessor&) = delete;
    CommandProcessor& operator=(const CommandProcessor&) = delete;

    void UpdateAddress(int address);
    // False when a command runs (nothing changes), or when the address is negative
    // (the command stays prepared but is not to be run).
    bool PrepareCommand(std::vector<DictionnaryType>& steps, std::string value, CompletionCallbackType callback);
    // Sends the first step; false when it was not taken (no completion follows).
    bool Run();
    bool SendNextStep();
    void StepCallback(bool success, std::string answer);

private:
    struct sLink;

    // The answer of the step sent as number aStep (counted over the processor's life).
    void StepAnswered(uint64_t aStep, bool aSuccess, const std::string& arAnswer);
    // Ends the running command: completion with (false, {"success", "message"}).
    void Fail(const std::string& arMessage);
    bool ClaimedByOther() const;

    int mAddress;
    std::weak_ptr<IFieldbusDriver> wspFieldbusDriver;
    std::vector<DictionnaryType> mSteps;
    unsigned int mCurrentStep;
    CompletionCallbackType mCommandCallback;
    bool mBusy;
    DictionnaryType mContext;

    mutable std::mutex mMutex;
    std::thread::id mClaimant; // the thread between its PrepareCommand and its Run
    uint64_t mStepsSent;       // the awaited answer is that of step number mStepsSent
    std::shared_ptr<sLink> mpLink;
};

} // namespace ExtensionModule

#endif
