#ifndef PRODUCTMODULE_GUARDEDCALL_H
#define PRODUCTMODULE_GUARDEDCALL_H

#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <string>

namespace ProductModule
{

// Runs plug-in code (a product's or its driver's). An exception it throws is
// logged as an error under `where` and turns into `failure`: no product can end
// the thread that called it.
template <typename Result, typename Call>
Result GuardedCall(const std::string& where, Result failure, Call call)
{
    try
    {
        return call();
    }
    catch (const std::exception& error)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_PRODUCT_MODULE, where,
                                                      ExtensionModule::PrintableText(error.what()));
    }
    catch (...)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_PRODUCT_MODULE, where,
                                                      "Unknown exception");
    }
    return failure;
}

} // namespace ProductModule

#endif
