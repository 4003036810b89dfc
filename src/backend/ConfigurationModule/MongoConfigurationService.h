#ifndef CONFIGURATIONMODULE_MONGOCONFIGURATIONSERVICE_H
#define CONFIGURATIONMODULE_MONGOCONFIGURATIONSERVICE_H

#include "ConfigurationModule/IConfigurationService.h"

#include <list>
#include <string>

namespace mongo
{
class Query;
}

namespace ConfigurationModule
{

class MongoDatabase;

// The configuration queries over the configuration database. Nothing is cached:
// every call reads the database again.
class MongoConfigurationService : public IConfigurationService
{
public:
    static const char* const mscDefaultHost;
    static const int mscDefaultPort;

    // Initialises the database client library (once per process).
    MongoConfigurationService();
    // Deletes the database object, then shuts the client library down.
    ~MongoConfigurationService() override;

    // Connects to the local server. False when already initialised.
    bool Initialize(const std::string& databaseName);
    // Same, to another server (tests).
    bool Initialize(const std::string& databaseName, const std::string& host, int port);

    bool GetLoggingConfiguration(sLoggingConfiguration& configuration) override;
    bool GetFieldbusesFromCatalog(std::list<sFieldbusConfigurationType>& fieldbuses) override;
    bool GetFieldbusFromCatalog(int id, sFieldbusConfigurationType& fieldbus) override;
    bool GetProductsFromCatalog(std::list<sProductConfigurationType>& products) override;
    bool GetProductFromCatalog(int id, sProductConfigurationType& product) override;
    bool GetProductsFromCatalogByType(std::string type, std::list<sProductConfigurationType>& products) override;
    bool GetVirtualProducts(std::list<sVirtualProductConfigurationType>& virtualProducts) override;
    bool GetVirtualProduct(int id, sVirtualProductConfigurationType& virtualProduct) override;
    bool GetEvents(std::list<sEventConfigurationType>& events) override;
    bool GetEvent(int id, sEventConfigurationType& event) override;
    bool GetAlarmEvents(std::list<sEventConfigurationType>& events) override;
    bool GetAlarmEvent(int id, sEventConfigurationType& event) override;

private:
    MongoConfigurationService(const MongoConfigurationService&) = delete;
    MongoConfigurationService& operator=(const MongoConfigurationService&) = delete;

    template <typename Record>
    bool GetOne(const char* operation, const char* collection, const mongo::Query& query, Record& record);
    // failureText: line prefix for a document that does not decode (a fresh record is
    // decoded per document); null for events (one record reused, no line of its own).
    template <typename Record>
    bool GetMany(const char* operation, const char* collection, const mongo::Query& query, std::list<Record>& records,
                 const char* failureText);
    void LogError(const char* operation, const std::string& text);

    std::string mDatabaseName;
    MongoDatabase* mpDatabase;
    bool mClientLibraryInitialized;
};

} // namespace ConfigurationModule

#endif
