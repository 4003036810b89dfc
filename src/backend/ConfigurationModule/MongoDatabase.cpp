#include "ConfigurationModule/MongoDatabase.h"

#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <memory>
#include <stdexcept>

namespace ConfigurationModule
{

namespace
{
// Module tag shared by every log line of this file.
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
        // An invalid connection string may print as empty, so the built address is logged in its
        // place.
        const std::string text = connectionString.toString().empty() ? address : connectionString.toString();
        LoggingModule::LoggerManager::LogErrorMessage(gsModule, LoggingModule::LogLabel(this, "Initialize"),
                                                      "Error parsing connection string '" + text + "': " + error);
        return false;
    }

    {
        // This block ends before IsConnected, which takes mMutex itself; std::mutex is not
        // recursive, so calling it inside the block would deadlock.
        std::lock_guard<std::mutex> lock(mMutex);
        mConnectionString = connectionString;
        std::unique_ptr<mongo::DBClientConnection> connection = Connect(error);
        // A later Initialize replaces any earlier connection, and it stores null when the new
        // connect fails.
        delete mpConnection;
        mpConnection = connection.release();
    }
    // A connection object that exists but is already marked failed also counts as not connected.
    if (IsConnected())
    {
        return true;
    }
    LoggingModule::LoggerManager::LogErrorMessage(gsModule, LoggingModule::LogLabel(this, "Initialize"),
                                                  "Error connecting to mongoDB '" + connectionString.toString() +
                                                      "': " + error);
    return false;
}

std::unique_ptr<mongo::DBClientConnection> MongoDatabase::Connect(std::string& error)
{
    mongo::DBClientBase* client = nullptr;
    try
    {
        // Any client the driver returns is owned here until it is handed out or deleted below.
        client = mConnectionString.connect(error, 0);
    }
    catch (const std::exception& exception)
    {
        error = exception.what();
        client = nullptr;
    }
    // Only a plain single-server connection will do.
    mongo::DBClientConnection* connection = dynamic_cast<mongo::DBClientConnection*>(client);
    // A client of any other kind is deleted and null is returned, with error holding only what the
    // driver wrote into it.
    if (connection == nullptr)
    {
        delete client;
    }
    return std::unique_ptr<mongo::DBClientConnection>(connection);
}

template <typename Result, typename Use>
Result MongoDatabase::WithConnection(const char* notConnected, Use use)
{
    // The lock is held for the whole use, including any reconnect, so no other thread sees a
    // half-replaced connection.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        throw std::runtime_error(notConnected);
    }
    // A connection that dropped (the server restarted, or closed it) fails the
    // first use after it; that use is made once more on a fresh connection, so
    // no configuration message is lost to a restart. Other errors (an error
    // reply, a document that cannot be read) are the query's own.
    std::exception_ptr failure;
    // Trace: if the server restarted, the query throws and the connection is marked failed; the
    // exception is saved, a fresh connection is made and the query runs once on it. If the
    // connection was already marked failed, the first attempt is skipped and only the fresh one is
    // tried.
    if (!mpConnection->isFailed())
    {
        try
        {
            return use(*mpConnection);
        }
        catch (const std::exception&)
        {
            if (!mpConnection->isFailed())
            {
                // An error on a connection that is still healthy is rethrown unchanged, with no
                // reconnect.
                throw;
            }
            failure = std::current_exception();
        }
    }
    std::string error;
    std::unique_ptr<mongo::DBClientConnection> fresh = Connect(error);
    if (!fresh || fresh->isFailed())
    {
        // The failed connection is kept: the next use tries a fresh one again.
        if (failure)
        {
            // The saved query error is preferred over the reconnect error, so the caller sees why
            // the query itself failed.
            std::rethrow_exception(failure);
        }
        throw std::runtime_error("Error connecting to mongoDB '" + mConnectionString.toString() + "': " + error);
    }
    delete mpConnection;
    mpConnection = fresh.release();
    // Exceptions from this second attempt propagate; there is no third try.
    return use(*mpConnection);
}

bool MongoDatabase::IsConnected()
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "IsConnected"));
    std::lock_guard<std::mutex> lock(mMutex);
    // Takes mMutex, so it must not be called while mMutex is held.
    return mpConnection != nullptr && !mpConnection->isFailed();
}

mongo::BSONObj MongoDatabase::GetOneDocument(const std::string& ns, const mongo::Query& query)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "GetOneDocument"));
    // getOwned copies the result out of the driver's buffer, so it stays valid after the lambda
    // returns and the lock is released.
    return WithConnection<mongo::BSONObj>(
        "Unable to get one document: MongoDB not connected!",
        [&](mongo::DBClientConnection& connection) { return connection.findOne(ns, query).getOwned(); });
}

std::vector<mongo::BSONObj> MongoDatabase::GetAllDocuments(const std::string& ns, const mongo::Query& query)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule,
                                                             LoggingModule::LogLabel(this, "GetAllDocuments"));
    return WithConnection<std::vector<mongo::BSONObj>>(
        "Unable to get all documents: MongoDB not connected!", [&](mongo::DBClientConnection& connection) {
            // The released cursor is held by a unique_ptr, so it is freed on every exit, including
            // a throw from nextSafe.
            std::unique_ptr<mongo::DBClientCursor> cursor(connection.query(ns, query).release());
            if (!cursor)
            {
                // A null cursor becomes an exception, so WithConnection can retry it when the
                // connection is marked failed.
                throw std::runtime_error("Query failed: Connection failure!");
            }
            std::vector<mongo::BSONObj> documents;
            // Each document is copied with getOwned, so the vector outlives the cursor.
            while (cursor->more())
            {
                // nextSafe raises the server's error reply.
                documents.push_back(cursor->nextSafe().getOwned());
            }
            return documents;
        });
}

bool MongoDatabase::InsertDocument(const std::string& ns, const std::vector<mongo::BSONObj>& documents)
{
    LoggingModule::LoggerManager::LogInformationObjectMethod(gsModule, LoggingModule::LogLabel(this, "InsertDocument"));
    // Inserts hold mMutex but, unlike the reads, never reconnect.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpConnection == nullptr)
    {
        throw std::runtime_error("Unable to insert documents: MongoDB not connected!");
    }
    mpConnection->insert(ns, documents, 0);
    // True is returned whenever the insert call returns; this method reports failure only by
    // throwing.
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
        // False when there is no connection; otherwise the driver's own result.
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
        // False when there is no connection; otherwise the driver's own result.
        return false;
    }
    return mpConnection->dropCollection(ns);
}

} // namespace ConfigurationModule
