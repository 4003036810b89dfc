/*
 * Checks three text helpers of the address code. DefaultAddressLines pulls the value of each
 * script line that names BR0_DEFAULT_ADDRESS. DefaultAddressOf accepts the first of those lines
 * only when it is a plain dotted quad. IsInterfaceName screens interface names. Each table case
 * runs in a loop under SCOPED_TRACE, so a failure names its input.
 */
#include "NetPowerModule/Addresses.h"

#include <gtest/gtest.h>

#include <string>

using namespace NetPowerModule;

TEST(AddressesTest, DefaultAddressLinesAreWhatTheShellPipelineWrites)
{
    struct sCase
    {
        std::string mScript;
        std::string mLines;
    };
    // Each line holding the name yields the text between its first and second '='. Double quotes
    // are dropped and single quotes kept. A commented-out line still counts, while a line without
    // '=' yields nothing. Embedded NUL bytes pass through, which is why those cases give explicit
    // lengths.
    const sCase wCases[] = {
        {"BR0_DEFAULT_ADDRESS=\"192.168.1.10\"\n", "192.168.1.10\n"},
        {"BR0_DEFAULT_ADDRESS=192.168.1.10", "192.168.1.10\n"}, // no line end at the end of the file
        {"  export BR0_DEFAULT_ADDRESS='1.2.3.4' # x\n", "'1.2.3.4' # x\n"},
        {"X=BR0_DEFAULT_ADDRESS=1.2.3.4\n", "BR0_DEFAULT_ADDRESS\n"}, // the second field, as awk -F= gives it
        {"BR0_DEFAULT_ADDRESS=1.2.3.4=5\n", "1.2.3.4\n"},
        {"#BR0_DEFAULT_ADDRESS=\"1.1.1.1\"\nBR0_DEFAULT_ADDRESS=\"2.2.2.2\"\n", "1.1.1.1\n2.2.2.2\n"},
        {"BR0_DEFAULT_ADDRESS\nBR0_DEFAULT=1\n", ""},
        {std::string("BR0_DEFAULT_ADDRESS=1.2\0.3.4\n", 29), std::string("1.2\0.3.4\n", 9)},
        {"", ""},
    };
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(wCase.mScript);
        EXPECT_EQ(DefaultAddressLines(wCase.mScript), wCase.mLines);
    }
}

TEST(AddressesTest, DefaultAddressIsTheFirstLineWhenItIsADottedQuad)
{
    struct sCase
    {
        std::string mLines;
        std::string mAddress;
    };
    // Only the first line is looked at, trimmed of blanks, tab and CR. It must hold four parts of
    // 0 to 255, without leading zeros and with nothing after them, or the result is empty. A
    // leading empty line therefore hides a valid second line.
    const sCase wCases[] = {
        {"192.168.1.10\n", "192.168.1.10"},
        {"255.255.255.255\n", "255.255.255.255"},
        {" 10.0.0.1\t\r\n", "10.0.0.1"},
        {"10.0.0.1\n10.0.0.2\n", "10.0.0.1"},
        {"256.1.1.1\n", ""},
        {"1.2.3\n", ""},
        {"1.2.3.4.5\n", ""},
        {"01.2.3.4\n", ""},
        {"1.2.3.4 x\n", ""},
        {"1.2.3.4; reboot\n", ""},
        {std::string("1.2.3.4\0x\n", 10), ""},
        {"\n10.0.0.1\n", ""},
        {"", ""},
    };
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(wCase.mLines);
        EXPECT_EQ(DefaultAddressOf(wCase.mLines), wCase.mAddress);
    }
}

TEST(AddressesTest, InterfaceNames)
{
    // A name takes up to 15 characters from letters, digits, '.', '_' and '-'. A 16-character
    // name, a leading '-', and a space, ';', '/' or '$' are refused.
    for (const char* wName : {"eth0", "eth1", "br0", "a", "wlan0.1", "x_y-z", "123456789012345"})
    {
        EXPECT_TRUE(IsInterfaceName(wName)) << wName;
    }
    for (const char* wName : {"", "-i", "eth 1", "eth1;reboot", "../eth1", "eth/1", "1234567890123456", "e$1"})
    {
        EXPECT_FALSE(IsInterfaceName(wName)) << wName;
    }
}
