/*
 * Turns device text into UTF-8. ConvertToUtf8 walks the bytes as UTF-8 sequences and returns the
 * text unchanged when every sequence is well-formed. At the first bad lead byte, cut-off sequence
 * or bad continuation byte, it hands the whole text to ConvertCP1252ToUtf8. That function maps
 * each byte on its own: bytes below 0x80 stay as they are, bytes from 0xA0 become two bytes, and
 * bytes 0x80 to 0x9F go through the mSpecialCP1252 table.
 */
#include "ExtensionModule/Access/StringConverter.h"

namespace ExtensionModule
{

// Rows are indexed by the byte minus 0x80. A row ends at its first zero, so a short row writes
// fewer bytes and an all-zero row writes none.
const unsigned char StringConverter::mSpecialCP1252[32][3] = {
    {0xE2, 0x82, 0xAC}, // 0x80 euro sign
    {0x00, 0x00, 0x00}, // 0x81 undefined
    {0xE2, 0x80, 0x9A}, // 0x82
    {0xC6, 0x92, 0x00}, // 0x83
    {0xE2, 0x80, 0x9E}, // 0x84
    {0xE2, 0x80, 0xA6}, // 0x85
    {0xE2, 0x80, 0xA0}, // 0x86
    {0xE2, 0x80, 0xA1}, // 0x87
    {0xCB, 0x86, 0x00}, // 0x88
    {0xE2, 0x80, 0xB0}, // 0x89
    {0xC5, 0xA0, 0x00}, // 0x8A
    {0xE2, 0x80, 0xB9}, // 0x8B
    {0xC5, 0x92, 0x00}, // 0x8C
    {0x00, 0x00, 0x00}, // 0x8D undefined
    {0xC5, 0xBD, 0x00}, // 0x8E
    {0x00, 0x00, 0x00}, // 0x8F undefined
    {0x00, 0x00, 0x00}, // 0x90 undefined
    {0xE2, 0x80, 0x98}, // 0x91
    {0xE2, 0x80, 0x99}, // 0x92
    {0xE2, 0x80, 0x9C}, // 0x93
    {0xE2, 0x80, 0x9D}, // 0x94
    {0xE2, 0x80, 0xA2}, // 0x95
    {0xE2, 0x80, 0x93}, // 0x96
    {0xE2, 0x80, 0x94}, // 0x97
    {0xCB, 0x9C, 0x00}, // 0x98
    {0xE2, 0x84, 0xA2}, // 0x99
    {0xC5, 0xA1, 0x00}, // 0x9A
    {0xE2, 0x80, 0xBA}, // 0x9B
    {0xC5, 0x93, 0x00}, // 0x9C
    {0x00, 0x00, 0x00}, // 0x9D undefined
    {0xC5, 0xBE, 0x00}, // 0x9E
    {0xC5, 0xB8, 0x00}, // 0x9F
};

std::string StringConverter::ConvertToUtf8(std::string aValue)
{
    const size_t wSize = aValue.size();
    size_t wIndex = 0;
    while (wIndex < wSize)
    {
        const unsigned char wLead = static_cast<unsigned char>(aValue[wIndex]);
        size_t wFollowing = 0;
        if (wLead < 0x80)
        {
            ++wIndex;
            continue;
        }
        // Only these three lead ranges start a sequence, which takes one, two or three
        // continuation bytes.
        if (wLead >= 0xC0 && wLead <= 0xDF)
        {
            wFollowing = 1;
        }
        else if (wLead >= 0xE0 && wLead <= 0xEF)
        {
            wFollowing = 2;
        }
        else if (wLead >= 0xF0 && wLead <= 0xF7)
        {
            wFollowing = 3;
        }
        else
        {
            // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
            // sequence, so the text is not UTF-8.
            return ConvertCP1252ToUtf8(aValue);
        }
        for (size_t wNext = 1; wNext <= wFollowing; ++wNext)
        {
            // A sequence cut off by the end of the text, such as a lone 0xC3 as the last byte,
            // counts as not UTF-8.
            if (wIndex + wNext >= wSize)
            {
                return ConvertCP1252ToUtf8(aValue);
            }
            const unsigned char wByte = static_cast<unsigned char>(aValue[wIndex + wNext]);
            if (wByte < 0x80 || wByte > 0xBF)
            {
                return ConvertCP1252ToUtf8(aValue);
            }
        }
        // Skips the lead byte together with its checked continuation bytes.
        wIndex += wFollowing + 1;
    }
    return aValue;
}

std::string StringConverter::ConvertCP1252ToUtf8(std::string aValue)
{
    std::string wResult;
    // Only a capacity hint: three-byte table rows can grow the string past it.
    wResult.reserve(aValue.size() * 2);
    for (const char wChar : aValue)
    {
        const unsigned char wByte = static_cast<unsigned char>(wChar);
        if (wByte < 0x80)
        {
            wResult.push_back(wChar);
        }
        else if (wByte >= 0xA0)
        {
            // The byte's top two bits go into a two-byte lead and its low six bits into the
            // continuation byte. For example, 0xE9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 |
            // 0x29).
            wResult.push_back(static_cast<char>(0xC0 | (wByte >> 6)));
            wResult.push_back(static_cast<char>(0x80 | (wByte & 0x3F)));
        }
        else
        {
            const unsigned char* wpSequence = mSpecialCP1252[wByte - 0x80];
            // Writes two bytes for a zero-padded row and nothing for an undefined one.
            for (size_t wPart = 0; wPart < 3 && wpSequence[wPart] != 0; ++wPart)
            {
                wResult.push_back(static_cast<char>(wpSequence[wPart]));
            }
        }
    }
    return wResult;
}

} // namespace ExtensionModule
