/*
 * Declares a base test double of ConfigurationModule::IConfigurationService whose overrides are
 * all defined inline, so it needs no source file. A derived double overrides just the lookups its
 * test reads and inherits the failing answer for the rest.
 */
#ifndef TESTS_SUPPORT_CONFIGURATIONSERVICESTUB_H
#define TESTS_SUPPORT_CONFIGURATIONSERVICESTUB_H

#include "ConfigurationModule/IConfigurationService.h"

#include <list>
#include <string>

namespace TestSupport
{

// A configuration in which nothing can be read: every query answers false and
// leaves its output alone. Test doubles derive from it and serve the queries
// their test needs.
class ConfigurationServiceStub : public ConfigurationModule::IConfigurationService
{
public:
    // Outputs are unnamed since no body touches them, so a caller that goes on despite false still
    // sees what it put there.
    bool GetLoggingConfiguration(ConfigurationModule::sLoggingConfiguration&) override { return false; }
    bool GetFieldbusesFromCatalog(std::list<ConfigurationModule::sFieldbusConfigurationType>&) override
    {
        return false;
    }
    // The identifier is ignored, so every id, existing or not, gets the same failure.
    bool GetFieldbusFromCatalog(int, ConfigurationModule::sFieldbusConfigurationType&) override { return false; }
    bool GetProductsFromCatalog(std::list<ConfigurationModule::sProductConfigurationType>&) override { return false; }
    bool GetProductFromCatalog(int, ConfigurationModule::sProductConfigurationType&) override { return false; }
    // The type filter is ignored in the same way.
    bool GetProductsFromCatalogByType(std::string, std::list<ConfigurationModule::sProductConfigurationType>&) override
    {
        return false;
    }
    bool GetVirtualProducts(std::list<ConfigurationModule::sVirtualProductConfigurationType>&) override
    {
        return false;
    }
    bool GetVirtualProduct(int, ConfigurationModule::sVirtualProductConfigurationType&) override { return false; }
    bool GetEvents(std::list<ConfigurationModule::sEventConfigurationType>&) override { return false; }
    bool GetEvent(int, ConfigurationModule::sEventConfigurationType&) override { return false; }
    bool GetAlarmEvents(std::list<ConfigurationModule::sEventConfigurationType>&) override { return false; }
    bool GetAlarmEvent(int, ConfigurationModule::sEventConfigurationType&) override { return false; }
};

} // namespace TestSupport

#endif
