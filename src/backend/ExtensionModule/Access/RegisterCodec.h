#ifndef EXTENSIONMODULE_ACCESS_REGISTERCODEC_H
#define EXTENSIONMODULE_ACCESS_REGISTERCODEC_H

// The value formats of a Modbus register map, in one table of traits: how many
// registers a value needs, its width and its kind (which gives its sign and its
// range). From it, how the register bytes of an answer become a value or a text
// (Decode), and how a setting's value becomes the register bytes that read back
// as that value (Encode).
//
// Pure functions: no lock, no log, no state. The access layer reads a container's
// decoding parameters once (ReadDecoding), decodes every answer with them and
// logs what Decode reports.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/Common/ModbusContainer.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ExtensionModule
{

class RegisterCodec
{
public:
    typedef std::vector<unsigned char> Bytes;
    typedef ModbusContainer::RequestParameterMapType Parameters;

    RegisterCodec() = delete;

    typedef enum
    {
        KIND_NONE = 0, // no value: every use is an error
        KIND_UNSIGNED,
        KIND_SIGNED, // two's complement
        KIND_FLOAT,  // IEEE 754, single or double by its width
        KIND_TEXT,   // every non-zero byte, UTF-8 or Windows-1252
        KIND_VERSION // three bytes as decimal numbers joined by dots
    } eKind;

    struct sFormatTraits
    {
        ConfigurationModule::eValueFormatType mFormat;
        eKind mKind;
        uint16_t mWords; // registers the value needs (0: any number of them)
        uint8_t mBits;   // width: the value is the low mBits bits of its registers
    };

    // What decoding one container's answers needs, read from its parameters once.
    struct sDecoding
    {
        bool mReadable = true; // every parameter given is a number of its kind
        ConfigurationModule::eValueFormatType mFormat = ConfigurationModule::VALUE_FORMAT_U16;
        uint16_t mWordCount = 1;
        uint64_t mMask = 0; // 0: none
        double mNotAvailable = std::numeric_limits<double>::quiet_NaN();
        // Register address and length both given: where a block read's member lies.
        bool mHasRange = false;
        uint16_t mAddress = 0;
    };

    typedef enum
    {
        DECODED = 0,
        BAD_PARAMETERS,    // a parameter that is no number of its kind
        BAD_SIZE,          // not two bytes per register of the request
        TOO_FEW_REGISTERS, // fewer than the format needs for a right value
        UNHANDLED_FORMAT
    } eFailure;

    struct sDecoded
    {
        int mStatus = CoreModule::RAWDATA_STATUS_ERROR;
        double mValue = 0.0;
        std::string mText; // text formats
        eFailure mFailure = DECODED;
        size_t mExpectedBytes = 0; // BAD_SIZE, TOO_FEW_REGISTERS
        size_t mRealBytes = 0;
    };

    // The traits of a format; KIND_NONE for 0 and any number beyond the table.
    static const sFormatTraits& Traits(ConfigurationModule::eValueFormatType aFormat);
    static bool IsText(ConfigurationModule::eValueFormatType aFormat);

    static sDecoding ReadDecoding(const Parameters& arParameters);
    static sDecoding ReadDecoding(ModbusContainer& arContainer);

    // The registers of an answer (two bytes each, high byte first, in the order
    // the container left them) as a value scaled by the resolution, or as a text.
    // A value equal to the not-available one, NaN, or infinite when that one is
    // infinite too, is status 2 and unscaled. An unsigned format takes the low
    // bits of fewer registers than it needs; a signed or floating-point one fails.
    static sDecoded Decode(const sDecoding& arDecoding, const Bytes& arBytes, double aResolution);

    // The register bytes of a block read that belong to one of its members,
    // appended; nothing when the member does not lie within the block or the
    // block's bytes are not its whole range.
    static void CutMember(const sDecoding& arBlock, const Bytes& arBlockBytes, const sDecoding& arMember,
                          Bytes& arMemberBytes);

    // The register bytes that decode as the setting's mValue, high word first,
    // a signed value's sign carried into extra registers; false with the reason
    // when it cannot be written.
    static bool Encode(const ConfigurationModule::sSettingConfigType& arSetting, Bytes& arBytes, std::string& arReason);
    // Register values as decimal texts joined by blanks: "235 0".
    static std::string RegisterText(const Bytes& arBytes);

    // Parameter texts: a whole decimal number, nothing else.
    static bool ReadUnsigned(const std::string& arText, uint64_t aMax, uint64_t& arValue);
    static bool ReadUnsigned16(const std::string& arText, uint16_t& arValue);
    static bool ReadSigned64(const std::string& arText, int64_t& arValue);
    // A number as the standard library reads it, blanks after it allowed.
    static bool ReadDouble(const std::string& arText, double& arValue);
};

} // namespace ExtensionModule

#endif
