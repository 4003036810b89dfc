/*
 * Opens a plug-in library, looks up its four entry points by name, and shares the open library
 * among copies through a heap counter; the last copy destroyed closes the library. Construction
 * either gets every entry point or throws, so the four accessors call straight through without
 * checks.
 */
#include "ExtensionModule/Extension.h"

#include "ExtensionModule/SharedLibrary.h"
#include "LoggingModule/LoggerManager.h"

#include <stdexcept>

using LoggingModule::LoggerManager;

namespace ExtensionModule
{

Extension::Extension(const std::string& name, const std::string& directory)
    : mpLibraryHandle(nullptr), mpUseCount(nullptr), mpGetExtensionModuleVersion(nullptr),
      mpGetExtensionVersion(nullptr), mpGetExtensionName(nullptr), mpRegisterExtension(nullptr)
{
    mpLibraryHandle = SharedLibrary::LoadFromSpecificPath(name, directory);
    // One missing entry point fails the whole construction.
    try
    {
        mpGetExtensionModuleVersion =
            SharedLibrary::GetFunctionPointer<StringFunction>(mpLibraryHandle, "GetExtensionModuleVersion");
        mpGetExtensionVersion =
            SharedLibrary::GetFunctionPointer<StringFunction>(mpLibraryHandle, "GetExtensionVersion");
        mpRegisterExtension = SharedLibrary::GetFunctionPointer<RegisterFunction>(mpLibraryHandle, "RegisterExtension");
        mpGetExtensionName = SharedLibrary::GetFunctionPointer<StringFunction>(mpLibraryHandle, "GetExtensionName");
    }
    catch (const std::runtime_error& error)
    {
        // The library is closed here because a constructor that throws runs no destructor; a
        // failure to close is only logged, so the lookup error still goes up.
        try
        {
            SharedLibrary::Unload(mpLibraryHandle);
        }
        catch (const std::exception& closeError)
        {
            LoggerManager::LogErrorMessage(LoggerManager::LOG_EXTENSION_MODULE,
                                           LoggingModule::LogLabel(this, "Extension"), closeError.what());
        }
        LoggerManager::LogErrorMessage(LoggerManager::LOG_EXTENSION_MODULE, LoggingModule::LogLabel(this, "Extension"),
                                       error.what());
        // Rethrows the lookup error itself, not any close error.
        throw;
    }
    // The counter is created only once every lookup has succeeded, so a failed construction leaves
    // nothing to free.
    mpUseCount = new int(1);
}

Extension::Extension(const Extension& other)
    : mpLibraryHandle(other.mpLibraryHandle), mpUseCount(other.mpUseCount),
      mpGetExtensionModuleVersion(other.mpGetExtensionModuleVersion),
      mpGetExtensionVersion(other.mpGetExtensionVersion), mpGetExtensionName(other.mpGetExtensionName),
      mpRegisterExtension(other.mpRegisterExtension)
{
    // The copy shares handle, entry points and counter; two live copies make the count 2.
    ++*mpUseCount;
}

Extension::~Extension()
{
    // Example: with two copies the first destroyed leaves 1 and returns; the second reaches 0,
    // frees the counter and closes the library.
    if (--*mpUseCount > 0)
    {
        return;
    }
    delete mpUseCount;
    // A destructor must not throw: a library that cannot be closed is only logged.
    try
    {
        SharedLibrary::Unload(mpLibraryHandle);
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_EXTENSION_MODULE, LoggingModule::LogLabel(this, "~Extension"),
                                       error.what());
    }
}

// Each call runs code of the library, so it needs the library still open, which the shared count
// keeps it.
std::string Extension::GetExtensionModuleVersion() const { return mpGetExtensionModuleVersion(); }

std::string Extension::GetExtensionVersion() const { return mpGetExtensionVersion(); }

std::string Extension::GetExtensionName() const { return mpGetExtensionName(); }

bool Extension::RegisterExtension(ExtensionManager& manager, int identifier)
{
    return mpRegisterExtension(manager, identifier);
}

} // namespace ExtensionModule
