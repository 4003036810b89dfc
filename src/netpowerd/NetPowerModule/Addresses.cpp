/*
 * Extracts the board's default address from the text of a DHCP action script and checks texts
 * before they are used as an address or an interface name. DefaultAddressLines gathers one field
 * per matching script line, and DefaultAddressOf takes only the first of those lines.
 */
#include "NetPowerModule/Addresses.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>

namespace NetPowerModule
{

namespace
{

const std::string gscDefaultAddressKey = "BR0_DEFAULT_ADDRESS=";
const char* const gscBlanks = " \t\r";

} // namespace

std::string DefaultAddressLines(const std::string& arActionScript)
{
    std::string wLines;
    std::size_t wStart = 0;
    // wStart moves one past each '\n'; a last line without one ends at the script's size.
    while (wStart < arActionScript.size())
    {
        std::size_t wEnd = arActionScript.find('\n', wStart);
        if (wEnd == std::string::npos)
        {
            wEnd = arActionScript.size();
        }
        std::string wLine = arActionScript.substr(wStart, wEnd - wStart);
        wStart = wEnd + 1;
        if (wLine.find(gscDefaultAddressKey) == std::string::npos)
        {
            continue;
        }
        std::size_t wFirst = wLine.find('=');
        std::size_t wSecond = wLine.find('=', wFirst + 1);
        std::string wField =
            wLine.substr(wFirst + 1, wSecond == std::string::npos ? std::string::npos : wSecond - wFirst - 1);
        for (char wChar : wField)
        {
            if (wChar != '"')
            {
                wLines += wChar;
            }
        }
        wLines += '\n';
    }
    return wLines;
}

std::string DefaultAddressOf(const std::string& arLines)
{
    // With no '\n' the whole text is the first line; empty input returns "".
    std::string wFirst = arLines.substr(0, arLines.find('\n'));
    std::size_t wBegin = wFirst.find_first_not_of(gscBlanks);
    if (wBegin == std::string::npos)
    {
        return "";
    }
    std::string wAddress = wFirst.substr(wBegin, wFirst.find_last_not_of(gscBlanks) - wBegin + 1);
    return IsDottedQuad(wAddress) ? wAddress : "";
}

bool IsDottedQuad(const std::string& arText)
{
    // inet_pton takes exactly four parts of 0 to 255 and refuses leading zeros.
    struct in_addr wAddress;
    return arText.find('\0') == std::string::npos && ::inet_pton(AF_INET, arText.c_str(), &wAddress) == 1;
}

bool IsInterfaceName(const std::string& arText)
{
    // IFNAMSIZ counts the terminator, leaving at most 15 characters; a leading '-' could be read
    // as a command option.
    if (arText.empty() || arText.size() >= IFNAMSIZ || arText[0] == '-')
    {
        return false;
    }
    for (char wChar : arText)
    {
        if (!std::isalnum(static_cast<unsigned char>(wChar)) && wChar != '_' && wChar != '.' && wChar != '-')
        {
            return false;
        }
    }
    return true;
}

} // namespace NetPowerModule
