// The register codec driven directly by tables of cases (every value format,
// masks, the not-available value, statuses, text conversion; the encoding of
// setting values), and the access layer's decoding of answered containers: byte
// order, log lines, driver errors, and which callback is told.

#include "AccessTestSupport.h"

#include "ExtensionModule/Access/RegisterCodec.h"
#include "ExtensionModule/Access/StringConverter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace AccessTests;
using ConfigurationModule::eValueFormatType;

typedef std::vector<unsigned char> Bytes;
// A NaN in the expected column is checked with isnan, because NaN never compares equal to itself;
// the float row with a NaN pattern expects it back with the not-available status.
const double gscNaN = std::numeric_limits<double>::quiet_NaN();
// Used for the float rows whose bit patterns are infinite; an infinite value is valid unless the
// parameters name "inf" as the not-available value, which then matches minus infinity too.
const double gscInf = std::numeric_limits<double>::infinity();

// One decoding row shared by the direct codec test and the access-layer test, so both must report
// the same status, value and text; mText is compared on every row and stays empty for numeric
// formats.
struct Case
{
    // Passed to SCOPED_TRACE so a failing expectation names its row.
    const char* mName;
    Parameters mParameters; // of the container, as the access layer writes them
    Bytes mBytes;           // as the device sent them
    // Scale applied after the raw number is read, e.g. 0x0102 = 258 times 0.1 gives 25.8; the
    // not-available rows expect 255 unscaled, which shows the match is made before scaling.
    double mResolution;
    // Among the rows, 1 marks a decoded value, 2 a value equal to the not-available value (or a
    // float NaN) and 4 a decoding fault; the driver test adds 3 for a timeout.
    int mStatus;
    double mValue; // NaN: expect NaN
    std::string mText;
};

// Writes format and length (in registers) as decimal text into aExtra and returns it, so extra
// keys such as a mask or byte order survive while a format or length key in aExtra is overwritten.
Parameters Numeric(int aFormat, int aWords, Parameters aExtra = {})
{
    aExtra[MODBUS_REQ_PARAM_DATA_FORMAT] = std::to_string(aFormat);
    aExtra[MODBUS_REQ_PARAM_DATA_LENGTH] = std::to_string(aWords);
    return aExtra;
}

// Rows of parameters as the access layer writes them and register bytes as the
// device sent them.
const std::vector<Case>& DecodeCases()
{
    // Built once and returned by reference so both table tests walk the same rows. Worked rows:
    // S16 0xFFFE is -2, times 0.5 gives -1; the mask row keeps 0x1234 & 15 = 4, times 0.5 gives 2;
    // U32 from one register reads 65534, times 0.5 gives 32767; U64 from three registers reads
    // 1·2^32 + 2·65536 + 3 = 4295098371; little endian swaps the two registers, 2·65536 + 1 =
    // 131073, against big endian 65538.
    static const std::vector<Case> wCases = {
        {"U16 scaled", Numeric(2, 1), {0x01, 0x02}, 0.1, 1, 25.8, ""},
        {"S16 negative", Numeric(3, 1), {0xFF, 0xFE}, 0.5, 1, -1.0, ""},
        {"DCHAR as U16", Numeric(1, 1), {0xFF, 0xFE}, 1.0, 1, 65534.0, ""},
        {"U16 of two registers takes the second", Numeric(2, 2), {0x00, 0x01, 0x00, 0x02}, 1.0, 1, 2.0, ""},
        {"S32 minus one", Numeric(5, 2), {0xFF, 0xFF, 0xFF, 0xFF}, 1.0, 1, -1.0, ""},
        {"U32 all ones", Numeric(4, 2), {0xFF, 0xFF, 0xFF, 0xFF}, 1.0, 1, 4294967295.0, ""},
        {"U64 all ones", Numeric(6, 4), Bytes(8, 0xFF), 1.0, 1, 18446744073709551615.0, ""},
        {"S64 minus two", Numeric(7, 4), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 1.0, 1, -2.0, ""},
        {"U16 of five registers: only the last eight bytes count",
         Numeric(2, 5),
         {0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07},
         1.0,
         1,
         7.0,
         ""},
        {"float one", Numeric(9, 2), {0x3F, 0x80, 0x00, 0x00}, 2.0, 1, 2.0, ""},
        {"float NaN is not available", Numeric(9, 2), {0x7F, 0xC0, 0x00, 0x00}, 2.0, 2, gscNaN, ""},
        {"double one", Numeric(10, 4), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 1.0, 1, 1.0, ""},
        {"U8 low byte", Numeric(11, 1), {0x12, 0xFE}, 1.0, 1, 254.0, ""},
        {"S8 low byte", Numeric(12, 1), {0x12, 0xFE}, 1.0, 1, -2.0, ""},
        {"little endian registers",
         Numeric(4, 2, {{MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"}}),
         {0x00, 0x01, 0x00, 0x02},
         1.0,
         1,
         131073.0,
         ""},
        {"big endian registers",
         Numeric(4, 2, {{MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "0"}}),
         {0x00, 0x01, 0x00, 0x02},
         1.0,
         1,
         65538.0,
         ""},
        {"mask", Numeric(2, 1, {{MODBUS_REQ_PARAM_MASK, "15"}}), {0x12, 0x34}, 0.5, 1, 2.0, ""},
        {"mask above 2^31",
         Numeric(4, 2, {{MODBUS_REQ_PARAM_MASK, "2147483663"}}),
         {0x80, 0x00, 0x00, 0x1F},
         1.0,
         1,
         2147483663.0,
         ""},
        {"not available, unscaled",
         Numeric(11, 1, {{MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, "255.000000"}}),
         {0x00, 0xFF},
         0.1,
         2,
         255.0,
         ""},
        {"not available after the mask",
         Numeric(2, 1, {{MODBUS_REQ_PARAM_MASK, "255"}, {MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, "255.000000"}}),
         {0x12, 0xFF},
         0.1,
         2,
         255.0,
         ""},
        {"infinite matches either infinity",
         Numeric(9, 2, {{MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, "inf"}}),
         {0xFF, 0x80, 0x00, 0x00},
         1.0,
         2,
         -gscInf,
         ""},
        {"infinite without a not-available value is valid",
         Numeric(9, 2),
         {0x7F, 0x80, 0x00, 0x00},
         1.0,
         1,
         gscInf,
         ""},
        {"no format and no length: one U16 register", {}, {0x00, 0x2A}, 1.0, 1, 42.0, ""},
        {"text without zeros", Numeric(8, 2), {0x41, 0x00, 0x42, 0x00}, 1.0, 1, 0.0, "AB"},
        {"text in Windows-1252", Numeric(8, 1), {0x41, 0xE9}, 1.0, 1, 0.0, "A\xC3\xA9"},
        {"euro sign", Numeric(8, 1), {0x41, 0x80}, 1.0, 1, 0.0, "A\xE2\x82\xAC"},
        {"undefined position writes nothing", Numeric(8, 1), {0x41, 0x81}, 1.0, 1, 0.0, "A"},
        {"version", Numeric(13, 2), {2, 10, 5, 0}, 1.0, 1, 0.0, "2.10.5"},
        // Fewer registers than the format needs: the low bits are the value of an
        // unsigned format; a signed or floating-point one would be a wrong value.
        {"U32 from one register", Numeric(4, 1), {0xFF, 0xFE}, 0.5, 1, 32767.0, ""},
        {"U64 from three registers", Numeric(6, 3), {0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, 1.0, 1, 4295098371.0, ""},
        {"U16 from no register", Numeric(2, 0), {}, 1.0, 4, 0.0, ""},
        {"S32 from one register", Numeric(5, 1), {0xFF, 0xFE}, 1.0, 4, 0.0, ""},
        {"S64 from two registers", Numeric(7, 2), {0xFF, 0xFF, 0xFF, 0xFE}, 1.0, 4, 0.0, ""},
        {"float from one register", Numeric(9, 1), {0x3F, 0x80}, 1.0, 4, 0.0, ""},
        {"double from two registers", Numeric(10, 2), {0x3F, 0xF0, 0x00, 0x00}, 1.0, 4, 0.0, ""},
        // Faults: a length that does not suit the format is an error.
        {"version of one register", Numeric(13, 1), {2, 10}, 1.0, 4, 0.0, ""},
        {"more bytes than registers", Numeric(2, 1), {0x00, 0x01, 0x00, 0x02}, 1.0, 4, 0.0, ""},
        {"fewer bytes than registers", Numeric(2, 2), {0x00, 0x01}, 1.0, 4, 0.0, ""},
        {"text of the wrong size", Numeric(8, 2), {0x41, 0x42}, 1.0, 4, 0.0, ""},
        {"unknown format", Numeric(0, 1), {0x00, 0x01}, 1.0, 4, 0.0, ""},
        {"format beyond the table", Numeric(14, 1), {0x00, 0x01}, 1.0, 4, 0.0, ""},
        {"negative format", Numeric(-3, 1), {0x00, 0x01}, 1.0, 4, 0.0, ""},
        {"format that is no number", {{MODBUS_REQ_PARAM_DATA_FORMAT, "2x"}}, {0x00, 0x01}, 1.0, 4, 0.0, ""},
        {"length that is no number", {{MODBUS_REQ_PARAM_DATA_LENGTH, "-1"}}, {0x00, 0x01}, 1.0, 4, 0.0, ""},
    };
    // Rows with no format and no length still decode, as one U16 register, while malformed format
    // or length text is an error.
    return wCases;
}

// Any row that names a byte order, "0" or "1", is skipped by the direct codec test, because the
// codec receives bytes the container has already ordered; those rows run only through the access
// layer.
bool CarriesByteOrder(const Case& arCase) { return arCase.mParameters.count(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN) != 0; }

// NaN expectations use isnan; other values use EXPECT_DOUBLE_EQ, so equal infinities pass and
// near-equal scaled results such as 25.8 do not fail on rounding.
void ExpectValue(double aValue, double aExpected)
{
    if (std::isnan(aExpected))
    {
        EXPECT_TRUE(std::isnan(aValue)) << aValue;
    }
    else
    {
        EXPECT_DOUBLE_EQ(aValue, aExpected);
    }
}

// Fixture that feeds hand-built containers to the access layer and reads back what its callbacks
// were told.
class Decoding : public ::testing::Test
{
protected:
    // Runs ProcessResponse on a container answered with these bytes.
    Recorder::sValue Decode(const Parameters& arParameters, const Bytes& arBytes, double aResolution = 1.0,
                            eFieldbusErrorType aError = NO_ERROR,
                            CoreModule::eSystemDataType aType = CoreModule::ServiceType)
    {
        // Cleared first so the single-value check below sees only this response.
        mRecorder.Clear();
        ModbusContainer wContainer(MODBUS_REQ_DATA_CYCLIC_READ, nullptr);
        for (const auto& wParameter : arParameters)
        {
            wContainer.AddRequestParameter(wParameter.first, wParameter.second);
        }
        wContainer.GetTheContainerRawData().SetResolution(aResolution);
        // Channel 2 and id 9 must come back on every decoded value and appear in the conversion
        // warning as "(2, 9)".
        wContainer.GetTheContainerRawData().SetSystemId(2, 9);
        // A non-zero offset lets the test check that it is passed on unchanged with the value.
        wContainer.GetTheContainerRawData().SetOffset(1.5);
        wContainer.SetRequestError(aError);
        // Results are set only for a successful answer, so the error paths have nothing to decode.
        if (aError == NO_ERROR)
        {
            wContainer.SetResults(arBytes);
        }
        mLayer.ProcessResponse(&wContainer, aType);
        const std::vector<Recorder::sValue> wValues = mRecorder.Values();
        // Each response must produce exactly one callback; with none, a default value is returned
        // so later checks fail instead of reading an empty vector.
        EXPECT_EQ(wValues.size(), 1u);
        return wValues.empty() ? Recorder::sValue{} : wValues.front();
    }

    Recorder mRecorder;
    // Declared after mRecorder so the recorder exists when its callbacks are handed to the layer;
    // "METER" is the name that appears in the layer's warning lines.
    PrylSerialBus mLayer{"METER", mRecorder.Services(), mRecorder.Settings()};
};

TEST(RegisterCodec, DecodesEveryFormatMaskAndNotAvailableValue)
{
    for (const Case& wCase : DecodeCases())
    {
        if (CarriesByteOrder(wCase))
        {
            continue; // the container orders its registers before they are decoded
        }
        SCOPED_TRACE(wCase.mName);
        // ReadDecoding turns the parameter map into a decoding description, and Decode applies it
        // to the bytes and resolution with no container involved.
        const RegisterCodec::sDecoded wDecoded =
            RegisterCodec::Decode(RegisterCodec::ReadDecoding(wCase.mParameters), wCase.mBytes, wCase.mResolution);
        EXPECT_EQ(wDecoded.mStatus, wCase.mStatus);
        ExpectValue(wDecoded.mValue, wCase.mValue);
        EXPECT_EQ(wDecoded.mText, wCase.mText);
    }
}

TEST_F(Decoding, EveryFormatMaskByteOrderAndNotAvailableValue)
{
    for (const Case& wCase : DecodeCases())
    {
        SCOPED_TRACE(wCase.mName);
        const Recorder::sValue wValue = Decode(wCase.mParameters, wCase.mBytes, wCase.mResolution);
        // The default type is ServiceType, so every row must reach the service callback and not
        // the setting one.
        EXPECT_FALSE(wValue.mSetting);
        EXPECT_EQ(wValue.mChannel, 2);
        EXPECT_EQ(wValue.mId, 9);
        EXPECT_EQ(wValue.mStatus, wCase.mStatus);
        ExpectValue(wValue.mValue, wCase.mValue);
        EXPECT_EQ(wValue.mText, wCase.mText);
        EXPECT_EQ(wValue.mOffset, 1.5) << "the offset travels, it is applied by the product base";
    }
}

// Empty mRegisters in a case means Encode must refuse it and give a reason; otherwise the bytes
// must match the expected register text and, decoded with the same format and length, give the
// case's read-back value and text with status 1.
TEST(RegisterCodec, EncodesASettingValueThatDecodesBackOrRefusesIt)
{
    using namespace ConfigurationModule;
    for (const SettingValueCase& wCase : SettingValueCases())
    {
        SCOPED_TRACE(wCase.mName);
        sSettingConfigType wSetting;
        wSetting.mFormatId = wCase.mFormat;
        wSetting.mLength = wCase.mLength;
        wSetting.mResolution = wCase.mResolution;
        wSetting.mValue = wCase.mValue;
        Bytes wBytes;
        std::string wReason;
        const bool wEncoded = RegisterCodec::Encode(wSetting, wBytes, wReason);
        EXPECT_EQ(wEncoded, !wCase.mRegisters.empty());
        if (!wEncoded)
        {
            EXPECT_FALSE(wReason.empty());
            continue;
        }
        EXPECT_EQ(RegisterCodec::RegisterText(wBytes), wCase.mRegisters);
        const RegisterCodec::sDecoded wDecoded = RegisterCodec::Decode(
            RegisterCodec::ReadDecoding(Numeric(wCase.mFormat, wCase.mLength)), wBytes, wCase.mResolution);
        EXPECT_EQ(wDecoded.mStatus, 1);
        EXPECT_DOUBLE_EQ(wDecoded.mValue, wCase.mReadBack);
        EXPECT_EQ(wDecoded.mText, wCase.mReadBackText);
    }
    // Only length, value and mask are set: a non-zero value mask alone is enough for Encode to
    // refuse, with a fixed reason.
    sSettingConfigType wMasked;
    wMasked.mLength = 1;
    wMasked.mValue = "1";
    wMasked.mValueMask = 0xFF;
    Bytes wBytes;
    std::string wReason;
    EXPECT_FALSE(RegisterCodec::Encode(wMasked, wBytes, wReason));
    EXPECT_EQ(wReason, "a masked setting shares its registers");
}

// Each faulty answer must log its cause from the converting function, and the layer must add one
// warning naming the device and system id.
TEST_F(Decoding, ConversionFailuresAreLoggedWithTheirCause)
{
    TestSupport::LogCapture wLog;
    // One U16 register means 2 bytes, but 4 arrive, which the error line reports as expected 2 and
    // real 4.
    Decode(Numeric(2, 1), {0x00, 0x01, 0x00, 0x02});
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "ConvertRawData",
                                        "Format ID and data size are not consistent. Expected (byte) : 2Real : 4")));
    EXPECT_TRUE(
        wLog.Contains(LayerLine("warning", "ProcessResponse", "METER data not updated due to bad conversion (2, 9)")));
    wLog.Clear();
    Decode(Numeric(0, 1), {0x00, 0x01});
    EXPECT_TRUE(wLog.Contains(LayerLine("error", "SetRawValueFromItsFormat", "Unhandled format ID .0")));
    // Counted after the clear, so only the unknown-format call's single warning is seen.
    EXPECT_EQ(wLog.Count("data not updated due to bad conversion"), 1);
    wLog.Clear();
    Decode(Numeric(13, 1), {2, 10});
    // The version format expects 3 bytes per the logged line, while one register supplies only 2.
    EXPECT_TRUE(wLog.Contains("Format ID and data size are not consistent. Expected (byte) : 3Real : 2"));
}

// A driver error is reported straight away: TIMEOUT_ERROR gives status 3, the other errors give 4,
// the value stays 0 and no conversion warning is logged.
TEST_F(Decoding, ErrorsOfTheDriverGiveTimeoutOrErrorWithoutDecoding)
{
    TestSupport::LogCapture wLog;
    const Recorder::sValue wTimeout = Decode(Numeric(2, 1), {}, 1.0, TIMEOUT_ERROR);
    EXPECT_EQ(wTimeout.mStatus, 3);
    EXPECT_EQ(wTimeout.mValue, 0.0);
    for (eFieldbusErrorType wError : {FRAME_ERROR, DRIVER_ERROR, CONNECTION_NOT_OPEN})
    {
        const Recorder::sValue wFailed = Decode(Numeric(2, 1), {}, 1.0, wError);
        EXPECT_EQ(wFailed.mStatus, 4);
        EXPECT_EQ(wFailed.mValue, 0.0);
    }
    EXPECT_FALSE(wLog.Contains("[warning]")) << "an error answer is no conversion failure";
}

// Reuses one container for two answers to check that a failed answer does not carry the earlier
// text forward.
TEST_F(Decoding, AnAnswerOverwritesTheLastOne)
{
    ModbusContainer wContainer(MODBUS_REQ_DATA_CYCLIC_READ, nullptr);
    wContainer.AddRequestParameter(MODBUS_REQ_PARAM_DATA_FORMAT, "8");
    wContainer.AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, "1");
    wContainer.SetResults({0x41, 0x42});
    mLayer.ProcessResponse(&wContainer, CoreModule::ServiceType);
    // The first answer's bytes stay in the container; only the error changes, so an empty text
    // proves that error answers are not decoded.
    wContainer.SetRequestError(TIMEOUT_ERROR);
    mLayer.ProcessResponse(&wContainer, CoreModule::ServiceType);
    const std::vector<Recorder::sValue> wValues = mRecorder.Values();
    ASSERT_EQ(wValues.size(), 2u);
    EXPECT_EQ(wValues[0].mText, "AB");
    EXPECT_EQ(wValues[1].mStatus, 3);
    EXPECT_EQ(wValues[1].mText, "") << "no stale text with a failed status";
}

// SettingType routes the decoded value to the setting callback; a null pointer and a container of
// another type both reach no callback and are each logged once as unknown.
TEST_F(Decoding, SettingsGoToTheSettingCallbackAndUnknownContainersNowhere)
{
    TestSupport::LogCapture wLog;
    const Recorder::sValue wSetting = Decode(Numeric(2, 1), {0x00, 0x07}, 1.0, NO_ERROR, CoreModule::SettingType);
    EXPECT_TRUE(wSetting.mSetting);
    EXPECT_EQ(wSetting.mValue, 7.0);

    mRecorder.Clear();
    mLayer.ProcessResponse(nullptr, CoreModule::ServiceType);
    // Implements IContainer but is not a ModbusContainer, so the layer must reject it just as it
    // rejects null.
    struct OtherContainer : IContainer
    {
        void ResultCallback() override {}
        void FlushMe() override {}
    } wOther;
    mLayer.ProcessResponse(&wOther, CoreModule::ServiceType);
    EXPECT_TRUE(mRecorder.Values().empty());
    EXPECT_EQ(wLog.Count(LayerLine("error", "ProcessResponse", "Unknown container.")), 2);
}

// ConvertToUtf8 keeps text that is UTF-8 throughout and otherwise converts the whole text from
// Windows-1252; ConvertCP1252ToUtf8 converts without that check.
TEST(StringConverter, WellFormedUtf8StaysAndAnythingElseIsWindows1252AsAWhole)
{
    struct TextCase
    {
        std::string mIn;
        std::string mOut;
    };
    const TextCase wCases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\x80", "\xC0\x80"},                       // overlong, still taken as UTF-8
        {"\xC3\xA9 \xE9", "\xC3\x83\xC2\xA9 \xC3\xA9"}, // one stray byte converts the whole text
        {"\xC3", "\xC3\x83"},                           // sequence cut at the end
        {"\xBF", "\xC2\xBF"},                           // continuation byte where a sequence starts
        {"\xF8", "\xC3\xB8"},
        {"\x80\x8D\x9F", "\xE2\x82\xAC\xC5\xB8"},
        {"", ""},
    };
    for (const TextCase& wCase : wCases)
    {
        // PrintToString shows the input bytes escaped when a row fails.
        EXPECT_EQ(StringConverter::ConvertToUtf8(wCase.mIn), wCase.mOut) << ::testing::PrintToString(wCase.mIn);
    }
    std::string wAll;
    // Covers every byte from 0x80 to 0x9F in one string, including positions the table leaves
    // undefined, which write nothing.
    for (int wByte = 0x80; wByte <= 0x9F; ++wByte)
    {
        wAll.push_back(static_cast<char>(wByte));
    }
    EXPECT_EQ(StringConverter::ConvertCP1252ToUtf8(wAll),
              "\xE2\x82\xAC\xE2\x80\x9A\xC6\x92\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1\xCB\x86\xE2\x80\xB0"
              "\xC5\xA0\xE2\x80\xB9\xC5\x92\xC5\xBD\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2"
              "\xE2\x80\x93\xE2\x80\x94\xCB\x9C\xE2\x84\xA2\xC5\xA1\xE2\x80\xBA\xC5\x93\xC5\xBE\xC5\xB8");
    // Bytes from 0xA0 up, checked at both ends of that range, are converted one by one just like
    // the lower range.
    EXPECT_EQ(StringConverter::ConvertCP1252ToUtf8("a\xA0\xFF"), "a\xC2\xA0\xC3\xBF");
}

} // namespace
