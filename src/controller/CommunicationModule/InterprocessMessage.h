#ifndef COMMUNICATIONMODULE_INTERPROCESSMESSAGE_H
#define COMMUNICATIONMODULE_INTERPROCESSMESSAGE_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace CommunicationModule
{

// JSON values of the parameters. Objects keep their members in ascending byte
// order of the names (std::map), which is also the order written.
typedef nlohmann::json JsonValue;
typedef nlohmann::json::array_t JsonArray;
typedef nlohmann::json::object_t JsonObject;

// One IPC message of the controller: family ("id"), type and parameters.
//
// Text form: one compact JSON object {"id":...,"parameters":{...},"type":...},
// members sorted by name, strings byte for byte (only '"', '\\' and \b \f \n \r \t
// escaped), integers as integers, reals with 16 significant digits and their
// trailing zeros removed, one digit always kept after the point (45.0, 2.5,
// 1000000000000000.0, 1.0e+20). A NaN or an infinity, which JSON
// cannot carry as a number, is written as the text "nan", "inf" or "-inf".
// The reader takes any member order, C and C++ comments, text after the first
// value (ignored), strings that are not UTF-8, at most mscMaxNestingDepth nested
// arrays and objects.
//
// Getters return false for an absent key (the result untouched) and throw
// std::runtime_error("value type is ACTUAL not WANTED") for a value of another
// JSON kind (0 object, 1 array, 2 string, 3 bool, 4 integer, 5 real, 6 null); an
// integer is accepted where a real is asked.
class InterprocessMessage
{
public:
    InterprocessMessage();
    InterprocessMessage(const InterprocessMessage& other);
    InterprocessMessage& operator=(const InterprocessMessage& other) = default;
    virtual ~InterprocessMessage();

    virtual void SetIpcParameters(std::string key, std::string value);
    virtual void SetIpcParameters(std::string key, int value);
    virtual void SetIpcParameters(std::string key, double value);
    virtual void SetIpcParameters(std::string key, bool value);
    virtual void SetIpcParameters(std::string key, JsonArray value);
    virtual void SetIpcParameters(std::string key, JsonObject value);

    virtual void AddValueToArray(JsonArray& target, std::string value);
    virtual void AddValueToArray(JsonArray& target, int value);
    virtual void AddValueToArray(JsonArray& target, double value);
    virtual void AddValueToArray(JsonArray& target, bool value);
    virtual void AddValueToArray(JsonArray& target, JsonArray value);
    virtual void AddValueToArray(JsonArray& target, JsonObject value);

    virtual void AddValueToObject(JsonObject& target, std::string key, std::string value);
    virtual void AddValueToObject(JsonObject& target, std::string key, int value);
    virtual void AddValueToObject(JsonObject& target, std::string key, double value);
    virtual void AddValueToObject(JsonObject& target, std::string key, bool value);
    virtual void AddValueToObject(JsonObject& target, std::string key, JsonArray value);
    virtual void AddValueToObject(JsonObject& target, std::string key, JsonObject value);

    virtual bool GetValueFor(std::string key, std::string* out);
    virtual bool GetValueFor(std::string key, int* out);
    virtual bool GetValueFor(std::string key, double* out);
    virtual bool GetValueFor(std::string key, bool* out);
    virtual bool GetValueFor(std::string key, JsonArray* out);
    virtual bool GetValueFor(std::string key, JsonObject* out);

    virtual bool GetValueFromObject(JsonObject source, std::string key, std::string* out);
    virtual bool GetValueFromObject(JsonObject source, std::string key, int* out);
    virtual bool GetValueFromObject(JsonObject source, std::string key, double* out);
    virtual bool GetValueFromObject(JsonObject source, std::string key, bool* out);
    virtual bool GetValueFromObject(JsonObject source, std::string key, JsonArray* out);
    virtual bool GetValueFromObject(JsonObject source, std::string key, JsonObject* out);

    virtual bool GetValueFromArray(JsonArray source, uint16_t index, std::string* out);
    virtual bool GetValueFromArray(JsonArray source, uint16_t index, int* out);
    virtual bool GetValueFromArray(JsonArray source, uint16_t index, double* out);
    virtual bool GetValueFromArray(JsonArray source, uint16_t index, bool* out);
    virtual bool GetValueFromArray(JsonArray source, uint16_t index, JsonArray* out);
    virtual bool GetValueFromArray(JsonArray source, uint16_t index, JsonObject* out);

    // A string literal would otherwise pick the bool overload.
    void SetIpcParameters(std::string key, const char* value) { SetIpcParameters(std::move(key), std::string(value)); }
    void AddValueToArray(JsonArray& target, const char* value) { AddValueToArray(target, std::string(value)); }
    void AddValueToObject(JsonObject& target, std::string key, const char* value)
    {
        AddValueToObject(target, std::move(key), std::string(value));
    }

    void SetIpcIdentifier(std::string identifier);
    void SetIpcType(std::string type);
    std::string GetIpcIdentifier();
    std::string GetIpcType();

    bool Serialize(std::string& text);
    bool Deserialize(const std::string& text);
    bool SerializeParameters(std::string& text);

    // The text form of any value, and the reader (of the log configuration too):
    // false, with a null value, when the text is not JSON (or nests deeper than
    // mscMaxNestingDepth).
    static std::string WriteJson(const JsonValue& value);
    static bool ReadJson(const std::string& text, JsonValue& value);

    static constexpr int mscMaxNestingDepth = 64;

private:
    std::string mIdentifier;
    std::string mType;
    JsonObject mParameters;
};

} // namespace CommunicationModule

#endif
