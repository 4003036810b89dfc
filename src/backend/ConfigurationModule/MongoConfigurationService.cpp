/*
 * Answers each configuration query by reading one collection of the configuration database through
 * a MongoDatabase and decoding the documents with MongoConfigurationSerializer. Initialize must be
 * called first; until then every query logs an error and returns false. Single-record queries go
 * through GetOne and list queries through GetMany. Both catch every std::exception from the
 * database or the decoder, log it and return false, so no exception leaves a public method. The
 * collection name is joined to the stored database name to form the namespace: database "cfg" with
 * "ProductsCatalog" gives "cfg.ProductsCatalog".
 */
#include "ConfigurationModule/MongoConfigurationService.h"

#include "ConfigurationModule/MongoConfigurationSerializer.h"
#include "ConfigurationModule/MongoDatabase.h"
#include "LoggingModule/LoggerManager.h"

#include <mongo/client/dbclient.h>

#include <exception>
#include <vector>

namespace ConfigurationModule
{

const char* const MongoConfigurationService::mscDefaultHost = "127.0.0.1";
// Used by the one-argument Initialize; 27017 is the standard MongoDB port.
const int MongoConfigurationService::mscDefaultPort = 27017;

namespace
{
// {"_id": id} or {"_id": id, "scope": 1}; every value an int32.
mongo::Query IdQuery(int id, bool alarmScope)
{
    // Builds an exact-match filter; with alarmScope, id 5 gives {"_id": 5, "scope": 1}, so a
    // document with that id whose scope is not 1 does not match.
    mongo::BSONObjBuilder builder;
    builder.append("_id", id);
    if (alarmScope)
    {
        builder.append("scope", 1);
    }
    return mongo::Query(builder.obj());
}
} // namespace

MongoConfigurationService::MongoConfigurationService()
    : mDatabaseName(), mpDatabase(nullptr), mClientLibraryInitialized(false)
{
    // The driver can be initialised once per process; a later attempt fails
    // harmlessly and the driver keeps working.
    mClientLibraryInitialized = mongo::client::initialize().isOK();
}

MongoConfigurationService::~MongoConfigurationService()
{
    delete mpDatabase;
    mpDatabase = nullptr;
    // Only an object whose driver initialise succeeded shuts the driver down, and mpDatabase is
    // deleted first so its connection closes while the driver is still up.
    if (mClientLibraryInitialized)
    {
        mongo::client::shutdown();
    }
}

bool MongoConfigurationService::Initialize(const std::string& databaseName)
{
    return Initialize(databaseName, mscDefaultHost, mscDefaultPort);
}

bool MongoConfigurationService::Initialize(const std::string& databaseName, const std::string& host, int port)
{
    // Once set, mpDatabase stays for the object's life even when the connect below fails, so any
    // second call returns false without connecting again.
    if (mpDatabase != nullptr)
    {
        return false;
    }
    mDatabaseName = databaseName;
    mpDatabase = new MongoDatabase();
    // A failed connect leaves mpDatabase set with no connection; queries then fail inside
    // MongoDatabase with its not-connected error, which GetOne and GetMany log.
    return mpDatabase->Initialize(host, port);
}

void MongoConfigurationService::LogError(const char* operation, const std::string& text)
{
    LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_CONFIGURATION_MODULE,
                                                  LoggingModule::LogLabel(this, operation), text);
}

template <typename Record>
bool MongoConfigurationService::GetOne(const char* operation, const char* collection, const mongo::Query& query,
                                       Record& record)
{
    if (mpDatabase == nullptr)
    {
        LogError(operation, "Unable to get data because connection is not available.");
        return false;
    }
    try
    {
        // The serializer's verdict is the result, so false can come from a read that succeeded but
        // did not decode.
        const mongo::BSONObj document = mpDatabase->GetOneDocument(mDatabaseName + "." + collection, query);
        return MongoConfigurationSerializer::Deserialize(document, record);
    }
    catch (const std::exception& exception)
    {
        LogError(operation, exception.what());
        return false;
    }
}

template <typename Record>
bool MongoConfigurationService::GetMany(const char* operation, const char* collection, const mongo::Query& query,
                                        std::list<Record>& records, const char* failureText)
{
    if (mpDatabase == nullptr)
    {
        LogError(operation, "Unable to get data because connection is not available.");
        return false;
    }
    // The list is cleared only after the connection check; a failed read then returns false with
    // the list empty.
    records.clear();
    std::vector<mongo::BSONObj> documents;
    try
    {
        documents = mpDatabase->GetAllDocuments(mDatabaseName + "." + collection, query);
    }
    catch (const std::exception& exception)
    {
        LogError(operation, exception.what());
        return false;
    }

    // On the failureText-null path this one record is decoded into again for each document and
    // copied into the list whenever decoding succeeds.
    Record reused = Record();
    for (const mongo::BSONObj& document : documents)
    {
        // One bad document never costs the others.
        Record fresh = Record();
        Record& record = failureText != nullptr ? fresh : reused;
        bool decoded = false;
        try
        {
            decoded = MongoConfigurationSerializer::Deserialize(document, record);
        }
        catch (const std::exception& exception)
        {
            LogError(operation, exception.what());
        }
        // A document that fails to decode or throws is left out; with failureText null it gets no
        // log line of its own unless the decoder threw.
        if (decoded)
        {
            records.push_back(record);
        }
        else if (failureText != nullptr)
        {
            // The document is logged only after MaskSecrets has been applied to it, never raw.
            LogError(operation, failureText + MongoConfigurationSerializer::MaskSecrets(document).toString());
        }
    }
    // True even when some or all documents were skipped; only a failed read gives false.
    return true;
}

bool MongoConfigurationService::GetLoggingConfiguration(sLoggingConfiguration& configuration)
{
    // The logging configuration is the document with _id 0.
    return GetOne("GetLoggingConfiguration", "Configuration", IdQuery(0, false), configuration);
}

bool MongoConfigurationService::GetFieldbusesFromCatalog(std::list<sFieldbusConfigurationType>& fieldbuses)
{
    return GetMany("GetFieldbusesFromCatalog", "FieldbusCatalog", mongo::Query(), fieldbuses,
                   "Could not deserialize fieldbus configuration object: ");
}

bool MongoConfigurationService::GetFieldbusFromCatalog(int id, sFieldbusConfigurationType& fieldbus)
{
    return GetOne("GetFieldbusFromCatalog", "FieldbusCatalog", IdQuery(id, false), fieldbus);
}

bool MongoConfigurationService::GetProductsFromCatalog(std::list<sProductConfigurationType>& products)
{
    return GetMany("GetProductsFromCatalog", "ProductsCatalog", mongo::Query(), products,
                   "Could not deserialize product configuration object: ");
}

bool MongoConfigurationService::GetProductFromCatalog(int id, sProductConfigurationType& product)
{
    return GetOne("GetProductFromCatalog", "ProductsCatalog", IdQuery(id, false), product);
}

bool MongoConfigurationService::GetProductsFromCatalogByType(std::string type,
                                                             std::list<sProductConfigurationType>& products)
{
    // Matches only documents whose "type" field equals type exactly.
    return GetMany("GetProductsFromCatalogByType", "ProductsCatalog",
                   mongo::Query(mongo::BSONObjBuilder().append("type", type).obj()), products,
                   "Could not deserialize product configuration object: ");
}

bool MongoConfigurationService::GetVirtualProducts(std::list<sVirtualProductConfigurationType>& virtualProducts)
{
    return GetMany("GetVirtualProducts", "VirtualProducts", mongo::Query(), virtualProducts,
                   "Could not deserialize virtual product configuration object: ");
}

bool MongoConfigurationService::GetVirtualProduct(int id, sVirtualProductConfigurationType& virtualProduct)
{
    return GetOne("GetVirtualProduct", "VirtualProducts", IdQuery(id, false), virtualProduct);
}

bool MongoConfigurationService::GetEvents(std::list<sEventConfigurationType>& events)
{
    // Events pass a null failureText, so they take the reused-record path.
    return GetMany("GetEvents", "EventsConfiguration", mongo::Query(), events, nullptr);
}

bool MongoConfigurationService::GetEvent(int id, sEventConfigurationType& event)
{
    return GetOne("GetEvent", "EventsConfiguration", IdQuery(id, false), event);
}

bool MongoConfigurationService::GetAlarmEvents(std::list<sEventConfigurationType>& events)
{
    // Only documents with scope 1; GetEvents reads every document of the same collection.
    return GetMany("GetAlarmEvents", "EventsConfiguration",
                   mongo::Query(mongo::BSONObjBuilder().append("scope", 1).obj()), events, nullptr);
}

bool MongoConfigurationService::GetAlarmEvent(int id, sEventConfigurationType& event)
{
    return GetOne("GetAlarmEvent", "EventsConfiguration", IdQuery(id, true), event);
}

} // namespace ConfigurationModule
