#ifndef EXTENSIONMODULE_PRODUCT_ONBOARDINPUTPRODUCT_H
#define EXTENSIONMODULE_PRODUCT_ONBOARDINPUTPRODUCT_H

// What the products over the board's own inputs share: reading the input type
// under "address", subscribing and withdrawing one OnboardIoContainer through the
// "ONBOARDIO" driver, and recognising their own reports. Free functions over the
// product (tProduct, its most derived class: log labels name it), so that each
// product class keeps exactly its own members and virtual slots, and its own
// log texts (sOnboardTexts).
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
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/IFieldbusDriver.h"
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
    const char* mNoRequest;            // RemoveFieldbusRequest: no container held
    const char* mUnknownService;       // RemoveFieldbusRequest: not channel 0 and the held service
    const char* mUnknownContainerType; // FieldbusDedicatedCallback: null or not an OnboardIoContainer
    const char* mUnknownContainer;     // FieldbusDedicatedCallback: not the held container
    const char* mInvalidFormat;        // FieldbusDedicatedCallback: not as many bytes as a report has
};

template <typename tProduct>
void LogError(tProduct* apProduct, const char* apMethod, const std::string& arText)
{
    LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                  LoggingModule::LogLabel(apProduct, apMethod), arText);
}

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

// InitializeCommunication: an "ONBOARDIO" driver and one of the product's inputs.
template <typename tProduct>
bool InitializeInput(tProduct* apProduct, const std::weak_ptr<IFieldbusDriver>& arDriver,
                     const ConfigurationModule::DictionnaryType& arCommSettings, eOnboardIoType aFirst,
                     eOnboardIoType aSecond, eOnboardIoType& arType, const sOnboardTexts& arTexts)
{
    const char* const wpMethod = "InitializeCommunication";
    const std::shared_ptr<IFieldbusDriver> wpDriver = arDriver.lock();
    if (!wpDriver || wpDriver->GetName() != gscDriverName)
    {
        LogError(apProduct, wpMethod, arTexts.mInvalidDriver);
        return false;
    }
    eOnboardIoType wType = ONBOARDIO_NONE;
    switch (ReadInputType(arCommSettings, aFirst, aSecond, wType))
    {
    case ADDRESS_MISSING: LogError(apProduct, wpMethod, arTexts.mMissingAtStart); return false;
    case ADDRESS_REFUSED: LogError(apProduct, wpMethod, arTexts.mIncompatibleAtStart); return false;
    case ADDRESS_ACCEPTED: break;
    }
    arType = wType;
    return true;
}

// UpdateCommunication: another of the product's inputs moves the subscription
// there (the driver files the held container under the new input and finds it
// by itself when it is withdrawn).
template <typename tProduct>
bool UpdateInput(tProduct* apProduct, const ConfigurationModule::DictionnaryType& arCommSettings, eOnboardIoType aFirst,
                 eOnboardIoType aSecond, eOnboardIoType& arType, const sOnboardTexts& arTexts)
{
    const char* const wpMethod = "UpdateCommunication";
    eOnboardIoType wType = ONBOARDIO_NONE;
    switch (ReadInputType(arCommSettings, aFirst, aSecond, wType))
    {
    case ADDRESS_MISSING: LogError(apProduct, wpMethod, arTexts.mMissing); return false;
    case ADDRESS_REFUSED: LogError(apProduct, wpMethod, arTexts.mIncompatible); return false;
    case ADDRESS_ACCEPTED: break;
    }
    if (wType == arType)
    {
        return true;
    }
    const std::shared_ptr<IFieldbusDriver> wpDriver = apProduct->GetConnectedFieldbus().lock();
    if (wpDriver)
    {
        wpDriver->RenewRegistration(arType, wType);
    }
    arType = wType;
    return true;
}

// The checks of AddFieldbusRequest that every product makes first.
template <typename tProduct>
bool MaySubscribe(tProduct* apProduct, const OnboardIoContainer* apHeld, eOnboardIoType aType,
                  const sOnboardTexts& arTexts)
{
    const char* const wpMethod = "AddFieldbusRequest";
    if (apHeld != nullptr)
    {
        LogError(apProduct, wpMethod, arTexts.mRequestExists);
        return false;
    }
    if (apProduct->GetConnectedFieldbusType() != gscDriverName)
    {
        LogError(apProduct, wpMethod, arTexts.mNotOnboardIo);
        return false;
    }
    if (aType == ONBOARDIO_NONE)
    {
        LogError(apProduct, wpMethod, arTexts.mTypeNotSet);
        return false;
    }
    return true;
}

// A subscription of the service to the input, its reports handed to the
// product's FieldbusDedicatedCallback.
template <typename tProduct>
OnboardIoContainer* NewContainer(tProduct* apProduct, eOnboardIoType aType, uint16_t aChannelId, uint16_t aServiceId)
{
    OnboardIoContainer* wpContainer =
        new OnboardIoContainer(true, aType, aServiceId, [apProduct](IContainer* apAnswered) {
            apProduct->FieldbusDedicatedCallback(apAnswered);
        });
    wpContainer->GetTheContainerRawData().SetSystemId(aChannelId, aServiceId);
    return wpContainer;
}

// Hands the new container to the driver; held in arpHeld once accepted, else
// freed. It is held before it goes out, so that a report never misses it.
template <typename tProduct>
bool Subscribe(tProduct* apProduct, OnboardIoContainer*& arpHeld, OnboardIoContainer* apContainer,
               const sOnboardTexts& arTexts)
{
    const char* const wpMethod = "AddFieldbusRequest";
    const std::shared_ptr<IFieldbusDriver> wpDriver = apProduct->GetConnectedFieldbus().lock();
    if (!wpDriver)
    {
        LogError(apProduct, wpMethod, arTexts.mNoDriver);
        delete apContainer;
        return false;
    }
    arpHeld = apContainer;
    if (wpDriver->Request(apContainer) != NO_ERROR)
    {
        arpHeld = nullptr;
        LogError(apProduct, wpMethod, arTexts.mRequestFailed);
        delete apContainer;
        return false;
    }
    return true;
}

// RemoveFieldbusRequest: the held container back from the driver, then freed.
// A refused withdrawal keeps it, marked as an unsubscription.
template <typename tProduct>
bool Withdraw(tProduct* apProduct, OnboardIoContainer*& arpHeld, uint16_t aChannelId, uint16_t aServiceId,
              const sOnboardTexts& arTexts)
{
    const char* const wpMethod = "RemoveFieldbusRequest";
    if (arpHeld == nullptr)
    {
        LogError(apProduct, wpMethod, arTexts.mNoRequest);
        return false;
    }
    if (aChannelId != 0 || aServiceId != arpHeld->GetServiceId())
    {
        LogError(apProduct, wpMethod, arTexts.mUnknownService);
        return false;
    }
    if (apProduct->GetConnectedFieldbusType() != gscDriverName)
    {
        LogError(apProduct, wpMethod, arTexts.mNotOnboardIo);
        return false;
    }
    arpHeld->SetSubscription(false);
    const std::shared_ptr<IFieldbusDriver> wpDriver = apProduct->GetConnectedFieldbus().lock();
    if (!wpDriver)
    {
        LogError(apProduct, wpMethod, arTexts.mNoDriver);
        return false;
    }
    if (wpDriver->Request(arpHeld) != NO_ERROR)
    {
        LogError(apProduct, wpMethod, arTexts.mRequestFailed);
        return false;
    }
    OnboardIoContainer* wpReleased = arpHeld;
    arpHeld = nullptr;
    delete wpReleased;
    return true;
}

// Destruction: the subscription withdrawn as RemoveFieldbusRequest does it, and
// the container freed in any case. Whatever refused the withdrawal, the driver
// does not hold it: a driver that is gone took its containers out of the
// fieldbus server's queue, and a live one refuses only a container it does not
// hold (it finds a subscription by its container, also after a renewal).
template <typename tProduct>
void Release(tProduct* apProduct, OnboardIoContainer*& arpHeld)
{
    if (arpHeld == nullptr)
    {
        return;
    }
    try
    {
        apProduct->RemoveFieldbusRequest(0, arpHeld->GetServiceId());
    }
    catch (const std::exception& arError)
    {
        LogError(apProduct, "RemoveFieldbusRequest", std::string("Exception raised: ") + arError.what());
    }
    delete arpHeld;
    arpHeld = nullptr;
}

// FieldbusDedicatedCallback: the product's own container, or null (logged).
template <typename tProduct>
OnboardIoContainer* OwnReport(tProduct* apProduct, IContainer* apContainer, const OnboardIoContainer* apHeld,
                              const sOnboardTexts& arTexts)
{
    const char* const wpMethod = "FieldbusDedicatedCallback";
    OnboardIoContainer* wpContainer = dynamic_cast<OnboardIoContainer*>(apContainer);
    if (wpContainer == nullptr)
    {
        LogError(apProduct, wpMethod, arTexts.mUnknownContainerType);
        return nullptr;
    }
    if (wpContainer != apHeld)
    {
        LogError(apProduct, wpMethod, arTexts.mUnknownContainer);
        return nullptr;
    }
    return wpContainer;
}

// The decoded value as a double output stream writes it by default.
inline std::string ValueText(double aValue)
{
    std::ostringstream wText;
    wText << aValue;
    return wText.str();
}

// Entry point body: the prototype of the product type, handed to the backend.
template <typename tProduct>
bool RegisterOnboardProduct(ExtensionManager& arExtensionManager, int aIdentifier)
{
    try
    {
        std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = std::make_shared<tProduct>();
        return arExtensionManager.AddVirtualProduct(wpPrototype, aIdentifier);
    }
    catch (const std::exception& arError)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                      std::string(tProduct::mscProductType) + "::RegisterExtension",
                                                      std::string("Exception raised: ") + arError.what());
        return false;
    }
}

} // namespace OnboardInput
} // namespace ExtensionModule

// The four exports of an on-board input product plug-in (C linkage, plain
// names); every other symbol of the plug-in stays hidden.
#define TARVO_ONBOARD_PRODUCT_PLUGIN(CLASS)                                                                            \
    extern "C" {                                                                                                       \
    __attribute__((visibility("default"))) std::string GetExtensionName() { return CLASS::mscProductType; }            \
    __attribute__((visibility("default"))) std::string GetExtensionVersion() { return "0.1"; }                         \
    __attribute__((visibility("default"))) std::string GetExtensionModuleVersion() { return "1.8.7"; }                 \
    __attribute__((visibility("default"))) bool RegisterExtension(ExtensionManager& aExtensionManager,                 \
                                                                  int aIdentifier)                                     \
    {                                                                                                                  \
        return OnboardInput::RegisterOnboardProduct<CLASS>(aExtensionManager, aIdentifier);                            \
    }                                                                                                                  \
    }

#endif
