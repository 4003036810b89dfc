#ifndef EXTENSIONMODULE_ACCESS_STRINGCONVERTER_H
#define EXTENSIONMODULE_ACCESS_STRINGCONVERTER_H

// Text registers of Modbus devices are UTF-8 or Windows-1252: a text that is not
// well-formed UTF-8 is taken as Windows-1252 as a whole.

#include <string>

namespace ExtensionModule
{

class StringConverter
{
public:
    StringConverter() = delete;

    // The text unchanged when it is well-formed UTF-8 (overlong forms and encoded
    // surrogates accepted), else ConvertCP1252ToUtf8 of it.
    static std::string ConvertToUtf8(std::string aValue);
    // Every byte read as a Windows-1252 character; undefined positions write nothing.
    static std::string ConvertCP1252ToUtf8(std::string aValue);

private:
    // UTF-8 of the characters 0x80 to 0x9F, zero-padded; all zero where undefined.
    static const unsigned char mSpecialCP1252[32][3];
};

} // namespace ExtensionModule

#endif
