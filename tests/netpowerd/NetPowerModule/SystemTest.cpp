/*
 * Tests the two system adapters. SpawnCommandRunner runs a program directly and returns its wait
 * status. IoctlNetworkInterfaces reads an interface's IPv4 address.
 */
#include "NetPowerModule/System.h"

#include "support/FakeBoard.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

using namespace NetPowerModule;

TEST(SystemTest, CommandRunsWithoutAShellWithItsArgumentsAsGivenAndItsStatus)
{
    FakeBoard wBoard;
    // Records its arguments one per line and exits with the first one.
    wBoard.Write("/bin/probe", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" + wBoard.Host("/args") +
                                   "\"; done\necho to-stdout\nexit \"$1\"\n");
    ::chmod(wBoard.Host("/bin/probe").c_str(), 0755);

    SpawnCommandRunner wRunner;
    // The arguments reach the script one by one and unchanged. A shell would have split "a b",
    // expanded $(reboot) and *, and taken ; and > as syntax.
    EXPECT_EQ(wRunner.Run({wBoard.Host("/bin/probe"), "0", "a b", "$(reboot)", ";", "*", "> /x"}), 0);
    EXPECT_EQ(wBoard.Read("/args"), "0\na b\n$(reboot)\n;\n*\n> /x\n");

    int wStatus = wRunner.Run({wBoard.Host("/bin/probe"), "3"});
    EXPECT_TRUE(WIFEXITED(wStatus) && WEXITSTATUS(wStatus) == 3) << wStatus;

    // A missing path, an unknown name on the search path and an empty argument list each give a
    // nonzero status.
    EXPECT_NE(wRunner.Run({wBoard.Host("/bin/no-such-command")}), 0);
    EXPECT_NE(wRunner.Run({"no-such-command-on-the-path"}), 0);
    EXPECT_NE(wRunner.Run({}), 0);
}

TEST(SystemTest, AnInterfaceWithoutAddressGivesZeroes)
{
    IoctlNetworkInterfaces wInterfaces;
    EXPECT_EQ(wInterfaces.Ipv4Address("nosuchif0"), "0.0.0.0");
    EXPECT_EQ(wInterfaces.Ipv4Address(""), "0.0.0.0");
    EXPECT_EQ(wInterfaces.Ipv4Address(std::string(40, 'x')), "0.0.0.0");
}
