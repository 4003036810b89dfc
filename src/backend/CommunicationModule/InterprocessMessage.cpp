#include "CommunicationModule/InterprocessMessage.h"

#include "LoggingModule/LoggerManager.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

using LoggingModule::LoggerManager;

namespace CommunicationModule
{

namespace
{

// ---- kinds and typed access ------------------------------------------------

const char* KindName(const JsonValue& value)
{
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
    if (std::isinf(value))
    {
        return JsonValue(std::string("inf"));
    }
    return JsonValue(value);
}

// ---- writer ----------------------------------------------------------------

void WriteString(const std::string& text, std::string& out)
{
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
        WriteString(std::isnan(value) ? "nan" : "inf", out);
        return;
    }
    // %g drops trailing zeros and switches to exponent form outside 1e-4 .. 1e16.
    char buffer[32];
    int length = std::snprintf(buffer, sizeof(buffer), "%.16g", value);
    out.append(buffer, static_cast<std::size_t>(length));
}

void WriteValue(const JsonValue& value, std::string& out);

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

// Builds the document from the parser's events, deciding integer or real by the
// text: integers that fit are signed, larger ones unsigned, and an integer too
// large for 64 bits is an error rather than a silently rounded real.
class DocumentBuilder : public nlohmann::json_sax<JsonValue>
{
public:
    explicit DocumentBuilder(JsonValue& root) : mRoot(root) {}

    bool null() override { return Add(JsonValue(nullptr)); }
    bool boolean(bool value) override { return Add(JsonValue(value)); }
    bool number_integer(number_integer_t value) override { return Add(JsonValue(value)); }
    bool number_unsigned(number_unsigned_t value) override
    {
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<number_integer_t>::max()))
        {
            return Add(JsonValue(static_cast<number_integer_t>(value)));
        }
        return Add(JsonValue(value));
    }
    bool number_float(number_float_t value, const string_t& text) override
    {
        if (text.find_first_of(".eE") == string_t::npos)
        {
            throw std::runtime_error("integer out of range: " + text);
        }
        return Add(JsonValue(value));
    }
    bool string(string_t& value) override { return Add(JsonValue(std::move(value))); }
    bool binary(binary_t&) override { throw std::runtime_error("binary value"); }
    bool start_object(std::size_t) override
    {
        mStack.push_back(Add(JsonValue(JsonValue::value_t::object)));
        return true;
    }
    bool key(string_t& name) override
    {
        // A repeated key keeps the last value.
        mpMember = &mStack.back()->get_ref<JsonObject&>()[name];
        return true;
    }
    bool end_object() override
    {
        mStack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        mStack.push_back(Add(JsonValue(JsonValue::value_t::array)));
        return true;
    }
    bool end_array() override
    {
        mStack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        throw std::runtime_error(error.what());
    }

private:
    JsonValue* Add(JsonValue&& value)
    {
        if (mStack.empty())
        {
            mRoot = std::move(value);
            return &mRoot;
        }
        JsonValue* parent = mStack.back();
        if (parent->is_array())
        {
            JsonArray& array = parent->get_ref<JsonArray&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *mpMember = std::move(value);
        return mpMember;
    }

    JsonValue& mRoot;
    std::vector<JsonValue*> mStack;
    JsonValue* mpMember = nullptr;
};

// The parser refuses raw control characters inside strings, which the writer
// emits unchanged: hand them over as \u00XX escapes, which decode to the same byte.
bool EscapeRawControls(const std::string& text, std::string& escaped)
{
    enum
    {
        CODE,
        STRING,
        STRING_ESCAPE,
        LINE_COMMENT,
        BLOCK_COMMENT
    } where = CODE;
    bool changed = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        switch (where)
        {
        case CODE:
            if (c == '"')
            {
                where = STRING;
            }
            else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/')
            {
                where = LINE_COMMENT;
                ++i;
            }
            else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*')
            {
                where = BLOCK_COMMENT;
                ++i;
            }
            break;
        case STRING:
            if (c == '\\')
            {
                where = STRING_ESCAPE;
            }
            else if (c == '"')
            {
                where = CODE;
            }
            else if (static_cast<unsigned char>(c) < 0x20)
            {
                if (!changed)
                {
                    escaped.reserve(text.size() + 16);
                    changed = true;
                }
                escaped.append(text, copied, i - copied);
                char buffer[8];
                std::snprintf(buffer, sizeof(buffer), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                escaped += buffer;
                copied = i + 1;
            }
            break;
        case STRING_ESCAPE: where = STRING; break;
        case LINE_COMMENT:
            if (c == '\n')
            {
                where = CODE;
            }
            break;
        case BLOCK_COMMENT:
            if (c == '*' && i + 1 < text.size() && text[i + 1] == '/')
            {
                where = CODE;
                ++i;
            }
            break;
        }
    }
    if (changed)
    {
        escaped.append(text, copied, std::string::npos);
    }
    return changed;
}

std::string Excerpt(const std::string& text)
{
    if (text.size() <= InterprocessMessage::mscLoggedTextLimit)
    {
        return text;
    }
    return text.substr(0, InterprocessMessage::mscLoggedTextLimit) + "...[" + std::to_string(text.size()) + " bytes]";
}

} // namespace

std::string InterprocessMessage::WriteJson(const JsonValue& value)
{
    std::string out;
    WriteValue(value, out);
    return out;
}

JsonValue InterprocessMessage::ReadJson(const std::string& text)
{
    JsonValue root;
    DocumentBuilder builder(root);
    std::string escaped;
    const std::string& input = EscapeRawControls(text, escaped) ? escaped : text;
    // Not strict: whatever follows the first complete value is ignored.
    if (!JsonValue::sax_parse(input, &builder, nlohmann::json::input_format_t::json, false, true))
    {
        throw std::runtime_error("incomplete JSON text");
    }
    return root;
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
        mIdentifier = value;
        Extract(type->second, &value);
        mType = value;
        JsonObject::iterator parameters = object.find("parameters");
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
            "Failed to deserialize IPC message (" + Excerpt(text) + "): " + Excerpt(error.what()));
        return false;
    }
}

// ---- setters ---------------------------------------------------------------

void InterprocessMessage::SetIpcParameters(std::string key, std::string value)
{
    mParameters[key] = JsonValue(std::move(value));
}
void InterprocessMessage::SetIpcParameters(std::string key, int value) { mParameters[key] = JsonValue(value); }
void InterprocessMessage::SetIpcParameters(std::string key, double value) { mParameters[key] = FromDouble(value); }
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

bool InterprocessMessage::CheckKey(std::string key) { return mParameters.find(key) != mParameters.end(); }

// ---- getters ---------------------------------------------------------------

bool InterprocessMessage::GetValueFor(std::string key, std::string* out)
{
    return GetFromObject(mParameters, key, out);
}
bool InterprocessMessage::GetValueFor(std::string key, int* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, double* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, bool* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, JsonArray* out) { return GetFromObject(mParameters, key, out); }
bool InterprocessMessage::GetValueFor(std::string key, JsonObject* out) { return GetFromObject(mParameters, key, out); }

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
