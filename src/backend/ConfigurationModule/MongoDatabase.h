#ifndef CONFIGURATIONMODULE_MONGODATABASE_H
#define CONFIGURATIONMODULE_MONGODATABASE_H

#include <mongo/client/dbclient.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ConfigurationModule
{

// The one connection to the configuration database server. Every use of the
// connection is serialised by mMutex: the reader is called from the main thread at
// start-up and from the message hub thread afterwards. A query that fails because
// the connection dropped is made once more on a fresh connection.
class MongoDatabase
{
public:
    MongoDatabase();
    virtual ~MongoDatabase();

    bool Initialize(const std::string& host, int port);
    bool IsConnected();

    // Throw std::runtime_error (or the driver's exception) when the query cannot be made.
    mongo::BSONObj GetOneDocument(const std::string& ns, const mongo::Query& query);
    std::vector<mongo::BSONObj> GetAllDocuments(const std::string& ns, const mongo::Query& query);

    bool InsertDocument(const std::string& ns, const std::vector<mongo::BSONObj>& documents);
    bool InsertDocument(const std::string& ns, const mongo::BSONObj& document);
    bool DropDatabase(const std::string& name);
    bool DropCollection(const std::string& ns);

private:
    MongoDatabase(const MongoDatabase&) = delete;
    MongoDatabase& operator=(const MongoDatabase&) = delete;

    // A new connection to the server of mConnectionString; null (and error set)
    // when none could be made. With mMutex held.
    std::unique_ptr<mongo::DBClientConnection> Connect(std::string& error);
    // One use of the connection under mMutex, made again once on a fresh
    // connection when it failed because the connection dropped.
    template <typename Result, typename Use>
    Result WithConnection(const char* notConnected, Use use);

    mongo::DBClientConnection* mpConnection;
    std::mutex mMutex;
    // Where Initialize connected; guarded by mMutex.
    mongo::ConnectionString mConnectionString;
};

} // namespace ConfigurationModule

#endif
