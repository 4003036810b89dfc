#ifndef EXTENSIONMODULE_FIELDBUS_FIELDBUSPLUGIN_H
#define EXTENSIONMODULE_FIELDBUS_FIELDBUSPLUGIN_H

// What the RegisterExtension entry point of a fieldbus driver plug-in does.

#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <memory>
#include <string>

namespace ExtensionModule
{

// A new driver handed to the backend; a driver that cannot be made is logged
// under its extension name and refused.
template <typename tDriver>
bool RegisterFieldbusDriver(ExtensionManager& arExtensionManager, int aIdentifier, const char* apName)
{
    try
    {
        std::shared_ptr<IFieldbusDriver> wpDriver = std::make_shared<tDriver>();
        return arExtensionManager.AddFieldbusDriver(wpDriver, aIdentifier);
    }
    catch (const std::exception& arError)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                      std::string(apName) + "::RegisterExtension",
                                                      std::string("Exception raised: ") + arError.what());
        return false;
    }
}

} // namespace ExtensionModule

#endif
