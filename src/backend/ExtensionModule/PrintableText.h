#ifndef EXTENSIONMODULE_PRINTABLETEXT_H
#define EXTENSIONMODULE_PRINTABLETEXT_H

#include <cstddef>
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

// A peer's text quoted in a log line: printable, and cut after aLimit bytes
// (InterprocessMessage::mscLoggedTextLimit for message texts).
inline std::string QuotedText(const std::string& text, std::size_t aLimit)
{
    if (text.size() > aLimit)
    {
        return PrintableText(text.substr(0, aLimit)) + "...";
    }
    return PrintableText(text);
}

} // namespace ExtensionModule

#endif
