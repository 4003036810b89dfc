#ifndef EXTENSIONMODULE_PRINTABLETEXT_H
#define EXTENSIONMODULE_PRINTABLETEXT_H

#include <string>

namespace ExtensionModule
{

// Texts from the database or a plug-in go into log lines without control
// characters, so they cannot forge extra lines.
inline std::string PrintableText(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            c = '?';
        }
    }
    return result;
}

} // namespace ExtensionModule

#endif
