#include "ConfigurationModule/MongoDatabase.h"

#include "LoggingModule/LoggerManager.h"

#include <memory>
#include <stdexcept>

namespace ConfigurationModule
{

namespace
{
const LoggingModule::LoggerManager::eLogModuleType gsModule = LoggingModule::LoggerManager::LOG_CONFIGURATION_MODULE;
}

MongoDatabase::MongoDatabase() : mpConnection(nullptr), mMutex()
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "MongoDatabase"));
}

MongoDatabase::~MongoDatabase()
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "~MongoDatabase"));
    // Also a connection the driver marked as failed is ours to delete.
    std::lock_guard<std::mutex> lock(mMutex);
    delete mpConnection;
    mpConnection = nullptr;
}

bool MongoDatabase::Initialize(const std::string& host, int port)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "Initialize"));
    const std::string address = "mongodb://" + host + ":" + std::to_string(port);
    std::string error;
    mongo::ConnectionString connectionString;
    try
    {
        connectionString = mongo::ConnectionString::parse(address, error);
    }
    catch (const std::exception& exception)
    {
        // The parser throws on some malformed addresses (a port that is not a number).
        error = exception.what();
    }
    if (!connectionString.isValid())
    {
        const std::string text = connectionString.toString().empty() ? address : connectionString.toString();
        LoggingModule::LoggerManager::LogErrorMessage(gsModule, LoggingModule::LogLabel(this, "Initialize"),
                                                      "Error parsing connection string '" + text + "': " + error);
        return false;
    }

    mongo::DBClientBase* client = nullptr;
    try
    {
        client = connectionString.connect(error, 0);
    }
    catch (const std::exception& exception)
    {
        error = exception.what();
        client = nullptr;
    }
    // Only a plain single-server connection will do.
    mongo::DBClientConnection* connection = dynamic_cast<mongo::DBClientConnection*>(client);
    if (connection == nullptr)
    {
        delete client;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        delete mpConnection;
        mpConnection = connection;
    }
    if (IsConnected())
    {
        return true;
    }
    LoggingModule::LoggerManager::LogErrorMessage(gsModule, LoggingModule::LogLabel(this, "Initialize"),
                                                  "Error connecting to mongoDB '" + connectionString.toString() +
                                                      "': " + error);
    return false;
}

bool MongoDatabase::IsConnected()
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "IsConnected"));
    std::lock_guard<std::mutex> lock(mMutex);
    return mpConnection != nullptr && !mpConnection->isFailed();
}

// A connection the driver marked as failed is still used: the driver reconnects on
// that use once the server is back. Only a missing connection refuses the query.
mongo::BSONObj MongoDatabase::GetOneDocument(const std::string& ns, const mongo::Query& query)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "GetOneDocument"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        throw std::runtime_error("Unable to get one document: MongoDB not connected!");
    }
    return mpConnection->findOne(ns, query).getOwned();
}

std::vector<mongo::BSONObj> MongoDatabase::GetAllDocuments(const std::string& ns, const mongo::Query& query)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule,
                                                             LoggingModule::LogLabel(this, "GetAllDocuments"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        throw std::runtime_error("Unable to get all documents: MongoDB not connected!");
    }
    std::unique_ptr<mongo::DBClientCursor> cursor(mpConnection->query(ns, query).release());
    if (!cursor)
    {
        throw std::runtime_error("Query failed: Connection failure!");
    }
    std::vector<mongo::BSONObj> documents;
    while (cursor->more())
    {
        // nextSafe raises the server's error reply.
        documents.push_back(cursor->nextSafe().getOwned());
    }
    return documents;
}

bool MongoDatabase::InsertDocument(const std::string& ns, const std::vector<mongo::BSONObj>& documents)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "InsertDocument"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        throw std::runtime_error("Unable to insert documents: MongoDB not connected!");
    }
    mpConnection->insert(ns, documents, 0);
    return true;
}

bool MongoDatabase::InsertDocument(const std::string& ns, const mongo::BSONObj& document)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "InsertDocument"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        throw std::runtime_error("Unable to insert document: MongoDB not connected!");
    }
    mpConnection->insert(ns, document, 0);
    return true;
}

bool MongoDatabase::DropDatabase(const std::string& name)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "DropDatabase"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        return false;
    }
    return mpConnection->dropDatabase(name);
}

bool MongoDatabase::DropCollection(const std::string& ns)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "DropCollection"));
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        return false;
    }
    return mpConnection->dropCollection(ns);
}

} // namespace ConfigurationModule
