/*
 * Decodes virtual product and event documents from the configuration database into their records,
 * logging each refusal through the shared helpers. A virtual product is read in three passes:
 * monitored settings, per-fieldbus communication settings and services. Each pass runs to its end,
 * so every bad entry is logged and every good one kept, and the result combines the three flags.
 * An event is read by scope. Only scope 1 reads its config, which goes through
 * DeserializeProcessEvent and one of four alarm decoders chosen by alarm type. Range checks and
 * the inverted-threshold warning run only after decoding succeeded, on the values already in the
 * record.
 */
#include "ConfigurationModule/MongoConfigurationSerializer.h"

#include "ConfigurationModule/MongoConfigurationSerializerHelpers.h"

#include <string>

// Virtual product and event documents.

namespace ConfigurationModule
{

using namespace SerializerHelpers;

namespace
{

// Types accepted as the value of a monitored setting: int32, double or string. Any other type
// marks the setting malformed.
bool IsMonitoredValue(const mongo::BSONElement& element)
{
    return element.type() == mongo::NumberInt || element.type() == mongo::NumberDouble ||
           element.type() == mongo::String;
}

// All fields are checked before any member is written.
bool AllNumbers(const mongo::BSONObj& object, std::initializer_list<const char*> names)
{
    // Stops at the first name whose element is missing or is neither int32 nor double; an int64
    // counts as not a number here.
    for (const char* name : names)
    {
        if (!IsNumber(object[name]))
        {
            return false;
        }
    }
    return true;
}

// A delay of 0 passes. Only a negative delay gives a fault line, e.g. -5 gives "'delay' -5 is
// negative".
std::string DelayFault(int delay)
{
    return delay < 0 ? "'delay' " + std::to_string(delay) + " is negative" : std::string();
}

// high only picks the field names for the text, since high and low alarms share one record type.
// The three levels are tested for finiteness first and the delay last, and the first fault wins.
std::string ThresholdFault(const sHighOrLowThresholdAlarmSettingsType& alarm, bool high)
{
    return FirstFault({FiniteFault(high ? "alarmHighThreshold" : "alarmLowThreshold", alarm.mAlarmThreshold),
                       FiniteFault(high ? "warningHighThreshold" : "warningLowThreshold", alarm.mWarningThreshold),
                       FiniteFault(high ? "highHysteresis" : "lowHysteresis", alarm.mHysteresis),
                       DelayFault(alarm.mDelay)});
}

// The numbers of a decoded process event within their ranges. The identifiers of
// "systemData" are read again: on the way into the record any number became an int.
std::string ProcessEventFault(const mongo::BSONObj& config, const sProcessScopeEventConfigurationType& event)
{
    // Called only after DeserializeProcessEvent succeeded, which proved systemData is an object.
    // value is scratch: each IntegerFault overwrites it and only the fault texts matter.
    const mongo::BSONObj data = config["systemData"].embeddedObject();
    long long value = 0;
    // Catches what AnyNumberAsInt let through. A missing productId became 0 in the record but is
    // refused here. A double channelId of 70000.5 truncates to 70000 and gives "'channelId'
    // 70000.5 is outside [0, 65535]".
    const std::string fault = FirstFault({IntegerFault(data["productId"], "productId", INT_MIN, INT_MAX, value),
                                          IntegerFault(data["channelId"], "channelId", 0, 65535, value),
                                          IntegerFault(data["serviceId"], "serviceId", 0, 65535, value)});
    if (!fault.empty())
    {
        return fault;
    }
    // Only alarm types 3 to 6 get past DeserializeProcessEvent, so the default branch stands for
    // type 6, the high-and-low band.
    switch (event.mAlarmType)
    {
    case 3: return DelayFault(event.mAlarmSettings.mBinary.mDelay);
    case 4: return ThresholdFault(event.mAlarmSettings.mHighOrLowThreshold, true);
    case 5: return ThresholdFault(event.mAlarmSettings.mHighOrLowThreshold, false);
    default:
    {
        const sHighAndLowThresholdAlarmSettingsType& band = event.mAlarmSettings.mHighAndLowThreshold;
        return FirstFault({FiniteFault("alarmHighThreshold", band.mAlarmHighThreshold),
                           FiniteFault("alarmLowThreshold", band.mAlarmLowThreshold),
                           FiniteFault("warningHighThreshold", band.mWarningHighThreshold),
                           FiniteFault("warningLowThreshold", band.mWarningLowThreshold),
                           FiniteFault("highHysteresis", band.mHighHysteresis),
                           FiniteFault("lowHysteresis", band.mLowHysteresis), DelayFault(band.mDelay)});
    }
    }
}

// An alarm level on the wrong side of its warning level (a warning level of 0 is none).
// The evaluation takes it as it is; it is only told once, when the event is read.
std::string InvertedLevels(double alarm, double warning, bool high, const char* alarmField, const char* warningField)
{
    // A NaN level fails both comparisons and would be reported, which is why the finiteness checks
    // run before this. For a high alarm, alarm 80 with warning 90 gives "'alarmHighThreshold' 80
    // is below 'warningHighThreshold' 90", while alarm 95 gives nothing.
    if (warning == 0.0 || (high ? alarm >= warning : alarm <= warning))
    {
        return std::string();
    }
    return std::string("'") + alarmField + "' " + NumberText(alarm) + (high ? " is below '" : " is above '") +
           warningField + "' " + NumberText(warning);
}

std::string InvertedThresholds(const sProcessScopeEventConfigurationType& event)
{
    const sHighOrLowThresholdAlarmSettingsType& single = event.mAlarmSettings.mHighOrLowThreshold;
    const sHighAndLowThresholdAlarmSettingsType& band = event.mAlarmSettings.mHighAndLowThreshold;
    switch (event.mAlarmType)
    {
    case 4:
        return InvertedLevels(single.mAlarmThreshold, single.mWarningThreshold, true, "alarmHighThreshold",
                              "warningHighThreshold");
    case 5:
        return InvertedLevels(single.mAlarmThreshold, single.mWarningThreshold, false, "alarmLowThreshold",
                              "warningLowThreshold");
    case 6:
    {
        const std::string high = InvertedLevels(band.mAlarmHighThreshold, band.mWarningHighThreshold, true,
                                                "alarmHighThreshold", "warningHighThreshold");
        const std::string low = InvertedLevels(band.mAlarmLowThreshold, band.mWarningLowThreshold, false,
                                               "alarmLowThreshold", "warningLowThreshold");
        // Joins the two sides with a comma only when both are inverted. With one side empty the
        // result is just the other, and with both empty it is empty.
        return high.empty() || low.empty() ? high + low : high + ", " + low;
    }
    // Binary alarms have no levels to compare.
    default: return std::string();
    }
}

} // namespace

bool MongoConfigurationSerializer::Deserialize(const mongo::BSONObj& document,
                                               sVirtualProductConfigurationType& virtualProduct)
{
    if (!IsUsable(document))
    {
        LogError("Deserialize",
                 "Failed to deserialize virtual product configuration object due to invalid or empty BSON object.");
        return false;
    }
    // An activated field that is missing or not a boolean counts as true. It is written before the
    // format check, so a refused document still changes this member.
    const mongo::BSONElement activated = document["activated"];
    virtualProduct.mActivated = activated.type() == mongo::Bool ? activated.boolean() : true;

    const mongo::BSONElement id = document["_id"];
    const mongo::BSONElement type = document["type"];
    const mongo::BSONElement activeComm = document["activeComm"];
    const mongo::BSONElement commStatus = document["commStatus"];
    const mongo::BSONElement commSettings = document["commSettings"];
    const mongo::BSONElement services = document["services"];
    // Types must match exactly: an _id or commStatus stored as int64 or double is refused here,
    // not converted.
    if (!IsInt32(id) || type.type() != mongo::String || activeComm.type() != mongo::String || !IsInt32(commStatus) ||
        commSettings.type() != mongo::Object || services.type() != mongo::Array)
    {
        LogError("Deserialize", "Failed to deserialize virtual product configuration object due to invalid format.");
        return false;
    }
    // commStatus goes into an 8-bit member, so a value of 300 refuses the whole product with
    // "'commStatus' 300 is outside [0, 255]".
    const std::string commStatusFault = OutsideFault("commStatus", commStatus._numberInt(), 0, 255);
    if (!commStatusFault.empty())
    {
        LogError("Deserialize", "Virtual product " + std::to_string(id._numberInt()) + " refused, " + commStatusFault);
        return false;
    }
    // Written only after every required field has passed, so a document refused above leaves these
    // members as they were.
    virtualProduct.mId = id._numberInt();
    virtualProduct.mType = type.str();
    virtualProduct.mActiveComm = activeComm.str();
    virtualProduct.mCommStatus = static_cast<uint8_t>(commStatus._numberInt());
    const std::string productId = std::to_string(virtualProduct.mId);

    // settings is optional: when it is absent or not an array, no setting is read and settingsOk
    // stays true.
    bool settingsOk = true;
    const mongo::BSONElement settings = document["settings"];
    if (settings.type() == mongo::Array)
    {
        mongo::BSONObjIterator it(settings.embeddedObject());
        while (it.more())
        {
            const mongo::BSONElement element = it.next();
            // A malformed entry fails the product, but the loop goes on, so later entries are
            // still checked and stored.
            if (element.type() != mongo::Object)
            {
                LogError("Deserialize", "Failed to deserialize virtual product settings object of product '" +
                                            productId + "' configuration due to bad monitored setting format.");
                settingsOk = false;
                continue;
            }
            const mongo::BSONObj object = element.embeddedObject();
            const mongo::BSONElement channel = object["channelId"];
            const mongo::BSONElement setting = object["settingId"];
            const mongo::BSONElement value = object["value"];
            if (!IsInt32(channel) || !IsInt32(setting) || !IsMonitoredValue(value))
            {
                LogError("Deserialize", "Failed to deserialize virtual product settings object of product '" +
                                            productId +
                                            "' configuration due to bad monitored setting format (missing fields).");
                settingsOk = false;
                continue;
            }
            // The identifiers go into 16 bits on the product side.
            const std::string fault = FirstFault({OutsideFault("channelId", channel._numberInt(), 0, 65535),
                                                  OutsideFault("settingId", setting._numberInt(), 0, 65535)});
            // Out-of-range identifiers drop only this entry. It is logged, but settingsOk is left
            // alone, so the product can still succeed.
            if (!fault.empty())
            {
                LogError("Deserialize", "Virtual product " + productId + ": monitored setting (" +
                                            std::to_string(channel._numberInt()) + ", " +
                                            std::to_string(setting._numberInt()) + ") refused, " + fault);
                continue;
            }
            // The type check above has already limited value to int32, double or string. A
            // repeated (channelId, settingId) pair keeps the last entry's text.
            std::string text;
            SettingValueToString(value, text);
            virtualProduct.mSettings[std::make_pair(channel._numberInt(), setting._numberInt())] = text;
        }
    }

    bool commOk = true;
    // Each field of commSettings names a fieldbus. Fields that are not objects are skipped with no
    // log and no failure.
    mongo::BSONObjIterator fieldbuses(commSettings.embeddedObject());
    while (fieldbuses.more())
    {
        const mongo::BSONElement fieldbus = fieldbuses.next();
        if (fieldbus.type() != mongo::Object)
        {
            continue;
        }
        const std::string fieldbusName = fieldbus.fieldName();
        DictionnaryType dictionary;
        mongo::BSONObjIterator entries(fieldbus.embeddedObject());
        while (entries.more())
        {
            const mongo::BSONElement entry = entries.next();
            std::string text;
            // An entry whose value cannot be turned into text is left out of the dictionary and
            // fails the product. The other entries of the same fieldbus are still kept.
            if (SettingValueToString(entry, text))
            {
                dictionary[entry.fieldName()] = text;
            }
            else
            {
                LogError("Deserialize", "Failed to deserialize virtual product configuration object of type '" +
                                            virtualProduct.mType + "', bad setting '" + entry.fieldName() +
                                            "' for comm type '" + fieldbusName + "'.");
                commOk = false;
            }
        }
        // The dictionary is stored even when some of its entries failed. A fieldbus name seen
        // twice keeps the later dictionary.
        virtualProduct.mCommSettings[fieldbusName] = dictionary;
    }

    bool servicesOk = true;
    mongo::BSONObjIterator it(services.embeddedObject());
    while (it.more())
    {
        const mongo::BSONElement element = it.next();
        // A service that is not an object fails the product, and the loop moves on to the next
        // service.
        if (element.type() != mongo::Object)
        {
            LogError("Deserialize", "Failed to deserialize virtual product '" + productId +
                                        "' configuration due to bad service format (Not an object).");
            servicesOk = false;
            continue;
        }
        const mongo::BSONObj object = element.embeddedObject();
        const mongo::BSONElement channel = object["channelId"];
        const mongo::BSONElement service = object["serviceId"];
        if (!IsInt32(channel) || !IsInt32(service))
        {
            LogError("Deserialize", "Failed to deserialize virtual product service '" + productId +
                                        "' configuration due to bad service identity format (missing fields).");
            servicesOk = false;
            continue;
        }
        const mongo::BSONElement configurable = object["configurable"];
        const mongo::BSONElement offset = object["offset"];
        sServiceSettingType choice;
        // configurable defaults to false and offset to 0.0 when missing or of another type. offset
        // is read whether or not the service is configurable.
        choice.mConfigurable = configurable.type() == mongo::Bool ? configurable.boolean() : false;
        choice.mOffset = IsNumber(offset) ? offset.numberDouble() : 0.0;
        if (choice.mConfigurable)
        {
            const mongo::BSONElement unit = object["unitId"];
            const mongo::BSONElement resolution = object["resolution"];
            const mongo::BSONElement precision = object["precision"];
            // A configurable service needs unitId as an exact int32, and resolution and precision
            // as numbers. Missing any of them fails the product.
            if (!IsInt32(unit) || !IsNumber(resolution) || !IsNumber(precision))
            {
                LogError("Deserialize", "Failed to deserialize virtual product service '" + productId +
                                            "' configuration due to bad service setting format (missing fields).");
                servicesOk = false;
                continue;
            }
            choice.mUnit = unit._numberInt();
            choice.mResolution = resolution.numberDouble();
            choice.mPrecision = precision.numberDouble();
        }
        else
        {
            // A service that is not configurable gets unit 1 and zero resolution and precision,
            // whatever the document holds.
            choice.mUnit = 1;
            choice.mResolution = 0.0;
            choice.mPrecision = 0.0;
        }
        // As with settings, a range fault drops the service without touching servicesOk. For
        // example, unitId 70000 logs "'unitId' 70000 is outside [0, 65535]" and the service is
        // skipped.
        const std::string fault =
            FirstFault({OutsideFault("channelId", channel._numberInt(), 0, 65535),
                        OutsideFault("serviceId", service._numberInt(), 0, 65535),
                        OutsideFault("unitId", choice.mUnit, 0, 65535), FiniteFault("resolution", choice.mResolution),
                        FiniteFault("offset", choice.mOffset), FiniteFault("precision", choice.mPrecision)});
        if (!fault.empty())
        {
            LogError("Deserialize", "Virtual product " + productId + ": service (" +
                                        std::to_string(channel._numberInt()) + ", " +
                                        std::to_string(service._numberInt()) + ") refused, " + fault);
            continue;
        }
        // Keyed by (channelId, serviceId); a repeated pair keeps the later service.
        virtualProduct.mServices[std::make_tuple(channel._numberInt(), service._numberInt())] = choice;
    }

    // All three passes have run to their ends by this point, so every format fault was logged. The
    // record holds every entry that passed even when false is returned.
    if (!commOk || !settingsOk)
    {
        return false;
    }
    return servicesOk;
}

bool MongoConfigurationSerializer::Deserialize(const mongo::BSONObj& document, sEventConfigurationType& event)
{
    // The number in these lines is the record's identifier as it stands: the reader
    // reuses one record for a whole list.
    const std::string prefix = "Failed to deserialize event configuration object #";
    if (!IsUsable(document))
    {
        LogError("Deserialize", prefix + std::to_string(event.mId) + " due to invalid or empty BSON object.");
        return false;
    }
    const mongo::BSONElement id = document["_id"];
    const mongo::BSONElement type = document["type"];
    const mongo::BSONElement scope = document["scope"];
    const mongo::BSONElement config = document["config"];
    // The three identifiers must be exact int32 and config must be an object. Nothing in the
    // record is written before this check passes.
    if (!IsInt32(id) || !IsInt32(type) || !IsInt32(scope) || config.type() != mongo::Object)
    {
        LogError("Deserialize", prefix + std::to_string(event.mId) + " due to invalid format.");
        return false;
    }
    // Written before the scope is judged, so an event refused for an unknown scope still leaves
    // its new identifier, type and scope in the record.
    event.mId = id._numberInt();
    event.mType = type._numberInt();
    event.mScope = scope._numberInt();
    const mongo::BSONElement activated = document["activated"];
    event.mActivated = activated.type() == mongo::Bool ? activated.boolean() : true;

    // Scopes 2, 3 and 4 are accepted without reading config at all. Any other value refuses the
    // event with two log lines: the unknown scope, then the general failure.
    switch (event.mScope)
    {
    case 1:
    {
        // Order matters here. Decoding fills the record, then the range check reads it along with
        // systemData, and the inverted-threshold test relies on the finite levels that the range
        // check ensured.
        if (!DeserializeProcessEvent(config.embeddedObject(), event.mProcessScopeEvent))
        {
            LogError("Deserialize", prefix + std::to_string(event.mId));
            return false;
        }
        const std::string fault = ProcessEventFault(config.embeddedObject(), event.mProcessScopeEvent);
        // A range fault returns false with the decoded values already in the record.
        if (!fault.empty())
        {
            LogError("Deserialize", "Event " + std::to_string(event.mId) + " refused, " + fault);
            return false;
        }
        const std::string inverted = InvertedThresholds(event.mProcessScopeEvent);
        // Inverted levels only produce a warning; the event is still accepted and evaluated with
        // its levels as given.
        if (!inverted.empty())
        {
            LogWarning("Deserialize", "Event " + std::to_string(event.mId) + ": " + inverted +
                                          " (inverted thresholds, evaluated as configured)");
        }
        return true;
    }
    case 2:
    case 3:
    case 4: return true;
    default:
        LogError("Deserialize",
                 prefix + std::to_string(event.mId) + " due to unknown scope value " + std::to_string(event.mScope));
        LogError("Deserialize", prefix + std::to_string(event.mId));
        return false;
    }
}

bool MongoConfigurationSerializer::DeserializeProcessEvent(const mongo::BSONObj& config,
                                                           sProcessScopeEventConfigurationType& event)
{
    if (!IsUsable(config))
    {
        LogError("DeserializeProcessEvent",
                 "Failed to deserialize process event configuration object due to invalid or empty BSON object.");
        return false;
    }
    const mongo::BSONElement priority = config["priority"];
    const mongo::BSONElement systemData = config["systemData"];
    const mongo::BSONElement alarmType = config["alarmType"];
    const mongo::BSONElement settings = config["settings"];
    // priority and alarmType must be exact int32, and systemData and settings must be objects.
    if (!IsInt32(priority) || systemData.type() != mongo::Object || !IsInt32(alarmType) ||
        settings.type() != mongo::Object)
    {
        LogError("DeserializeProcessEvent",
                 "Failed to deserialize process event configuration object due to invalid format.");
        return false;
    }
    // Written before the alarm type is known to be valid. A failure below leaves these changed,
    // while the alarm settings stay as they were.
    event.mPriority = priority._numberInt();
    event.mAlarmType = alarmType._numberInt();
    const mongo::BSONObj data = systemData.embeddedObject();
    // AnyNumberAsInt never fails: a missing identifier becomes 0, 3.9 becomes 3 and 1e12 becomes
    // INT_MAX. Ranges are checked only by the event-level Deserialize, not by this method.
    event.mProductId = AnyNumberAsInt(data["productId"]);
    event.mSystemDataId = std::make_tuple(AnyNumberAsInt(data["channelId"]), AnyNumberAsInt(data["serviceId"]));

    // Decoded into a local record, so that the union member in use is assigned whole.
    const mongo::BSONObj alarm = settings.embeddedObject();
    switch (event.mAlarmType)
    {
    case 3:
    {
        // Value-initialized and copied into the union only on success, so a failed decode leaves
        // the previous alarm settings untouched.
        sBinaryAlarmSettingsType decoded = sBinaryAlarmSettingsType();
        const bool ok = DeserializeBinaryAlarm(alarm, decoded);
        if (ok)
        {
            event.mAlarmSettings.mBinary = decoded;
        }
        return ok;
    }
    case 4:
    case 5:
    {
        sHighOrLowThresholdAlarmSettingsType decoded = sHighOrLowThresholdAlarmSettingsType();
        // Alarm types 4 and 5 share one record type; the alarm type only picks whether the high or
        // the low field names are read into it.
        const bool ok = event.mAlarmType == 4 ? DeserializeHighThresholdAlarm(alarm, decoded)
                                              : DeserializeLowThresholdAlarm(alarm, decoded);
        if (ok)
        {
            event.mAlarmSettings.mHighOrLowThreshold = decoded;
        }
        return ok;
    }
    case 6:
    {
        sHighAndLowThresholdAlarmSettingsType decoded = sHighAndLowThresholdAlarmSettingsType();
        const bool ok = DeserializeHighAndLowThresholdAlarm(alarm, decoded);
        if (ok)
        {
            event.mAlarmSettings.mHighAndLowThreshold = decoded;
        }
        return ok;
    }
    default:
        // An unknown alarm type such as 7 fails here, with mAlarmType already holding it.
        LogError("DeserializeProcessEvent",
                 "Failed to deserialize process event configuration object due to unknown alarm type " +
                     std::to_string(event.mAlarmType));
        return false;
    }
}

bool MongoConfigurationSerializer::DeserializeBinaryAlarm(const mongo::BSONObj& settings,
                                                          sBinaryAlarmSettingsType& alarm)
{
    if (!IsUsable(settings))
    {
        LogError("DeserializeBinaryAlarm",
                 "Failed to deserialize binary alarm configuration object due to invalid or empty BSON object.");
        return false;
    }
    const mongo::BSONElement value = settings["binaryVal"];
    const mongo::BSONElement delay = settings["delay"];
    // Both fields are checked before either member is written. delay must be an exact int32; its
    // sign is checked later by the event-level range check, not here.
    if (value.type() != mongo::Bool || !IsInt32(delay))
    {
        LogError("DeserializeBinaryAlarm",
                 "Failed to deserialize binary alarm configuration object due to invalid format.");
        return false;
    }
    alarm.mBinaryValue = value.boolean();
    alarm.mDelay = delay._numberInt();
    return true;
}

bool MongoConfigurationSerializer::DeserializeHighThresholdAlarm(const mongo::BSONObj& settings,
                                                                 sHighOrLowThresholdAlarmSettingsType& alarm)
{
    if (!IsUsable(settings))
    {
        LogError(
            "DeserializeHighThresholdAlarm",
            "Failed to deserialize high threshold alarm configuration object due to invalid or empty BSON object.");
        return false;
    }
    // Thresholds may be int32 or double, but delay must be an exact int32. A delay of 5 stored as
    // a double refuses the alarm, while a threshold of 5 stored as int32 is read as 5.0.
    if (!AllNumbers(settings, {"alarmHighThreshold", "warningHighThreshold", "highHysteresis"}) ||
        !IsInt32(settings["delay"]))
    {
        LogError("DeserializeHighThresholdAlarm",
                 "Failed to deserialize high threshold alarm configuration object due to invalid format.");
        return false;
    }
    alarm.mAlarmThreshold = settings["alarmHighThreshold"].numberDouble();
    alarm.mWarningThreshold = settings["warningHighThreshold"].numberDouble();
    alarm.mHysteresis = settings["highHysteresis"].numberDouble();
    alarm.mDelay = settings["delay"]._numberInt();
    return true;
}

bool MongoConfigurationSerializer::DeserializeLowThresholdAlarm(const mongo::BSONObj& settings,
                                                                sHighOrLowThresholdAlarmSettingsType& alarm)
{
    if (!IsUsable(settings))
    {
        LogError("DeserializeLowThresholdAlarm",
                 "Failed to deserialize low threshold alarm configuration object due to invalid or empty BSON object.");
        return false;
    }
    // Same shape as the high decoder, but reads the low field names into the same record members.
    if (!AllNumbers(settings, {"alarmLowThreshold", "warningLowThreshold", "lowHysteresis"}) ||
        !IsInt32(settings["delay"]))
    {
        LogError("DeserializeLowThresholdAlarm",
                 "Failed to deserialize low threshold alarm configuration object due to invalid format.");
        return false;
    }
    alarm.mAlarmThreshold = settings["alarmLowThreshold"].numberDouble();
    alarm.mWarningThreshold = settings["warningLowThreshold"].numberDouble();
    alarm.mHysteresis = settings["lowHysteresis"].numberDouble();
    alarm.mDelay = settings["delay"]._numberInt();
    return true;
}

bool MongoConfigurationSerializer::DeserializeHighAndLowThresholdAlarm(const mongo::BSONObj& settings,
                                                                       sHighAndLowThresholdAlarmSettingsType& alarm)
{
    if (!IsUsable(settings))
    {
        LogError("DeserializeHighAndLowThresholdAlarm", "Failed to deserialize high and low threshold alarm "
                                                        "configuration object due to invalid or empty BSON object.");
        return false;
    }
    // Six numeric levels and an int32 delay are needed. Any one missing or of another type refuses
    // the whole band before any member is written.
    if (!AllNumbers(settings, {"alarmHighThreshold", "alarmLowThreshold", "warningHighThreshold", "warningLowThreshold",
                               "highHysteresis", "lowHysteresis"}) ||
        !IsInt32(settings["delay"]))
    {
        LogError("DeserializeHighAndLowThresholdAlarm",
                 "Failed to deserialize high and low threshold alarm configuration object due to invalid format.");
        return false;
    }
    alarm.mAlarmHighThreshold = settings["alarmHighThreshold"].numberDouble();
    alarm.mAlarmLowThreshold = settings["alarmLowThreshold"].numberDouble();
    alarm.mWarningHighThreshold = settings["warningHighThreshold"].numberDouble();
    alarm.mWarningLowThreshold = settings["warningLowThreshold"].numberDouble();
    alarm.mHighHysteresis = settings["highHysteresis"].numberDouble();
    alarm.mLowHysteresis = settings["lowHysteresis"].numberDouble();
    alarm.mDelay = settings["delay"]._numberInt();
    return true;
}

} // namespace ConfigurationModule
