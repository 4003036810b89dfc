/*
 * Declares the abstract configuration queries. Each query fills its out-parameter and reports
 * success as a bool. Single records are looked up by an integer id, and the list variants fill a
 * std::list. Callers reach an implementation through the weak reference that ConfigurationManager
 * hands out.
 */
#ifndef CONFIGURATIONMODULE_ICONFIGURATIONSERVICE_H
#define CONFIGURATIONMODULE_ICONFIGURATIONSERVICE_H

#include "ConfigurationModule/ConfigurationTypes.h"

#include <list>
#include <string>

namespace ConfigurationModule
{

// The configuration queries. Users keep a weak reference and lock it per call.
class IConfigurationService
{
public:
    // Virtual, so an implementation deleted through an interface pointer still runs its own
    // destructor.
    virtual ~IConfigurationService() {}

    virtual bool GetLoggingConfiguration(sLoggingConfiguration& configuration) = 0;
    virtual bool GetFieldbusesFromCatalog(std::list<sFieldbusConfigurationType>& fieldbuses) = 0;
    virtual bool GetFieldbusFromCatalog(int id, sFieldbusConfigurationType& fieldbus) = 0;
    virtual bool GetProductsFromCatalog(std::list<sProductConfigurationType>& products) = 0;
    virtual bool GetProductFromCatalog(int id, sProductConfigurationType& product) = 0;
    virtual bool GetProductsFromCatalogByType(std::string type, std::list<sProductConfigurationType>& products) = 0;
    virtual bool GetVirtualProducts(std::list<sVirtualProductConfigurationType>& virtualProducts) = 0;
    virtual bool GetVirtualProduct(int id, sVirtualProductConfigurationType& virtualProduct) = 0;
    virtual bool GetEvents(std::list<sEventConfigurationType>& events) = 0;
    virtual bool GetEvent(int id, sEventConfigurationType& event) = 0;
    virtual bool GetAlarmEvents(std::list<sEventConfigurationType>& events) = 0;
    virtual bool GetAlarmEvent(int id, sEventConfigurationType& event) = 0;
};

} // namespace ConfigurationModule

#endif
