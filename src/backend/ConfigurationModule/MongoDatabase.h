#ifndef CONFIGURATIONMODULE_MONGODATABASE_H
#define CONFIGURATIONMODULE_MONGODATABASE_H

#include <mongo/client/dbclient.h>

#include <mutex>
#include <string>
#include <vector>

namespace ConfigurationModule
{

// The one connection to the configuration database server. Every use of the
// connection is serialised by mMutex: the reader is called from the main thread at
// start-up and from the message hub thread afterwards.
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

    mongo::DBClientConnection* mpConnection;
    std::mutex mMutex;
};

} // namespace ConfigurationModule

#endif
