/*
 * Tests the JSON envelope of an interprocess message: members written in sorted order with no
 * blanks, the text form of reals, strings kept byte for byte, the rules Deserialize keeps and the
 * error lines it logs, the nesting bound, and the typed getters. Each test builds a message
 * through its setters or through Deserialize. It then compares the output of Serialize,
 * SerializeParameters or the static WriteJson with exact text. LogCapture gathers the log lines
 * written during its scope, so a test can count the error lines a call produced.
 */
#include "CommunicationModule/InterprocessMessage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using CommunicationModule::InterprocessMessage;
using CommunicationModule::JsonArray;
using CommunicationModule::JsonObject;
using CommunicationModule::JsonValue;
using TestSupport::LogCapture;

namespace
{

// Serializes a message and records a non-fatal failure when Serialize returns false; the text is
// returned either way, so the caller's comparison still runs.
std::string Wire(InterprocessMessage& message)
{
    std::string text;
    EXPECT_TRUE(message.Serialize(text));
    return text;
}

// Builds an array nested depth levels deep from brackets alone; for example, Nested(3) is
// "[[[]]]".
std::string Nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(InterprocessMessage, WritesTheEnvelopeWithSortedMembersAndNoBlanks)
{
    InterprocessMessage message;
    // A fresh message carries "NONE" as id and type and an empty parameters object; "id" <
    // "parameters" < "type" in byte order.
    EXPECT_EQ(Wire(message), R"({"id":"NONE","parameters":{},"type":"NONE"})");
    message.SetIpcIdentifier("SUPERVISION");
    message.SetIpcType("PING");
    EXPECT_EQ(Wire(message), R"({"id":"SUPERVISION","parameters":{},"type":"PING"})");

    message.SetIpcParameters("value", 2.5);
    EXPECT_EQ(Wire(message), R"({"id":"SUPERVISION","parameters":{"value":2.5},"type":"PING"})");
    // Setting "value" again replaces the real with a string rather than adding a second member.
    message.SetIpcParameters("value", "text");
    message.SetIpcParameters("Priority", 1);
    message.SetIpcParameters("hot", true);
    JsonArray values;
    message.AddValueToArray(values, 45.0);
    message.AddValueToArray(values, "backend");
    message.AddValueToArray(values, false);
    JsonObject inner;
    message.AddValueToObject(inner, "b", -7);
    message.AddValueToObject(inner, "a", JsonArray());
    message.AddValueToArray(values, inner);
    message.SetIpcParameters("Value", values);
    std::string parameters;
    ASSERT_TRUE(message.SerializeParameters(parameters));
    // Keys sort by byte value, so the uppercase "Priority" and "Value" precede "hot" and "value".
    // The inner object's keys are sorted too, although "b" was added first. The integer 1 has no
    // point, while the real 45.0 keeps its ".0".
    EXPECT_EQ(parameters, R"({"Priority":1,"Value":[45.0,"backend",false,{"a":[],"b":-7}],"hot":true,"value":"text"})");

    // The original is changed after the copy is made; the copy still reading true shows the two
    // share no parameters.
    InterprocessMessage copy(message);
    message.SetIpcParameters("hot", false);
    bool hot = false;
    ASSERT_TRUE(copy.GetValueFor("hot", &hot));
    EXPECT_TRUE(hot); // the copy is deep
}

TEST(InterprocessMessage, RealsKeepSixteenDigitsWithoutTrailingZeros)
{
    struct
    {
        double value;
        const char* text;
    } const cases[] = {
        {2.5, "2.5"},
        {45.0, "45.0"},
        {0.0, "0.0"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e20, "1.0e+20"},
        {1.5e-5, "1.5e-05"},
        // 16 digits before the point and none after it: the point still gets its zero.
        {1e15, "1000000000000000.0"},
        {-1e15, "-1000000000000000.0"},
        {4.5e15, "4500000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1.0e+16"},
        {std::nan(""), R"("nan")"},
        {std::numeric_limits<double>::infinity(), R"("inf")"},
        {-std::numeric_limits<double>::infinity(), R"("-inf")"},
    };
    // Each value is checked twice: inside a whole envelope, and through WriteJson on a bare value.
    for (const auto& test : cases)
    {
        // A message carrying the value goes out (an alarm's value among them).
        InterprocessMessage message;
        message.SetIpcIdentifier("EVENT");
        message.SetIpcType("ALARM");
        message.SetIpcParameters("value", test.value);
        EXPECT_EQ(Wire(message),
                  std::string(R"({"id":"EVENT","parameters":{"value":)") + test.text + R"(},"type":"ALARM"})");
        EXPECT_EQ(InterprocessMessage::WriteJson(JsonValue(test.value)), test.text) << test.text;
    }
}

// The text form written out by hand: printf's "%.16g" (16 significant digits,
// general notation, trailing zeros and a bare point dropped), with ".0" put back
// where no digit follows the point, ahead of any exponent.
std::string ExpectedReal(double value)
{
    // Forty bytes hold the longest "%.16g" output: a sign, 16 digits, a point and an exponent such
    // as "e-308".
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.16g", value);
    std::string text(buffer);
    // find returns npos when there is no 'e', and min clamps that to the size, so the insert then
    // appends. Tracing 1e20: "1e+20" has its 'e' at 1 and no point, giving "1.0e+20". Tracing
    // 1e15: "1000000000000000" has neither, giving "1000000000000000.0". Tracing 2.5: "2.5" has
    // its point at 1, before 3, so it is left as is.
    const std::size_t exponent = std::min(text.find('e'), text.size());
    if (text.find('.') > exponent)
    {
        text.insert(exponent, ".0");
    }
    return text;
}

TEST(InterprocessMessage, RealsOfEveryMagnitudeAreWrittenInTheirTextForm)
{
    std::vector<double> values = {-0.0,
                                  1e-4,
                                  9.999999999999999e-5,
                                  999999999999999.9,
                                  9999999999999999.0,
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max()};
    // Every decimal exponent, normal and subnormal, each with a few random
    // mantissas of either sign; then random bit patterns.
    std::mt19937_64 random(27031516);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    // Covers every decimal exponent from the subnormal range up to the largest finite double; a
    // product that overflows is not finite and is skipped.
    for (int exponent = -323; exponent <= 308; ++exponent)
    {
        for (int i = 0; i < 8; ++i)
        {
            const double value = mantissa(random) * std::pow(10.0, exponent);
            if (std::isfinite(value))
            {
                // One more draw from the generator picks the sign.
                values.push_back(random() % 2 == 0 ? value : -value);
            }
        }
    }
    // Random 64-bit patterns reinterpreted as doubles reach every exponent and mantissa. NaN and
    // infinity patterns are skipped because WriteJson writes them as quoted strings, which
    // ExpectedReal does not produce.
    for (int i = 0; i < 20000; ++i)
    {
        const uint64_t bits = random();
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof(value));
        if (std::isfinite(value))
        {
            values.push_back(value);
        }
    }
    // Whole values around the 16-digit boundary, where no digit follows the point.
    for (int i = 0; i < 2000; ++i)
    {
        // Whole numbers from 1e15 up to about 1e16 have sixteen digits before the point, the case
        // where ExpectedReal appends ".0" at the end.
        values.push_back(std::floor(1e15 + static_cast<double>(random() % 9000000000000000ULL)));
    }
    for (double value : values)
    {
        // ASSERT stops at the first mismatch; hexfloat prints the value's exact bits in the
        // failure message.
        ASSERT_EQ(InterprocessMessage::WriteJson(JsonValue(value)), ExpectedReal(value))
            << "bits of the value: " << std::hexfloat << value;
    }
}

TEST(InterprocessMessage, StringsTravelByteForByte)
{
    // The text holds every character JSON must escape, the control bytes 0x01 and 0x7f, a two-byte
    // UTF-8 sequence, and the bytes 0xff 0xfe, which form no UTF-8. It serves as both the key and
    // the value.
    const std::string text = "q\"b\\s/\b\f\n\r\t\x01\x7f caf\xc3\xa9 \xff\xfe";
    InterprocessMessage message;
    message.SetIpcIdentifier("IO");
    message.SetIpcType("T");
    message.SetIpcParameters(text, text);
    const std::string wire = Wire(message);
    // Quote, backslash, \b, \f, \n, \r and \t are escaped; '/', 0x01, 0x7f and every byte above
    // 0x7f go out unchanged.
    EXPECT_NE(wire.find("q\\\"b\\\\s/\\b\\f\\n\\r\\t\x01\x7f caf\xc3\xa9 \xff\xfe"), std::string::npos);

    InterprocessMessage back;
    ASSERT_TRUE(back.Deserialize(wire));
    std::string read;
    ASSERT_TRUE(back.GetValueFor(text, &read));
    EXPECT_EQ(read, text);
    // Writing the parsed message again gives the same bytes, so nothing was normalized on the way
    // in.
    EXPECT_EQ(Wire(back), wire);

    InterprocessMessage escaped;
    ASSERT_TRUE(escaped.Deserialize(R"({"id":"\u0041\u00e9\ud83d\ude00\ud800","type":"\/"})"));
    EXPECT_EQ(escaped.GetIpcIdentifier(), "A\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80");
    EXPECT_EQ(escaped.GetIpcType(), "/");
}

// One Deserialize input: the expected result, the id, type and parameters left afterwards, and the
// number of error lines logged.
struct ReadCase
{
    const char* text;
    bool ok;
    const char* id;
    const char* type;
    const char* parameters; // the parameters as written back
    int errorLines;         // "Failed to deserialize IPC message" lines
};

TEST(InterprocessMessage, DeserializesObjectsWithStringIdAndType)
{
    // Comments, unknown members and trailing text are accepted. For a repeated key the last value
    // wins. Integers reach the unsigned and signed 64-bit limits, and 1E2 becomes the real 100.0.
    // A missing type fails without a line. When parameters or type has the wrong kind, the members
    // read before it stay set. Text that does not parse leaves every field at NONE.
    const ReadCase cases[] = {
        {R"({"type":"PING","id":"SUPERVISION"})", true, "SUPERVISION", "PING", "{}", 0},
        {" /* c */ {\"id\":\"A\", // line\n \"type\":\"B\",\"parameters\":{\"v\":1,\"v\":2},\"x\":0} trailing", true,
         "A", "B", R"({"v":2})", 0},
        {R"({"id":"IO","type":"X","parameters":{"big":18446744073709551615,"neg":-9223372036854775808,"r":1E2}})", true,
         "IO", "X", R"({"big":18446744073709551615,"neg":-9223372036854775808,"r":100.0})", 0},
        {R"({"id":"SUPERVISION"})", false, "NONE", "NONE", "{}", 0},
        {"[1,2]", false, "NONE", "NONE", "{}", 1},
        {"not json", false, "NONE", "NONE", "{}", 1},
        {"", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"IO","type":"IOREGCI1","parameters":5})", false, "IO", "IOREGCI1", "{}", 1},
        {R"({"id":"IO","type":7})", false, "IO", "NONE", "{}", 1},
        {R"({"id":5,"type":"T"})", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"A","type":"B","parameters":{"n":18446744073709551616}})", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"A","type":"B","parameters":{"n":01}})", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"A","type":"B","parameters":{"n":1.}})", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"A","type":"B","parameters":{"s":"\x"}})", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"A","type":"B" /* never closed)", false, "NONE", "NONE", "{}", 1},
        {R"({"id":"A","type":"B","parameters":{"n":[1,2,]}})", false, "NONE", "NONE", "{}", 1},
    };
    for (const ReadCase& test : cases)
    {
        // A fresh capture for each case, so the count covers this input alone.
        LogCapture log;
        InterprocessMessage message;
        EXPECT_EQ(message.Deserialize(test.text), test.ok) << test.text;
        EXPECT_EQ(message.GetIpcIdentifier(), test.id) << test.text;
        EXPECT_EQ(message.GetIpcType(), test.type) << test.text;
        std::string parameters;
        // The result is ignored: after a failed read the parameters are written as "{}".
        message.SerializeParameters(parameters);
        EXPECT_EQ(parameters, test.parameters) << test.text;
        EXPECT_EQ(log.Count("[error] [communication] PN19CommunicationModule19InterprocessMessageE::Deserialize, "
                            "Failed to deserialize IPC message ("),
                  test.errorLines)
            << test.text;
    }
}

TEST(InterprocessMessage, ErrorLineNamesTheKindsAndQuotesABoundedText)
{
    LogCapture log;
    InterprocessMessage message;
    EXPECT_FALSE(message.Deserialize("not json"));
    EXPECT_FALSE(message.Deserialize(R"({"id":"IO","type":"T","parameters":5})"));
    // The quoted text is the 7 bytes of "{\"id\":\n" plus 1000 x's, which is 1007 bytes.
    EXPECT_FALSE(message.Deserialize(std::string("{\"id\":\n") + std::string(1000, 'x')));
    const std::vector<std::string> lines = log.Texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[error] [communication] PN19CommunicationModule19InterprocessMessageE::Deserialize, "
                        "Failed to deserialize IPC message (not json): value type is 6 not 0");
    // The getters test below shows that kind 4 is an integer and 0 an object; 6 is what text that
    // does not parse reports.
    EXPECT_NE(lines[1].find("): value type is 4 not 0"), std::string::npos);
    // The newline in the input is shown as '?', and the long text is cut and marked with "..." and
    // its full byte count, keeping the line under 512 bytes.
    EXPECT_NE(lines[2].find("({\"id\":?xxx"), std::string::npos);
    EXPECT_NE(lines[2].find("...[1007 bytes]): value type is 6 not 0"), std::string::npos);
    EXPECT_LT(lines[2].size(), 512u);
}

TEST(InterprocessMessage, NestingIsBoundedSoAHostileTextCannotExhaustTheStack)
{
    JsonValue value;
    EXPECT_TRUE(InterprocessMessage::ReadJson(Nested(InterprocessMessage::mscMaxNestingDepth), value));
    EXPECT_FALSE(InterprocessMessage::ReadJson(Nested(InterprocessMessage::mscMaxNestingDepth + 1), value));
    // A failed read leaves the target null rather than partly filled.
    EXPECT_TRUE(value.is_null());
    EXPECT_FALSE(InterprocessMessage::ReadJson(std::string(100000, '['), value));

    // The envelope counts as one level.
    LogCapture log;
    InterprocessMessage message;
    const std::string deep = Nested(InterprocessMessage::mscMaxNestingDepth - 2);
    // The envelope, the parameters object and max−2 arrays make exactly the maximum depth; the
    // extra bracket in the next call exceeds it by one.
    EXPECT_TRUE(message.Deserialize(R"({"id":"A","type":"B","parameters":{"v":)" + deep + "}}"));
    EXPECT_FALSE(message.Deserialize(R"({"id":"A","type":"B","parameters":{"v":[)" + deep + "]}}"));
}

TEST(InterprocessMessage, GettersCheckTheKindAndLeaveTheTargetAloneWhenAbsent)
{
    InterprocessMessage message;
    ASSERT_TRUE(message.Deserialize(
        R"({"id":"IO","type":"T","parameters":{"s":"text","i":3,"r":2.5,"b":true,"a":[1,"x"],"o":{"k":4},"big":4294967297}})"));

    int number = -1;
    EXPECT_FALSE(message.GetValueFor("missing", &number));
    // An absent key returns false and leaves the target as it was.
    EXPECT_EQ(number, -1);
    EXPECT_TRUE(message.GetValueFor("i", &number));
    EXPECT_EQ(number, 3);
    EXPECT_TRUE(message.GetValueFor("big", &number));
    // 4294967297 is 2^32 + 1, so an int keeps only 1.
    EXPECT_EQ(number, 1); // the low 32 bits
    double real = 0.0;
    EXPECT_TRUE(message.GetValueFor("i", &real)); // an integer where a real is asked
    EXPECT_EQ(real, 3.0);
    EXPECT_TRUE(message.GetValueFor("r", &real));
    EXPECT_EQ(real, 2.5);

    // A wrong kind throws runtime_error naming the stored kind and then the one asked for. The
    // cases show 0 object, 1 array, 2 string, 3 boolean, 4 integer and 5 real.
    struct
    {
        const char* key;
        std::function<void()> read;
        const char* error;
    } const wrongKinds[] = {
        {"s as int", [&]() { message.GetValueFor("s", &number); }, "value type is 2 not 4"},
        {"r as int", [&]() { message.GetValueFor("r", &number); }, "value type is 5 not 4"},
        {"i as bool",
         [&]() {
             bool b;
             message.GetValueFor("i", &b);
         },
         "value type is 4 not 3"},
        {"b as real", [&]() { message.GetValueFor("b", &real); }, "value type is 3 not 5"},
        {"o as array",
         [&]() {
             JsonArray a;
             message.GetValueFor("o", &a);
         },
         "value type is 0 not 1"},
        {"a as object",
         [&]() {
             JsonObject o;
             message.GetValueFor("a", &o);
         },
         "value type is 1 not 0"},
        {"i as string",
         [&]() {
             std::string t;
             message.GetValueFor("i", &t);
         },
         "value type is 4 not 2"},
    };
    for (const auto& test : wrongKinds)
    {
        try
        {
            test.read();
            // Reached only when the getter did not throw.
            ADD_FAILURE() << test.key << ": no error";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), test.error) << test.key;
        }
    }

    JsonArray array;
    ASSERT_TRUE(message.GetValueFor("a", &array));
    std::string text;
    EXPECT_TRUE(message.GetValueFromArray(array, 1, &text));
    EXPECT_EQ(text, "x");
    // Index 2 is past the two-element array and returns false; index 0 holds an integer, so asking
    // for a string throws.
    EXPECT_FALSE(message.GetValueFromArray(array, 2, &text));
    EXPECT_THROW(message.GetValueFromArray(array, 0, &text), std::runtime_error);
    JsonObject object;
    ASSERT_TRUE(message.GetValueFor("o", &object));
    EXPECT_TRUE(message.GetValueFromObject(object, "k", &number));
    EXPECT_EQ(number, 4);
    EXPECT_FALSE(message.GetValueFromObject(object, "z", &number));
}

} // namespace
