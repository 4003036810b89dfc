/*
 * Converts between Modbus register bytes and values, driven by the format table, which gives each
 * format its kind, register count and bit width. ReadDecoding turns a request's textual parameters
 * into an sDecoding. Decode uses it to turn an answer's bytes into a number or text with a status.
 * CutMember takes one member's registers out of a block read so they can be decoded like a single
 * answer. Encode goes the other way and turns a setting's value into the bytes to write. The Read*
 * helpers are the strict number parsers shared by both directions.
 */
#include "ExtensionModule/Access/RegisterCodec.h"

#include "ExtensionModule/Access/StringConverter.h"

#include <cmath>
#include <cstring>
#include <exception>

namespace ExtensionModule
{

namespace
{
using namespace ConfigurationModule;
typedef RegisterCodec Codec;

// One row per format, in the order of their numbers. The range a value can hold
// follows from its kind and width.
// clang-format off
constexpr Codec::sFormatTraits gscFormats[] = {
    // format                  kind                  registers  width (bits)
    {VALUE_FORMAT_UNKNOWN,     Codec::KIND_NONE,     0,         0},
    {VALUE_FORMAT_DCHAR,       Codec::KIND_UNSIGNED, 1,         16},
    {VALUE_FORMAT_U16,         Codec::KIND_UNSIGNED, 1,         16},
    {VALUE_FORMAT_S16,         Codec::KIND_SIGNED,   1,         16},
    {VALUE_FORMAT_U32,         Codec::KIND_UNSIGNED, 2,         32},
    {VALUE_FORMAT_S32,         Codec::KIND_SIGNED,   2,         32},
    {VALUE_FORMAT_U64,         Codec::KIND_UNSIGNED, 4,         64},
    {VALUE_FORMAT_S64,         Codec::KIND_SIGNED,   4,         64},
    {VALUE_FORMAT_STRING,      Codec::KIND_TEXT,     0,         0},
    {VALUE_FORMAT_IEE754_32,   Codec::KIND_FLOAT,    2,         32},
    {VALUE_FORMAT_IEE754_64,   Codec::KIND_FLOAT,    4,         64},
    {VALUE_FORMAT_U8,          Codec::KIND_UNSIGNED, 1,         8},
    {VALUE_FORMAT_S8,          Codec::KIND_SIGNED,   1,         8},
    {VALUE_FORMAT_VERSION,     Codec::KIND_VERSION,  2,         24},
};
// clang-format on
constexpr size_t gscFormatCount = sizeof(gscFormats) / sizeof(gscFormats[0]);

// Each row at its format's number; the registers a value needs hold its width.
constexpr bool TableIsConsistent()
{
    // Each row's width must fit its register count: U32 has (32+15)/16 = 2, VERSION's 24 bits also
    // need 2, U8's 8 bits need 1, and STRING's 0 bits need 0.
    for (size_t wIndex = 0; wIndex < gscFormatCount; ++wIndex)
    {
        const Codec::sFormatTraits& wrRow = gscFormats[wIndex];
        if (static_cast<size_t>(wrRow.mFormat) != wIndex || wrRow.mWords != (wrRow.mBits + 15) / 16)
        {
            return false;
        }
    }
    return true;
}
// Traits indexes the table by format number, so a reordered row or a width that does not fit its
// registers fails the build instead of decoding with the wrong row.
static_assert(TableIsConsistent(), "one row per format in number order, registers matching the width");

// Shifting a 64-bit value by 64 is undefined in C++, so full width is a separate case; 16 bits
// gives 0xFFFF.
uint64_t LowBitsMask(uint8_t aBits) { return aBits >= 64 ? ~uint64_t(0) : (uint64_t(1) << aBits) - 1; }

// The low bits of the registers read as a value of the format.
double NumericValue(const Codec::sFormatTraits& arTraits, uint64_t aRegisters)
{
    const uint64_t wLow = aRegisters & LowBitsMask(arTraits.mBits);
    switch (arTraits.mKind)
    {
    case Codec::KIND_SIGNED:
    {
        // Signed formats are 8 to 64 bits wide, so the shift is valid. For S16 with 0xFFFE the
        // sign bit 0x8000 is set, and filling the bits above gives 0xFFFF...FFFE, which is -2.
        const uint64_t wSign = uint64_t(1) << (arTraits.mBits - 1);
        const uint64_t wExtended = (wLow & wSign) != 0 ? (wLow | ~LowBitsMask(arTraits.mBits)) : wLow;
        return static_cast<double>(static_cast<int64_t>(wExtended));
    }
    case Codec::KIND_FLOAT:
        if (arTraits.mBits == 32)
        {
            // memcpy reinterprets the register bits as an IEEE single without breaking aliasing
            // rules; a double is copied from all 64 bits the same way.
            const uint32_t wBits = static_cast<uint32_t>(wLow);
            float wSingle = 0.0f;
            std::memcpy(&wSingle, &wBits, sizeof(wSingle));
            return static_cast<double>(wSingle);
        }
        else
        {
            double wDouble = 0.0;
            std::memcpy(&wDouble, &wLow, sizeof(wDouble));
            return wDouble;
        }
    // Unsigned values are the masked bits as they stand; text, version and unknown formats never
    // reach here from Decode.
    default: return static_cast<double>(wLow);
    }
}

// Encoding range of an integer format, the upper bound excluded.
void IntegerRange(const Codec::sFormatTraits& arTraits, double& arMin, double& arMax)
{
    // S16 gives -32768 included to 32768 excluded; U16 gives 0 to 65536 excluded.
    if (arTraits.mKind == Codec::KIND_SIGNED)
    {
        arMax = std::ldexp(1.0, arTraits.mBits - 1);
        arMin = -arMax;
    }
    else
    {
        arMin = 0.0;
        arMax = std::ldexp(1.0, arTraits.mBits);
    }
}

bool EncodeVersion(const std::string& arValue, Codec::Bytes& arBytes, std::string& arReason)
{
    size_t wStart = 0;
    for (size_t wPart = 0; wPart < 3; ++wPart)
    {
        const size_t wEnd = arValue.find('.', wStart);
        if ((wPart < 2) == (wEnd == std::string::npos))
        {
            arReason = "a version is three numbers joined by dots";
            return false;
        }
        uint64_t wNumber = 0;
        // An empty part, as in "1..3", fails because ReadUnsigned rejects empty text.
        if (!Codec::ReadUnsigned(arValue.substr(wStart, wEnd == std::string::npos ? std::string::npos : wEnd - wStart),
                                 255, wNumber))
        {
            arReason = "a version part is a number from 0 to 255";
            return false;
        }
        // Only bytes 0 to 2 are written; Encode has already zero-filled the rest, so byte 3 stays
        // 0.
        arBytes[wPart] = static_cast<unsigned char>(wNumber);
        wStart = wEnd + 1;
    }
    return true;
}

// The bits of a number scaled by its resolution, within its format's range.
bool EncodeNumber(const Codec::sFormatTraits& arTraits, const sSettingConfigType& arSetting, uint64_t& arBits,
                  std::string& arReason)
{
    // Value "21.5" with resolution 0.5 gives a raw value of 43.
    double wValue = 0.0;
    if (!Codec::ReadDouble(arSetting.mValue, wValue) || !std::isfinite(wValue))
    {
        arReason = "not a number";
        return false;
    }
    if (!std::isfinite(arSetting.mResolution) || arSetting.mResolution == 0.0)
    {
        arReason = "no usable resolution";
        return false;
    }
    const double wRaw = wValue / arSetting.mResolution;
    // A double that overflows float becomes infinite and is refused. A 64-bit float is stored as
    // computed, with no range check.
    if (arTraits.mKind == Codec::KIND_FLOAT && arTraits.mBits == 32)
    {
        const float wSingle = static_cast<float>(wRaw);
        if (!std::isfinite(wSingle))
        {
            arReason = "out of range of its format";
            return false;
        }
        uint32_t wSingleBits = 0;
        std::memcpy(&wSingleBits, &wSingle, sizeof(wSingleBits));
        arBits = wSingleBits;
        return true;
    }
    if (arTraits.mKind == Codec::KIND_FLOAT)
    {
        std::memcpy(&arBits, &wRaw, sizeof(arBits));
        return true;
    }
    // Integers round to the nearest: 21.3 / 0.5 = 42.6 becomes 43.
    const double wRounded = std::round(wRaw);
    double wMin = 0.0;
    double wMax = 0.0;
    IntegerRange(arTraits, wMin, wMax);
    if (wRounded < wMin || wRounded >= wMax)
    {
        arReason = "out of range of its format";
        return false;
    }
    // A negative value goes through int64, so -2 becomes the two's-complement bits 0xFFFF...FFFE;
    // Encode keeps only the bytes it needs.
    arBits = arTraits.mKind == Codec::KIND_SIGNED ? static_cast<uint64_t>(static_cast<int64_t>(wRounded))
                                                  : static_cast<uint64_t>(wRounded);
    return true;
}
} // namespace

// A negative or too-large format number falls back to the UNKNOWN row, whose KIND_NONE makes
// Decode report UNHANDLED_FORMAT and Encode refuse.
const RegisterCodec::sFormatTraits& RegisterCodec::Traits(eValueFormatType aFormat)
{
    const size_t wIndex = static_cast<size_t>(aFormat);
    return aFormat >= 0 && wIndex < gscFormatCount ? gscFormats[wIndex] : gscFormats[VALUE_FORMAT_UNKNOWN];
}

// Both kinds decode to mText rather than mValue.
bool RegisterCodec::IsText(eValueFormatType aFormat)
{
    const eKind wKind = Traits(aFormat).mKind;
    return wKind == KIND_TEXT || wKind == KIND_VERSION;
}

// Every parameter is optional, and an absent one leaves sDecoding's default. Each present one is
// parsed before wReadable is consulted, so one bad parameter does not stop the others being read.
// Any failure marks the whole decoding unreadable, and Decode then answers BAD_PARAMETERS.
RegisterCodec::sDecoding RegisterCodec::ReadDecoding(const Parameters& arParameters)
{
    sDecoding wDecoding;
    auto wGiven = [&arParameters](eModbusRequestParameterType aKey) -> const std::string* {
        const auto wFound = arParameters.find(aKey);
        return wFound == arParameters.end() ? nullptr : &wFound->second;
    };
    bool wReadable = true;
    if (const std::string* wpText = wGiven(MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL))
    {
        wReadable = ReadDouble(*wpText, wDecoding.mNotAvailable) && wReadable;
    }
    if (const std::string* wpText = wGiven(MODBUS_REQ_PARAM_DATA_FORMAT))
    {
        int64_t wFormat = 0;
        wReadable = ReadSigned64(*wpText, wFormat) && wReadable;
        // Within the enumeration's width; beyond it no format at all.
        wDecoding.mFormat = (wFormat < 0 || wFormat > std::numeric_limits<int32_t>::max())
                                ? VALUE_FORMAT_UNKNOWN
                                : static_cast<eValueFormatType>(wFormat);
    }
    // A missing length is not a failure, but it leaves the word count at its default and the
    // decoding without a range.
    const std::string* wpLength = wGiven(MODBUS_REQ_PARAM_DATA_LENGTH);
    const bool wHasLength = wpLength != nullptr && ReadUnsigned16(*wpLength, wDecoding.mWordCount);
    wReadable = (wpLength == nullptr || wHasLength) && wReadable;
    if (const std::string* wpText = wGiven(MODBUS_REQ_PARAM_MASK))
    {
        int64_t wMask = 0;
        wReadable = ReadSigned64(*wpText, wMask) && wReadable;
        // Parsed as signed so that "-1" yields an all-ones mask.
        wDecoding.mMask = static_cast<uint64_t>(wMask);
    }
    const std::string* wpAddress = wGiven(MODBUS_REQ_PARAM_DATA_ADDRESS);
    // A range needs both a parsed length and a parsed address; CutMember does nothing without one.
    wDecoding.mHasRange = wHasLength && wpAddress != nullptr && ReadUnsigned16(*wpAddress, wDecoding.mAddress);
    wDecoding.mReadable = wReadable;
    return wDecoding;
}

// Only the five decoding parameters the container actually has are collected, then parsed by the
// map-based overload.
RegisterCodec::sDecoding RegisterCodec::ReadDecoding(ModbusContainer& arContainer)
{
    Parameters wParameters;
    for (const eModbusRequestParameterType wKey :
         {MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, MODBUS_REQ_PARAM_DATA_FORMAT, MODBUS_REQ_PARAM_DATA_LENGTH,
          MODBUS_REQ_PARAM_MASK, MODBUS_REQ_PARAM_DATA_ADDRESS})
    {
        std::string wText;
        if (arContainer.GetRequestParameterValue(wKey, wText))
        {
            wParameters.emplace(wKey, std::move(wText));
        }
    }
    return ReadDecoding(wParameters);
}

RegisterCodec::sDecoded RegisterCodec::Decode(const sDecoding& arDecoding, const Bytes& arBytes, double aResolution)
{
    sDecoded wResult;
    if (!arDecoding.mReadable)
    {
        wResult.mFailure = BAD_PARAMETERS;
        return wResult;
    }
    const sFormatTraits& wrTraits = Traits(arDecoding.mFormat);
    // The answer must be exactly the configured registers: 2 words need 4 bytes.
    if (arBytes.size() != 2u * arDecoding.mWordCount)
    {
        wResult.mFailure = BAD_SIZE;
        wResult.mExpectedBytes = 2u * arDecoding.mWordCount;
        wResult.mRealBytes = arBytes.size();
        return wResult;
    }
    // The low bits of fewer registers are the right value only for an unsigned
    // format: a signed or floating-point one would lose its sign or exponent and
    // be a wrong value published as valid. No register at all is no value.
    const size_t wNeededBytes = wrTraits.mKind == KIND_UNSIGNED ? 1u : wrTraits.mBits / 8u;
    // S32 configured as 1 word has 2 bytes, fewer than 4, so it is refused. U32 as 1 word passes
    // and yields its low 16 bits. Text needs 0 bytes, so an empty answer decodes as an empty valid
    // string.
    if (arBytes.size() < wNeededBytes)
    {
        wResult.mFailure = TOO_FEW_REGISTERS;
        wResult.mExpectedBytes = wrTraits.mBits / 8u;
        wResult.mRealBytes = arBytes.size();
        return wResult;
    }

    switch (wrTraits.mKind)
    {
    case KIND_TEXT:
        // NUL bytes are dropped anywhere in the text, not only at its end, before conversion to
        // UTF-8.
        for (const unsigned char wByte : arBytes)
        {
            if (wByte != 0)
            {
                wResult.mText.push_back(static_cast<char>(wByte));
            }
        }
        wResult.mText = StringConverter::ConvertToUtf8(std::move(wResult.mText));
        wResult.mStatus = CoreModule::RAWDATA_STATUS_VALID;
        return wResult;
    case KIND_VERSION:
        // Bytes 1, 2, 3, 0 give "1.2.3"; the fourth byte is ignored.
        wResult.mText =
            std::to_string(arBytes[0]) + "." + std::to_string(arBytes[1]) + "." + std::to_string(arBytes[2]);
        wResult.mStatus = CoreModule::RAWDATA_STATUS_VALID;
        return wResult;
    case KIND_NONE: wResult.mFailure = UNHANDLED_FORMAT; return wResult;
    default: break;
    }

    // Registers high word first; beyond eight bytes only the last eight count.
    uint64_t wRegisters = 0;
    // Bytes 12 34 56 78 (hex) give 0x12345678; of a 10-byte answer the first two bytes are
    // skipped.
    for (size_t wIndex = arBytes.size() > 8 ? arBytes.size() - 8 : 0; wIndex < arBytes.size(); ++wIndex)
    {
        wRegisters = (wRegisters << 8) | arBytes[wIndex];
    }
    // A zero mask means the setting has no mask, not that every bit is cleared.
    if (arDecoding.mMask != 0)
    {
        wRegisters &= arDecoding.mMask;
    }
    const double wValue = NumericValue(wrTraits, wRegisters);
    // NaN is always not available. The comparison uses the raw value before scaling, so a U16
    // answer 0xFFFF matches a not-available value of 65535. Any infinity matches an infinite
    // not-available value, whatever its sign.
    if (std::isnan(wValue) || wValue == arDecoding.mNotAvailable ||
        (std::isinf(wValue) && std::isinf(arDecoding.mNotAvailable)))
    {
        wResult.mStatus = CoreModule::RAWDATA_STATUS_NOT_AVAILABLE;
        wResult.mValue = wValue;
    }
    else
    {
        wResult.mStatus = CoreModule::RAWDATA_STATUS_VALID;
        // Raw 43 with resolution 0.5 is published as 21.5.
        wResult.mValue = wValue * aResolution;
    }
    return wResult;
}

// Block at address 100 with 10 words (20 bytes) and member at 104 with 2 words: bytes 8 to 11 are
// appended. A missing range, a member outside the block or a block answer of the wrong size
// appends nothing.
void RegisterCodec::CutMember(const sDecoding& arBlock, const Bytes& arBlockBytes, const sDecoding& arMember,
                              Bytes& arMemberBytes)
{
    if (!arBlock.mHasRange || !arMember.mHasRange)
    {
        return;
    }
    // Widened so that address 65535 plus 2 words cannot wrap.
    const uint32_t wBlockEnd = static_cast<uint32_t>(arBlock.mAddress) + arBlock.mWordCount;
    const uint32_t wEnd = static_cast<uint32_t>(arMember.mAddress) + arMember.mWordCount;
    if (arMember.mAddress < arBlock.mAddress || wEnd > wBlockEnd || arBlockBytes.size() != 2u * arBlock.mWordCount)
    {
        return;
    }
    const size_t wStart = 2u * (arMember.mAddress - arBlock.mAddress);
    arMemberBytes.insert(arMemberBytes.end(), arBlockBytes.begin() + wStart,
                         arBlockBytes.begin() + wStart + 2u * arMember.mWordCount);
}

bool RegisterCodec::Encode(const sSettingConfigType& arSetting, Bytes& arBytes, std::string& arReason)
{
    const size_t wByteCount = 2u * arSetting.mLength;
    if (wByteCount == 0)
    {
        arReason = "no register to write";
        return false;
    }
    if (arSetting.mValueMask > 0)
    {
        arReason = "a masked setting shares its registers";
        return false;
    }
    // Zero-filled first, so shorter text is padded with NULs and a version's fourth byte is 0.
    arBytes.assign(wByteCount, 0);
    const sFormatTraits& wrTraits = Traits(arSetting.mFormatId);
    switch (wrTraits.mKind)
    {
    case KIND_TEXT:
        if (arSetting.mValue.size() > wByteCount)
        {
            arReason = "text longer than its registers";
            return false;
        }
        // Text is copied byte for byte, with no conversion and no terminator.
        std::memcpy(arBytes.data(), arSetting.mValue.data(), arSetting.mValue.size());
        return true;
    case KIND_VERSION:
        if (wByteCount < wrTraits.mBits / 8u)
        {
            arReason = "a version needs two registers";
            return false;
        }
        return EncodeVersion(arSetting.mValue, arBytes, arReason);
    case KIND_NONE:
        arReason = "unhandled format " + std::to_string(static_cast<int>(arSetting.mFormatId));
        return false;
    default: break;
    }
    // A numeric setting may have more registers than its format needs; the extra high registers
    // are padded by the loop below.
    if (arSetting.mLength < wrTraits.mWords)
    {
        arReason = "too few registers for its format";
        return false;
    }
    uint64_t wBits = 0;
    if (!EncodeNumber(wrTraits, arSetting, wBits, arReason))
    {
        return false;
    }
    // Low bits last (registers high word first); wider registers carry the sign.
    const bool wNegative = wrTraits.mKind == KIND_SIGNED && (wBits >> 63) != 0;
    // S16 -2 in 2 registers writes FF FF FF FE. U16 65535 in 2 registers writes 00 00 FF FF.
    // wNegative only matters beyond 8 bytes, because the 64 bits of a signed value are already
    // sign-extended.
    for (size_t wIndex = 0; wIndex < wByteCount; ++wIndex)
    {
        const size_t wFromEnd = wByteCount - 1 - wIndex;
        arBytes[wIndex] = wFromEnd < 8 ? static_cast<unsigned char>(wBits >> (8 * wFromEnd))
                                       : static_cast<unsigned char>(wNegative ? 0xFF : 0x00);
    }
    return true;
}

// Each byte pair is read high byte first and written in decimal, separated by spaces; 01 02 00 FF
// gives "258 255". An odd last byte is dropped.
std::string RegisterCodec::RegisterText(const Bytes& arBytes)
{
    std::string wText;
    for (size_t wIndex = 0; wIndex + 1 < arBytes.size(); wIndex += 2)
    {
        if (!wText.empty())
        {
            wText += ' ';
        }
        wText += std::to_string((static_cast<unsigned int>(arBytes[wIndex]) << 8) | arBytes[wIndex + 1]);
    }
    return wText;
}

// Only decimal digits are accepted: no sign and no spaces. Twenty characters is the most a 64-bit
// value can have.
bool RegisterCodec::ReadUnsigned(const std::string& arText, uint64_t aMax, uint64_t& arValue)
{
    if (arText.empty() || arText.size() > 20)
    {
        return false;
    }
    uint64_t wValue = 0;
    for (const char wChar : arText)
    {
        if (wChar < '0' || wChar > '9')
        {
            return false;
        }
        const uint64_t wDigit = static_cast<uint64_t>(wChar - '0');
        // This keeps wValue*10+digit within aMax without overflow. With aMax 255, "256" fails at
        // its last digit because 25 > (255-6)/10 = 24, while "255" passes because 25 is not more
        // than 25.
        if (wValue > (aMax - wDigit) / 10)
        {
            return false;
        }
        wValue = wValue * 10 + wDigit;
    }
    arValue = wValue;
    return true;
}

// Accepts 0 to 65535; arValue is untouched on failure.
bool RegisterCodec::ReadUnsigned16(const std::string& arText, uint16_t& arValue)
{
    uint64_t wValue = 0;
    if (!ReadUnsigned(arText, 0xFFFF, wValue))
    {
        return false;
    }
    arValue = static_cast<uint16_t>(wValue);
    return true;
}

// A leading '-' allows a magnitude up to 2^63, so the int64 minimum parses. "+5" and a lone "-"
// are rejected.
bool RegisterCodec::ReadSigned64(const std::string& arText, int64_t& arValue)
{
    const bool wNegative = !arText.empty() && arText[0] == '-';
    uint64_t wMagnitude = 0;
    const uint64_t wLimit = wNegative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                      : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!ReadUnsigned(wNegative ? arText.substr(1) : arText, wLimit, wMagnitude))
    {
        return false;
    }
    // Negating in unsigned arithmetic avoids signed overflow for the minimum value.
    arValue = wNegative ? static_cast<int64_t>(0 - wMagnitude) : static_cast<int64_t>(wMagnitude);
    return true;
}

// std::stod skips leading whitespace and also accepts forms such as "inf" and "nan". Trailing
// spaces and tabs are allowed, but any other trailing character rejects the text. Exceptions for
// no conversion or out of range become false, and arValue is untouched on failure.
bool RegisterCodec::ReadDouble(const std::string& arText, double& arValue)
{
    try
    {
        size_t wUsed = 0;
        const double wValue = std::stod(arText, &wUsed);
        while (wUsed < arText.size() && (arText[wUsed] == ' ' || arText[wUsed] == '\t'))
        {
            ++wUsed;
        }
        if (wUsed != arText.size())
        {
            return false;
        }
        arValue = wValue;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace ExtensionModule
