#ifndef TESTS_SUPPORT_MONGOSTANDIN_H
#define TESTS_SUPPORT_MONGOSTANDIN_H

#include <string>
#include <sys/types.h>

namespace TestSupport
{

// Runs the MongoDB stand-in (sandbox/mongo/mongo_standin.py) as a child process on
// an ephemeral port of 127.0.0.1 and drives it through its control channel. The
// child ends with this object, and by itself when the test process dies (its
// control input closes).
class MongoStandIn
{
public:
    // fixture: a path, or a file name in sandbox/fixtures.
    explicit MongoStandIn(const std::string& fixture);
    ~MongoStandIn();

    // True once the stand-in listens; false when it could not be started.
    bool IsRunning() const;
    const std::string& Host() const { return mHost; }
    int Port() const { return mPort; }

    // Control commands; true when the stand-in confirmed.
    bool Stop();   // close the listening socket and every connection
    bool Start();  // listen again on the same port
    bool Hangup(); // drop every client connection, keep listening
    bool Load(const std::string& fixture);
    bool Fail(const std::string& collection, const std::string& text);
    bool Heal();
    // Queries served so far (-1 on failure).
    int Requests();

    // The server process dies at once (SIGKILL), as in a crash.
    void Kill();
    // A new process on the same port, serving the same fixture.
    bool Relaunch();

    static std::string SourceDirectory();
    static std::string FixturePath(const std::string& fixture);

private:
    MongoStandIn(const MongoStandIn&) = delete;
    MongoStandIn& operator=(const MongoStandIn&) = delete;

    bool Launch(int port);
    bool Command(const std::string& line, std::string* answer = nullptr);
    bool ReadLine(std::string& line, int timeoutMilliseconds);
    void CloseChannel();
    void Reap(int graceMilliseconds);

    std::string mFixture;
    std::string mHost;
    int mPort;
    pid_t mPid;
    int mToChild;
    int mFromChild;
    std::string mPending;
};

} // namespace TestSupport

#endif
