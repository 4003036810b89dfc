/*
 * Lets the access layer be tested without a bus, using a Modbus driver double, a recorder and a
 * shared table of setting values. FakeModbusDriver logs every container it receives under its
 * mutex. It gives each accepted read or write the next identifier and holds it by that identifier
 * until the test answers it with Answer or the layer withdraws it with a remove request naming the
 * same identifier and container. Answers and withdrawals go back through the callback a fieldbus
 * server connected, or straight to the container when none did, always after the lock is released.
 * Recorder gathers what the layer's two product callbacks receive into one ordered list that tests
 * read as copies, and SettingValueCases and LayerLine give the codec's and the layer's tests the
 * same expected register strings and log lines.
 */
#ifndef TESTS_EXTENSIONMODULE_ACCESS_ACCESSTESTSUPPORT_H
#define TESTS_EXTENSIONMODULE_ACCESS_ACCESSTESTSUPPORT_H

// A Modbus driver double that records every request with its parameters, holds
// accepted containers under growing identifiers and answers them on demand, a
// recorder of what an access layer hands to its product, and the setting values
// both the codec's and the layer's tests write.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "CoreModule/RawData.h"
#include "ExtensionModule/Access/PrylSerialBus.h"
#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

namespace AccessTests
{

using namespace ExtensionModule;
typedef ModbusContainer::RequestParameterMapType Parameters;

// Copies each parameter the container lists into a map, so a test compares the whole set in one
// equality. A parameter the container never set is missing from the map rather than empty, which
// the count(...) == 0 checks rely on.
inline Parameters ParametersOf(ModbusContainer& arContainer)
{
    Parameters wParameters;
    for (eModbusRequestParameterType wKey : arContainer.GetRequestParameterList())
    {
        arContainer.GetRequestParameterValue(wKey, wParameters[wKey]);
    }
    return wParameters;
}

class FakeModbusDriver : public IFieldbusDriver
{
public:
    // A snapshot of one Request call. mParameters is copied at the call. mpContainer is not owned
    // and may be freed by the layer later. mAccepted is false for every refusal.
    struct sCall
    {
        eModbusContainerRequestType mType;
        Parameters mParameters;
        ModbusContainer* mpContainer;
        uint64_t mId; // given (adds) or named (withdrawals)
        bool mAccepted;
    };

    // aFirstId lets a test start identifiers near a width limit; 0xFFFFFFFF, for example, reaches
    // identifiers above 32 bits after one accepted request.
    explicit FakeModbusDriver(const std::string& arName = "SERIALBUS", uint64_t aFirstId = 0)
        : mName(arName), mNextId(aFirstId)
    {
    }

    // Anything that is not a ModbusContainer is turned down with NOT_SUPPORTED and not recorded;
    // every other call is recorded, whether it is refused or not.
    eFieldbusErrorType Request(IContainer* apRequest) override
    {
        ModbusContainer* wpContainer = dynamic_cast<ModbusContainer*>(apRequest);
        if (wpContainer == nullptr)
        {
            return NOT_SUPPORTED;
        }
        AsyncRequestCallbackFunction wCallback;
        eFieldbusErrorType wResult = NO_ERROR;
        {
            std::lock_guard<std::mutex> wLock(mMutex);
            sCall wCall{wpContainer->GetContainerRequestType(), ParametersOf(*wpContainer), wpContainer,
                        wpContainer->GetFieldbusRequestId(), true};
            switch (wCall.mType)
            {
            // A withdrawal must name a held identifier and carry the very container held under it.
            // Otherwise, or while removals are refused, it gets DRIVER_ERROR and the held map
            // stays as it was. A withdrawn container is handed to the server callback with false.
            case MODBUS_REQ_REMOVE:
            {
                const auto wHeld = mHeld.find(wCall.mId);
                if (mRefuseRemovals || wHeld == mHeld.end() || wHeld->second != wpContainer)
                {
                    wResult = DRIVER_ERROR;
                    break;
                }
                mHeld.erase(wHeld);
                wCallback = mServerCallback;
                break;
            }
            // Time synchronisation is counted, never held. Only the first subscriber takes an
            // identifier, and Answer can never reach it.
            case MODBUS_REQ_BROADCAST_TIME_SYNC:
                ++mTimeSynchroSubscribers;
                if (mTimeSynchroSubscribers == 1)
                {
                    wpContainer->SetFieldbusRequestId(mNextId);
                    wCall.mId = mNextId++;
                }
                break;
            case MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC:
                // The count never goes below zero, so an unmatched withdrawal is accepted and
                // changes nothing.
                if (mTimeSynchroSubscribers > 0)
                {
                    --mTimeSynchroSubscribers;
                }
                break;
            // Covers reads and writes. The refusal predicate is asked first, and a refused
            // container gets no identifier and is not held. An accepted one takes mNextId, so with
            // the default first identifier three reads get 0, 1 and 2.
            default:
                if (mRefuse && mRefuse(*wpContainer))
                {
                    wResult = BAD_PARAMETERS;
                    break;
                }
                wpContainer->SetFieldbusRequestId(mNextId);
                wCall.mId = mNextId;
                mHeld[mNextId++] = wpContainer;
                break;
            }
            wCall.mAccepted = wResult == NO_ERROR;
            mCalls.push_back(wCall);
        }
        // The callback runs after the lock is released, so a callback that calls back into the
        // driver does not block on the non-recursive mutex.
        if (wCallback)
        {
            wCallback(wpContainer, false);
        }
        return wResult;
    }

    // Answers a held container as the driver would: error, register bytes, then
    // its result callback (through the fieldbus server when one is connected).
    // A one-shot request answered without error is forgotten.
    bool Answer(uint64_t aId, eFieldbusErrorType aError, const std::vector<unsigned char>& arBytes = {})
    {
        ModbusContainer* wpContainer = nullptr;
        AsyncRequestCallbackFunction wCallback;
        {
            std::lock_guard<std::mutex> wLock(mMutex);
            const auto wHeld = mHeld.find(aId);
            if (wHeld == mHeld.end())
            {
                return false;
            }
            wpContainer = wHeld->second;
            const eModbusContainerRequestType wType = wpContainer->GetContainerRequestType();
            // Cyclic and long-time reads stay held so a test can answer them again and again; an
            // error answer keeps even a one-shot container held.
            if (aError == NO_ERROR && wType != MODBUS_REQ_DATA_CYCLIC_READ && wType != MODBUS_REQ_DATA_LONG_TIME_READ)
            {
                mHeld.erase(wHeld);
            }
            wCallback = mServerCallback;
        }
        // The error is set before the results so the callback sees both. On error the results are
        // left untouched, so members of a failed block read keep the bytes of the previous answer.
        wpContainer->SetRequestError(aError);
        if (aError == NO_ERROR)
        {
            wpContainer->SetResults(arBytes);
        }
        if (wCallback)
        {
            wCallback(wpContainer, true);
        }
        else
        {
            // Without a server the container's own result callback runs on the calling thread, so
            // the recorder holds the outcome as soon as Answer returns.
            wpContainer->ResultCallback();
        }
        return true;
    }

    // Returns a copy, so the test's vector does not change under later calls.
    std::vector<sCall> Calls()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        return mCalls;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mCalls.clear();
    }
    std::map<uint64_t, ModbusContainer*> Held()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        return mHeld;
    }
    // The held container of a request that reads this register address.
    uint64_t HeldAt(const std::string& arAddress)
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        // The map is ordered, so the lowest matching identifier is found first.
        for (const auto& wEntry : mHeld)
        {
            std::string wAddress;
            if (wEntry.second->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_ADDRESS, wAddress) &&
                wAddress == arAddress)
            {
                return wEntry.first;
            }
        }
        // With no match this returns the largest uint64_t value.
        return static_cast<uint64_t>(-1);
    }
    int TimeSynchroSubscribers()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        return mTimeSynchroSubscribers;
    }
    // Applies only to reads and writes. Passing a null function ends refusing, since Request
    // checks that one is set before calling it.
    void Refuse(std::function<bool(ModbusContainer&)> aRefuse)
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mRefuse = aRefuse;
    }
    void RefuseRemovals(bool aRefuse)
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mRefuseRemovals = aRefuse;
    }

    // Once set, accepted withdrawals and answers both go through this callback instead of the
    // container's own.
    eFieldbusErrorType ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback) override
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mServerCallback = aCallback;
        return NO_ERROR;
    }
    const std::string GetName() const override { return mName; }
    eFieldbusErrorType Initialize(FieldbusSettings) override { return NO_ERROR; }
    eFieldbusErrorType ReturnToDefaultSettings() override { return NOT_SUPPORTED; }
    eFieldbusErrorType Activate() override { return NO_ERROR; }
    const std::string GetVersion() const override { return "0"; }
    bool GetStatisticRecord(std::map<int, std::map<eStatisticIdentifier, unsigned int>>&, int,
                            eStatisticIdentifier) override
    {
        return false;
    }
    eFieldbusErrorType ResetStatisticRecord(int) override { return NOT_SUPPORTED; }
    eFieldbusErrorType GetLastError() const override { return NO_ERROR; }
    eFieldbusErrorType ConnectErrorCallback(CallbackFunction) override { return NOT_SUPPORTED; }
    eFunctionalMode GetDefaultFunctionalMode() const override { return ASYNCHRONOUS; }
    eFunctionalMode GetFunctionalMode() const override { return ASYNCHRONOUS; }
    eFieldbusErrorType SetFunctionalMode(eFunctionalMode) override { return NOT_SUPPORTED; }
    const FieldbusSettings GetCurrentSettings() override { return FieldbusSettings(3, mName); }
    void AutotestYou() override {}
    // Counts held containers through Held, which takes the lock itself.
    int GetActiveRequestNumber() override { return static_cast<int>(Held().size()); }
    void ProcessDirectAccess(eDirectOperation, CommunicationModule::InterprocessMessage&, FieldbusCallbackType) override
    {
    }
    bool ProcessCommand(ConfigurationModule::DictionnaryType&, std::function<void(bool, std::string)>) override
    {
        return false;
    }
    void RenewRegistration(int, int) override {}

private:
    const std::string mName;
    std::mutex mMutex;
    uint64_t mNextId;
    std::vector<sCall> mCalls;
    // Held containers by identifier. They are not owned here and are never freed by this class.
    std::map<uint64_t, ModbusContainer*> mHeld;
    AsyncRequestCallbackFunction mServerCallback;
    std::function<bool(ModbusContainer&)> mRefuse;
    bool mRefuseRemovals = false;
    int mTimeSynchroSubscribers = 0;
};

// What the access layer handed to its product, in order.
class Recorder
{
public:
    // One product update. mSetting tells which callback delivered it, and the rest copies the raw
    // data at that moment. Tests expect status 1 for a value read without error.
    struct sValue
    {
        bool mSetting;
        uint16_t mChannel;
        uint16_t mId;
        int mStatus;
        double mValue;
        std::string mText;
        double mOffset;
        int mUnit;
    };

    // Each callback captures this, so the recorder must outlive any layer it is given to.
    PrylSerialBus::tUpdateVirtualProduct Services()
    {
        return [this](CoreModule::RawData& arRaw) { Add(false, arRaw); };
    }
    PrylSerialBus::tUpdateVirtualProduct Settings()
    {
        return [this](CoreModule::RawData& arRaw) { Add(true, arRaw); };
    }
    std::vector<sValue> Values()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        return mValues;
    }
    // Filters a copy taken under the lock, in the order the values were recorded.
    std::vector<sValue> ValuesOf(uint16_t aChannel, uint16_t aId)
    {
        std::vector<sValue> wFound;
        for (const sValue& wValue : Values())
        {
            if (wValue.mChannel == aChannel && wValue.mId == aId)
            {
                wFound.push_back(wValue);
            }
        }
        return wFound;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mValues.clear();
    }

private:
    // Runs on whatever thread the layer delivers on (the fieldbus server's thread in the on-line
    // tests), hence the lock.
    void Add(bool aSetting, CoreModule::RawData& arRaw)
    {
        std::lock_guard<std::mutex> wLock(mMutex);
        mValues.push_back(sValue{aSetting, arRaw.GetChannel(), arRaw.GetIdentifier(), arRaw.GetStatus(),
                                 arRaw.GetValue(), arRaw.GetStringValue(), arRaw.GetOffset(), arRaw.GetUnit()});
    }

    std::mutex mMutex;
    std::vector<sValue> mValues;
};

// Setting values, the registers that hold them (none: refused) and what those
// registers read back: the codec's encoding, and the access layer's writes.
struct SettingValueCase
{
    const char* mName;
    ConfigurationModule::eValueFormatType mFormat;
    uint16_t mLength;
    double mResolution;
    std::string mValue;
    std::string mRegisters; // empty: refused
    // What the product is told once the write is confirmed. mReadBackText carries the text and
    // version formats, for which mReadBack stays 0.
    double mReadBack;
    std::string mReadBackText;
};

inline const std::vector<SettingValueCase>& SettingValueCases()
{
    using namespace ConfigurationModule;
    // Worked cases. 23.46 at resolution 0.1 is 234.6, rounded to 235 and read back as 23.5. -2 in
    // one register is 65536 − 2 = 65534; in two registers the sign fills the high one. 65538 = 1 ×
    // 65536 + 2 gives "1 2", high register first. -0.5 at resolution 0.5 is -1, all ones in both
    // registers. "AB" puts both character codes in one register plus a zero register of padding.
    // "2.10.5" gives 2 × 256 + 10 = 522 and 5 × 256 = 1280.
    static const std::vector<SettingValueCase> wCases = {
        {"U16 scaled and rounded", VALUE_FORMAT_U16, 1, 0.1, "23.46", "235", 23.5, ""},
        {"S16 negative", VALUE_FORMAT_S16, 1, 1.0, "-2", "65534", -2.0, ""},
        {"S16 in two registers", VALUE_FORMAT_S16, 2, 1.0, "-2", "65535 65534", -2.0, ""},
        {"U32", VALUE_FORMAT_U32, 2, 1.0, "65538", "1 2", 65538.0, ""},
        {"S32", VALUE_FORMAT_S32, 2, 0.5, "-0.5", "65535 65535", -0.5, ""},
        {"U64", VALUE_FORMAT_U64, 4, 1.0, "1", "0 0 0 1", 1.0, ""},
        {"float", VALUE_FORMAT_IEE754_32, 2, 1.0, "1", "16256 0", 1.0, ""},
        {"double", VALUE_FORMAT_IEE754_64, 4, 2.0, "2", "16368 0 0 0", 2.0, ""},
        {"U8", VALUE_FORMAT_U8, 1, 1.0, "255", "255", 255.0, ""},
        {"S8", VALUE_FORMAT_S8, 1, 1.0, "-1", "65535", -1.0, ""},
        {"text padded with zeros", VALUE_FORMAT_STRING, 2, 1.0, "AB", "16706 0", 0.0, "AB"},
        {"version", VALUE_FORMAT_VERSION, 2, 1.0, "2.10.5", "522 1280", 0.0, "2.10.5"},
        {"out of range", VALUE_FORMAT_U16, 1, 1.0, "65536", "", 0, ""},
        {"negative unsigned", VALUE_FORMAT_U16, 1, 1.0, "-1", "", 0, ""},
        {"no number", VALUE_FORMAT_U16, 1, 1.0, "12a", "", 0, ""},
        {"not finite", VALUE_FORMAT_IEE754_32, 2, 1.0, "inf", "", 0, ""},
        {"float overflow", VALUE_FORMAT_IEE754_32, 2, 1.0, "1e300", "", 0, ""},
        {"too few registers", VALUE_FORMAT_U32, 1, 1.0, "1", "", 0, ""},
        {"no register", VALUE_FORMAT_U16, 0, 1.0, "1", "", 0, ""},
        {"no resolution", VALUE_FORMAT_U16, 1, 0.0, "1", "", 0, ""},
        {"text too long", VALUE_FORMAT_STRING, 1, 1.0, "ABC", "", 0, ""},
        {"version with two parts", VALUE_FORMAT_VERSION, 2, 1.0, "2.10", "", 0, ""},
        {"version part too big", VALUE_FORMAT_VERSION, 2, 1.0, "2.300.1", "", 0, ""},
        {"version of one register", VALUE_FORMAT_VERSION, 1, 1.0, "1.2.3", "", 0, ""},
        {"unknown format", VALUE_FORMAT_UNKNOWN, 1, 1.0, "1", "", 0, ""},
    };
    return wCases;
}

// "[level] [extension] <label of PrylSerialBus>::<method>, <text>"
inline std::string LayerLine(const std::string& arLevel, const std::string& arMethod, const std::string& arText)
{
    // The label comes from typeid of the pointer type, whose text is up to the compiler, so it is
    // built the same way here rather than spelled out. An empty arText leaves off the ", ", so the
    // result also matches lines of that method with any text.
    return "[" + arLevel + "] [extension] " + std::string(typeid(PrylSerialBus*).name()) + "::" + arMethod +
           (arText.empty() ? std::string() : ", " + arText);
}

} // namespace AccessTests

#endif
