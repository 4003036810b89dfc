#ifndef COMMUNICATIONMODULE_INTERPROCESSMESSAGE_H
#define COMMUNICATIONMODULE_INTERPROCESSMESSAGE_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace CommunicationModule
{

// JSON values of the message parameters. Objects keep their members in
// ascending byte order of the keys (std::map), which is also the order written.
typedef nlohmann::json JsonValue;
typedef nlohmann::json::array_t JsonArray;
typedef nlohmann::json::object_t JsonObject;

// One IPC message: family ("id"), operation ("type") and named parameters.
//
// The order of the virtual operations is part of the plug-in interface: keep it.
// Getters return false for an absent key and throw std::runtime_error
// ("get_value< WANTED > called on ACTUAL Value") for a value of another kind.
class InterprocessMessage
{
public:
    InterprocessMessage(std::string identifier, std::string type);
    InterprocessMessage(const InterprocessMessage&) = default;
    InterprocessMessage(InterprocessMessage&&) = default;
    InterprocessMessage& operator=(const InterprocessMessage&) = default;
    InterprocessMessage& operator=(InterprocessMessage&&) = default;
    virtual ~InterprocessMessage();

    void SetIpcIdentifier(std::string identifier);
    void SetIpcType(std::string type);
    std::string GetIpcIdentifier();
    std::string GetIpcType();

    bool Serialize(std::string& out);
    bool Deserialize(const std::string& text);
    bool SerializeParameters(std::string& out);

    virtual void SetIpcParameters(std::string key, std::string value);
    virtual void SetIpcParameters(std::string key, int value);
    virtual void SetIpcParameters(std::string key, double value);
    virtual void SetIpcParameters(std::string key, unsigned int value);
    virtual void SetIpcParameters(std::string key, bool value);
    virtual void SetIpcParameters(std::string key, JsonArray value);
    virtual void SetIpcParameters(std::string key, JsonObject value);

    virtual void AddValueToArray(JsonArray& target, std::string value);
    virtual void AddValueToArray(JsonArray& target, int value);
    virtual void AddValueToArray(JsonArray& target, double value);
    virtual void AddValueToArray(JsonArray& target, unsigned int value);
    virtual void AddValueToArray(JsonArray& target, bool value);
    virtual void AddValueToArray(JsonArray& target, JsonArray value);
    virtual void AddValueToArray(JsonArray& target, JsonObject value);

    virtual void AddValueToObject(JsonObject& target, std::string key, std::string value);
    virtual void AddValueToObject(JsonObject& target, std::string key, int value);
    virtual void AddValueToObject(JsonObject& target, std::string key, double value);
    virtual void AddValueToObject(JsonObject& target, std::string key, unsigned int value);
    virtual void AddValueToObject(JsonObject& target, std::string key, bool value);
    virtual void AddValueToObject(JsonObject& target, std::string key, JsonArray value);
    virtual void AddValueToObject(JsonObject& target, std::string key, JsonObject value);

    virtual bool CheckKey(std::string key);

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

    // A parameter given as its wire text, ready-made with the writer's pieces below
    // (a large message built in one pass, such as the change watcher's, would
    // otherwise cost a value tree many times the size of its text). Serialize writes
    // it verbatim in its place among the other parameters; it is not meant to be
    // read back: the getters see a value of no kind they serve.
    void SetIpcParameterText(std::string key, const std::string& jsonText);

    // Text form of the wire: sorted keys, no blanks, "%.16g" reals, minimal escapes.
    static std::string WriteJson(const JsonValue& value);
    // The same text forms, appended: a string, a real (NaN as "nan", an infinity as
    // "inf"), an integer.
    static void AppendJsonString(const std::string& text, std::string& out);
    static void AppendJsonReal(double value, std::string& out);
    static void AppendJsonInteger(long long value, std::string& out);
    // Reader of the wire: comments allowed, text after the first value ignored,
    // integer or real decided by the text, string bytes kept as they come (UTF-8
    // or not), at most mscNestingLimit nested containers and mscValueLimit values. Throws
    // std::runtime_error on bad text.
    static JsonValue ReadJson(const std::string& text);

    // A peer's text as a log line may quote it: at most mscLoggedTextLimit bytes,
    // control characters replaced, so it can neither flood nor forge lines.
    static std::string LoggedText(const std::string& text);

    // Longest part of a received text quoted in a log line.
    static constexpr std::size_t mscLoggedTextLimit = 256;
    // Deepest nesting of arrays and objects a received text may have (the
    // envelope counts as one); every message of the system needs fewer than 8.
    static constexpr std::size_t mscNestingLimit = 64;
    // Most values (objects, arrays, strings, numbers, literals) a received text may
    // hold: the largest message of the system, a "DATA_INIT" of 65,535 starting
    // values, holds 393,215. Each costs the reader about 100 bytes however short its
    // text: a frame of 8 MiB of empty objects would otherwise take some 270 MB.
    static constexpr std::size_t mscValueLimit = 512 * 1024;

private:
    std::string mIdentifier;
    std::string mType;
    JsonObject mParameters;
};

} // namespace CommunicationModule

#endif
