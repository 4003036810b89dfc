/*
 * Keeps loaded plug-ins in a map by key, each held by a shared pointer to its Extension, and lets
 * a plug-in hand back fieldbus drivers and virtual product prototypes while it registers.
 * LoadExtension checks the library name and opens the plug-in. It then compares the plug-in's
 * engine version with the application's through CheckVersionCompatibility, and calls the plug-in's
 * RegisterExtension with this manager before filing it; that call is how AddFieldbusDriver and
 * AddVirtualProduct are reached. Failures leave a code in mLastErrorMotive for GetLastErrorMotive.
 * AddVirtualProduct needs Initialize first, and AddFieldbusDriver needs a live ExtensionMI.
 */
#include "ExtensionModule/ExtensionManager.h"

#include "ExtensionModule/Extension.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/PrintableText.h"
#include "ExtensionModule/SharedLibrary.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/IProductMI.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

using LoggingModule::LoggerManager;

namespace ExtensionModule
{

const std::string ExtensionManager::mscExtensionPath = "/root/app/tarvo/backend/extensions";

namespace
{

const char* const gscApplicationVersion = "1.8.7";

// Codes kept in mLastErrorMotive and returned by GetLastErrorMotive; each fits the uint16_t it
// returns.
enum
{
    MOTIVE_NOT_LOADED = 5,
    MOTIVE_NOT_COMPATIBLE = 7,
    MOTIVE_NOT_REGISTERED = 8
};

// "%d.%d.%d": a part that cannot be read is 0, anything after the third is ignored.
void ReadVersion(const std::string& text, long parts[3])
{
    // Every part starts at 0, so an early return leaves the rest zero: "1.x.3" reads as 1, 0, 0
    // and "2" as 2, 0, 0.
    parts[0] = parts[1] = parts[2] = 0;
    const char* position = text.c_str();
    for (int index = 0; index < 3; ++index)
    {
        if (index > 0)
        {
            if (*position != '.')
            {
                return;
            }
            ++position;
        }
        char* end = nullptr;
        errno = 0;
        // strtol skips leading spaces and takes a sign; end == position means no digit was read at
        // all.
        long value = std::strtol(position, &end, 10);
        if (end == position)
        {
            return;
        }
        // Held within the int range, so where long is 64 bits a part of 99999999999 reads as
        // INT_MAX.
        if (value > INT_MAX)
        {
            value = INT_MAX;
        }
        else if (value < INT_MIN)
        {
            value = INT_MIN;
        }
        parts[index] = value;
        position = end;
    }
}

} // namespace

ExtensionManager::ExtensionManager() : ExtensionManager(mscExtensionPath) {}

ExtensionManager::ExtensionManager(const std::string& extensionDirectory)
    : mpProductMI(nullptr), mLastErrorMotive(0), mLoadedExtensions(), mExtensionDirectory(extensionDirectory)
{
}

ExtensionManager::~ExtensionManager() {}

bool ExtensionManager::Initialize(ProductModule::IProductMI* productMI)
{
    mpProductMI = productMI;
    return true;
}

bool ExtensionManager::LoadExtension(const std::string& key, const std::string& libraryName, int identifier)
{
    const std::string where = LoggingModule::LogLabel(this, "LoadExtension");
    // A key already present counts as success without looking at libraryName, so a second load
    // under that key with another library keeps the first one.
    if (mLoadedExtensions.count(key) > 0)
    {
        LoggerManager::LogDebugMessage(LoggerManager::LOG_EXTENSION_MODULE, where, "extension already loaded");
        return true;
    }
    // Checked before anything is opened; the accepted characters leave out '/' and '.'.
    if (!SharedLibrary::IsValidLibraryName(libraryName))
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_EXTENSION_MODULE, where,
                                       "Extension name '" + PrintableText(libraryName) +
                                           "' refused: only letters, digits, '_', '+' and '-' are allowed");
        return false;
    }
    LoggerManager::LogInformationMessage(LoggerManager::LOG_EXTENSION_MODULE, where,
                                         "Extension not already loaded, call Extension interface");
    try
    {
        // Constructing the Extension opens the library; a throw there ends in the catch below with
        // mLastErrorMotive left as it was.
        std::shared_ptr<Extension> extension = std::make_shared<Extension>(libraryName, mExtensionDirectory);
        const std::string moduleVersion = extension->GetExtensionModuleVersion();
        LoggerManager::LogInformationMessage(LoggerManager::LOG_EXTENSION_MODULE, where,
                                             "Extension version " + PrintableText(extension->GetExtensionVersion()) +
                                                 " for engine version " + PrintableText(moduleVersion));
        // The plug-in's engine version goes second: it passes when it equals or is newer than the
        // application's.
        if (!CheckVersionCompatibility(gscApplicationVersion, moduleVersion))
        {
            LoggerManager::LogErrorMessage(LoggerManager::LOG_EXTENSION_MODULE, where, "Extension is not compatible");
            mLastErrorMotive = MOTIVE_NOT_COMPATIBLE;
            // Thrown rather than returned, so the catch below logs it at debug level and returns
            // false; the motive set just above stays.
            throw std::runtime_error("Extension not compatible with the current version of the application");
        }

        // The plug-in gets this manager before it is filed, so it can call AddFieldbusDriver or
        // AddVirtualProduct from inside RegisterExtension. On refusal the local shared pointer is
        // the only owner, and the Extension is released on return.
        const bool registered = extension->RegisterExtension(*this, identifier);
        if (!registered)
        {
            LoggerManager::LogErrorMessage(LoggerManager::LOG_EXTENSION_MODULE, where, "Failed to register extension");
            mLastErrorMotive = MOTIVE_NOT_REGISTERED;
            return false;
        }
        // Filed only after registration succeeds, so GetLoadedExtensionsCount never counts a
        // plug-in that refused to register.
        mLoadedExtensions[key] = extension;
        LoggerManager::LogInformationMessage(LoggerManager::LOG_EXTENSION_MODULE, where,
                                             "Extension loaded: " + PrintableText(key));
        return true;
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogDebugMessage(LoggerManager::LOG_EXTENSION_MODULE, where, error.what());
    }
    catch (...)
    {
        // A plug-in may throw anything; it must not end the backend.
        LoggerManager::LogDebugMessage(LoggerManager::LOG_EXTENSION_MODULE, where, "Unknown exception");
    }
    return false;
}

void ExtensionManager::UnloadExtension(const std::string& key)
{
    std::map<std::string, std::shared_ptr<Extension>>::iterator found = mLoadedExtensions.find(key);
    // An unknown key sets MOTIVE_NOT_LOADED and throws; a caller that may pass an absent key must
    // catch.
    if (found == mLoadedExtensions.end())
    {
        mLastErrorMotive = MOTIVE_NOT_LOADED;
        throw std::runtime_error("cant find requested Extension");
    }
    // Dropping the registry's shared pointer releases the Extension unless a caller still holds
    // one locked from GetExtension's weak pointer.
    mLoadedExtensions.erase(found);
}

void ExtensionManager::UnloadAllExtensions()
{
    // Each pass removes the first key, which is always present, so UnloadExtension cannot throw
    // here and the loop ends with the map empty.
    while (!mLoadedExtensions.empty())
    {
        UnloadExtension(mLoadedExtensions.begin()->first);
    }
}

std::weak_ptr<Extension> ExtensionManager::GetExtension(const std::string& key)
{
    std::map<std::string, std::shared_ptr<Extension>>::iterator found = mLoadedExtensions.find(key);
    if (found == mLoadedExtensions.end())
    {
        mLastErrorMotive = MOTIVE_NOT_LOADED;
        throw std::runtime_error("cant find requested Extension");
    }
    // A weak pointer: the caller must lock it, and it expires once the extension is unloaded and
    // no other owner remains.
    return found->second;
}

std::size_t ExtensionManager::GetLoadedExtensionsCount() { return mLoadedExtensions.size(); }

std::map<std::string, std::string> ExtensionManager::GetLoadedExtensionsInformations()
{
    std::map<std::string, std::string> informations;
    for (const auto& entry : mLoadedExtensions)
    {
        // Each key maps to the plug-in's engine version, not to its own extension version.
        informations[entry.first] = entry.second->GetExtensionModuleVersion();
    }
    return informations;
}

void ExtensionManager::LogInformationsForAllLoadedExtensions()
{
    const std::string where = LoggingModule::LogLabel(this, "LogInformationsForAllLoadedExtensions");
    LoggerManager::LogInformationMessage(LoggerManager::LOG_EXTENSION_MODULE, where,
                                         "Nb of Extensions loaded: " + std::to_string(GetLoadedExtensionsCount()));
    for (const auto& entry : GetLoadedExtensionsInformations())
    {
        LoggerManager::LogInformationMessage(LoggerManager::LOG_EXTENSION_MODULE, where,
                                             "Extension " + PrintableText(entry.first) + ", version " +
                                                 PrintableText(entry.second));
    }
}

bool ExtensionManager::CheckVersionCompatibility(std::string applicationVersion, std::string extensionVersion)
{
    long application[3];
    long extension[3];
    ReadVersion(applicationVersion, application);
    ReadVersion(extensionVersion, extension);
    // Parts are compared from most to least significant, and the first difference decides. With
    // application 1.8.7, "1.9.0" passes (9 > 8) and "1.8.6" fails (6 < 7). "1.8" fails because its
    // third part reads as 0, and "1.8.7" passes.
    for (int index = 0; index < 3; ++index)
    {
        if (extension[index] != application[index])
        {
            return extension[index] > application[index];
        }
    }
    return true;
}

bool ExtensionManager::AddFieldbusDriver(std::shared_ptr<IFieldbusDriver> driver, int identifier)
{
    // Null when no ExtensionMI exists, before its construction or after its destruction; the
    // driver is then refused.
    FieldbusServer* server = ExtensionMI::GetTheFieldbusServer();
    if (server == nullptr)
    {
        return false;
    }
    return server->RegisterNewFieldbus(driver, identifier);
}

bool ExtensionManager::AddVirtualProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int identifier)
{
    // Null until Initialize has run with a product interface.
    if (mpProductMI == nullptr)
    {
        return false;
    }
    return mpProductMI->RegisterNewProduct(prototype, identifier);
}

uint16_t ExtensionManager::GetLastErrorMotive() { return static_cast<uint16_t>(mLastErrorMotive); }

} // namespace ExtensionModule
