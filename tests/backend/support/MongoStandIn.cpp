#include "support/MongoStandIn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, handed to posix_spawn so the child inherits it unchanged.
extern char** environ;

namespace TestSupport
{

namespace
{
const char* const gsPython = "/usr/bin/python3"; // Debian's, which has mockupdb
// Generous: the stand-in starts in parallel with other tests under sanitizers.
const int gsStartTimeoutMs = 60000;
const int gsCommandTimeoutMs = 30000;
} // namespace

std::string MongoStandIn::SourceDirectory() { return TARVO_SOURCE_DIR; }

std::string MongoStandIn::FixturePath(const std::string& fixture)
{
    // Any slash marks a path, relative or absolute, which is used as given; a bare name such as
    // "basic" becomes <source>/sandbox/fixtures/basic.
    if (fixture.find('/') != std::string::npos)
    {
        return fixture;
    }
    return SourceDirectory() + "/sandbox/fixtures/" + fixture;
}

MongoStandIn::MongoStandIn(const std::string& fixture)
    : mFixture(FixturePath(fixture)), mHost("127.0.0.1"), mPort(0), mPid(-1), mToChild(-1), mFromChild(-1)
{
    // A write to a stand-in that died must fail, not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the child pick a port; the real one comes back in its start line. If the launch
    // fails, mPort stays 0 and IsRunning reports false.
    Launch(0);
}

MongoStandIn::~MongoStandIn()
{
    if (mPid > 0)
    {
        // The polite quit comes first; the grace period in Reap covers a child that ignores it or
        // has already exited.
        Command("quit");
    }
    CloseChannel();
    Reap(10000);
}

bool MongoStandIn::IsRunning() const { return mPid > 0 && mPort > 0; }

bool MongoStandIn::Launch(int port)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the
    // child stdin and stdout copies without that flag.
    if (pipe2(toChild, O_CLOEXEC) != 0)
    {
        return false;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0)
    {
        // Undoes the first pipe so a failed second one leaks no descriptors.
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);

    const std::string script = SourceDirectory() + "/sandbox/mongo/mongo_standin.py";
    const std::string portText = std::to_string(port);
    std::vector<std::string> arguments = {gsPython, script,   "--fixture", mFixture,   "--host",
                                          mHost,    "--port", portText,    "--control"};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
        // The pointers point into the strings of arguments, which must outlive the posix_spawn
        // call below.
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, gsPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so it sees end of file when the child dies, and the child
    // sees end of file on stdin once the parent closes mToChild.
    close(toChild[0]);
    close(fromChild[1]);
    if (spawned != 0)
    {
        close(toChild[1]);
        close(fromChild[0]);
        std::fprintf(stderr, "mongo stand-in: cannot start %s: %s\n", gsPython, std::strerror(spawned));
        return false;
    }
    mPid = pid;
    mToChild = toChild[1];
    mFromChild = fromChild[0];
    // Bytes left over from a previous child must not be read as this child's start line.
    mPending.clear();

    std::string line;
    if (!ReadLine(line, gsStartTimeoutMs))
    {
        std::fprintf(stderr, "mongo stand-in: no answer at start\n");
        Kill();
        return false;
    }
    std::istringstream words(line);
    std::string keyword;
    std::string host;
    int listening = 0;
    // Expects "LISTENING <host> <port>"; if the port word is missing or not a number, listening
    // stays 0 and the line is rejected below.
    words >> keyword >> host >> listening;
    if (keyword != "LISTENING" || listening <= 0)
    {
        std::fprintf(stderr, "mongo stand-in: unexpected start line '%s'\n", line.c_str());
        Kill();
        return false;
    }
    mPort = listening;
    return true;
}

bool MongoStandIn::ReadLine(std::string& line, int timeoutMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;)
    {
        // A line that is already buffered is returned without touching the pipe, so several
        // replies read in one go are handed out one per call.
        const size_t end = mPending.find('\n');
        if (end != std::string::npos)
        {
            line = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return true;
        }
        if (mFromChild < 0)
        {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is computed again on each pass, so repeated partial reads still end at the
        // single deadline.
        if (left.count() <= 0)
        {
            return false;
        }
        pollfd descriptor = {mFromChild, POLLIN, 0};
        const int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
        // A signal that interrupts poll is retried; a timeout or any other error ends the read
        // with false.
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            return false;
        }
        char buffer[512];
        const ssize_t got = read(mFromChild, buffer, sizeof(buffer));
        // Zero means the child closed its stdout; the bytes in mPending are kept and stay unused.
        if (got <= 0)
        {
            return false;
        }
        mPending.append(buffer, static_cast<size_t>(got));
    }
}

bool MongoStandIn::Command(const std::string& line, std::string* answer)
{
    if (mToChild < 0)
    {
        return false;
    }
    const std::string text = line + "\n";
    // A short or failed write counts as failure; SIGPIPE is ignored, so a dead child shows up here
    // as an error.
    if (write(mToChild, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    {
        return false;
    }
    std::string reply;
    if (!ReadLine(reply, gsCommandTimeoutMs))
    {
        return false;
    }
    // With an answer buffer the caller parses the reply itself, and any reply counts as success;
    // without one, only "OK" does.
    if (answer != nullptr)
    {
        *answer = reply;
        return true;
    }
    if (reply != "OK")
    {
        std::fprintf(stderr, "mongo stand-in: '%s' answered '%s'\n", line.c_str(), reply.c_str());
        return false;
    }
    return true;
}

bool MongoStandIn::Stop() { return Command("stop"); }

bool MongoStandIn::Start() { return Command("start"); }

bool MongoStandIn::Hangup() { return Command("hangup"); }

bool MongoStandIn::Load(const std::string& fixture) { return Command("load " + FixturePath(fixture)); }

bool MongoStandIn::Fail(const std::string& collection, const std::string& text)
{
    return Command("fail " + collection + " " + text);
}

bool MongoStandIn::Heal() { return Command("heal"); }

int MongoStandIn::Requests()
{
    std::string answer;
    int count = -1;
    // For example, the reply "REQUESTS 7" yields 7; any other reply or a failed command yields -1.
    if (Command("requests", &answer) && std::sscanf(answer.c_str(), "REQUESTS %d", &count) == 1)
    {
        return count;
    }
    return -1;
}

void MongoStandIn::Kill()
{
    if (mPid > 0)
    {
        kill(mPid, SIGKILL);
    }
    CloseChannel();
    Reap(10000);
}

bool MongoStandIn::Relaunch()
{
    if (mPid > 0)
    {
        Kill();
    }
    // mPort still holds the port of the killed process, so the new one is asked to listen on it.
    return Launch(mPort);
}

void MongoStandIn::CloseChannel()
{
    if (mToChild >= 0)
    {
        close(mToChild);
        mToChild = -1;
    }
    if (mFromChild >= 0)
    {
        close(mFromChild);
        mFromChild = -1;
    }
}

void MongoStandIn::Reap(int graceMilliseconds)
{
    if (mPid <= 0)
    {
        return;
    }
    // Without its control input the stand-in exits by itself; insist after the grace.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMilliseconds);
    for (;;)
    {
        // Polls without blocking every 20 ms; an error other than EINTR, such as a child that was
        // already reaped, ends the wait.
        const pid_t done = waitpid(mPid, nullptr, WNOHANG);
        if (done == mPid || (done < 0 && errno != EINTR))
        {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(mPid, SIGKILL);
            // After SIGKILL the blocking wait cannot hang for long and collects the child, so no
            // zombie remains.
            waitpid(mPid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared whatever way the loop ended, so later Kill or destructor calls do nothing.
    mPid = -1;
}

} // namespace TestSupport
