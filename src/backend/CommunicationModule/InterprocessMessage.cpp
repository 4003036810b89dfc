/*
 * Converts IPC messages to and from JSON wire text. A message holds an identifier, a type and a
 * parameters object of JsonValue. Serialize writes them with the hand-written writer below.
 * Deserialize parses with WireReader, which caps value count and nesting depth, then takes "id",
 * "type" and "parameters" from the result. Typed setters store reals through FromDouble so that
 * NaN and infinities stay valid JSON, and typed getters go through Extract, which throws
 * std::runtime_error on a kind mismatch. Only Serialize, SerializeParameters and Deserialize catch
 * errors, log them and return false.
 */
#include "CommunicationModule/InterprocessMessage.h"

#include "LoggingModule/LoggerManager.h"

#include "ExtensionModule/PrintableText.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <locale.h>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{

// ---- kinds and typed access ------------------------------------------------

const char* KindName(const JsonValue& value)
{
    // Names the kind for the error text: both integer kinds read as "integer", and any kind not
    // listed (binary included) falls to "null".
    switch (value.type())
    {
    case JsonValue::value_t::object: return "Object";
    case JsonValue::value_t::array: return "Array";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::boolean: return "boolean";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return "integer";
    case JsonValue::value_t::number_float: return "real";
    default: return "null";
    }
}

[[noreturn]] void ThrowKindError(const char* wanted, const JsonValue& actual)
{
    // Example: reading a string from the number 5 throws "get_value< string > called on integer
    // Value".
    throw std::runtime_error(std::string("get_value< ") + wanted + " > called on " + KindName(actual) + " Value");
}

void Extract(const JsonValue& value, std::string* out)
{
    if (!value.is_string())
    {
        ThrowKindError("string", value);
    }
    *out = value.get_ref<const std::string&>();
}

// Example: an unsigned 4294967295 comes out as -1 and 4294967296 as 0; a real such as 1.5 is
// refused rather than truncated.
void Extract(const JsonValue& value, int* out)
{
    // Low 32 bits, as a signed value.
    if (value.is_number_unsigned())
    {
        *out = static_cast<int32_t>(static_cast<uint32_t>(value.get_ref<const JsonValue::number_unsigned_t&>()));
    }
    else if (value.is_number_integer())
    {
        *out = static_cast<int32_t>(static_cast<uint32_t>(value.get_ref<const JsonValue::number_integer_t&>()));
    }
    else
    {
        ThrowKindError("integer", value);
    }
}

// Accepts every number kind; integers are widened, which rounds those above 2^53. The "nan" and
// "inf" strings FromDouble stores are strings, so this refuses them.
void Extract(const JsonValue& value, double* out)
{
    if (value.is_number_unsigned())
    {
        *out = static_cast<double>(value.get_ref<const JsonValue::number_unsigned_t&>());
    }
    else if (value.is_number_integer())
    {
        *out = static_cast<double>(value.get_ref<const JsonValue::number_integer_t&>());
    }
    else if (value.is_number_float())
    {
        *out = value.get_ref<const JsonValue::number_float_t&>();
    }
    else
    {
        ThrowKindError("real", value);
    }
}

void Extract(const JsonValue& value, bool* out)
{
    if (!value.is_boolean())
    {
        ThrowKindError("boolean", value);
    }
    *out = value.get_ref<const JsonValue::boolean_t&>();
}

void Extract(const JsonValue& value, JsonArray* out)
{
    if (!value.is_array())
    {
        ThrowKindError("Array", value);
    }
    *out = value.get_ref<const JsonArray&>();
}

void Extract(const JsonValue& value, JsonObject* out)
{
    if (!value.is_object())
    {
        ThrowKindError("Object", value);
    }
    *out = value.get_ref<const JsonObject&>();
}

// Returns false for an absent key and leaves *out untouched; a present key of the wrong kind
// throws instead of returning false.
template <typename T>
bool GetFromObject(const JsonObject& source, const std::string& key, T* out)
{
    JsonObject::const_iterator found = source.find(key);
    if (found == source.end())
    {
        return false;
    }
    Extract(found->second, out);
    return true;
}

template <typename T>
bool GetFromArray(const JsonArray& source, uint16_t index, T* out)
{
    // An index past the end gives false; a uint16_t index reaches only the first 65,536 elements.
    if (index >= source.size())
    {
        return false;
    }
    Extract(source[index], out);
    return true;
}

// NaN and infinities travel as text: JSON has no number for them.
JsonValue FromDouble(double value)
{
    if (std::isnan(value))
    {
        return JsonValue(std::string("nan"));
    }
    // Both signs of infinity become the same "inf" text.
    if (std::isinf(value))
    {
        return JsonValue(std::string("inf"));
    }
    return JsonValue(value);
}

// ---- writer ----------------------------------------------------------------

void WriteString(const std::string& text, std::string& out)
{
    // Escapes only the quote, the backslash and five named control characters; every other byte,
    // other control bytes and non-ASCII included, is copied as it is, and WireReader takes such
    // bytes back unchanged.
    out += '"';
    for (char c : text)
    {
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    out += '"';
}

void WriteReal(double value, std::string& out)
{
    if (!std::isfinite(value))
    {
        // Uses the same strings as FromDouble, so a non-finite real stored directly as a float
        // still writes valid JSON.
        WriteString(std::isnan(value) ? "nan" : "inf", out);
        return;
    }
    // printf's "%.16g" (the C++ library promises the same text, without printf's
    // cost): trailing zeros dropped, exponent form outside 1e-4 .. 1e16.
    char buffer[32];
    // Example: 0.1 gives "0.1" and 1e20 gives "1e+20". The longest such text (sign, 16 digits,
    // point and a three-digit exponent) is 23 characters, well inside the 32-byte buffer.
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 16);
    out.append(buffer, written.ptr);
}

// Declared ahead because objects and arrays recurse back through it.
void WriteValue(const JsonValue& value, std::string& out);

void WriteObject(const JsonObject& object, std::string& out)
{
    out += '{';
    bool first = true;
    // Writes members in the object's own iteration order, with no blanks between tokens.
    for (const JsonObject::value_type& member : object)
    {
        if (!first)
        {
            out += ',';
        }
        first = false;
        WriteString(member.first, out);
        out += ':';
        WriteValue(member.second, out);
    }
    out += '}';
}

void WriteValue(const JsonValue& value, std::string& out)
{
    switch (value.type())
    {
    case JsonValue::value_t::object: WriteObject(value.get_ref<const JsonObject&>(), out); break;
    case JsonValue::value_t::array:
    {
        out += '[';
        bool first = true;
        for (const JsonValue& element : value.get_ref<const JsonArray&>())
        {
            if (!first)
            {
                out += ',';
            }
            first = false;
            WriteValue(element, out);
        }
        out += ']';
        break;
    }
    case JsonValue::value_t::string: WriteString(value.get_ref<const std::string&>(), out); break;
    case JsonValue::value_t::boolean: out += value.get_ref<const JsonValue::boolean_t&>() ? "true" : "false"; break;
    case JsonValue::value_t::number_integer:
        out += std::to_string(value.get_ref<const JsonValue::number_integer_t&>());
        break;
    case JsonValue::value_t::number_unsigned:
        out += std::to_string(value.get_ref<const JsonValue::number_unsigned_t&>());
        break;
    case JsonValue::value_t::number_float: WriteReal(value.get_ref<const JsonValue::number_float_t&>(), out); break;
    case JsonValue::value_t::binary:
    {
        // Wire text given whole (SetIpcParameterText).
        const JsonValue::binary_t& text = value.get_binary();
        // Appended unchanged, so the receiver can parse the message only if this text is itself
        // valid JSON.
        out.append(text.begin(), text.end());
        break;
    }
    // Null, and any kind not handled above, writes null.
    default: out += "null"; break;
    }
}

// ---- reader ----------------------------------------------------------------

// The C locale for reading reals, whatever the process's locale is.
locale_t NumericLocale()
{
    // Built on the first call and kept for the life of the process; the static is initialised
    // once, even when several threads make the first call together.
    static const locale_t gsLocale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return gsLocale;
}

// Reader of the wire text. Strings are taken byte for byte (UTF-8 or not, raw
// control bytes included); only \ escapes are decoded. Blanks and comments may
// stand between tokens, and whatever follows the first complete value is
// ignored. Containers nest at most InterprocessMessage::mscNestingLimit deep, so
// a hostile text can neither exhaust the stack nor build a deep document.
// Throws std::runtime_error.
class WireReader
{
public:
    // Holds a reference to text, so the reader must not outlive it. mValues counts every value
    // read, containers included, against mscValueLimit.
    explicit WireReader(const std::string& text) : mText(text), mPosition(0), mValues(0) {}

    // Leading blanks and comments are skipped. Empty or blank-only text fails with "no JSON
    // value", and nothing after the first value is examined.
    JsonValue ReadDocument()
    {
        SkipBlanks();
        if (AtEnd())
        {
            Fail("no JSON value");
        }
        return ReadValue(1);
    }

private:
    [[noreturn]] void Fail(const std::string& what)
    {
        // Example: for {"a":} the reader stops at the closing brace and throws "syntax error at
        // byte 5: value expected".
        throw std::runtime_error("syntax error at byte " + std::to_string(mPosition) + ": " + what);
    }

    bool AtEnd() const { return mPosition >= mText.size(); }
    // Only valid when AtEnd is false; every caller checks that first.
    char Peek() const { return mText[mPosition]; }

    void Expect(char wanted, const char* what)
    {
        if (AtEnd() || Peek() != wanted)
        {
            Fail(AtEnd() ? std::string("unexpected end, ") + what + " expected" : std::string(what) + " expected");
        }
        ++mPosition;
    }

    void SkipBlanks()
    {
        while (!AtEnd())
        {
            const char c = Peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            {
                ++mPosition;
            }
            else if (c == '/' && mPosition + 1 < mText.size() && mText[mPosition + 1] == '/')
            {
                const std::size_t end = mText.find('\n', mPosition + 2);
                mPosition = end == std::string::npos ? mText.size() : end + 1;
            }
            else if (c == '/' && mPosition + 1 < mText.size() && mText[mPosition + 1] == '*')
            {
                const std::size_t end = mText.find("*/", mPosition + 2);
                if (end == std::string::npos)
                {
                    Fail("unterminated comment");
                }
                mPosition = end + 2;
            }
            else
            {
                return;
            }
        }
    }

    // depth: nesting level of the value if it is a container (the outermost is 1).
    JsonValue ReadValue(std::size_t depth)
    {
        if (AtEnd())
        {
            Fail("unexpected end, value expected");
        }
        // Counted before the kind is known, so each container and each element adds one: [1,2]
        // counts 3.
        if (++mValues > InterprocessMessage::mscValueLimit)
        {
            Fail("more than " + std::to_string(InterprocessMessage::mscValueLimit) + " values");
        }
        switch (Peek())
        {
        case '{': return ReadObject(depth);
        case '[': return ReadArray(depth);
        case '"': return JsonValue(ReadString());
        case 't': return ReadLiteral("true", JsonValue(true));
        case 'f': return ReadLiteral("false", JsonValue(false));
        case 'n': return ReadLiteral("null", JsonValue(nullptr));
        default: break;
        }
        // A leading + or . does not start a number and is refused below.
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9'))
        {
            return ReadNumber();
        }
        // Fail never returns, so nothing follows it.
        Fail("value expected");
    }

    bool Consume(char wanted)
    {
        if (AtEnd() || Peek() != wanted)
        {
            return false;
        }
        ++mPosition;
        return true;
    }

    // At "{" or "[": the items, separated by ",", up to `close`, each read into
    // `container` by readItem. Refused beyond the nesting limit.
    template <typename ReadItem>
    JsonValue ReadContainer(std::size_t depth, JsonValue container, char close, ReadItem readItem)
    {
        // depth is this container's own level, with the outermost at 1, so a limit of N accepts N
        // nested levels and the next one fails.
        if (depth > InterprocessMessage::mscNestingLimit)
        {
            Fail("nesting deeper than " + std::to_string(InterprocessMessage::mscNestingLimit));
        }
        // Steps past the opening bracket; an empty container is returned at once.
        ++mPosition;
        SkipBlanks();
        if (Consume(close))
        {
            return container;
        }
        // Blanks may surround each item. A trailing comma, as in [1,], fails because the next item
        // read meets the closing bracket.
        do
        {
            SkipBlanks();
            readItem(container);
            SkipBlanks();
        } while (Consume(','));
        // Any other token after an item, as in [1 2], fails with "',' or ']' expected".
        Expect(close, close == '}' ? "',' or '}'" : "',' or ']'");
        return container;
    }

    JsonValue ReadObject(std::size_t depth)
    {
        // Member names must be double-quoted strings, and each member value is read one level
        // deeper.
        return ReadContainer(depth, JsonValue(JsonValue::value_t::object), '}', [this, depth](JsonValue& object) {
            if (AtEnd() || Peek() != '"')
            {
                Fail(AtEnd() ? "unexpected end, member name expected" : "member name expected");
            }
            std::string name = ReadString();
            SkipBlanks();
            Expect(':', "':'");
            SkipBlanks();
            // A repeated name keeps the last value.
            object.get_ref<JsonObject&>()[name] = ReadValue(depth + 1);
        });
    }

    JsonValue ReadArray(std::size_t depth)
    {
        return ReadContainer(depth, JsonValue(JsonValue::value_t::array), ']', [this, depth](JsonValue& array) {
            array.get_ref<JsonArray&>().push_back(ReadValue(depth + 1));
        });
    }

    // Compares the whole word, so a truncated "tru" at the end of the text fails too: compare sees
    // fewer characters.
    JsonValue ReadLiteral(const char* word, JsonValue value)
    {
        const std::size_t length = std::strlen(word);
        if (mText.compare(mPosition, length, word) != 0)
        {
            Fail("value expected");
        }
        mPosition += length;
        return value;
    }

    // Bytes are copied as they come; an escape is decoded, \u to UTF-8.
    std::string ReadString()
    {
        ++mPosition; // "
        std::string result;
        while (true)
        {
            // Jumps to the next quote or backslash and copies the run before it in one append;
            // this is how raw bytes pass through unchanged.
            const std::size_t special = mText.find_first_of("\"\\", mPosition);
            if (special == std::string::npos)
            {
                mPosition = mText.size();
                Fail("unterminated string");
            }
            result.append(mText, mPosition, special - mPosition);
            mPosition = special + 1;
            if (mText[special] == '"')
            {
                return result;
            }
            // A backslash as the last byte leaves no escape letter to read.
            if (AtEnd())
            {
                Fail("unterminated string");
            }
            const char escaped = mText[mPosition++];
            switch (escaped)
            {
            case '"': result += '"'; break;
            case '\\': result += '\\'; break;
            case '/': result += '/'; break;
            case 'b': result += '\b'; break;
            case 'f': result += '\f'; break;
            case 'n': result += '\n'; break;
            case 'r': result += '\r'; break;
            case 't': result += '\t'; break;
            case 'u': AppendCodePoint(ReadCodePoint(), result); break;
            // Steps back so that the reported position is the escape letter itself.
            default: --mPosition; Fail("invalid escape");
            }
        }
    }

    unsigned ReadHex4()
    {
        // Needs four bytes left, each a hex digit of either case; it consumes them as it goes.
        if (mText.size() - mPosition < 4)
        {
            Fail("invalid \\u escape");
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char c = mText[mPosition++];
            value <<= 4;
            if (c >= '0' && c <= '9')
            {
                value |= static_cast<unsigned>(c - '0');
            }
            else if (c >= 'a' && c <= 'f')
            {
                value |= static_cast<unsigned>(c - 'a' + 10);
            }
            else if (c >= 'A' && c <= 'F')
            {
                value |= static_cast<unsigned>(c - 'A' + 10);
            }
            else
            {
                Fail("invalid \\u escape");
            }
        }
        return value;
    }

    // After "\u": one code point, a surrogate pair taken together. A lone
    // surrogate is valid JSON text: it is kept as its own three bytes.
    unsigned ReadCodePoint()
    {
        const unsigned first = ReadHex4();
        if (first < 0xD800 || first > 0xDBFF || mText.compare(mPosition, 2, "\\u") != 0)
        {
            return first;
        }
        const std::size_t resume = mPosition;
        mPosition += 2;
        const unsigned second = ReadHex4();
        if (second < 0xDC00 || second > 0xDFFF)
        {
            mPosition = resume;
            return first;
        }
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    static void AppendCodePoint(unsigned code, std::string& out)
    {
        // UTF-8 in one to four bytes by range; a lone surrogate falls in the three-byte case.
        // Example: 0xE9 becomes the bytes 0xC3 0xA9.
        if (code < 0x80)
        {
            out += static_cast<char>(code);
        }
        else if (code < 0x800)
        {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Returns how many digits were passed, so zero means none was present.
    std::size_t SkipDigits()
    {
        const std::size_t start = mPosition;
        while (!AtEnd() && Peek() >= '0' && Peek() <= '9')
        {
            ++mPosition;
        }
        return mPosition - start;
    }

    // JSON's number grammar. Without fraction and exponent it is an integer:
    // signed when it fits, else unsigned, and beyond 64 bits an error rather
    // than a silently rounded real.
    JsonValue ReadNumber()
    {
        const std::size_t start = mPosition;
        if (Peek() == '-')
        {
            ++mPosition;
        }
        const std::size_t integerStart = mPosition;
        const std::size_t integerDigits = SkipDigits();
        // Refuses a bare "-" and leading zeros such as "012"; a lone "0" or "-0" is accepted.
        if (integerDigits == 0 || (integerDigits > 1 && mText[integerStart] == '0'))
        {
            Fail("invalid number");
        }
        bool real = false;
        if (!AtEnd() && Peek() == '.')
        {
            ++mPosition;
            real = true;
            if (SkipDigits() == 0)
            {
                Fail("invalid number");
            }
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E'))
        {
            ++mPosition;
            real = true;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-'))
            {
                ++mPosition;
            }
            if (SkipDigits() == 0)
            {
                Fail("invalid number");
            }
        }
        // The token spans from the sign, if any, to the last digit read.
        const char* first = mText.data() + start;
        const char* last = mText.data() + mPosition;
        if (!real)
        {
            JsonValue::number_integer_t integer = 0;
            // Example: 9223372036854775808 overflows the signed type and is kept as unsigned,
            // while 18446744073709551616 and -9223372036854775809 both fail.
            if (std::from_chars(first, last, integer).ec == std::errc())
            {
                return JsonValue(integer);
            }
            JsonValue::number_unsigned_t natural = 0;
            if (*first != '-' && std::from_chars(first, last, natural).ec == std::errc())
            {
                return JsonValue(natural);
            }
            Fail("integer out of range: " + std::string(first, last));
        }
        const std::string token(first, last);
        // errno is cleared so that an ERANGE can only come from this call. Because the locale is
        // the C locale, "." is read as the decimal point whatever the process's locale.
        errno = 0;
        const double value = ::strtod_l(token.c_str(), nullptr, NumericLocale());
        // Only overflow to infinity fails; an underflow, which may also set ERANGE, keeps the tiny
        // or zero value strtod_l returns.
        if (errno == ERANGE && std::isinf(value))
        {
            Fail("number overflow: " + token);
        }
        return JsonValue(value);
    }

    const std::string& mText;
    std::size_t mPosition;
    std::size_t mValues; // read so far
};

// Texts longer than mscLoggedTextLimit are cut to that many bytes and followed by their full size,
// as in "...[5000 bytes]".
std::string Excerpt(const std::string& text)
{
    if (text.size() <= InterprocessMessage::mscLoggedTextLimit)
    {
        return text;
    }
    return text.substr(0, InterprocessMessage::mscLoggedTextLimit) + "...[" + std::to_string(text.size()) + " bytes]";
}

} // namespace

// Writes any value tree as compact wire text, with no blanks.
std::string InterprocessMessage::WriteJson(const JsonValue& value)
{
    std::string out;
    WriteValue(value, out);
    return out;
}

// Parses one whole text; the temporary reader refers to text only for this call.
JsonValue InterprocessMessage::ReadJson(const std::string& text) { return WireReader(text).ReadDocument(); }

void InterprocessMessage::AppendJsonString(const std::string& text, std::string& out) { WriteString(text, out); }

void InterprocessMessage::AppendJsonReal(double value, std::string& out) { WriteReal(value, out); }

// 24 bytes hold the 20 characters of the most negative long long.
void InterprocessMessage::AppendJsonInteger(long long value, std::string& out)
{
    // The digits std::to_string writes for the integers of the value tree.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

void InterprocessMessage::SetIpcParameterText(std::string key, const std::string& jsonText)
{
    // Stored as a binary value so that WriteValue copies the text verbatim instead of quoting it.
    // The text is not parsed here. Reading the key back with GetValueFor throws, and the error
    // names the kind "null".
    mParameters[key] = JsonValue::binary(JsonValue::binary_t::container_type(jsonText.begin(), jsonText.end()));
}

// Cut to the log limit first, then passed through PrintableText.
std::string InterprocessMessage::LoggedText(const std::string& text)
{
    return ExtensionModule::PrintableText(Excerpt(text));
}

InterprocessMessage::InterprocessMessage(std::string identifier, std::string type)
    : mIdentifier(std::move(identifier)), mType(std::move(type))
{
}

InterprocessMessage::~InterprocessMessage() {}

void InterprocessMessage::SetIpcIdentifier(std::string identifier) { mIdentifier = std::move(identifier); }
void InterprocessMessage::SetIpcType(std::string type) { mType = std::move(type); }
std::string InterprocessMessage::GetIpcIdentifier() { return mIdentifier; }
std::string InterprocessMessage::GetIpcType() { return mType; }

// Writes the keys in the fixed order id, parameters, type. The text is built in a local and
// swapped into out only on success, so out keeps its old content if writing throws. Example: id
// "7", type "PING" and no parameters give {"id":"7","parameters":{},"type":"PING"}.
bool InterprocessMessage::Serialize(std::string& out)
{
    try
    {
        std::string text;
        text.reserve(64);
        text += "{\"id\":";
        WriteString(mIdentifier, text);
        text += ",\"parameters\":";
        WriteObject(mParameters, text);
        text += ",\"type\":";
        WriteString(mType, text);
        text += '}';
        out.swap(text);
        return true;
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "Serialize"),
                                       std::string("Failed to serialize IPC message: ") + error.what());
        return false;
    }
}

// Writes the parameters object alone, exactly as it appears inside Serialize's output.
bool InterprocessMessage::SerializeParameters(std::string& out)
{
    try
    {
        std::string text;
        WriteObject(mParameters, text);
        out.swap(text);
        return true;
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "SerializeParameters"),
                                       std::string("Failed to serialize IPC message: ") + error.what());
        return false;
    }
}

// Text that is not an object is logged and returns false. An object missing "id" or "type" also
// returns false, but with no log line and with the message unchanged.
bool InterprocessMessage::Deserialize(const std::string& text)
{
    try
    {
        JsonValue document = ReadJson(text);
        if (!document.is_object())
        {
            ThrowKindError("Object", document);
        }
        JsonObject& object = document.get_ref<JsonObject&>();
        JsonObject::iterator identifier = object.find("id");
        JsonObject::iterator type = object.find("type");
        if (identifier == object.end() || type == object.end())
        {
            return false;
        }
        std::string value;
        Extract(identifier->second, &value);
        // A non-string id throws before anything changes; a non-string type throws after the
        // identifier has already been replaced.
        mIdentifier = value;
        Extract(type->second, &value);
        mType = value;
        JsonObject::iterator parameters = object.find("parameters");
        // Absent parameters leave the current ones in place; present ones replace them as a whole,
        // moved out of the parsed document.
        if (parameters != object.end())
        {
            if (!parameters->second.is_object())
            {
                ThrowKindError("Object", parameters->second);
            }
            mParameters = std::move(parameters->second.get_ref<JsonObject&>());
        }
        return true;
    }
    catch (const std::exception& error)
    {
        // The peer's text is quoted only in part (the parser's description may quote
        // it too): a log line stays bounded.
        LoggerManager::LogErrorMessage(
            LoggerManager::LOG_COMMUNICATION_MODULE, LoggingModule::LogLabel(this, "Deserialize"),
            "Failed to deserialize IPC message (" + LoggedText(text) + "): " + LoggedText(error.what()));
        return false;
    }
}

// ---- setters ---------------------------------------------------------------

void InterprocessMessage::SetIpcParameters(std::string key, std::string value)
{
    // Setting a key that already exists replaces its value, whatever its kind.
    mParameters[key] = JsonValue(std::move(value));
}
void InterprocessMessage::SetIpcParameters(std::string key, int value) { mParameters[key] = JsonValue(value); }
// A non-finite real is stored as the string "nan" or "inf", so GetValueFor with a double refuses
// it later.
void InterprocessMessage::SetIpcParameters(std::string key, double value) { mParameters[key] = FromDouble(value); }
// Stored as an unsigned number. Read back as an int it gives its low 32 bits as signed: 3000000000
// becomes -1294967296.
void InterprocessMessage::SetIpcParameters(std::string key, unsigned int value) { mParameters[key] = JsonValue(value); }
void InterprocessMessage::SetIpcParameters(std::string key, bool value) { mParameters[key] = JsonValue(value); }
void InterprocessMessage::SetIpcParameters(std::string key, JsonArray value)
{
    mParameters[key] = JsonValue(std::move(value));
}
void InterprocessMessage::SetIpcParameters(std::string key, JsonObject value)
{
    mParameters[key] = JsonValue(std::move(value));
}

// Each overload appends at the end, with the same conversions as SetIpcParameters.
void InterprocessMessage::AddValueToArray(JsonArray& target, std::string value)
{
    target.push_back(JsonValue(std::move(value)));
}
void InterprocessMessage::AddValueToArray(JsonArray& target, int value) { target.push_back(JsonValue(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, double value) { target.push_back(FromDouble(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, unsigned int value) { target.push_back(JsonValue(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, bool value) { target.push_back(JsonValue(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, JsonArray value)
{
    target.push_back(JsonValue(std::move(value)));
}
void InterprocessMessage::AddValueToArray(JsonArray& target, JsonObject value)
{
    target.push_back(JsonValue(std::move(value)));
}

// Each overload replaces any value already held under key.
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, std::string value)
{
    target[key] = JsonValue(std::move(value));
}
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, int value)
{
    target[key] = JsonValue(value);
}
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, double value)
{
    target[key] = FromDouble(value);
}
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, unsigned int value)
{
    target[key] = JsonValue(value);
}
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, bool value)
{
    target[key] = JsonValue(value);
}
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, JsonArray value)
{
    target[key] = JsonValue(std::move(value));
}
void InterprocessMessage::AddValueToObject(JsonObject& target, std::string key, JsonObject value)
{
    target[key] = JsonValue(std::move(value));
}

// True for a key of any kind, null and binary text included.
bool InterprocessMessage::CheckKey(std::string key) { return mParameters.find(key) != mParameters.end(); }

// ---- getters ---------------------------------------------------------------

bool InterprocessMessage::GetValueFor(std::string key, std::string* out)
{
    // Each getter returns false for a missing key and throws std::runtime_error for a key of the
    // wrong kind. None of them catches, so callers must handle the exception.
    return GetFromObject(mParameters, key, out);
}
bool InterprocessMessage::GetValueFor(std::string key, int* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, double* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, bool* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, JsonArray* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, JsonObject* out) { return GetFromObject(mParameters, key, out); }

// source is taken by value, so a named object passed in is copied for each lookup. Missing keys
// and wrong kinds behave as in GetValueFor.
bool InterprocessMessage::GetValueFromObject(JsonObject source, std::string key, std::string* out)
{
    return GetFromObject(source, key, out);
}
bool InterprocessMessage::GetValueFromObject(JsonObject source, std::string key, int* out)
{
    return GetFromObject(source, key, out);
}
bool InterprocessMessage::GetValueFromObject(JsonObject source, std::string key, double* out)
{
    return GetFromObject(source, key, out);
}
bool InterprocessMessage::GetValueFromObject(JsonObject source, std::string key, bool* out)
{
    return GetFromObject(source, key, out);
}
bool InterprocessMessage::GetValueFromObject(JsonObject source, std::string key, JsonArray* out)
{
    return GetFromObject(source, key, out);
}
bool InterprocessMessage::GetValueFromObject(JsonObject source, std::string key, JsonObject* out)
{
    return GetFromObject(source, key, out);
}

// Same by-value source as above; an index past the end returns false, and a wrong kind throws.
bool InterprocessMessage::GetValueFromArray(JsonArray source, uint16_t index, std::string* out)
{
    return GetFromArray(source, index, out);
}
bool InterprocessMessage::GetValueFromArray(JsonArray source, uint16_t index, int* out)
{
    return GetFromArray(source, index, out);
}
bool InterprocessMessage::GetValueFromArray(JsonArray source, uint16_t index, double* out)
{
    return GetFromArray(source, index, out);
}
bool InterprocessMessage::GetValueFromArray(JsonArray source, uint16_t index, bool* out)
{
    return GetFromArray(source, index, out);
}
bool InterprocessMessage::GetValueFromArray(JsonArray source, uint16_t index, JsonArray* out)
{
    return GetFromArray(source, index, out);
}
bool InterprocessMessage::GetValueFromArray(JsonArray source, uint16_t index, JsonObject* out)
{
    return GetFromArray(source, index, out);
}

} // namespace CommunicationModule
