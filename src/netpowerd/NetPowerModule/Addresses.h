#ifndef NETPOWERMODULE_ADDRESSES_H
#define NETPOWERMODULE_ADDRESSES_H

#include <string>

namespace NetPowerModule
{

// What the DHCP client's action script says of the board's default address:
// for each line holding "BR0_DEFAULT_ADDRESS=", the text between its first and
// second "=" without double quotes, and a line end (the output of
// cat SCRIPT | grep 'BR0_DEFAULT_ADDRESS=' | awk -F= '{print $2}' | tr -d '"').
std::string DefaultAddressLines(const std::string& arActionScript);

// The default address in those lines: the first one, blanks around it ignored,
// when it is a dotted quad; empty otherwise.
std::string DefaultAddressOf(const std::string& arLines);

// Four decimal numbers 0 to 255 without leading zeros, joined by dots: the one
// text form of each address, so two such texts are equal when their addresses are.
bool IsDottedQuad(const std::string& arText);

// 1 to 15 letters, digits, '_', '.' or '-', not beginning with '-'.
bool IsInterfaceName(const std::string& arText);

} // namespace NetPowerModule

#endif
