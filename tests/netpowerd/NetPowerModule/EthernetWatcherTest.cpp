/*
 * Drives EthernetWatcher against a fake board tree, fake interface addresses, a fake command
 * runner and a fake sleeper. A poll reads the port's carrier file and the interface address, then
 * probes the address with arping through the runner. It compares the address with the default
 * taken from the action script, writes FBIP and sets the port's LED pair. The tests check the
 * state numbers, the LED attributes changed since KeepLeds, and the exact arping argument lists.
 * One board is shared by every watcher of a test, so each case resets the LEDs and the recorded
 * calls first.
 */
#include "NetPowerModule/EthernetWatcher.h"

#include "support/Blocking.h"
#include "support/FakeBoard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using NetPowerModule::EthernetWatcher;
using NetPowerModule::gscEth1Port;
using NetPowerModule::gscEth2Port;

namespace
{

using Leds = std::map<std::string, std::string>;
using Argv = std::vector<std::string>;

const char* const gscActionScript = "/etc/udhcpc/udhcpc.action";
const char* const gscFbip = "/tmp/FBIP";
// waitpid reports exit(1) in the high byte, so 1 << 8 = 256 is the status the watcher must read as
// a failed probe.
const int gscFailed = 1 << 8; // wait status of an exit with 1

// The only argument list the watcher may pass: duplicate address detection on that interface with
// two probes.
Argv ArpingOf(const std::string& arInterface, const std::string& arAddress)
{
    return {"arping", "-D", "-I", arInterface, "-c", "2", arAddress};
}

class EthernetWatcherTest : public ::testing::Test
{
protected:
    // Every test starts with carrier up on eth1 and an action script whose default address is
    // 192.168.1.10. The empty file below /tmp only makes that folder exist, since the watcher
    // writes FBIP there.
    EthernetWatcherTest()
    {
        mBoard.Write("/sys/class/net/eth1/carrier", "1\n");
        mBoard.Write(gscActionScript, "#!/bin/sh\nBR0_DEFAULT_ADDRESS=\"192.168.1.10\"\n");
        mBoard.Write("/tmp/.keep", "");
    }

    // Each call gives a fresh watcher, but all of them share the fixture's board, addresses and
    // runner, so whatever a test set before the call is what the watcher sees.
    EthernetWatcher Watcher(const NetPowerModule::sPort& arPort = gscEth1Port)
    {
        return EthernetWatcher(arPort, mBoard.mFiles, mBoard.mLeds, mInterfaces, mRunner, mSleeper);
    }

    FakeBoard mBoard;
    FakeInterfaces mInterfaces;
    FakeRunner mRunner;
    FakeSleeper mSleeper;
};

} // namespace

TEST_F(EthernetWatcherTest, AddressStatesAndTheirLeds)
{
    struct sCase
    {
        const char* mpAddress;
        int mArpingStatus;
        int mState;
        Leds mLeds;
        bool mArping;
    };
    const sCase wCases[] = {
        {"0.0.0.0", 0, 0, {{"led-red-3", "timer keep"}, {"led-green-3", "none 0"}}, false},
        {"192.168.1.10", 0, 1, {{"led-red-3", "none 0"}, {"led-green-3", "timer keep"}}, true},
        {"192.168.1.10", gscFailed, 2, {{"led-red-3", "none 1"}, {"led-green-3", "none 0"}}, true},
        {"10.0.0.5", gscFailed, 2, {{"led-red-3", "none 1"}, {"led-green-3", "none 0"}}, true},
        {"10.0.0.5", 0, 3, {{"led-red-3", "none 0"}, {"led-green-3", "none 1"}}, true},
        // the start of the default address is another address
        {"192.168.1.1", 0, 3, {{"led-red-3", "none 0"}, {"led-green-3", "none 1"}}, true},
        // a text that is no address never reaches arping, and counts as a failed probe
        {"10.0.0.5 -x", 0, 2, {{"led-red-3", "none 1"}, {"led-green-3", "none 0"}}, false},
    };
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(std::string(wCase.mpAddress) + ", arping " + std::to_string(wCase.mArpingStatus));
        mBoard.KeepLeds();
        mRunner.mCalls.clear();
        mRunner.mStatus = wCase.mArpingStatus;
        mInterfaces.mAddresses["eth1"] = wCase.mpAddress;
        EthernetWatcher wWatcher = Watcher();
        // check_address_state runs arping itself, so the calls are cleared again before the calls
        // of Poll are measured.
        EXPECT_EQ(wWatcher.check_address_state("eth1"), wCase.mState);
        mRunner.mCalls.clear();
        wWatcher.Poll();
        EXPECT_EQ(mBoard.ChangedLeds(), wCase.mLeds);
        EXPECT_EQ(mRunner.mCalls,
                  wCase.mArping ? std::vector<Argv>{ArpingOf("eth1", wCase.mpAddress)} : std::vector<Argv>{});
    }
}

TEST_F(EthernetWatcherTest, LedsChangeOnlyWithTheState)
{
    mInterfaces.mAddresses["eth1"] = "10.0.0.5";
    EthernetWatcher wWatcher = Watcher();
    wWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-3", "none 0"}, {"led-green-3", "none 1"}}));

    // The state stays at 3, so the second poll writes no attribute and the kept values remain.
    mBoard.KeepLeds();
    wWatcher.Poll();
    EXPECT_TRUE(mBoard.ChangedLeds().empty());

    // A failed probe moves the state from 3 to 2, and only then do both LEDs change.
    mRunner.mStatus = gscFailed;
    wWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-3", "none 1"}, {"led-green-3", "none 0"}}));
}

TEST_F(EthernetWatcherTest, WithoutCarrierBothLedsGoOffOnEveryPollAndTheStateIsShownAgainAfter)
{
    mInterfaces.mAddresses["eth1"] = "10.0.0.5";
    EthernetWatcher wWatcher = Watcher();
    wWatcher.Poll();

    // A carrier of 0, an empty file, a non-digit and a missing file all read as 0.
    for (const char* wCarrier : std::vector<const char*>{"0\n", "", "x", nullptr})
    {
        SCOPED_TRACE(wCarrier ? wCarrier : "(no carrier file)");
        if (wCarrier)
        {
            mBoard.Write("/sys/class/net/eth1/carrier", wCarrier);
        }
        else
        {
            mBoard.Remove("/sys/class/net/eth1/carrier");
        }
        EXPECT_EQ(wWatcher.read_carrier("eth1"), 0);
        // There are two polls each time: even when the LEDs are already off, every poll without
        // carrier writes both off again and probes nothing.
        for (int wPoll = 0; wPoll < 2; ++wPoll)
        {
            mBoard.KeepLeds();
            mRunner.mCalls.clear();
            wWatcher.Poll();
            EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-3", "none 0"}, {"led-green-3", "none 0"}}));
            EXPECT_TRUE(mRunner.mCalls.empty());
        }
    }

    // The state is still 3, yet the LEDs are written again, so the first poll with carrier after a
    // loss shows the state anew.
    mBoard.Write("/sys/class/net/eth1/carrier", "1\n");
    mBoard.KeepLeds();
    wWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-3", "none 0"}, {"led-green-3", "none 1"}}));
}

TEST_F(EthernetWatcherTest, ReadCarrierTakesTheFirstCharacter)
{
    EthernetWatcher wWatcher = Watcher();
    // Only the first character counts, read as its digit value: "17" gives 1, "2" gives 2, and a
    // leading space gives 0.
    for (auto [wText, wCarrier] : std::map<std::string, int>{{"1\n", 1}, {"0\n", 0}, {"2", 2}, {"17", 1}, {" 1", 0}})
    {
        SCOPED_TRACE(wText);
        mBoard.Write("/sys/class/net/eth1/carrier", wText);
        EXPECT_EQ(wWatcher.read_carrier("eth1"), wCarrier);
    }
}

TEST_F(EthernetWatcherTest, Eth2WatchesEth0AndABridgeTakesTheAddressButNotTheCarrier)
{
    mBoard.Write("/sys/class/net/eth0/carrier", "1\n");
    mInterfaces.mAddresses["eth0"] = "10.0.0.5";
    mInterfaces.mAddresses["br0"] = "192.168.1.10";
    // The eth2 port reads eth0's carrier and probes eth0's address, and it drives the fourth LED
    // pair.
    EthernetWatcher wWatcher = Watcher(gscEth2Port);
    EXPECT_FALSE(wWatcher.bridge_present());
    wWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-4", "none 0"}, {"led-green-4", "none 1"}}));
    EXPECT_EQ(mRunner.mCalls, std::vector<Argv>{ArpingOf("eth0", "10.0.0.5")});

    // Once a br0 carrier file exists, the address and the probe move to br0. The carrier is still
    // read from eth0, as the last step shows.
    mBoard.Write("/sys/class/net/br0/carrier", ""); // only its presence counts
    mBoard.KeepLeds();
    mRunner.mCalls.clear();
    EXPECT_TRUE(wWatcher.bridge_present());
    wWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-4", "none 0"}, {"led-green-4", "timer keep"}}));
    EXPECT_EQ(mRunner.mCalls, std::vector<Argv>{ArpingOf("br0", "192.168.1.10")});

    mBoard.Write("/sys/class/net/eth0/carrier", "0\n");
    mBoard.KeepLeds();
    wWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), (Leds{{"led-red-4", "none 0"}, {"led-green-4", "none 0"}}));
}

TEST_F(EthernetWatcherTest, DefaultAddressComesFromTheActionScriptAndIsWrittenToFbip)
{
    struct sCase
    {
        const char* mpScript; // nullptr: no action script
        const char* mpFbip;
        int mState; // of an interface holding 192.168.1.10
    };
    const sCase wCases[] = {
        {"BR0_DEFAULT_ADDRESS=\"192.168.1.10\"\n", "192.168.1.10\n", 1},
        {"A=1\nBR0_DEFAULT_ADDRESS=192.168.1.10\r\nBR0_DEFAULT_ADDRESS=\"10.0.0.1\"", "192.168.1.10\r\n10.0.0.1\n", 1},
        {"BR0_DEFAULT_ADDRESS=\"10.0.0.1\"\nBR0_DEFAULT_ADDRESS=192.168.1.10\n", "10.0.0.1\n192.168.1.10\n", 3},
        {"BR0_DEFAULT_ADDRESS=192.168.1.10; reboot\n", "192.168.1.10; reboot\n", 3},
        {"BR0_DEFAULT_ADDRESS=\n", "\n", 3},
        {"DEFAULT=192.168.1.10\n", "", 3},
        {nullptr, "", 3},
    };
    mInterfaces.mAddresses["eth1"] = "192.168.1.10";
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(wCase.mpScript ? wCase.mpScript : "(no action script)");
        if (wCase.mpScript)
        {
            mBoard.Write(gscActionScript, wCase.mpScript);
        }
        else
        {
            mBoard.Remove(gscActionScript);
        }
        EXPECT_EQ(Watcher().check_address_state("eth1"), wCase.mState);
        EXPECT_EQ(mBoard.Read(gscFbip), wCase.mpFbip);
    }
}

TEST_F(EthernetWatcherTest, FbipIsRewrittenWithoutFollowingALinkPlantedThere)
{
    mBoard.Write("/etc/shadow", "secret\n");
    // FBIP starts as a link to another board file. After a poll the target is unchanged and FBIP
    // is a regular file of mode 0444 holding the default line.
    mBoard.Symlink(mBoard.Host("/etc/shadow"), gscFbip);
    Watcher().Poll();
    EXPECT_EQ(mBoard.Read("/etc/shadow"), "secret\n");
    EXPECT_EQ(mBoard.Read(gscFbip), "192.168.1.10\n");
    struct stat wStat;
    // lstat, not stat, is used so that a link left in place would fail the regular-file check.
    ASSERT_EQ(::lstat(mBoard.Host(gscFbip).c_str(), &wStat), 0);
    EXPECT_TRUE(S_ISREG(wStat.st_mode));
    EXPECT_EQ(wStat.st_mode & 07777, 0444u);
}

TEST_F(EthernetWatcherTest, BoardFilesThatAreNoRegularFilesReadAsAbsentAtOnce)
{
    // A FIFO without writer would block the open for ever: the carrier is then
    // 0, the bridge absent and the action script empty.
    mInterfaces.mAddresses["eth1"] = "192.168.1.10";
    EthernetWatcher wWatcher = Watcher();
    BlockingGuard wGuard("a read of a board file");
    mBoard.Fifo("/sys/class/net/eth1/carrier");
    EXPECT_EQ(wWatcher.read_carrier("eth1"), 0);
    mBoard.Fifo("/sys/class/net/br0/carrier");
    EXPECT_FALSE(wWatcher.bridge_present());
    mBoard.Fifo(gscActionScript);
    EXPECT_EQ(wWatcher.check_address_state("eth1"), 3);
    EXPECT_EQ(mBoard.Read(gscFbip), "");

    // With plain files back, the same watcher reads carrier 1 and state 1 again.
    mBoard.Write("/sys/class/net/eth1/carrier", "1\n");
    mBoard.Write(gscActionScript, "BR0_DEFAULT_ADDRESS=192.168.1.10\n");
    EXPECT_EQ(wWatcher.read_carrier("eth1"), 1);
    EXPECT_EQ(wWatcher.check_address_state("eth1"), 1);
}
