/*
 * Tests for InterprocessMessage: the text Serialize writes, what Deserialize accepts or refuses
 * and the one log line it writes on refusal, strings read and written byte for byte, number kinds
 * and ranges, kind checks in the getters, independent copies, and reals that match printf's
 * "%.16g". Most tests run a table of cases, each on a fresh message starting as "NONE"/"NONE", so
 * no case sees state left by another. CommunicationLines filters a LogCapture down to the message
 * layer's lines. Text wraps Serialize. Outcome and Get turn one getter call into a short string,
 * so a whole table of reads can be compared as text.
 */
#include "CommunicationModule/InterprocessMessage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

using CommunicationModule::InterprocessMessage;
using CommunicationModule::JsonArray;
using CommunicationModule::JsonObject;

namespace
{

// A refusal line must begin with "[error] " followed by this label. The read table checks this
// with rfind(prefix, 0) == 0, which is a starts-with test.
const char* const gsDeserializeLabel = "[communication] PN19CommunicationModule19InterprocessMessageE::Deserialize, ";

// Lines of the message layer (the logger's own first line is left out).
std::vector<TestSupport::LogLine> CommunicationLines(TestSupport::LogCapture& log)
{
    // Filled only with lines that contain the communication tag, so lines from other layers,
    // including the logger's own first line, never reach the counts checked below.
    std::vector<TestSupport::LogLine> lines;
    for (const TestSupport::LogLine& line : log.Lines())
    {
        // The tag may appear anywhere in the text, so a level tag in front of it, such as "[error]
        // ", does not stop the match.
        if (line.text.find("[communication]") != std::string::npos)
        {
            lines.push_back(line);
        }
    }
    return lines;
}

// A failed Serialize is recorded by EXPECT_TRUE but does not stop the test. Whatever out holds is
// still returned, so later comparisons fail with the text shown.
std::string Text(InterprocessMessage& message)
{
    std::string out;
    EXPECT_TRUE(message.Serialize(out));
    return out;
}

// build applies setters to a fresh message. expected is looked for as a substring of the whole
// serialized text, so most cases give only the fragment for their own key.
struct TextCase
{
    const char* name;
    std::function<void(InterprocessMessage&)> build;
    const char* expected;
};

TEST(InterprocessMessage, WritesTheWireTextForm)
{
    // Captured by value ([=]) in the lambdas that need them, since the table outlives nothing but
    // is built before the loop runs.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const TextCase cases[] = {
        {"no parameters", [](InterprocessMessage&) {}, R"({"id":"SUPERVISION","parameters":{},"type":"START_ACK"})"},
        {"NaN", [=](InterprocessMessage& m) { m.SetIpcParameters("value", nan); }, R"("value":"nan")"},
        {"minus infinity", [=](InterprocessMessage& m) { m.SetIpcParameters("value", -inf); }, R"("value":"inf")"},
        {"plus infinity", [=](InterprocessMessage& m) { m.SetIpcParameters("value", inf); }, R"("value":"inf")"},
        {"real", [](InterprocessMessage& m) { m.SetIpcParameters("value", 2.5); }, R"("value":2.5)"},
        {"whole real", [](InterprocessMessage& m) { m.SetIpcParameters("value", 3.0); }, R"("value":3})"},
        {"tenth", [](InterprocessMessage& m) { m.SetIpcParameters("value", 0.1); }, R"("value":0.1})"},
        {"third", [](InterprocessMessage& m) { m.SetIpcParameters("value", 1.0 / 3); },
         R"("value":0.3333333333333333})"},
        {"16 digits", [](InterprocessMessage& m) { m.SetIpcParameters("value", 123456789.123456789); },
         R"("value":123456789.1234568})"},
        {"small exponent", [](InterprocessMessage& m) { m.SetIpcParameters("value", 1e-07); }, R"("value":1e-07})"},
        {"smallest plain", [](InterprocessMessage& m) { m.SetIpcParameters("value", 0.0001); }, R"("value":0.0001})"},
        {"largest plain", [](InterprocessMessage& m) { m.SetIpcParameters("value", 1e15); },
         R"("value":1000000000000000})"},
        {"large exponent", [](InterprocessMessage& m) { m.SetIpcParameters("value", 1234567890123456789.0); },
         R"("value":1.234567890123457e+18})"},
        {"negative real", [](InterprocessMessage& m) { m.SetIpcParameters("value", -0.5); }, R"("value":-0.5})"},
        {"max unsigned", [](InterprocessMessage& m) { m.SetIpcParameters("value", 4294967295u); },
         R"("value":4294967295})"},
        {"minus one", [](InterprocessMessage& m) { m.SetIpcParameters("value", -1); }, R"("value":-1})"},
        {"booleans",
         [](InterprocessMessage& m) {
             // Booleans come out as the bare literals true and false, sorted with "a" before "b".
             m.SetIpcParameters("a", true);
             m.SetIpcParameters("b", false);
         },
         R"({"a":true,"b":false})"},
        {"string literal is a string", [](InterprocessMessage& m) { m.SetIpcParameters("s", "text"); },
         R"({"s":"text"})"},
        {"last value wins, kind may change",
         [](InterprocessMessage& m) {
             // The second call replaces the first even though the kind changes: the integer 1 is
             // gone and only the string "x" is written.
             m.SetIpcParameters("k", 1);
             m.SetIpcParameters("k", std::string("x"));
         },
         R"({"k":"x"})"},
        {"members in byte order",
         [](InterprocessMessage& m) {
             // Inserted out of order on purpose. The expected text sorts keys by byte value, so
             // uppercase "Z" comes before all the lowercase keys, and the key whose first byte is
             // above 0x7f comes last.
             m.SetIpcParameters("type", 1);
             m.SetIpcParameters("id", 2);
             m.SetIpcParameters("data", 3);
             m.SetIpcParameters("Z", 4);
             m.SetIpcParameters("\xc3\xa9", 5);
         },
         R"({"Z":4,"data":3,"id":2,"type":1,")"
         "\xc3\xa9"
         R"(":5})"},
        {"escapes only the seven",
         [](InterprocessMessage& m) { m.SetIpcParameters("s", std::string("q\"b\\\b\f\n\r\t/\x01\x7f\xe9\xc3\xa9")); },
         "\"s\":\"q\\\"b\\\\\\b\\f\\n\\r\\t/\x01\x7f\xe9\xc3\xa9\""},
        {"nested values",
         [=](InterprocessMessage& m) {
             // Arrays keep insertion order and mix kinds. Inside an array, NaN is still written as
             // the string "nan", 2.0 as 2, and an empty JsonArray as [].
             JsonArray array;
             m.AddValueToArray(array, 1);
             m.AddValueToArray(array, 2.0);
             m.AddValueToArray(array, nan);
             m.AddValueToArray(array, "s");
             m.AddValueToArray(array, 7u);
             m.AddValueToArray(array, true);
             m.AddValueToArray(array, JsonArray());
             JsonObject inner;
             // Objects sort their keys here too, "a" before "b". Negative infinity is written as
             // "inf", the same as positive infinity.
             m.AddValueToObject(inner, "b", -inf);
             m.AddValueToObject(inner, "a", "x");
             // Same key again: 0.25 replaces "x", so only one "a" member is written.
             m.AddValueToObject(inner, "a", 0.25);
             m.AddValueToArray(array, inner);
             JsonObject outer;
             m.AddValueToObject(outer, "list", array);
             // An empty JsonObject is written as {} and sorts before "list".
             m.AddValueToObject(outer, "empty", JsonObject());
             m.SetIpcParameters("outer", outer);
         },
         R"({"outer":{"empty":{},"list":[1,2,"nan","s",7,true,[],{"a":0.25,"b":"inf"}]}})"},
        {"ready-made text in its key's place, built from the writer's pieces",
         [=](InterprocessMessage& m) {
             // AppendJsonInteger, AppendJsonReal and AppendJsonString are the writer's own pieces.
             // Text built from them therefore matches the writer's form: 0.1 stays 0.1, NaN
             // becomes "nan", and the quote and newline are escaped.
             std::string text = "[";
             InterprocessMessage::AppendJsonInteger(-42, text);
             text += ',';
             InterprocessMessage::AppendJsonReal(0.1, text);
             text += ',';
             InterprocessMessage::AppendJsonReal(nan, text);
             text += ',';
             InterprocessMessage::AppendJsonString("q\"\n", text);
             text += ']';
             m.SetIpcParameters("z", 1);
             // SetIpcParameterText stores ready-made JSON under "m". It is written verbatim, not
             // quoted, in its sorted place between "a" and "z".
             m.SetIpcParameterText("m", text);
             m.SetIpcParameters("a", 2);
         },
         R"({"a":2,"m":[-42,0.1,"nan","q\"\n"],"z":1})"},
    };
    // Every case gets a new message with the same id and type, so setters from earlier cases
    // cannot leak in.
    for (const TextCase& c : cases)
    {
        InterprocessMessage message("SUPERVISION", "START_ACK");
        c.build(message);
        std::string text = Text(message);
        // A substring check: c.expected is only the fragment the case is about.
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        std::string parameters;
        // SerializeParameters must give exactly the parameters part of the full text. The full
        // text is then checked to be id, parameters and type in that order, which is their byte
        // order as keys.
        ASSERT_TRUE(message.SerializeParameters(parameters));
        EXPECT_EQ(text, R"({"id":"SUPERVISION","parameters":)" + parameters + R"(,"type":"START_ACK"})") << c.name;
    }
}

// count arrays, one in the other, the innermost empty.
std::string Nested(std::size_t count) { return std::string(count, '[') + std::string(count, ']'); }

// An array of count empty objects.
std::string EmptyObjects(std::size_t count)
{
    std::string text = "[";
    for (std::size_t index = 0; index < count; ++index)
    {
        // A comma goes before every element but the first. Count 0 gives "[]", and count 2 gives
        // "[{},{}]".
        text += index == 0 ? "{}" : ",{}";
    }
    return text + "]";
}

// The historian's starting values for 65,535 measurements.
std::string LargestDataInit()
{
    // Builds one envelope with 65,535 product objects whose productId runs from 1 to 65535. Each
    // object holds six values counting itself, so the whole text has 65535 × 6 + 5 = 393,215
    // values. That is well under the 524,288 limit checked by the read table.
    std::string text = R"({"id":"VIRTUALPRODUCT","parameters":{"products":[)";
    for (int index = 0; index < 65535; ++index)
    {
        text += std::string(index == 0 ? "" : ",") + R"({"channelId":1,"productId":)" + std::to_string(index + 1) +
                R"(,"serviceId":1,"status":1,"value":123456.789})";
    }
    return text + R"(]},"type":"DATA_INIT"})";
}

// text is a std::string so cases can be generated or very large. logged is a fragment expected
// after the label, or nullptr when the case must write no line at all.
struct ReadCase
{
    const char* name;
    std::string text;
    bool result;
    const char* identifier; // expected when result is true
    const char* type;
    const char* logged; // expected detail after the label, or nullptr for no line
};

TEST(InterprocessMessage, DeserializeAcceptsWhatPeersSendAndRefusesTheRest)
{
    const ReadCase cases[] = {
        {"no parameters", R"({"id":"VIRTUALPRODUCT","type":"ADD"})", true, "VIRTUALPRODUCT", "ADD", nullptr},
        {"trailing text", R"({"id":"VIRTUALPRODUCT","type":"ADD"} garbage {)", true, "VIRTUALPRODUCT", "ADD", nullptr},
        {"comments and blanks", "/* head */ {\n \"id\" // id\n : \"A\", /*x*/ \"type\":\"B\" }", true, "A", "B",
         nullptr},
        {"other members ignored", R"({"extra":[1],"id":"A","type":"B","parameters":{"k":1}})", true, "A", "B", nullptr},
        {"missing type", R"({"id":"VIRTUALPRODUCT"})", false, nullptr, nullptr, nullptr},
        {"missing id", R"({"type":"ADD","parameters":{}})", false, nullptr, nullptr, nullptr},
        {"array", "[1]", false, nullptr, nullptr,
         "Failed to deserialize IPC message ([1]): get_value< Object > called on Array Value"},
        {"integer id", R"({"id":1,"type":"ADD"})", false, nullptr, nullptr,
         R"(Failed to deserialize IPC message ({"id":1,"type":"ADD"}): get_value< string > called on integer Value)"},
        {"null type", R"({"id":"A","type":null})", false, nullptr, nullptr,
         "): get_value< string > called on null Value"},
        {"parameters not an object", R"({"id":"A","type":"B","parameters":[]})", false, nullptr, nullptr,
         "): get_value< Object > called on Array Value"},
        {"not JSON", "hello", false, nullptr, nullptr, "Failed to deserialize IPC message (hello): "},
        {"empty", "", false, nullptr, nullptr, "Failed to deserialize IPC message (): "},
        {"cut short", R"({"id":"A","type":)", false, nullptr, nullptr, "Failed to deserialize IPC message ("},
        {"integer beyond 64 bits", R"({"id":"A","type":"B","parameters":{"v":123456789012345678901234}})", false,
         nullptr, nullptr, "Failed to deserialize IPC message ("},
        {"negative integer beyond 64 bits", R"({"id":"A","type":"B","parameters":{"v":-9223372036854775809}})", false,
         nullptr, nullptr, "integer out of range"},
        {"real beyond double", R"({"id":"A","type":"B","parameters":{"v":1e400}})", false, nullptr, nullptr,
         "number overflow"},
        {"leading zero", R"({"id":"A","type":"B","parameters":{"v":01}})", false, nullptr, nullptr, "): syntax error"},
        {"unknown escape", R"({"id":"A\q","type":"B"})", false, nullptr, nullptr, "invalid escape"},
        {"cut \\u escape", R"({"id":"\u00e","type":"B"})", false, nullptr, nullptr, "invalid \\u escape"},
        {"unterminated comment", R"({"id":"A","type":"B"/*)", false, nullptr, nullptr, "unterminated comment"},
        {"not UTF-8", "{\"id\":\"caf\xe9\",\"type\":\"\xff\xc3\"}", true, "caf\xe9", "\xff\xc3", nullptr},
        {"64 nested arrays", R"({"id":"A","type":"B","parameters":{"v":)" + Nested(62) + "}}", true, "A", "B", nullptr},
        {"65 nested arrays", R"({"id":"A","type":"B","parameters":{"v":)" + Nested(63) + "}}", false, nullptr, nullptr,
         "nesting deeper than 64"},
        {"100,000 nested arrays",
         R"({"id":"VIRTUALPRODUCT","type":"DATA_INIT","parameters":{"products":)" + Nested(100000) + "}}", false,
         nullptr, nullptr, "nesting deeper than 64"},
        {"10 MB of [", std::string(10 * 1000 * 1000, '['), false, nullptr, nullptr, "nesting deeper than 64"},
        {"the largest DATA_INIT: 65,535 starting values", LargestDataInit(), true, "VIRTUALPRODUCT", "DATA_INIT",
         nullptr},
        {"524,288 values", R"({"id":"A","type":"B","parameters":{"v":)" + EmptyObjects(524288 - 5) + "}}", true, "A",
         "B", nullptr},
        {"524,289 values", R"({"id":"A","type":"B","parameters":{"v":)" + EmptyObjects(524288 - 4) + "}}", false,
         nullptr, nullptr, "more than 524288 values"},
    };
    for (const ReadCase& c : cases)
    {
        // A new capture for each case, so the line-count check sees only this case's lines.
        TestSupport::LogCapture log;
        InterprocessMessage message("NONE", "NONE");
        // The message starts as "NONE"/"NONE", so a success that left the id or type unread would
        // fail the checks below.
        EXPECT_EQ(message.Deserialize(c.text), c.result) << c.name;
        if (c.result)
        {
            EXPECT_EQ(message.GetIpcIdentifier(), c.identifier) << c.name;
            EXPECT_EQ(message.GetIpcType(), c.type) << c.name;
        }
        const std::vector<TestSupport::LogLine> lines = CommunicationLines(log);
        if (c.logged == nullptr)
        {
            // The streamed lines.front() is evaluated only when the expectation fails, that is,
            // only when lines is not empty.
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front().text;
        }
        else
        {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            // Exactly one line, with priority 3 to go with its "[error] " tag.
            EXPECT_EQ(lines[0].priority, 3) << c.name;
            const std::string line = lines[0].text;
            EXPECT_EQ(line.rfind(std::string("[error] ") + gsDeserializeLabel, 0), 0u) << c.name << ": " << line;
            EXPECT_NE(line.find(c.logged), std::string::npos) << c.name << ": " << line;
        }
    }
}

// Peers may send text in any 8-bit encoding: what is read is written back
// byte for byte, and only escapes are decoded.
TEST(InterprocessMessage, StringBytesAreReadAndWrittenUnchanged)
{
    const struct
    {
        const char* name;
        std::string wire;      // as a peer sends it
        std::string value;     // parameter "s" as read
        std::string writtenAs; // the backend's text of it, when not the wire text
    } cases[] = {
        {"Latin-1", "caf\xe9", "caf\xe9", ""},
        {"lone continuation byte", "\x80x", "\x80x", ""},
        {"cut UTF-8 sequence", "\xe2\x82", "\xe2\x82", ""},
        {"overlong form", "\xc0\xaf", "\xc0\xaf", ""},
        {"bytes never in UTF-8", "\xfe\xff", "\xfe\xff", ""},
        {"UTF-8", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80", ""},
        {"raw control bytes",
         std::string("a\x01\x1f\x00"
                     "b",
                     6),
         std::string("a\x01\x1f\x00"
                     "b",
                     6),
         ""},
        {"escape of a BMP character", "\\u00e9", "\xc3\xa9", "\xc3\xa9"},
        {"escaped surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"escaped NUL and slash", "\\u0000\\/", std::string("\0/", 2), std::string("\0/", 2)},
        {"lone surrogates", "\\udc00\\ud83dx\\ud83d\\u0041",
         "\xed\xb0\x80\xed\xa0\xbdx\xed\xa0\xbd"
         "A",
         "\xed\xb0\x80\xed\xa0\xbdx\xed\xa0\xbd"
         "A"},
    };
    for (const auto& c : cases)
    {
        // Identifier and member name not UTF-8 either.
        const auto envelope = [](const std::string& s) {
            // Members are already in the writer's byte order (id, parameters, type; "s" before the
            // key ending in a high byte). That lets Serialize reproduce this text exactly when
            // nothing was escaped.
            return "{\"id\":\"ID\xe9\",\"parameters\":{\"s\":\"" + s + "\",\"t\xe9\":1},\"type\":\"T\"}";
        };
        const std::string wire = envelope(c.wire);
        TestSupport::LogCapture log;
        InterprocessMessage message("NONE", "NONE");
        ASSERT_TRUE(message.Deserialize(wire)) << c.name;
        // None of these inputs is refused or even logged.
        EXPECT_TRUE(CommunicationLines(log).empty()) << c.name;
        EXPECT_EQ(message.GetIpcIdentifier(), "ID\xe9") << c.name;
        std::string value;
        ASSERT_TRUE(message.GetValueFor("s", &value)) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        // A member name holding a non-UTF-8 byte is found by the same bytes.
        EXPECT_TRUE(message.CheckKey("t\xe9")) << c.name;
        EXPECT_EQ(Text(message), c.writtenAs.empty() ? wire : envelope(c.writtenAs)) << c.name;
    }
}

TEST(InterprocessMessage, NumbersKeepTheirKindAndRange)
{
    InterprocessMessage message("NONE", "NONE");
    // The largest unsigned and the smallest signed 64-bit integers are kept exact. 1e-400
    // underflows to 0 and is accepted, whereas 1e400 overflows and is refused in the read table.
    // -0 is written back as 0, and 2E+2 as 200.
    ASSERT_TRUE(message.Deserialize(
        R"({"id":"A","type":"B","parameters":{"big":18446744073709551615,"min":-9223372036854775808,)"
        R"("tiny":1e-400,"zero":-0,"e":2E+2}})"));
    EXPECT_EQ(Text(message), R"({"id":"A","parameters":{"big":18446744073709551615,"e":200,)"
                             R"("min":-9223372036854775808,"tiny":0,"zero":0},"type":"B"})");
    double tiny = 1;
    ASSERT_TRUE(message.GetValueFor("tiny", &tiny));
    // The underflowed real reads back as exactly 0.0, starting from 1 so a read that wrote nothing
    // would fail.
    EXPECT_EQ(tiny, 0.0);
}

TEST(InterprocessMessage, RefusedTextIsLoggedWithoutControlCharacters)
{
    TestSupport::LogCapture log;
    InterprocessMessage message("NONE", "NONE");
    EXPECT_FALSE(message.Deserialize("{\"id\":\"A\",\n\x1b[2J\r\"forged\x7f\x01"));
    const std::vector<TestSupport::LogLine> lines = CommunicationLines(log);
    ASSERT_EQ(lines.size(), 1u);
    for (char c : lines[0].text)
    {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << lines[0].text;
    }
    EXPECT_NE(lines[0].text.find("Failed to deserialize IPC message ({\"id\":\"A\",??[2J?\"forged??"
                                 "): syntax error"),
              std::string::npos)
        << lines[0].text;
}

TEST(InterprocessMessage, DeserializeReplacesParametersOnlyWhenPresent)
{
    InterprocessMessage message("NONE", "NONE");
    message.SetIpcParameters("kept", 1);
    ASSERT_TRUE(message.Deserialize(R"({"id":"A","type":"B"})"));
    EXPECT_TRUE(message.CheckKey("kept"));
    ASSERT_TRUE(message.Deserialize(R"({"id":"A","type":"B","parameters":{"new":2}})"));
    EXPECT_FALSE(message.CheckKey("kept"));
    EXPECT_TRUE(message.CheckKey("new"));
}

TEST(InterprocessMessage, LogQuotesALongPeerTextOnlyInPart)
{
    TestSupport::LogCapture log;
    // 1 + 100000 = 100001 bytes, never closed, so it is refused. The log keeps only the start of
    // it, followed by "..." and the full size in brackets.
    const std::string text = "[" + std::string(100000, '7');
    InterprocessMessage message("NONE", "NONE");
    EXPECT_FALSE(message.Deserialize(text));
    const std::vector<TestSupport::LogLine> lines = CommunicationLines(log);
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = lines[0].text;
    // The quoted part is bounded by the limit. The rest of the allowance covers the label and the
    // error detail.
    EXPECT_LT(line.size(), 2 * InterprocessMessage::mscLoggedTextLimit + 200);
    EXPECT_NE(line.find("Failed to deserialize IPC message ([7777"), std::string::npos);
    EXPECT_NE(line.find("...[100001 bytes]): "), std::string::npos) << line;
}

TEST(InterprocessMessage, WrittenTextReadsBackWithTheSameValues)
{
    InterprocessMessage sent("VIRTUALPRODUCT", "DATA_UPDATE");
    // Holds a tab, control bytes 0x01 and 0x1f, a quote, a backslash and a two-byte UTF-8
    // sequence. Only the tab, quote and backslash are among the escaped seven; the other bytes go
    // out raw.
    const std::string raw("tab\tctl\x01\x1f quote\" slash\\ utf8 \xc3\xa9");
    sent.SetIpcParameters("text", raw);
    sent.SetIpcParameters("int", -42);
    sent.SetIpcParameters("uint", 4294967295u);
    sent.SetIpcParameters("real", 0.1);
    JsonArray list;
    sent.AddValueToArray(list, 1.5);
    sent.SetIpcParameters("list", list);
    std::string wire = Text(sent);

    InterprocessMessage received("NONE", "NONE");
    ASSERT_TRUE(received.Deserialize(wire)) << wire;
    EXPECT_EQ(received.GetIpcIdentifier(), "VIRTUALPRODUCT");
    EXPECT_EQ(received.GetIpcType(), "DATA_UPDATE");
    std::string text;
    ASSERT_TRUE(received.GetValueFor("text", &text));
    EXPECT_EQ(text, raw);
    // Writing the received message again gives the same wire text, so reading loses no value, kind
    // or member order.
    EXPECT_EQ(Text(received), wire);
}

// Outcome of one getter call, as text: the value, "absent" or the error.
template <typename T>
std::string Outcome(std::function<bool(T*)> get, std::function<std::string(const T&)> show, T initial)
{
    // out starts from initial so any write can be seen. A false result gives "absent" only if out
    // is unchanged. A runtime_error gives "error: " plus its text only if out is unchanged. Either
    // way a getter that wrote before failing shows up as "... but written". Change is judged
    // through show, so two values with the same display count as equal.
    T out = initial;
    try
    {
        if (!get(&out))
        {
            return show(out) == show(initial) ? "absent" : "absent but written";
        }
        return show(out);
    }
    catch (const std::runtime_error& error)
    {
        return show(out) == show(initial) ? std::string("error: ") + error.what() : "error but written";
    }
}

std::string ShowInt(const int& v) { return "int " + std::to_string(v); }
// std::to_string prints six decimals, so 5 shows as "double 5.000000".
std::string ShowDouble(const double& v) { return "double " + std::to_string(v); }
std::string ShowString(const std::string& v) { return "string " + v; }
std::string ShowBool(const bool& v) { return v ? "bool true" : "bool false"; }
// WriteJson is given a copy, so showing never touches the value under test.
std::string ShowArray(const JsonArray& v) { return "array " + InterprocessMessage::WriteJson(JsonArray(v)); }
std::string ShowObject(const JsonObject& v) { return "object " + InterprocessMessage::WriteJson(JsonObject(v)); }

struct GetCase
{
    const char* key;
    const char* kind; // int, double, string, bool, array, object
    const char* expected;
};

// Any kind other than the five names listed falls through to the object getter. The initial values
// (77, 77.0, "init", false, empty) let Outcome see whether anything was written.
std::string Get(InterprocessMessage& m, const std::string& kind, const std::string& key)
{
    if (kind == "int")
        return Outcome<int>([&](int* o) { return m.GetValueFor(key, o); }, ShowInt, 77);
    if (kind == "double")
        return Outcome<double>([&](double* o) { return m.GetValueFor(key, o); }, ShowDouble, 77.0);
    if (kind == "string")
        return Outcome<std::string>([&](std::string* o) { return m.GetValueFor(key, o); }, ShowString, "init");
    if (kind == "bool")
        return Outcome<bool>([&](bool* o) { return m.GetValueFor(key, o); }, ShowBool, false);
    if (kind == "array")
        return Outcome<JsonArray>([&](JsonArray* o) { return m.GetValueFor(key, o); }, ShowArray, JsonArray());
    return Outcome<JsonObject>([&](JsonObject* o) { return m.GetValueFor(key, o); }, ShowObject, JsonObject());
}

TEST(InterprocessMessage, GettersCheckTheKindAndConvertOnlyNumbers)
{
    InterprocessMessage m("NONE", "NONE");
    // The parameters cover every kind: integers in and beyond 32 bits, whole and exponent reals, a
    // string holding digits, a boolean, null, an array and an object.
    ASSERT_TRUE(m.Deserialize(R"({"id":"A","type":"B","parameters":{
        "int":5, "neg":-7, "real":5.5, "whole":2.0, "exp":1e2, "str":"5", "t":true, "n":null,
        "u32":4294967295, "u33":4294967296, "big":18446744073709551615, "min":-9223372036854775808,
        "arr":[1,"x"], "obj":{"k":1}}})"));
    // Integers convert to double, but a real never converts to int, even a whole one like 2.0 or
    // 1e2. Integers that are too wide for int keep their low 32 bits, as the table shows:
    // 4294967295 gives -1, 4294967296 gives 0, and -9223372036854775808 gives 0. The largest
    // 64-bit value read as double becomes 18446744073709551616. A string holding "5" is never a
    // number, and null is not a string.
    const GetCase cases[] = {
        {"int", "double", "double 5.000000"},
        {"int", "int", "int 5"},
        {"neg", "int", "int -7"},
        {"real", "int", "error: get_value< integer > called on real Value"},
        {"whole", "int", "error: get_value< integer > called on real Value"},
        {"exp", "int", "error: get_value< integer > called on real Value"},
        {"exp", "double", "double 100.000000"},
        {"real", "double", "double 5.500000"},
        {"u32", "int", "int -1"},
        {"u33", "int", "int 0"},
        {"big", "int", "int -1"},
        {"big", "double", "double 18446744073709551616.000000"},
        {"min", "int", "int 0"},
        {"str", "int", "error: get_value< integer > called on string Value"},
        {"str", "double", "error: get_value< real > called on string Value"},
        {"int", "string", "error: get_value< string > called on integer Value"},
        {"str", "string", "string 5"},
        {"t", "bool", "bool true"},
        {"int", "bool", "error: get_value< boolean > called on integer Value"},
        {"n", "string", "error: get_value< string > called on null Value"},
        {"arr", "array", R"(array [1,"x"])"},
        {"obj", "array", "error: get_value< Array > called on Object Value"},
        {"obj", "object", R"(object {"k":1})"},
        {"arr", "object", "error: get_value< Object > called on Array Value"},
        {"missing", "int", "absent"},
        {"missing", "double", "absent"},
        {"missing", "string", "absent"},
        {"missing", "bool", "absent"},
        {"missing", "array", "absent"},
        {"missing", "object", "absent"},
    };
    for (const GetCase& c : cases)
    {
        EXPECT_EQ(Get(m, c.kind, c.key), c.expected) << c.key << " as " << c.kind;
    }
    // CheckKey only tests presence: a member whose value is null counts as there.
    EXPECT_TRUE(m.CheckKey("n"));
    EXPECT_FALSE(m.CheckKey("missing"));
}

TEST(InterprocessMessage, NestedGettersReadObjectsAndArraysByValue)
{
    InterprocessMessage m("NONE", "NONE");
    JsonArray array;
    m.AddValueToArray(array, "first");
    m.AddValueToArray(array, 2.5);
    JsonObject object;
    m.AddValueToObject(object, "count", 3u);
    m.AddValueToObject(object, "list", array);

    std::string s = "init";
    EXPECT_TRUE(m.GetValueFromArray(array, 0, &s));
    EXPECT_EQ(s, "first");
    // Index 2 is past the two elements. The call returns false and s keeps "first".
    EXPECT_FALSE(m.GetValueFromArray(array, 2, &s));
    EXPECT_EQ(s, "first");
    double d = 0;
    EXPECT_TRUE(m.GetValueFromArray(array, 1, &d));
    EXPECT_EQ(d, 2.5);
    int i = 9;
    // The element is a real, so reading it as int throws and i keeps 9, matching the getter
    // table's rule.
    EXPECT_THROW(m.GetValueFromArray(array, 1, &i), std::runtime_error);
    EXPECT_EQ(i, 9);
    EXPECT_TRUE(m.GetValueFromObject(object, "count", &i));
    EXPECT_EQ(i, 3);
    EXPECT_FALSE(m.GetValueFromObject(object, "absent", &i));
    JsonArray copy;
    EXPECT_TRUE(m.GetValueFromObject(object, "list", &copy));
    // The array read back out of the object writes as the same JSON it was built from.
    EXPECT_EQ(InterprocessMessage::WriteJson(copy), R"(["first",2.5])");
    bool b = true;
    try
    {
        // ADD_FAILURE runs only if the call returns normally. The caught text has the same form as
        // the errors in the getter table.
        m.GetValueFromObject(object, "list", &b);
        ADD_FAILURE() << "no type error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "get_value< boolean > called on Array Value");
    }
}

TEST(InterprocessMessage, CopiesAreIndependent)
{
    InterprocessMessage original("A", "B");
    original.SetIpcParameters("k", 1);
    // After the copy, changing the copy's parameter, id and type must leave the original's text
    // unchanged.
    InterprocessMessage copy(original);
    copy.SetIpcParameters("k", 2);
    copy.SetIpcIdentifier("C");
    copy.SetIpcType("D");
    EXPECT_EQ(Text(original), R"({"id":"A","parameters":{"k":1},"type":"B"})");
    EXPECT_EQ(Text(copy), R"({"id":"C","parameters":{"k":2},"type":"D"})");
}

} // namespace

// Peers parse reals as printf's "%.16g" wrote them: the writer must give that text
// for every finite double, the awkward ones and a spread of random bit patterns.
TEST(InterprocessMessage, RealsAreWrittenExactlyAsPrintfWritesThem)
{
    // Hand-picked values: both zeros (printf writes "-0"), 1e16 and 9999999999999998 around the
    // switch to exponent form, 1e-4 and 1e-5 around the lower switch, a value from repeated
    // multiplication, the smallest normal and denormal values, and the largest magnitudes.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.1,
                                  1.0 / 3.0,
                                  1e16,
                                  9999999999999998.0,
                                  1e-4,
                                  1e-5,
                                  0.00012345,
                                  123456789012345678.0,
                                  4.2e9,
                                  65534 * 0.001,
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max()};
    // A fixed seed, so every run checks the same values.
    std::mt19937_64 random(20261213);
    while (values.size() < 5000)
    {
        // 64 random bits copied into a double reach every exponent. NaN and infinities are skipped
        // because the writer turns them into strings, not numbers.
        const uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof(value));
        if (std::isfinite(value))
        {
            values.push_back(value);
        }
    }
    for (double value : values)
    {
        char expected[40];
        // %.16g needs at most about two dozen characters (sign, 16 digits, point, exponent), so 40
        // leaves room.
        std::snprintf(expected, sizeof(expected), "%.16g", value);
        std::string written;
        InterprocessMessage::AppendJsonReal(value, written);
        // Stops at the first mismatch. hexfloat prints the value's exact bits, so a failing value
        // can be rebuilt.
        ASSERT_EQ(written, expected) << "bits of the value: " << std::hexfloat << value;
    }
}
