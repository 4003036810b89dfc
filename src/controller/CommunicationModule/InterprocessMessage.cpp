/*
 * Turns IPC messages into JSON text and back with its own writer and reader over the JsonValue
 * tree, and gives typed access to a message's parameters. Serialize writes the identifier, the
 * parameters object and the type in that fixed order; Deserialize runs Reader over the text and
 * wants an object whose "id" and "type" are strings. Typed getters go through GetFromObject or
 * GetFromArray and then Extract: a missing key or index gives false, while a value of another kind
 * throws a runtime_error. Serialize and Deserialize catch and log what is thrown; the getters
 * leave it to their caller.
 */
#include "CommunicationModule/InterprocessMessage.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{

// ---- kinds and typed access ------------------------------------------------

// The kind numbers of the error texts.
enum eKind
{
    // These numbers appear in CheckKind's error text: "value type is 2 not 4" means a string was
    // found where an integer was wanted.
    KIND_OBJECT = 0,
    KIND_ARRAY = 1,
    KIND_STRING = 2,
    KIND_BOOL = 3,
    KIND_INTEGER = 4,
    KIND_REAL = 5,
    KIND_NULL = 6
};

// Signed and unsigned integers share KIND_INTEGER, so callers never see which of the two the
// reader stored; null and every type not listed fall to KIND_NULL.
int KindOf(const JsonValue& value)
{
    switch (value.type())
    {
    case JsonValue::value_t::object: return KIND_OBJECT;
    case JsonValue::value_t::array: return KIND_ARRAY;
    case JsonValue::value_t::string: return KIND_STRING;
    case JsonValue::value_t::boolean: return KIND_BOOL;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return KIND_INTEGER;
    case JsonValue::value_t::number_float: return KIND_REAL;
    default: return KIND_NULL;
    }
}

// Throws instead of returning false, so a present value of the wrong kind is an error, while an
// absent one is a plain false in GetFromObject.
void CheckKind(const JsonValue& value, int wanted)
{
    const int actual = KindOf(value);
    if (actual != wanted)
    {
        throw std::runtime_error("value type is " + std::to_string(actual) + " not " + std::to_string(wanted));
    }
}

void Extract(const JsonValue& value, std::string* out)
{
    CheckKind(value, KIND_STRING);
    *out = value.get_ref<const std::string&>();
}

// Accepts any integer the reader can store, signed or unsigned, and keeps its low 32 bits:
// 4294967297 (2^32 + 1) gives 1, 4294967295 gives -1, and -1 stays -1. A real such as 3.0 is
// refused with kind 5 not 4.
void Extract(const JsonValue& value, int* out)
{
    CheckKind(value, KIND_INTEGER);
    // The low 32 bits, as a signed value.
    const uint64_t bits = value.is_number_unsigned()
                              ? value.get_ref<const JsonValue::number_unsigned_t&>()
                              : static_cast<uint64_t>(value.get_ref<const JsonValue::number_integer_t&>());
    *out = static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// Integers are accepted as well as reals, so a peer may send 45 where 45.0 is meant; integers
// beyond 2^53 are rounded to the nearest double by the conversion.
void Extract(const JsonValue& value, double* out)
{
    if (value.is_number_unsigned())
    {
        *out = static_cast<double>(value.get_ref<const JsonValue::number_unsigned_t&>());
        return;
    }
    if (value.is_number_integer())
    {
        *out = static_cast<double>(value.get_ref<const JsonValue::number_integer_t&>());
        return;
    }
    CheckKind(value, KIND_REAL);
    *out = value.get_ref<const JsonValue::number_float_t&>();
}

void Extract(const JsonValue& value, bool* out)
{
    CheckKind(value, KIND_BOOL);
    *out = value.get_ref<const JsonValue::boolean_t&>();
}

// The array and object forms copy the whole subtree into *out.
void Extract(const JsonValue& value, JsonArray* out)
{
    CheckKind(value, KIND_ARRAY);
    *out = value.get_ref<const JsonArray&>();
}

void Extract(const JsonValue& value, JsonObject* out)
{
    CheckKind(value, KIND_OBJECT);
    *out = value.get_ref<const JsonObject&>();
}

// False only when the key is absent; a present value of the wrong kind throws from Extract, and
// *out is written only on success.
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

// The index is a uint16_t, so only the first 65536 elements can be reached; an index at or past
// the size gives false.
template <typename T>
bool GetFromArray(const JsonArray& source, uint16_t index, T* out)
{
    if (index >= source.size())
    {
        return false;
    }
    Extract(source[index], out);
    return true;
}

// ---- writer ----------------------------------------------------------------

void WriteString(const std::string& text, std::string& out)
{
    // Only the quote, the backslash and five control characters are escaped. Every other byte,
    // other control characters and non-UTF-8 bytes included, is copied as it is. Reader also
    // accepts such bytes inside a string, so the text reads back unchanged.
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
    // NaN and the infinities have no JSON number form and are written as the strings "nan", "inf"
    // and "-inf". They therefore read back as strings, and Extract to a double then throws with
    // kind 2 not 5.
    if (std::isnan(value))
    {
        WriteString("nan", out);
        return;
    }
    if (std::isinf(value))
    {
        WriteString(value > 0 ? "inf" : "-inf", out);
        return;
    }
    // printf's "%.16g" (16 significant digits, trailing zeros and a bare point
    // dropped; the C++ library gives the same text without printf's cost or its
    // locale), then ".0" where no digit follows the point: 45.0, 2.5, 1.0e+20,
    // 1000000000000000.0.
    char buffer[32];
    // 32 bytes hold the longest 16-digit form, such as -1.234567890123457e-308 (23 characters).
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 16);
    const char* const first = buffer;
    const char* const last = written.ptr;
    // The mantissa is copied up to the 'e', or whole when there is none (find then returns last),
    // so ".0" lands before the exponent: 1e+20 is split into "1" and "e+20".
    const char* const exponent = std::find(first, last, 'e');
    out.append(first, exponent);
    if (std::find(first, exponent, '.') == exponent)
    {
        out += ".0";
    }
    out.append(exponent, last);
}

// Declared ahead because objects and arrays hold values and WriteValue writes objects, so the two
// functions call each other.
void WriteValue(const JsonValue& value, std::string& out);

// Members are written in the object's iteration order, with a comma before every member but the
// first; an empty object gives {}.
void WriteObject(const JsonObject& object, std::string& out)
{
    out += '{';
    bool first = true;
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

// Signed and unsigned integers are written with to_string, so 18446744073709551615 keeps every
// digit; null and any type not listed are written as null.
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
    default: out += "null"; break;
    }
}

// ---- reader ----------------------------------------------------------------

// A JSON reader that keeps the bytes of strings as they came (a peer's text need
// not be UTF-8) and bounds the nesting, so a hostile text can neither be refused
// for its bytes nor exhaust the stack. It reads the first value of the text.
class Reader
{
public:
    // Holds a reference to the text, so a Reader must not outlive the string it was made from;
    // ReadJson uses it within one expression.
    explicit Reader(const std::string& text) : mText(text), mAt(0) {}

    // Text after the first value is not looked at, so {"a":1} x succeeds with the object.
    bool Read(JsonValue& value) { return SkipBlanks() && ReadValue(value, 0); }

private:
    bool AtEnd() const { return mAt >= mText.size(); }
    // Must only be called when AtEnd is false.
    char Peek() const { return mText[mAt]; }

    // Blanks and C and C++ comments; false for a comment that never ends.
    bool SkipBlanks()
    {
        while (!AtEnd())
        {
            const char c = Peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            {
                ++mAt;
            }
            else if (c == '/' && mAt + 1 < mText.size() && mText[mAt + 1] == '/')
            {
                // A // comment runs to the next newline, or to the end of the text when there is
                // none.
                const std::size_t end = mText.find('\n', mAt + 2);
                mAt = end == std::string::npos ? mText.size() : end + 1;
            }
            else if (c == '/' && mAt + 1 < mText.size() && mText[mAt + 1] == '*')
            {
                const std::size_t end = mText.find("*/", mAt + 2);
                if (end == std::string::npos)
                {
                    return false;
                }
                mAt = end + 2;
            }
            else
            {
                return true;
            }
        }
        return true;
    }

    // depth counts the containers open around the value: Read starts at 0 and each { or [ adds
    // one, so the inner array of [[1]] is at 2. ReadItems refuses a container whose depth exceeds
    // mscMaxNestingDepth before reading any of it.
    bool ReadValue(JsonValue& value, int depth)
    {
        if (AtEnd())
        {
            return false;
        }
        switch (Peek())
        {
        case '{': return ReadObject(value, depth + 1);
        case '[': return ReadArray(value, depth + 1);
        case '"':
        {
            std::string text;
            if (!ReadString(text))
            {
                return false;
            }
            value = JsonValue(std::move(text));
            return true;
        }
        case 't': return ReadWord("true", JsonValue(true), value);
        case 'f': return ReadWord("false", JsonValue(false), value);
        case 'n': return ReadWord("null", JsonValue(nullptr), value);
        // Anything else is tried as a number, which also refuses characters that cannot start one,
        // such as + or a closing bracket.
        default: return ReadNumber(value);
        }
    }

    // The word must match in full: "tru" at the end of the text fails, while "trueish" reads true
    // and leaves "ish", which the next separator check in a container then refuses.
    bool ReadWord(const char* word, JsonValue result, JsonValue& value)
    {
        const std::string expected(word);
        if (mText.compare(mAt, expected.size(), expected) != 0)
        {
            return false;
        }
        mAt += expected.size();
        value = std::move(result);
        return true;
    }

    // The items of an array or an object up to its closing character, each read
    // by readItem (which leaves the position after the item); the opening
    // character is at the position.
    template <typename ReadItem>
    bool ReadItems(char close, int depth, ReadItem readItem)
    {
        // The bound is checked before the opening character is consumed, so too deep a text fails
        // without growing the stack further.
        if (depth > InterprocessMessage::mscMaxNestingDepth)
        {
            return false;
        }
        ++mAt;
        if (!SkipBlanks() || AtEnd())
        {
            return false;
        }
        // An empty container, such as {} or [ ], ends here without calling readItem.
        if (Peek() == close)
        {
            ++mAt;
            return true;
        }
        for (;;)
        {
            if (!readItem() || !SkipBlanks() || AtEnd())
            {
                return false;
            }
            // After each item only the closing character or a comma may follow. After a comma
            // readItem runs again, so a trailing comma as in [1,] fails when ] is read as a value.
            const char next = mText[mAt++];
            if (next == close)
            {
                return true;
            }
            if (next != ',' || !SkipBlanks())
            {
                return false;
            }
        }
    }

    bool ReadObject(JsonValue& value, int depth)
    {
        // The value becomes an empty object first and is filled in place; on failure the partly
        // filled tree stays in value, which ReadJson discards.
        value = JsonValue(JsonValue::value_t::object);
        JsonObject& object = value.get_ref<JsonObject&>();
        return ReadItems('}', depth, [&]() {
            std::string name;
            // A member name must be a quoted string followed, after blanks, by a colon: {a:1} and
            // {"a" 1} both fail here.
            if (AtEnd() || Peek() != '"' || !ReadString(name) || !SkipBlanks() || AtEnd() || Peek() != ':')
            {
                return false;
            }
            ++mAt;
            // A repeated name keeps its last value.
            JsonValue member;
            // depth is passed on unchanged because ReadValue adds one itself when the member is a
            // container.
            if (!SkipBlanks() || !ReadValue(member, depth))
            {
                return false;
            }
            object[name] = std::move(member);
            return true;
        });
    }

    bool ReadArray(JsonValue& value, int depth)
    {
        value = JsonValue(JsonValue::value_t::array);
        JsonArray& array = value.get_ref<JsonArray&>();
        return ReadItems(']', depth, [&]() {
            JsonValue element;
            if (!ReadValue(element, depth))
            {
                return false;
            }
            array.push_back(std::move(element));
            return true;
        });
    }

    bool ReadHex4(unsigned& unit)
    {
        if (mText.size() - mAt < 4)
        {
            return false;
        }
        unit = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char c = mText[mAt++];
            unit <<= 4;
            if (c >= '0' && c <= '9')
            {
                unit |= static_cast<unsigned>(c - '0');
            }
            else if (c >= 'a' && c <= 'f')
            {
                unit |= static_cast<unsigned>(c - 'a' + 10);
            }
            else if (c >= 'A' && c <= 'F')
            {
                unit |= static_cast<unsigned>(c - 'A' + 10);
            }
            else
            {
                return false;
            }
        }
        return true;
    }

    // Encodes a code point as UTF-8 by its size: 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC. A
    // lone surrogate such as 0xD800 falls in the three-byte branch and gives ED A0 80.
    static void AppendUtf8(unsigned code, std::string& out)
    {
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

    // \uXXXX: a surrogate pair makes one character; a lone surrogate is kept as
    // its own three bytes.
    bool ReadUnicodeEscape(std::string& out)
    {
        unsigned unit = 0;
        if (!ReadHex4(unit))
        {
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && mText.compare(mAt, 2, "\\u") == 0)
        {
            const std::size_t resume = mAt;
            mAt += 2;
            unsigned low = 0;
            if (ReadHex4(low) && low >= 0xDC00 && low <= 0xDFFF)
            {
                AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
                return true;
            }
            // Not a low surrogate: the position goes back to the backslash, since ReadHex4 may
            // have moved it, and ReadString's loop then reads the second escape again on its own.
            mAt = resume;
        }
        AppendUtf8(unit, out);
        return true;
    }

    // Each run of bytes up to a quote or backslash is copied in one append, with no check of its
    // bytes. A text that ends before the closing quote fails, and so does any escape not listed
    // below.
    bool ReadString(std::string& out)
    {
        ++mAt; // '"'
        for (;;)
        {
            const std::size_t stop = mText.find_first_of("\"\\", mAt);
            if (stop == std::string::npos)
            {
                return false;
            }
            out.append(mText, mAt, stop - mAt);
            mAt = stop + 1;
            if (mText[stop] == '"')
            {
                return true;
            }
            // A backslash that is the last character of the text has nothing to escape and fails.
            if (AtEnd())
            {
                return false;
            }
            const char escape = mText[mAt++];
            switch (escape)
            {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (!ReadUnicodeEscape(out))
                {
                    return false;
                }
                break;
            default: return false;
            }
        }
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    std::size_t SkipDigits(std::size_t at) const
    {
        while (at < mText.size() && IsDigit(mText[at]))
        {
            ++at;
        }
        return at;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer when there is
    // neither fraction nor exponent (refused beyond 64 bits), else a real.
    bool ReadNumber(JsonValue& value)
    {
        const std::size_t start = mAt;
        std::size_t at = mAt;
        // Only a minus sign may lead; +1 and .5 fail at the digit test below.
        const bool negative = mText[at] == '-';
        if (negative)
        {
            ++at;
        }
        if (at >= mText.size() || !IsDigit(mText[at]))
        {
            return false;
        }
        const std::size_t integerStart = at;
        // A leading 0 is taken alone, so 012 reads 0 and leaves 12, which the next separator check
        // in a container refuses.
        at = mText[at] == '0' ? at + 1 : SkipDigits(at);
        const std::size_t integerEnd = at;
        bool real = false;
        if (at < mText.size() && mText[at] == '.')
        {
            if (at + 1 >= mText.size() || !IsDigit(mText[at + 1]))
            {
                return false;
            }
            at = SkipDigits(at + 1);
            real = true;
        }
        if (at < mText.size() && (mText[at] == 'e' || mText[at] == 'E'))
        {
            ++at;
            if (at < mText.size() && (mText[at] == '+' || mText[at] == '-'))
            {
                ++at;
            }
            if (at >= mText.size() || !IsDigit(mText[at]))
            {
                return false;
            }
            at = SkipDigits(at);
            real = true;
        }
        mAt = at;
        const char* const first = mText.data() + start;
        const char* const last = mText.data() + at;
        if (real)
        {
            double number = 0.0;
            // from_chars reports a value beyond double's range as an error, so 1e400 is refused
            // rather than read as an infinity.
            const std::from_chars_result result = std::from_chars(first, last, number);
            if (result.ec != std::errc() || result.ptr != last)
            {
                return false;
            }
            value = JsonValue(number);
            return true;
        }
        // Only the digits are parsed, without the sign; anything above 18446744073709551615 makes
        // from_chars report an error and the number is refused.
        uint64_t magnitude = 0;
        const std::from_chars_result result =
            std::from_chars(mText.data() + integerStart, mText.data() + integerEnd, magnitude);
        if (result.ec != std::errc())
        {
            return false;
        }
        const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (negative)
        {
            // A negative integer may reach 2^63 in magnitude. Exactly 2^63 is mapped straight to
            // the smallest int64_t, because negating it as an int64_t would overflow; -0 gives the
            // integer 0.
            if (magnitude > largest + 1)
            {
                return false;
            }
            value = JsonValue(static_cast<JsonValue::number_integer_t>(
                magnitude == largest + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude)));
            return true;
        }
        // Positive integers up to the largest int64_t are stored signed, larger ones such as
        // 9223372036854775808 unsigned; KindOf treats both as integers.
        if (magnitude <= largest)
        {
            value = JsonValue(static_cast<JsonValue::number_integer_t>(magnitude));
        }
        else
        {
            value = JsonValue(static_cast<JsonValue::number_unsigned_t>(magnitude));
        }
        return true;
    }

    const std::string& mText;
    std::size_t mAt;
};

} // namespace

std::string InterprocessMessage::WriteJson(const JsonValue& value)
{
    std::string out;
    WriteValue(value, out);
    return out;
}

// The tree is moved into value only after a full read, so a failed read leaves value null rather
// than half filled.
bool InterprocessMessage::ReadJson(const std::string& text, JsonValue& value)
{
    JsonValue result;
    if (!Reader(text).Read(result))
    {
        value = JsonValue();
        return false;
    }
    value = std::move(result);
    return true;
}

// A default message carries the identifier and type "NONE" and an empty parameters object.
InterprocessMessage::InterprocessMessage() : mIdentifier("NONE"), mType("NONE") {}

InterprocessMessage::InterprocessMessage(const InterprocessMessage& other)
    : mIdentifier(other.mIdentifier), mType(other.mType), mParameters(other.mParameters)
{
}

InterprocessMessage::~InterprocessMessage() {}

void InterprocessMessage::SetIpcIdentifier(std::string identifier) { mIdentifier = std::move(identifier); }
void InterprocessMessage::SetIpcType(std::string type) { mType = std::move(type); }
std::string InterprocessMessage::GetIpcIdentifier() { return mIdentifier; }
std::string InterprocessMessage::GetIpcType() { return mType; }

// Builds the text in a local string and swaps it into text only at the end, so on a failure text
// keeps what it held. The layout is always id, parameters, type, e.g.
// {"id":"A","parameters":{},"type":"B"}.
bool InterprocessMessage::Serialize(std::string& text)
{
    try
    {
        std::string out;
        out.reserve(64);
        out += "{\"id\":";
        WriteString(mIdentifier, out);
        out += ",\"parameters\":";
        WriteObject(mParameters, out);
        out += ",\"type\":";
        WriteString(mType, out);
        out += '}';
        text.swap(out);
        return true;
    }
    catch (const std::exception& error)
    {
        // Any std::exception from the writer, such as a failed allocation, is logged and reported
        // as false.
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "Serialize"),
                                       std::string("Failed to serialize IPC message: ") + error.what());
        return false;
    }
}

// Writes only the parameters object, {} when there are none, with the same swap-on-success rule as
// Serialize.
bool InterprocessMessage::SerializeParameters(std::string& text)
{
    try
    {
        std::string out;
        WriteObject(mParameters, out);
        text.swap(out);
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

bool InterprocessMessage::Deserialize(const std::string& text)
{
    try
    {
        // A text that is not JSON leaves a null value, which the object test refuses.
        JsonValue document;
        ReadJson(text, document);
        CheckKind(document, KIND_OBJECT);
        JsonObject& object = document.get_ref<JsonObject&>();
        JsonObject::iterator identifier = object.find("id");
        JsonObject::iterator type = object.find("type");
        // A missing id or type is refused without a log entry; one present with another kind
        // throws below and is logged.
        if (identifier == object.end() || type == object.end())
        {
            return false;
        }
        Extract(identifier->second, &mIdentifier);
        Extract(type->second, &mType);
        JsonObject::iterator parameters = object.find("parameters");
        // parameters is optional: without it the message keeps the parameters it already held, and
        // a parameters value that is not an object throws.
        if (parameters != object.end())
        {
            CheckKind(parameters->second, KIND_OBJECT);
            // Moved out of the local document, which is discarded at the end of the call.
            mParameters = std::move(parameters->second.get_ref<JsonObject&>());
        }
        return true;
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_COMMUNICATION_MODULE,
                                       LoggingModule::LogLabel(this, "Deserialize"),
                                       "Failed to deserialize IPC message (" + LoggingModule::QuotedText(text) +
                                           "): " + LoggingModule::QuotedText(error.what()));
        return false;
    }
}

// ---- setters ---------------------------------------------------------------

void InterprocessMessage::SetIpcParameters(std::string key, std::string value)
{
    // Every setter replaces any value already stored under the key.
    mParameters[key] = JsonValue(std::move(value));
}
void InterprocessMessage::SetIpcParameters(std::string key, int value) { mParameters[key] = JsonValue(value); }
void InterprocessMessage::SetIpcParameters(std::string key, double value) { mParameters[key] = JsonValue(value); }
void InterprocessMessage::SetIpcParameters(std::string key, bool value) { mParameters[key] = JsonValue(value); }
void InterprocessMessage::SetIpcParameters(std::string key, JsonArray value)
{
    mParameters[key] = JsonValue(std::move(value));
}
void InterprocessMessage::SetIpcParameters(std::string key, JsonObject value)
{
    mParameters[key] = JsonValue(std::move(value));
}

// Appends at the end of target, with no check of kind against the array's other elements.
void InterprocessMessage::AddValueToArray(JsonArray& target, std::string value)
{
    target.push_back(JsonValue(std::move(value)));
}
void InterprocessMessage::AddValueToArray(JsonArray& target, int value) { target.push_back(JsonValue(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, double value) { target.push_back(JsonValue(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, bool value) { target.push_back(JsonValue(value)); }
void InterprocessMessage::AddValueToArray(JsonArray& target, JsonArray value)
{
    target.push_back(JsonValue(std::move(value)));
}
void InterprocessMessage::AddValueToArray(JsonArray& target, JsonObject value)
{
    target.push_back(JsonValue(std::move(value)));
}

// Replaces any value already stored under the key in target.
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

// ---- getters ---------------------------------------------------------------

bool InterprocessMessage::GetValueFor(std::string key, std::string* out)
{
    // Reads a parameter through GetFromObject: false when the key is absent, a thrown
    // runtime_error when its kind differs from what *out wants. The int and double forms follow
    // Extract's rules (low 32 bits, integers accepted as reals).
    return GetFromObject(mParameters, key, out);
}
bool InterprocessMessage::GetValueFor(std::string key, int* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, double* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, bool* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, JsonArray* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, JsonObject* out) { return GetFromObject(mParameters, key, out); }

// source is taken by value, so each call copies the whole object before the lookup.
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

// Same rules as GetValueFor, with a uint16_t index; source is copied on each call.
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
