#ifndef EXTENSIONMODULE_PRODUCT_ONBOARDINPUTPRODUCT_H
#define EXTENSIONMODULE_PRODUCT_ONBOARDINPUTPRODUCT_H

// What the products over the board's own inputs share: reading the input type
// under "address", subscribing and withdrawing one OnboardIoContainer through the
// "ONBOARDIO" driver, and recognising their own reports.
//
// A product class derives from OnboardInputProduct<itself>, which adds no data
// member and no virtual slot: the product keeps exactly its own members (its input
// type and its container, reached through Type() and Held()), its own log texts
// (mscTexts) and its run-time type name (log labels name it). It gives
//   mscProductType        its product type, also its extension name;
//   mscExtensionVersion   the version its plug-in reports;
//   mscFirstInput, mscSecondInput   the two inputs it accepts;
//   mscTexts              its log texts;
// and writes its own AddFieldbusRequest for a service, FieldbusDedicatedCallback
// and destructor (which calls Release()).
//
// Threads: everything but OwnReport runs on the thread that creates, changes and
// deletes virtual products; OwnReport on the fieldbus server thread. The held
// container pointer is written before a subscription goes out and cleared only
// after the driver let go of it (the driver has then taken it out of the fieldbus
// server's queue, waiting for a result callback of it that was running), so the
// fieldbus server thread never sees it change under a report.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "CoreModule/RawData.h"
#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/IOnboardIoDriver.h"
#include "ExtensionModule/Product/ProductPlugin.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/VirtualProduct.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace ExtensionModule
{
namespace OnboardInput
{

const char* const gscDriverName = "ONBOARDIO";
const char* const gscAddressKey = "address";

// The log texts of one product kind, each as that product writes it.
struct sOnboardTexts
{
    const char* mInvalidDriver;        // InitializeCommunication: no driver, or not "ONBOARDIO"
    const char* mMissingAtStart;       // InitializeCommunication: no "address"
    const char* mIncompatibleAtStart;  // InitializeCommunication: not one of the product's inputs
    const char* mMissing;              // UpdateCommunication: no "address"
    const char* mIncompatible;         // UpdateCommunication: not one of the product's inputs
    const char* mRequestExists;        // AddFieldbusRequest: a container is held
    const char* mNotOnboardIo;         // Add/RemoveFieldbusRequest: connected driver not "ONBOARDIO"
    const char* mTypeNotSet;           // AddFieldbusRequest: no input type yet
    const char* mNoDriver;             // Add/RemoveFieldbusRequest: the driver is gone
    const char* mRequestFailed;        // Add/RemoveFieldbusRequest: the driver refused
    const char* mSettingRefused;       // AddFieldbusRequest for a setting
    const char* mNoRequest;            // RemoveFieldbusRequest: no container held
    const char* mUnknownService;       // RemoveFieldbusRequest: not channel 0 and the held service
    const char* mUnknownContainerType; // FieldbusDedicatedCallback: null or not an OnboardIoContainer
    const char* mUnknownContainer;     // FieldbusDedicatedCallback: not the held container
    const char* mInvalidFormat;        // FieldbusDedicatedCallback: not as many bytes as a report has
};

enum eAddressReading
{
    ADDRESS_MISSING = 0,
    ADDRESS_REFUSED = 1,
    ADDRESS_ACCEPTED = 2
};

// The input type under "address": a decimal integer read from the start of the
// text (leading blanks and a sign allowed, anything after the digits ignored, so
// "8", "+8" and "8x" all give 8). Accepted only when it is aFirst or aSecond; a
// text without digits or beyond 32 bits is refused like any other input.
inline eAddressReading ReadInputType(const ConfigurationModule::DictionnaryType& arCommSettings, eOnboardIoType aFirst,
                                     eOnboardIoType aSecond, eOnboardIoType& arType)
{
    const ConfigurationModule::DictionnaryType::const_iterator wFound = arCommSettings.find(gscAddressKey);
    if (wFound == arCommSettings.end())
    {
        return ADDRESS_MISSING;
    }
    const char* wpBegin = wFound->second.c_str();
    char* wpEnd = nullptr;
    errno = 0;
    const long wValue = std::strtol(wpBegin, &wpEnd, 10);
    if (wpEnd == wpBegin || errno == ERANGE || wValue < INT_MIN || wValue > INT_MAX ||
        (wValue != aFirst && wValue != aSecond))
    {
        return ADDRESS_REFUSED;
    }
    arType = static_cast<eOnboardIoType>(wValue);
    return ADDRESS_ACCEPTED;
}

// A decoded value as a double output stream writes it by default.
inline std::string ValueText(double aValue)
{
    std::ostringstream wText;
    wText << aValue;
    return wText.str();
}

} // namespace OnboardInput

template <typename tProduct>
class OnboardInputProduct : public ProductModule::VirtualProduct
{
public:
    static constexpr const char* mscExtensionVersion = "0.1";

    ProductModule::VirtualProduct* Clone() const override { return new tProduct(static_cast<const tProduct&>(*this)); }

    std::string GetProductType() override { return tProduct::mscProductType; }

    // An "ONBOARDIO" driver and one of the product's inputs.
    bool InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                 const ConfigurationModule::DictionnaryType& arCommSettings) override
    {
        const char* const wpMethod = "InitializeCommunication";
        const std::shared_ptr<IFieldbusDriver> wpDriver = apDriver.lock();
        if (!wpDriver || wpDriver->GetName() != OnboardInput::gscDriverName)
        {
            LogError(wpMethod, tProduct::mscTexts.mInvalidDriver);
            return false;
        }
        eOnboardIoType wType = ONBOARDIO_NONE;
        switch (OnboardInput::ReadInputType(arCommSettings, tProduct::mscFirstInput, tProduct::mscSecondInput, wType))
        {
        case OnboardInput::ADDRESS_MISSING: LogError(wpMethod, tProduct::mscTexts.mMissingAtStart); return false;
        case OnboardInput::ADDRESS_REFUSED: LogError(wpMethod, tProduct::mscTexts.mIncompatibleAtStart); return false;
        case OnboardInput::ADDRESS_ACCEPTED: break;
        }
        Self()->Type() = wType;
        return true;
    }

    // Another of the product's inputs. A held subscription moves there (the
    // driver files the held container under the new input and still finds it by
    // itself when it is withdrawn); a refused move leaves the product on the
    // input it serves, and the update fails. Without a container nothing moves:
    // the next request subscribes the new input.
    bool UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings) override
    {
        const char* const wpMethod = "UpdateCommunication";
        eOnboardIoType wType = ONBOARDIO_NONE;
        switch (OnboardInput::ReadInputType(arCommSettings, tProduct::mscFirstInput, tProduct::mscSecondInput, wType))
        {
        case OnboardInput::ADDRESS_MISSING: LogError(wpMethod, tProduct::mscTexts.mMissing); return false;
        case OnboardInput::ADDRESS_REFUSED: LogError(wpMethod, tProduct::mscTexts.mIncompatible); return false;
        case OnboardInput::ADDRESS_ACCEPTED: break;
        }
        if (wType == Self()->Type())
        {
            return true;
        }
        if (!RenewHeld(wType))
        {
            return false;
        }
        Self()->Type() = wType;
        return true;
    }

    // The service's own request is the product's; settings it has none.
    using ProductModule::VirtualProduct::AddFieldbusRequest;
    bool AddFieldbusRequest(uint16_t /*aChannelId*/, uint16_t /*aSettingId*/,
                            ConfigurationModule::sSettingConfigType /*aSettings*/) override
    {
        LogError("AddFieldbusRequest", tProduct::mscTexts.mSettingRefused);
        return false;
    }

    // The held container back from the driver, then freed. A refused withdrawal
    // keeps it, marked as an unsubscription.
    bool RemoveFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId) override
    {
        const char* const wpMethod = "RemoveFieldbusRequest";
        OnboardIoContainer*& wrpHeld = Self()->Held();
        if (wrpHeld == nullptr)
        {
            LogError(wpMethod, tProduct::mscTexts.mNoRequest);
            return false;
        }
        if (aChannelId != 0 || aServiceId != wrpHeld->GetServiceId())
        {
            LogError(wpMethod, tProduct::mscTexts.mUnknownService);
            return false;
        }
        if (GetConnectedFieldbusType() != OnboardInput::gscDriverName)
        {
            LogError(wpMethod, tProduct::mscTexts.mNotOnboardIo);
            return false;
        }
        wrpHeld->SetSubscription(false);
        const std::shared_ptr<IFieldbusDriver> wpDriver = GetConnectedFieldbus().lock();
        if (!wpDriver)
        {
            LogError(wpMethod, tProduct::mscTexts.mNoDriver);
            return false;
        }
        if (wpDriver->Request(wrpHeld) != NO_ERROR)
        {
            LogError(wpMethod, tProduct::mscTexts.mRequestFailed);
            return false;
        }
        OnboardIoContainer* wpReleased = wrpHeld;
        wrpHeld = nullptr;
        delete wpReleased;
        return true;
    }

protected:
    OnboardInputProduct() = default;
    OnboardInputProduct(const OnboardInputProduct& arOther) = default;
    OnboardInputProduct& operator=(const OnboardInputProduct&) = delete;

    void LogError(const char* apMethod, const std::string& arText)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                      LoggingModule::LogLabel(Self(), apMethod), arText);
    }

    // The checks of AddFieldbusRequest that every product makes first.
    bool MaySubscribe()
    {
        const char* const wpMethod = "AddFieldbusRequest";
        if (Self()->Held() != nullptr)
        {
            LogError(wpMethod, tProduct::mscTexts.mRequestExists);
            return false;
        }
        if (GetConnectedFieldbusType() != OnboardInput::gscDriverName)
        {
            LogError(wpMethod, tProduct::mscTexts.mNotOnboardIo);
            return false;
        }
        if (Self()->Type() == ONBOARDIO_NONE)
        {
            LogError(wpMethod, tProduct::mscTexts.mTypeNotSet);
            return false;
        }
        return true;
    }

    // A subscription of the service to the product's input, its reports handed
    // to the product's FieldbusDedicatedCallback.
    OnboardIoContainer* NewContainer(uint16_t aChannelId, uint16_t aServiceId)
    {
        tProduct* const wpProduct = Self();
        OnboardIoContainer* wpContainer =
            new OnboardIoContainer(true, wpProduct->Type(), aServiceId, [wpProduct](IContainer* apAnswered) {
                wpProduct->FieldbusDedicatedCallback(apAnswered);
            });
        wpContainer->GetTheContainerRawData().SetSystemId(aChannelId, aServiceId);
        return wpContainer;
    }

    // Hands the new container to the driver; held once accepted, else freed. It
    // is held before it goes out, so that no report misses it.
    bool Subscribe(OnboardIoContainer* apContainer)
    {
        const char* const wpMethod = "AddFieldbusRequest";
        const std::shared_ptr<IFieldbusDriver> wpDriver = GetConnectedFieldbus().lock();
        if (!wpDriver)
        {
            LogError(wpMethod, tProduct::mscTexts.mNoDriver);
            delete apContainer;
            return false;
        }
        OnboardIoContainer*& wrpHeld = Self()->Held();
        wrpHeld = apContainer;
        if (wpDriver->Request(apContainer) != NO_ERROR)
        {
            wrpHeld = nullptr;
            LogError(wpMethod, tProduct::mscTexts.mRequestFailed);
            delete apContainer;
            return false;
        }
        return true;
    }

    // FieldbusDedicatedCallback: the product's own container, or null (logged).
    OnboardIoContainer* OwnReport(IContainer* apContainer)
    {
        const char* const wpMethod = "FieldbusDedicatedCallback";
        OnboardIoContainer* wpContainer = dynamic_cast<OnboardIoContainer*>(apContainer);
        if (wpContainer == nullptr)
        {
            LogError(wpMethod, tProduct::mscTexts.mUnknownContainerType);
            return nullptr;
        }
        if (wpContainer != Self()->Held())
        {
            LogError(wpMethod, tProduct::mscTexts.mUnknownContainer);
            return nullptr;
        }
        return wpContainer;
    }

    // Destruction: the subscription withdrawn as RemoveFieldbusRequest does it,
    // and the container freed in any case. Whatever refused the withdrawal, the
    // driver does not hold it: a driver that is gone took its containers out of
    // the fieldbus server's queue, and a live one refuses only a container it does
    // not hold (it finds a subscription by its container, also after a renewal).
    void Release()
    {
        OnboardIoContainer*& wrpHeld = Self()->Held();
        if (wrpHeld == nullptr)
        {
            return;
        }
        try
        {
            Self()->RemoveFieldbusRequest(0, wrpHeld->GetServiceId());
        }
        catch (const std::exception& arError)
        {
            LogError("RemoveFieldbusRequest", std::string("Exception raised: ") + arError.what());
        }
        delete wrpHeld;
        wrpHeld = nullptr;
    }

private:
    tProduct* Self() { return static_cast<tProduct*>(this); }

    // The held container's subscription moved to aType; false when the driver
    // refused (it says why). Renewed by container, so that no other product's
    // subscription of the old input moves; a driver that knows inputs only is
    // asked by input.
    bool RenewHeld(eOnboardIoType aType)
    {
        const OnboardIoContainer* const wpHeld = Self()->Held();
        const std::shared_ptr<IFieldbusDriver> wpDriver = GetConnectedFieldbus().lock();
        if (wpHeld == nullptr || !wpDriver)
        {
            return true;
        }
        IOnboardIoDriver* const wpOnboard = dynamic_cast<IOnboardIoDriver*>(wpDriver.get());
        if (wpOnboard == nullptr)
        {
            wpDriver->RenewRegistration(Self()->Type(), aType);
            return true;
        }
        return wpOnboard->RenewSubscription(wpHeld, aType);
    }
};

} // namespace ExtensionModule

#endif
