/*
 * Tests Osal, through which the controller reads and writes board files, runs init scripts and
 * probes the database. The board readings are checked through static parsers fed with fixture
 * files, so each percentage can be traced by hand, and then once on the live machine. File access
 * is tested for the rules it keeps: only regular files, at most one 4096-byte page, no link
 * followed and no call that waits. Init-script commands are checked through RecordingOsal's
 * recorded calls, and the last tests pin the order of the virtual operations.
 */
#include "UtilitiesModule/Osal.h"

#include "SupervisionModule/PeerApplications.h"
#include "support/Blocking.h"
#include "support/IpcTestPeer.h"
#include "support/RecordingOsal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using TestSupport::RecordingOsal;
using TestSupport::TempFolder;
using UtilitiesModule::Osal;

namespace
{

// Reads the whole file in binary, so trailing newlines and exact bytes are compared as written.
std::string Slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Binary mode keeps the text byte for byte; the temporary stream is closed, and the file flushed,
// by the end of this statement.
void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

struct ReadingCase
{
    const char* text;
    bool ok;
    double value;
};

// Runs a parser over a table of file contents written in turn to one path, then checks that a
// missing file fails too.
void CheckReadings(const std::vector<ReadingCase>& cases, bool (*reading)(const std::string&, double&))
{
    TempFolder folder;
    const std::string path = folder.Path("fixture");
    for (const ReadingCase& test : cases)
    {
        Write(path, test.text);
        // Seeded with a value no case produces, so a failed read is seen to leave it alone.
        double value = -123.0;
        EXPECT_EQ(reading(path, value), test.ok) << test.text;
        EXPECT_DOUBLE_EQ(value, test.ok ? test.value : -123.0) << test.text; // untouched on failure
    }
    double value = -123.0;
    EXPECT_FALSE(reading(folder.Path("missing"), value));
}

TEST(Osal, CpuLoadIsTheBusyShareSinceBoot)
{
    // The busy share is the non-idle counters over all of them: 100 + 100 busy of 1000 gives 20.
    // In the second case idle 700 plus iowait 100 again leaves 200 of 1000, and "50 0 50 100"
    // gives 100 of 200, which is 50.
    CheckReadings(
        {
            {"cpu  100 0 100 800 0 0 0 0\ncpu0 1 2 3 4\n", true, 20.0},
            {"cpu  100 0 100 700 100 0 0 0 0 0\n", true, 20.0}, // idle and iowait are both idle
            {"cpu  50 0 50 100\n", true, 50.0},                 // the counters missing count as 0
            {"cpu  1 2 3\n", false, 0},                         // fewer than four
            {"cpu  0 0 0 0 0 0 0 0\n", false, 0},               // nothing counted yet: no division by zero
            {"cpu  -1 0 0 5\n", false, 0},
            {"cpu  99999999999999999999 0 0 1\n", false, 0}, // beyond 64 bits
            {"intr 1 2 3 4\n", false, 0},
            {"", false, 0},
        },
        Osal::CpuLoadPercentFromFile);
}

TEST(Osal, FreeRamCountsFreeBuffersAndCacheOverTotal)
{
    // Free, buffers and cache over the total: (200 + 50 + 150) / 1000 gives 40, with MemAvailable
    // and SwapCached ignored. 200 of 800 gives 25 whatever the order of the lines.
    CheckReadings(
        {
            {"MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 900 kB\nBuffers: 50 kB\nCached: 150 kB\n"
             "SwapCached: 999 kB\n",
             true, 40.0},
            {"MemFree:          200 kB\nMemTotal:         800 kB\n", true, 25.0},
            {"MemTotal: 0 kB\nMemFree: 200 kB\n", false, 0},  // no division by zero
            {"MemFree: 200 kB\nCached: 10 kB\n", false, 0},   // no total at all
            {"MemTotal: many kB\nMemFree: 1 kB\n", false, 0}, // a total that is no number
        },
        Osal::RamFreePercentFromFile);
}

TEST(Osal, FreeSpaceIsAWholeTruncatedPercentageOfAllFreeBlocks)
{
    // The share is truncated to a whole number: 1 of 3 gives 33, and 2 of 3 gives 66, not 67. The
    // largest block counts still give 100 rather than a wrapped value.
    struct
    {
        unsigned long long freeBlocks;
        unsigned long long totalBlocks;
        bool ok;
        double value;
    } const cases[] = {
        {1, 3, true, 33.0},          {2, 3, true, 66.0}, {0, 10, true, 0.0},
        {10, 10, true, 100.0},       {5, 0, false, 0}, // a file system without blocks: no division by zero
        {~0ULL, ~0ULL, true, 100.0},
    };
    for (const auto& test : cases)
    {
        double value = -1.0;
        EXPECT_EQ(Osal::FreeSpacePercentFromBlocks(test.freeBlocks, test.totalBlocks, value), test.ok)
            << test.freeBlocks << "/" << test.totalBlocks;
        EXPECT_EQ(value, test.ok ? test.value : -1.0);
    }
    Osal osal;
    double value = -1.0;
    // The live call on the root folder only has to give a value from 0 to 100; a path that does
    // not exist fails.
    EXPECT_TRUE(osal.GetFreeSpacePercent("/", value));
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 100.0);
    EXPECT_FALSE(osal.GetFreeSpacePercent("/no/such/folder", value));
}

// The board's thermal zone, read from a fixture tree through the real ReadFile.
class FixtureTreeOsal : public Osal
{
public:
    // Prefixes every ReadFile path with the fixture root, so real Osal operations that read
    // through ReadFile see the temporary tree instead of the board's.
    explicit FixtureTreeOsal(const std::string& root) : mRoot(root) {}
    bool ReadFile(const std::string& directory, const std::string& fileName, std::string* output) override
    {
        return Osal::ReadFile(mRoot + directory, fileName, output);
    }

private:
    std::string mRoot;
};

TEST(Osal, TemperaturesAreReadAsNumbersAndAnythingElseFails)
{
    TempFolder folder;
    // The thermal zone folder is made under the fixture root so GetCpuTemperature finds its temp
    // file there.
    const std::string zone = folder.Path() + Osal::mscThermalZoneDirectory;
    std::filesystem::create_directories(zone);
    FixtureTreeOsal osal(folder.Path());
    // Only a number is taken, signed or with a fraction and trailing whitespace; trailing letters,
    // nan, inf and 1e999, beyond the range of a double, all fail.
    const ReadingCase cases[] = {
        {"45000\n", true, 45000.0}, {"-5500", true, -5500.0}, {"41.5 \n", true, 41.5}, {"", false, 0},
        {"hot", false, 0},          {"45000abc", false, 0},   {"nan", false, 0},       {"inf", false, 0},
        {"1e999", false, 0},
    };
    for (const ReadingCase& test : cases)
    {
        Write(zone + "/temp", test.text);
        double value = -1.0;
        EXPECT_EQ(osal.GetCpuTemperature(value), test.ok) << test.text;
        EXPECT_EQ(value, test.ok ? test.value : -1.0) << test.text;
    }

    double hot = 0.0;
    double critical = 0.0;
    // trip_point_1_temp gives the hot value and trip_point_0_temp the critical one; both must read
    // as numbers for the call to succeed.
    EXPECT_FALSE(osal.GetCpuTemperatureRange(&hot, &critical)); // no trip points yet
    Write(zone + "/trip_point_1_temp", "95000\n");
    EXPECT_FALSE(osal.GetCpuTemperatureRange(&hot, &critical));
    EXPECT_EQ(hot, 95000.0); // read before the critical one failed
    Write(zone + "/trip_point_0_temp", "105000\n");
    EXPECT_TRUE(osal.GetCpuTemperatureRange(&hot, &critical));
    EXPECT_EQ(critical, 105000.0);
    Write(zone + "/trip_point_0_temp", "n/a");
    EXPECT_FALSE(osal.GetCpuTemperatureRange(&hot, &critical));
}

TEST(Osal, ReadFileJoinsTheLinesAndWriteFileWritesTheBareValue)
{
    TempFolder folder;
    Osal osal;
    Write(folder.Path("value"), "1\n");
    Write(folder.Path("two"), "first\nsecond\n");
    Write(folder.Path("empty"), "");
    std::string text = "untouched";
    // ReadFile drops the line breaks, so "1\n" reads as "1"; ReadFileText below keeps the text as
    // it is.
    EXPECT_TRUE(osal.ReadFile(folder.Path(), "value", &text));
    EXPECT_EQ(text, "1");
    EXPECT_TRUE(osal.ReadFile(folder.Path(), "two", &text));
    EXPECT_EQ(text, "firstsecond");
    EXPECT_TRUE(osal.ReadFileText(folder.Path(), "two", &text));
    EXPECT_EQ(text, "first\nsecond\n");
    EXPECT_TRUE(osal.ReadFile(folder.Path(), "empty", &text));
    EXPECT_EQ(text, "");
    text = "untouched";
    EXPECT_FALSE(osal.ReadFile(folder.Path(), "missing", &text));
    // A failed read leaves the output string as it was.
    EXPECT_EQ(text, "untouched");

    // The I/O and LED classes pass a folder without its last '/' and "/name".
    Write(folder.Path("brightness"), "old content, longer");
    // WriteFile replaces the whole content: the longer old text leaves nothing behind.
    EXPECT_TRUE(osal.WriteFile(folder.Path(), "/brightness", "1"));
    EXPECT_EQ(Slurp(folder.Path("brightness")), "1");
    // A folder that does not exist makes the write fail; it is not created.
    EXPECT_FALSE(osal.WriteFile(folder.Path() + "/no/such", "/file", "1"));

    // A link in place of the file is not followed.
    Write(folder.Path("target"), "keep");
    ASSERT_EQ(symlink(folder.Path("target").c_str(), folder.Path("link").c_str()), 0);
    // The write through the link fails, and the target keeps its content.
    EXPECT_FALSE(osal.WriteFile(folder.Path(), "/link", "overwritten"));
    EXPECT_EQ(Slurp(folder.Path("target")), "keep");
    unlink(folder.Path("link").c_str());
}

TEST(Osal, ReadFileReadsNoFurtherThanAPage)
{
    TempFolder folder;
    Osal osal;
    struct sCase
    {
        std::string content;
        bool ok;
        std::string text;
    };
    // 4095 bytes and a newline fill exactly one 4096-byte page and pass, and one byte more fails.
    // The 2048 newlines count toward the page though they are dropped from the result. A digit
    // followed by 20 MiB of newlines fails, so the limit is on the file, not on the text kept.
    const sCase cases[] = {
        {std::string(4095, 'a') + "\n", true, std::string(4095, 'a')},
        {std::string(2048, '\n') + std::string(2048, 'b'), true, std::string(2048, 'b')},
        {std::string(4096, 'c') + "\n", false, ""},
        {"5" + std::string(20 * 1024 * 1024, '\n'), false, ""},
    };
    for (const sCase& test : cases)
    {
        Write(folder.Path("file"), test.content);
        std::string text = "untouched";
        EXPECT_EQ(osal.ReadFile(folder.Path(), "file", &text), test.ok) << test.content.size();
        // Any failure leaves the output untouched.
        EXPECT_EQ(text, test.ok ? test.text : "untouched") << test.content.size();
    }
    // A file without end, and a device: never read.
    ASSERT_EQ(symlink("/dev/zero", folder.Path("zero").c_str()), 0);
    std::string text = "untouched";
    EXPECT_FALSE(osal.ReadFile(folder.Path(), "zero", &text));
    EXPECT_EQ(text, "untouched");
    unlink(folder.Path("zero").c_str());

    // The thermal zone goes through the same read.
    const std::string zone = folder.Path() + Osal::mscThermalZoneDirectory;
    std::filesystem::create_directories(zone);
    FixtureTreeOsal board(folder.Path());
    // A number padded to 5000 bytes exceeds the page, so the temperature read fails though its
    // first bytes read as 45000.
    Write(zone + "/temp", "45000" + std::string(5000, ' '));
    double value = -1.0;
    EXPECT_FALSE(board.GetCpuTemperature(value));
    EXPECT_EQ(value, -1.0);
}

// A FIFO, a terminal, a device, a socket or a folder in a board file's place: the
// read or write fails at once, never waiting for a writer, a reader or input.
class NonRegularFiles
{
public:
    NonRegularFiles()
    {
        // Each entry goes through Make, which records its name so the tests below try every kind.
        Make("fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; });
        Make("fed fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; });
        // Its writer stays: a reader would wait for the end of the text for ever.
        mFedFifoReader = open(mFolder.Path("fed fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The reader is opened first and without blocking, since opening a FIFO write-only blocks
        // until a reader exists; this order lets the writer's open return.
        mFedFifoWriter = open(mFolder.Path("fed fifo").c_str(), O_WRONLY | O_CLOEXEC);
        // Two bytes wait in the FIFO; they must still be there when each test ends.
        EXPECT_EQ(write(mFedFifoWriter, "1\n", 2), 2);
        Make("terminal",
             [this](const std::string& path) { return symlink(mTerminal.SlavePath().c_str(), path.c_str()) == 0; });
        // Opening /dev/ptmx allocates a new pseudo-terminal master.
        Make("ptmx", [](const std::string& path) { return symlink("/dev/ptmx", path.c_str()) == 0; });
        Make("null", [](const std::string& path) { return symlink("/dev/null", path.c_str()) == 0; });
        Make("folder", [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; });
        Make("socket", [this](const std::string& path) {
            mSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            // The bind is tried only when the path fits sun_path with its terminating null, since
            // strncpy alone would cut a longer path without notice.
            return path.size() < sizeof(address.sun_path) &&
                   bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        });
    }
    ~NonRegularFiles()
    {
        // Descriptors that were never opened stay at -1 and are skipped.
        for (const int descriptor : {mFedFifoReader, mFedFifoWriter, mSocket})
        {
            if (descriptor >= 0)
            {
                close(descriptor);
            }
        }
    }

    const std::string& Folder() const { return mFolder.Path(); }
    const std::vector<std::string>& Names() const { return mNames; }
    // The bytes waiting in the fed FIFO: nothing was taken from or put into it.
    std::string FedFifoContent()
    {
        char buffer[16];
        const ssize_t count = read(mFedFifoReader, buffer, sizeof(buffer));
        // The reader does not block, so an empty FIFO gives an empty string at once instead of a
        // wait.
        return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
    }

private:
    void Make(const std::string& name, const std::function<bool(const std::string&)>& make)
    {
        EXPECT_TRUE(make(mFolder.Path(name))) << name;
        mNames.push_back(name);
    }

    TempFolder mFolder;
    TestSupport::PseudoTerminal mTerminal;
    std::vector<std::string> mNames;
    int mFedFifoReader = -1;
    int mFedFifoWriter = -1;
    int mSocket = -1;
};

TEST(Osal, OnlyARegularFileIsReadAndNoReadWaits)
{
    NonRegularFiles files;
    Osal osal;
    // Each kind of non-regular file is tried through every read path: ReadFile, ReadFileText,
    // ReadFirstPage and the two proc parsers.
    for (const std::string& name : files.Names())
    {
        TestSupport::BlockingGuard guard("a read of a board file");
        std::string text = "untouched";
        EXPECT_FALSE(osal.ReadFile(files.Folder(), name, &text)) << name;
        EXPECT_FALSE(osal.ReadFileText(files.Folder(), name, &text)) << name;
        EXPECT_EQ(text, "untouched") << name;
        std::string page;
        bool whole = false;
        EXPECT_FALSE(Osal::ReadFirstPage(files.Folder() + "/" + name, page, whole)) << name;
        double value = -1.0;
        EXPECT_FALSE(Osal::CpuLoadPercentFromFile(files.Folder() + "/" + name, value)) << name;
        EXPECT_FALSE(Osal::RamFreePercentFromFile(files.Folder() + "/" + name, value)) << name;
    }
    // The fed FIFO still holds its two bytes: none of the reads consumed them.
    EXPECT_EQ(files.FedFifoContent(), "1\n");
}

TEST(Osal, OnlyARegularFileIsWrittenAndNoWriteWaits)
{
    NonRegularFiles files;
    TestSupport::PseudoTerminal terminal;
    Osal osal;
    std::vector<std::string> paths;
    for (const std::string& name : files.Names())
    {
        paths.push_back(files.Folder() + "/" + name);
    }
    paths.push_back(terminal.SlavePath()); // not through a link, which is never followed
    for (const std::string& path : paths)
    {
        TestSupport::BlockingGuard guard("a write of a board file");
        // The path is split at its last '/', leaving the slash on the name, as the I/O and LED
        // classes pass it.
        const std::size_t slash = path.rfind('/');
        EXPECT_FALSE(osal.WriteFile(path.substr(0, slash), path.substr(slash), "0")) << path;
    }
    EXPECT_EQ(files.FedFifoContent(), "1\n");
    // A new plain file in the same folder is written, so the failures above come from the kinds of
    // file, not from the folder.
    EXPECT_TRUE(osal.WriteFile(files.Folder(), "/plain", "0"));
    EXPECT_EQ(Slurp(files.Folder() + "/plain"), "0");
    unlink((files.Folder() + "/plain").c_str());
}

TEST(Osal, ProcReadingsUseOnlyCompleteLinesOfTheFirstPage)
{
    // One page of spaces, used to push lines past the first 4096 bytes.
    const std::string page(4096, ' ');
    // What follows the first line may be long (the interrupt line is).
    const std::string longRest = "cpu  100 0 100 800 0 0 0 0\nintr" + std::string(20 * 1024 * 1024, ' ') + "1\n";
    // "cpu" and the page of spaces make a first line longer than a page, so no complete cpu line
    // exists and the reading fails.
    const std::string longFirst = "cpu" + page + "100 0 100 800 0 0 0 0\n";
    CheckReadings({{longRest.c_str(), true, 20.0}, {longFirst.c_str(), false, 0}}, Osal::CpuLoadPercentFromFile);
    // The first page holds a total of 1000 and 200 free, giving 20; the later total of 2000 lies
    // beyond the page and is ignored. In beyond the spaces fill the first page, so no line is
    // found.
    const std::string secondPage = "MemTotal: 1000 kB\nMemFree: 200 kB\n" + page + "\nMemTotal: 2000 kB\n";
    const std::string beyond = page + "\nMemTotal: 1000 kB\nMemFree: 200 kB\n";
    // "MemTotal: 1" ends the page: a cut line is not read.
    const std::string cut = "MemFree: 200 kB\n" + std::string(4096 - 16 - 12, 'x') + "\nMemTotal: 1000 kB\n";
    CheckReadings({{secondPage.c_str(), true, 20.0}, {beyond.c_str(), false, 0}, {cut.c_str(), false, 0}},
                  Osal::RamFreePercentFromFile);
}

TEST(Osal, WritableDirectoryKeepsItsTestFile)
{
    TempFolder folder;
    Osal osal;
    // The check leaves its test file behind with a fixed text, which the test reads and then
    // removes.
    EXPECT_TRUE(osal.CheckDirectoryIsWritable(folder.Path()));
    EXPECT_EQ(Slurp(folder.Path("test_fs")), "it is a test to write FS");
    unlink(folder.Path("test_fs").c_str());

    Write(folder.Path("plain"), "x");
    EXPECT_FALSE(osal.CheckDirectoryIsWritable(folder.Path("plain")));
    EXPECT_FALSE(osal.CheckDirectoryIsWritable(folder.Path("missing")));
    struct stat status;
    // Given a plain file as the folder, the check fails and creates nothing under it.
    EXPECT_NE(stat((folder.Path("plain") + "/test_fs").c_str(), &status), 0);
}

TEST(Osal, DatabaseProbeConnectsOnlyToAListeningPort)
{
    // A port held without listening refuses connections: no other process can
    // take it while the test runs.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port of 0 lets the kernel pick a free port, read back with getsockname.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    Osal osal;
    // Bound but not listening, the port refuses the connection, so the probe fails.
    EXPECT_FALSE(osal.TestDBConnection("127.0.0.1", port));
    ASSERT_EQ(listen(holder, 4), 0);
    EXPECT_TRUE(osal.TestDBConnection("127.0.0.1", port));
    // A host name is not resolved; port 0 and a port beyond 16 bits fail as well.
    EXPECT_FALSE(osal.TestDBConnection("localhost", port)); // a dotted address only
    EXPECT_FALSE(osal.TestDBConnection("127.0.0.1", 0));
    EXPECT_FALSE(osal.TestDBConnection("127.0.0.1", 70000));
    close(holder);
}

TEST(Osal, InitScriptsRunAsOneCommandBuiltOnlyFromPlainWords)
{
    RecordingOsal osal;
    using namespace SupervisionModule;
    // Script names and words come from the peer-application table, and each accepted call becomes
    // one RunCommand of the script path followed by the action, as the list at the end shows.
    EXPECT_TRUE(osal.StartService(gscDatabaseServer.mInitScript));
    EXPECT_TRUE(osal.RunService(gscMiddleEnd.mInitScript,
                                std::string(gscRestartAction) + " " + gscNoDatabaseWord + gscNoSdSuffix));
    osal.mCommandResults["/etc/init.d/backend stop"] = false;
    // A failing recorded result makes RunService fail, while the command is still recorded.
    EXPECT_FALSE(osal.RunService(gscBackend.mInitScript, gscStopAction));

    // The empty name and names with a leading dash, a space, a path part, shell characters or a
    // newline are refused before any command is built; none appears in the calls below.
    const char* const refusedNames[] = {"", "-rf", "a b", "../x", "x;reboot", "x|y", "$(x)", "x\n"};
    for (const char* name : refusedNames)
    {
        EXPECT_FALSE(osal.RunService(name, "start")) << name;
    }
    // An action must be words separated by single spaces: leading, trailing or doubled spaces,
    // shell characters and a leading dash are refused.
    const char* const refusedActions[] = {"", "start ", " start", "start  x", "start;reboot", "start `x`", "-x"};
    for (const char* action : refusedActions)
    {
        EXPECT_FALSE(osal.RunService("historian", action)) << action;
    }
    EXPECT_EQ(osal.Calls(), (std::vector<std::string>{"RunCommand /etc/init.d/mongodb start",
                                                      "RunCommand /etc/init.d/middleend restart no-bd-no-sd",
                                                      "RunCommand /etc/init.d/backend stop"}));
}

TEST(Osal, CommandsSucceedOnlyWithExitStatusZero)
{
    Osal osal;
    // Success means exit status 0: "exit 3" fails, and so does an empty command.
    EXPECT_TRUE(osal.RunCommand("true"));
    EXPECT_FALSE(osal.RunCommand("exit 3"));
    EXPECT_FALSE(osal.RunCommand(""));
}

// Where a virtual operation sits in the class's table (Itanium C++ ABI: a pointer
// to a virtual member holds one plus its byte offset in the table; the destructor
// takes the first two entries).
template <typename Method> long VirtualSlot(Method method)
{
    struct
    {
        std::ptrdiff_t mPointer;
        std::ptrdiff_t mAdjustment;
    } parts;
    // The Itanium layout pairs the pointer with a this-adjustment, two ptrdiff_t words in all.
    static_assert(sizeof(method) == sizeof(parts), "a pointer to a member function of the Itanium ABI");
    std::memcpy(&parts, &method, sizeof(parts));
    // A pointer to a virtual member has its low bit set: for slot 2 with 8-byte entries it holds 1
    // + 16 = 17, and (17 - 1) / 8 gives 2. A non-virtual one has the bit clear and gives -1.
    return (parts.mPointer & 1) != 0 ? static_cast<long>((parts.mPointer - 1) / sizeof(void*)) : -1;
}

// A replacement built against the table keeps working: every operation at its slot
// (the destructor is the first), the one added since at the end.
TEST(Osal, OperationsKeepTheirSlotsInTheVirtualTable)
{
    // Slots 0 and 1 hold the destructors, so StartService sits at 2 and ReadFileText, the one
    // added last, at 14.
    const struct
    {
        const char* name;
        long slot;
        long actual;
    } cases[] = {{"StartService", 2, VirtualSlot(&Osal::StartService)},
                 {"RunService", 3, VirtualSlot(&Osal::RunService)},
                 {"ReadFile", 4, VirtualSlot(&Osal::ReadFile)},
                 {"TestDBConnection", 5, VirtualSlot(&Osal::TestDBConnection)},
                 {"WriteFile", 6, VirtualSlot(&Osal::WriteFile)},
                 {"CheckDirectoryIsWritable", 7, VirtualSlot(&Osal::CheckDirectoryIsWritable)},
                 {"GetCpuLoadPercent", 8, VirtualSlot(&Osal::GetCpuLoadPercent)},
                 {"GetRamFreePercent", 9, VirtualSlot(&Osal::GetRamFreePercent)},
                 {"GetFreeSpacePercent", 10, VirtualSlot(&Osal::GetFreeSpacePercent)},
                 {"GetCpuTemperature", 11, VirtualSlot(&Osal::GetCpuTemperature)},
                 {"GetCpuTemperatureRange", 12, VirtualSlot(&Osal::GetCpuTemperatureRange)},
                 {"RunCommand", 13, VirtualSlot(&Osal::RunCommand)},
                 {"ReadFileText", 14, VirtualSlot(&Osal::ReadFileText)}};
    for (const auto& test : cases)
    {
        EXPECT_EQ(test.actual, test.slot) << test.name;
    }
}

TEST(Osal, BoardReadingsOfThisMachineAreNumbers)
{
    Osal osal;
    double load = -1.0;
    double ram = -1.0;
    ASSERT_TRUE(osal.GetCpuLoadPercent(load));
    ASSERT_TRUE(osal.GetRamFreePercent(ram));
    EXPECT_TRUE(load >= 0.0 && load <= 100.0) << load;
    // The load may be 0 on an idle machine, but the free RAM must be strictly positive.
    EXPECT_TRUE(ram > 0.0 && ram <= 100.0) << ram;
}

} // namespace
