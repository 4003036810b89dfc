/*
 * Turns BSON documents from the configuration database into the records of ConfigurationTypes.h:
 * the logging section, a fieldbus catalogue entry, and a catalogue product with its per-fieldbus
 * groups, channels, commands and authentications. Each parser checks field types and number ranges
 * and logs what it drops. It returns false for a malformed document, yet still fills in whatever
 * it could decode. Within a product, elements with out-of-range numbers are dropped one by one
 * without failing the product, while structural faults, unrepresentable values and a product
 * without services do fail it. MaskSecrets copies a document with the authentication register
 * values hidden.
 */
#include "ConfigurationModule/MongoConfigurationSerializer.h"

#include "ConfigurationModule/MongoConfigurationSerializerHelpers.h"
#include "ExtensionModule/PrintableText.h"

#include <set>
#include <stdexcept>

// Logging, fieldbus catalogue and product catalogue documents.

namespace ConfigurationModule
{

using namespace SerializerHelpers;

namespace
{

// Outcome of one setting or service element of a channel.
enum eElementOutcome
{
    // The element is stored in the channel, and the document still counts as good.
    ELEMENT_STORED,
    // The element is dropped with a log line, and the document still counts as good.
    ELEMENT_SKIPPED,
    // The element holds a value that cannot be represented: the whole document is refused.
    ELEMENT_BREAKS_DOCUMENT
};

// "valueIfNotAvail" of a setting or service. A text keeps double precision except for
// single-precision formats, where the device value itself is a float.
bool ReadValueNotAvailable(const mongo::BSONElement& element, bool acceptInt64, eValueFormatType format, bool& hasValue,
                           double& value)
{
    // A missing field leaves hasValue as the caller set it, which is false for a freshly built
    // record.
    if (element.eoo())
    {
        return true;
    }
    // Set before decoding; each branch that cannot use the value clears it again.
    hasValue = true;
    switch (element.type())
    {
    case mongo::NumberInt: value = element._numberInt(); return true;
    case mongo::NumberDouble: value = element._numberDouble(); return true;
    // Only services accept 64-bit integers; for a setting the field is ignored, and the call still
    // succeeds.
    case mongo::NumberLong:
        if (acceptInt64)
        {
            value = static_cast<double>(element._numberLong());
        }
        else
        {
            hasValue = false;
        }
        return true;
    case mongo::String:
        try
        {
            const std::string text = element.str();
            // Example: "1e39" parses as a double, but std::stof throws out_of_range for it, so for
            // VALUE_FORMAT_IEE754_32 that text breaks the document.
            value = (format == VALUE_FORMAT_IEE754_32) ? static_cast<double>(std::stof(text)) : std::stod(text);
            return true;
        }
        catch (const std::invalid_argument&)
        {
            LogError("ParseChannels", "Exception occured during parse of not available value");
            hasValue = false;
            return true;
        }
        catch (const std::out_of_range&)
        {
            LogError("ParseChannels", "Exception occured during parse of not available value");
            hasValue = false;
            return false;
        }
    // Other BSON types, such as a boolean, drop the value and still succeed.
    default: hasValue = false; return true;
    }
}

// A non-object element breaks the document, while missing or out-of-range numbers only skip the
// setting. A setting whose not-available value cannot be represented is still stored, but the
// outcome then breaks the document.
eElementOutcome ParseSetting(const mongo::BSONElement& element, sChannelConfigType& channel, const std::string& place)
{
    if (element.type() != mongo::Object)
    {
        LogInformation("ParseChannels", "Invalid settings configuration");
        return ELEMENT_BREAKS_DOCUMENT;
    }
    const mongo::BSONObj object = element.embeddedObject();
    const mongo::BSONElement id = object["settingId"];
    const mongo::BSONElement address = object["address"];
    const mongo::BSONElement length = object["wordCount"];
    const mongo::BSONElement format = object["formatId"];
    // All four fields must be 32-bit ints; formatId is cast to eValueFormatType without any range
    // check.
    if (!IsInt32(id) || !IsInt32(address) || !IsInt32(length) || !IsInt32(format))
    {
        LogInformation("ParseChannels", "Invalid settings configuration");
        return ELEMENT_SKIPPED;
    }
    const mongo::BSONElement group = object["groupId"];
    const mongo::BSONElement resolution = object["resolution"];
    const std::string fault =
        FirstFault({OutsideFault("settingId", id._numberInt(), 0, 65535),
                    // A setting is written in one frame.
                    RegisterSpanFault(address._numberInt(), length._numberInt(), gscMostRegistersWritten),
                    IsInt32(group) ? OutsideFault("groupId", group._numberInt(), -1, 32767) : std::string(),
                    IsNumber(resolution) ? FiniteFault("resolution", resolution.numberDouble()) : std::string()});
    // An empty text from FirstFault means every check passed.
    if (!fault.empty())
    {
        LogInformation("ParseChannels", place + ": setting " + std::to_string(id._numberInt()) + " refused, " + fault);
        return ELEMENT_SKIPPED;
    }
    sSettingConfigType setting;
    setting.mId = LowUnsigned16(id);
    setting.mAddress = LowUnsigned16(address);
    setting.mLength = LowUnsigned16(length);
    setting.mFormatId = static_cast<eValueFormatType>(format._numberInt());
    if (IsInt32(group))
    {
        setting.mGroupId = LowSigned16(group);
    }
    if (IsNumber(resolution))
    {
        setting.mResolution = resolution.numberDouble();
    }
    // valueMask is read only as a 32-bit int and then widened to int64.
    const mongo::BSONElement mask = object["valueMask"];
    if (IsInt32(mask))
    {
        setting.mValueMask = static_cast<int64_t>(mask._numberInt());
    }
    const bool representable = ReadValueNotAvailable(object["valueIfNotAvail"], false, setting.mFormatId,
                                                     setting.mHasValueNotAvailable, setting.mValueNotAvailable);
    setting.mConfigured = true;
    // A repeated settingId replaces the earlier setting in this channel.
    channel.mSettings[setting.mId] = setting;
    return representable ? ELEMENT_STORED : ELEMENT_BREAKS_DOCUMENT;
}

// The numbers of a service that are read, within the members they go to.
std::string ServiceFault(const mongo::BSONObj& object)
{
    const mongo::BSONElement address = object["address"];
    const mongo::BSONElement length = object["wordCount"];
    // ParseService has already checked the types of these three fields, so their values are read
    // directly.
    std::string fault = FirstFault({OutsideFault("serviceId", object["serviceId"]._numberInt(), 0, 65535),
                                    FiniteFault("resolution", object["resolution"].numberDouble()),
                                    OutsideFault("unitId", object["unitId"]._numberInt(), 0, 65535)});
    // Address, length, group and priority are checked only when address and wordCount are both
    // int32, which is the same condition under which ParseService reads them.
    if (fault.empty() && IsInt32(address) && IsInt32(length))
    {
        const mongo::BSONElement group = object["groupId"];
        const mongo::BSONElement priority = object["priority"];
        // The driver polls at priority 1 (high) to 3 (low).
        fault = FirstFault({RegisterSpanFault(address._numberInt(), length._numberInt()),
                            IsInt32(group) ? OutsideFault("groupId", group._numberInt(), -1, 32767) : std::string(),
                            IsInt32(priority) ? OutsideFault("priority", priority._numberInt(), 1, 3) : std::string()});
    }
    return fault;
}

// A service needs serviceId, resolution and unitId; its register access is optional, and it is
// stored without it when address or wordCount is missing.
eElementOutcome ParseService(const mongo::BSONElement& element, sChannelConfigType& channel, const std::string& place)
{
    if (element.type() != mongo::Object)
    {
        LogInformation("ParseChannels", "Invalid service configuration");
        return ELEMENT_BREAKS_DOCUMENT;
    }
    const mongo::BSONObj object = element.embeddedObject();
    const mongo::BSONElement id = object["serviceId"];
    const mongo::BSONElement resolution = object["resolution"];
    const mongo::BSONElement unit = object["unitId"];
    if (!IsInt32(id) || !IsNumber(resolution) || !IsInt32(unit))
    {
        LogInformation("ParseChannels", "Invalid service configuration");
        return ELEMENT_SKIPPED;
    }
    const std::string fault = ServiceFault(object);
    if (!fault.empty())
    {
        LogInformation("ParseChannels", place + ": service " + std::to_string(id._numberInt()) + " refused, " + fault);
        return ELEMENT_SKIPPED;
    }
    sServiceConfigType service;
    service.mConfigured = true;
    service.mId = LowUnsigned16(id);
    service.mResolution = resolution.numberDouble();
    service.mUnitId = LowUnsigned16(unit);
    const mongo::BSONElement configurable = object["configurable"];
    // configurable and littleEndian are taken only as BSON booleans; any other type keeps false.
    if (configurable.type() == mongo::Bool)
    {
        service.mConfigurable = configurable.boolean();
    }
    const mongo::BSONElement address = object["address"];
    const mongo::BSONElement length = object["wordCount"];
    // Example: a service with serviceId 5, resolution 0.1 and unitId 3 but no address is stored
    // with mAccessConfigured false, format U16, group -1 and priority 2.
    if (IsInt32(address) && IsInt32(length))
    {
        service.mAccessConfigured = true;
        service.mAddress = LowUnsigned16(address);
        service.mLength = LowUnsigned16(length);
        const mongo::BSONElement format = object["formatId"];
        if (IsInt32(format))
        {
            service.mFormatId = static_cast<eValueFormatType>(format._numberInt());
        }
        const mongo::BSONElement group = object["groupId"];
        if (IsInt32(group))
        {
            service.mGroupId = LowSigned16(group);
        }
        const mongo::BSONElement priority = object["priority"];
        if (IsInt32(priority))
        {
            service.mPriority = LowUnsigned16(priority);
        }
        const mongo::BSONElement mask = object["valueMask"];
        if (IsInt32(mask))
        {
            service.mValueMask = static_cast<int64_t>(mask._numberInt());
        }
        const mongo::BSONElement littleEndian = object["littleEndian"];
        if (littleEndian.type() == mongo::Bool)
        {
            service.mLittleEndian = littleEndian.boolean();
        }
    }
    // The format is the document's only when access was configured, and otherwise the default U16,
    // in which case a text value is parsed as double.
    const bool representable = ReadValueNotAvailable(object["valueIfNotAvail"], true, service.mFormatId,
                                                     service.mHasValueNotAvailable, service.mValueNotAvailable);
    channel.mServices[service.mId] = service;
    return representable ? ELEMENT_STORED : ELEMENT_BREAKS_DOCUMENT;
}

// Copies object field by field into builder, replacing every regValue found anywhere below a field
// named authentications with "****". Arrays are rebuilt through a child builder, and appendArray
// keeps their numeric field names. Example: authentications.A.stepFront[0].regValue becomes
// "****", while a regValue inside the steps of a command is copied unchanged.
void MaskInto(mongo::BSONObjBuilder& builder, const mongo::BSONObj& object, bool insideAuthentications)
{
    mongo::BSONObjIterator it(object);
    while (it.more())
    {
        const mongo::BSONElement element = it.next();
        const std::string name = element.fieldName();
        if (insideAuthentications && name == "regValue")
        {
            builder.append(name, "****");
        }
        else if (element.type() == mongo::Object || element.type() == mongo::Array)
        {
            mongo::BSONObjBuilder child;
            // Once the flag is set, it stays set for the whole subtree.
            MaskInto(child, element.embeddedObject(), insideAuthentications || name == "authentications");
            if (element.type() == mongo::Object)
            {
                builder.append(name, child.obj());
            }
            else
            {
                builder.appendArray(name, child.obj());
            }
        }
        else
        {
            builder.append(element);
        }
    }
}

// The place of groups and channels decoded without their product.
const char* const gscUnnamedPlace = "Catalogue product";

// "place" names the catalogue product and fieldbus in the line of a refused group.
// The ids of groups refused for their numbers go to refusedIds.
bool ParseGroupsOf(const mongo::BSONObj& groups, sFieldbusContentType& content, const std::string& place,
                   std::set<int>* refusedIds = nullptr)
{
    // Decodes each group object into content.mGroups. A non-object element or a missing int32
    // groupId, address or wordCount makes the result false; a group whose numbers are out of range
    // is dropped without changing the result.
    bool result = true;
    mongo::BSONObjIterator it(groups);
    while (it.more())
    {
        const mongo::BSONElement element = it.next();
        if (element.type() != mongo::Object)
        {
            LogInformation("ParseGroups", "Invalid group format");
            result = false;
            continue;
        }
        const mongo::BSONObj object = element.embeddedObject();
        const mongo::BSONElement id = object["groupId"];
        const mongo::BSONElement address = object["address"];
        const mongo::BSONElement length = object["wordCount"];
        if (!IsInt32(id) || !IsInt32(address) || !IsInt32(length))
        {
            LogInformation("ParseGroups", "All required data are not available for group");
            result = false;
            continue;
        }
        const std::string fault = FirstFault({OutsideFault("groupId", id._numberInt(), 0, 32767),
                                              RegisterSpanFault(address._numberInt(), length._numberInt())});
        if (!fault.empty())
        {
            // Its services are read on their own.
            LogInformation("ParseGroups", place + ": group " + std::to_string(id._numberInt()) + " refused, " + fault);
            if (refusedIds != nullptr)
            {
                // The id is kept as the decoded int so that ParseFieldbus can detach the services
                // and settings that name it.
                refusedIds->insert(id._numberInt());
            }
            continue;
        }
        sGroupConfigType group;
        group.mId = LowUnsigned16(id);
        group.mAddress = LowUnsigned16(address);
        group.mLength = LowUnsigned16(length);
        // A repeated groupId replaces the earlier group.
        content.mGroups[group.mId] = group;
    }
    return result;
}

// Decodes each channel with its settings and services. A structural fault or an unrepresentable
// value makes the result false, but decoding continues; a channelId outside 0 to 65535 drops only
// that channel.
bool ParseChannelsOf(const mongo::BSONObj& channels, sFieldbusContentType& content, const std::string& place)
{
    bool result = true;
    size_t serviceCount = 0;
    mongo::BSONObjIterator it(channels);
    while (it.more())
    {
        const mongo::BSONElement element = it.next();
        if (element.type() != mongo::Object)
        {
            result = false;
            continue;
        }
        const mongo::BSONObj object = element.embeddedObject();
        const mongo::BSONElement id = object["channelId"];
        if (!IsInt32(id))
        {
            result = false;
            continue;
        }
        const std::string fault = OutsideFault("channelId", id._numberInt(), 0, 65535);
        if (!fault.empty())
        {
            LogInformation("ParseChannels", place + ": channel " + std::to_string(id._numberInt()) + " refused, " + fault);
            continue;
        }
        sChannelConfigType channel;
        channel.mId = LowUnsigned16(id);
        // Each refused element's log line starts with this text, for example "Catalogue product 7
        // (P1), fieldbus F, channel 2".
        const std::string channelPlace = place + ", channel " + std::to_string(channel.mId);

        const mongo::BSONElement settings = object["settings"];
        if (settings.type() == mongo::Array)
        {
            mongo::BSONObjIterator setting(settings.embeddedObject());
            while (setting.more())
            {
                if (ParseSetting(setting.next(), channel, channelPlace) == ELEMENT_BREAKS_DOCUMENT)
                {
                    result = false;
                }
            }
        }
        const mongo::BSONElement services = object["services"];
        if (services.type() == mongo::Array)
        {
            mongo::BSONObjIterator service(services.embeddedObject());
            while (service.more())
            {
                if (ParseService(service.next(), channel, channelPlace) == ELEMENT_BREAKS_DOCUMENT)
                {
                    result = false;
                }
            }
        }
        // Only services are counted; settings alone do not make a product registrable.
        serviceCount += channel.mServices.size();
        content.mChannels[channel.mId] = channel;
    }
    // Counted over all channels together, so the result is false when no channel holds a service,
    // and also when there is no channel at all, even if every element decoded.
    if (serviceCount == 0)
    {
        LogError("ParseChannels", "Unable to register product without services");
        return false;
    }
    return result;
}

} // namespace

bool MongoConfigurationSerializer::Deserialize(const mongo::BSONObj& document, sLoggingConfiguration& configuration)
{
    if (!IsUsable(document))
    {
        LogError("Deserialize", "Failed to deserialize configuration object due to invalid or empty BSON object.");
        return false;
    }
    const mongo::BSONElement logging = document["logging"];
    if (logging.type() != mongo::Object)
    {
        LogError("Deserialize",
                 "Failed to deserialize configuration object due to unavailable logging module configuration.");
        return false;
    }
    const mongo::BSONObj section = logging.embeddedObject();
    const mongo::BSONElement level = section["level"];
    const mongo::BSONElement modules = section["modules"];
    if (level.type() != mongo::String || modules.type() != mongo::Array)
    {
        LogError("Deserialize", "Failed to deserialize logging configuration object due to invalid format.");
        return false;
    }
    // Non-string module names are skipped silently; mModules is a set, so repeated names collapse
    // and names already present stay.
    configuration.mLevel = level.str();
    mongo::BSONObjIterator it(modules.embeddedObject());
    while (it.more())
    {
        const mongo::BSONElement module = it.next();
        if (module.type() == mongo::String)
        {
            configuration.mModules.insert(module.str());
        }
    }
    return true;
}

bool MongoConfigurationSerializer::Deserialize(const mongo::BSONObj& document, sFieldbusConfigurationType& fieldbus)
{
    if (!IsUsable(document))
    {
        LogError("Deserialize",
                 "Failed to deserialize Fieldbus configuration object due to invalid or empty BSON object.");
        return false;
    }
    const mongo::BSONElement id = document["_id"];
    const mongo::BSONElement name = document["name"];
    const mongo::BSONElement settings = document["settings"];
    if (!IsInt32(id) || name.type() != mongo::String || settings.type() != mongo::Object)
    {
        LogError("Deserialize", "Failed to deserialize Fieldbus configuration object due to invalid format.");
        return false;
    }
    // The header is filled before the settings are read, so a false result can leave a partly
    // filled record.
    fieldbus.mId = id._numberInt();
    fieldbus.mName = name.str();
    bool result = true;
    mongo::BSONObjIterator it(settings.embeddedObject());
    while (it.more())
    {
        const mongo::BSONElement setting = it.next();
        std::string text;
        // One bad setting makes the result false, but the remaining settings are still converted.
        if (SettingValueToString(setting, text))
        {
            fieldbus.mSettings[setting.fieldName()] = text;
        }
        else
        {
            LogError("Deserialize", "Failed to deserialize Fieldbus configuration object of type '" + fieldbus.mName +
                                        "', bad setting '" + setting.fieldName() + "'.");
            result = false;
        }
    }
    return result;
}

bool MongoConfigurationSerializer::Deserialize(const mongo::BSONObj& document, sProductConfigurationType& product)
{
    if (!IsUsable(document))
    {
        LogError("Deserialize",
                 "Failed to deserialize catalog product configuration object due to invalid or empty BSON object.");
        return false;
    }
    const mongo::BSONElement id = document["_id"];
    const mongo::BSONElement name = document["name"];
    const mongo::BSONElement type = document["type"];
    const mongo::BSONElement version = document["idCardVersion"];
    if (!IsInt32(id) || name.type() != mongo::String || type.type() != mongo::String || version.type() != mongo::String)
    {
        // The reader logs the whole document.
        return false;
    }
    // The header is stored before the fieldbus section is parsed, so product keeps it even when
    // ParseFieldbus fails.
    product.mId = id._numberInt();
    product.mName = name.str();
    product.mType = type.str();
    product.mIdCardVersion = version.str();
    return ParseFieldbus(document, product);
}

bool MongoConfigurationSerializer::ParseFieldbus(const mongo::BSONObj& document, sProductConfigurationType& product)
{
    // Needs a fieldbus object that lists at least one string name in supportedFieldbus, plus an
    // object under each listed name; a missing entry makes the result false, but the other
    // fieldbuses are still parsed.
    const mongo::BSONElement fieldbus = document["fieldbus"];
    if (fieldbus.type() != mongo::Object)
    {
        LogError("ParseFieldbus", "Bad fieldbus section format");
        return false;
    }
    const mongo::BSONObj section = fieldbus.embeddedObject();
    const mongo::BSONElement supported = section["supportedFieldbus"];
    if (supported.type() == mongo::Array)
    {
        mongo::BSONObjIterator it(supported.embeddedObject());
        while (it.more())
        {
            const mongo::BSONElement name = it.next();
            if (name.type() == mongo::String)
            {
                // Appended to whatever the list already holds; non-string names are ignored.
                product.mSupportedFieldbus.push_back(name.str());
            }
        }
    }
    if (product.mSupportedFieldbus.empty())
    {
        LogError("ParseFieldbus", "Unable to register product without fieldbus");
        return false;
    }

    bool result = true;
    for (const std::string& name : product.mSupportedFieldbus)
    {
        const mongo::BSONElement entry = section.getField(name);
        if (entry.type() != mongo::Object)
        {
            LogError("ParseFieldbus", "No configuration available for supported fieldbus : " + name);
            result = false;
            continue;
        }
        sFieldbusContentType& content = product.mFieldbusContent[name];
        // Reset so that a name listed twice is decoded again from scratch rather than merged with
        // the first pass.
        content = sFieldbusContentType();
        const std::string place = "Catalogue product " + std::to_string(product.mId) + " (" +
                                  ExtensionModule::PrintableText(product.mName) + "), fieldbus " +
                                  ExtensionModule::PrintableText(name);
        const mongo::BSONObj object = entry.embeddedObject();
        const mongo::BSONElement groups = object["groups"];
        std::set<int> refusedGroups;
        if (groups.type() == mongo::Array)
        {
            // Every part is decoded, also after an earlier failure.
            const bool parsed = ParseGroupsOf(groups.embeddedObject(), content, place, &refusedGroups);
            result = result && parsed;
        }
        const mongo::BSONElement channels = object["channels"];
        if (channels.type() == mongo::Array)
        {
            const bool parsed = ParseChannelsOf(channels.embeddedObject(), content, place);
            result = result && parsed;
        }
        // The members of a refused group are read on their own, without a line each
        // for the group they cannot find.
        for (std::pair<const uint16_t, sChannelConfigType>& channel : content.mChannels)
        {
            for (std::pair<const uint16_t, sServiceConfigType>& service : channel.second.mServices)
            {
                // Example: if group 4 is refused for its span, a service with groupId 4 stays in
                // its channel with mGroupId set to -1.
                if (refusedGroups.count(service.second.mGroupId) != 0)
                {
                    service.second.mGroupId = -1;
                }
            }
            for (std::pair<const uint16_t, sSettingConfigType>& setting : channel.second.mSettings)
            {
                if (refusedGroups.count(setting.second.mGroupId) != 0)
                {
                    setting.second.mGroupId = -1;
                }
            }
        }
        const mongo::BSONElement commands = object["commands"];
        // Authentications are read only when a commands object exists, and neither commands nor
        // authentications affect the result.
        if (commands.type() == mongo::Object)
        {
            ParseCommands(commands.embeddedObject(), content);
            const mongo::BSONElement authentications = object["authentications"];
            if (authentications.type() == mongo::Object)
            {
                ParseAuthent(authentications.embeddedObject(), content);
            }
        }
    }
    return result;
}

bool MongoConfigurationSerializer::ParseGroups(const mongo::BSONObj& groups, sFieldbusContentType& content)
{
    // The same decoding as in ParseFieldbus, but with a generic place name in log lines and no
    // record of refused groups.
    return ParseGroupsOf(groups, content, gscUnnamedPlace);
}

bool MongoConfigurationSerializer::ParseChannels(const mongo::BSONObj& channels, sFieldbusContentType& content)
{
    return ParseChannelsOf(channels, content, gscUnnamedPlace);
}

bool MongoConfigurationSerializer::ParseCommands(const mongo::BSONObj& commands, sFieldbusContentType& content)
{
    // Walks the command names in the order SortedFieldNames returns and always returns true. A
    // command with a composite array is kept only if every entry is a string. Otherwise, a command
    // with a steps array is kept only if every step converts. A command with neither array is
    // logged and dropped.
    for (const std::string& name : SortedFieldNames(commands))
    {
        const mongo::BSONObj object = commands.getObjectField(name);
        sCommandConfigType command;
        std::stringstream message;
        message << "Command (" << name << ")";

        const mongo::BSONElement authentication = object["authenticationType"];
        command.mAuthenticationType = authentication.type() == mongo::String ? authentication.str() : "none";
        const mongo::BSONElement periodic = object["periodic"];
        command.mPeriodic = periodic.type() == mongo::Bool ? periodic.boolean() : false;

        const mongo::BSONElement composite = object["composite"];
        const mongo::BSONElement steps = object["steps"];
        // composite takes precedence when both arrays are present, and steps is then not read.
        if (composite.type() == mongo::Array)
        {
            bool allNames = true;
            mongo::BSONObjIterator part(composite.embeddedObject());
            while (part.more() && allNames)
            {
                const mongo::BSONElement partName = part.next();
                if (partName.type() == mongo::String)
                {
                    command.mComposite.push_back(partName.str());
                }
                else
                {
                    // Stops at the first non-string entry, and the command is then dropped without
                    // a log line.
                    allNames = false;
                }
            }
            if (allNames)
            {
                content.mCommands[name] = command;
            }
        }
        else if (steps.type() == mongo::Array)
        {
            if (ConvertStepList(steps.embeddedObject(), command.mSteps, message))
            {
                content.mCommands[name] = command;
            }
        }
        else
        {
            message << " has no step then is broken";
            LogError("ParseCommands", message.str());
        }
    }
    return true;
}

bool MongoConfigurationSerializer::ParseAuthent(const mongo::BSONObj& authentications, sFieldbusContentType& content)
{
    // Keeps an authentication when every step list present converts and at least one list is
    // non-empty. A broken authentication is dropped with the log line from ConvertStepList. Always
    // returns true.
    for (const std::string& name : SortedFieldNames(authentications))
    {
        const mongo::BSONObj object = authentications.getObjectField(name);
        sAuthentConfigType authentication;
        // Shared by both lists, so when stepBack fails too, its log line repeats the fragments of
        // a failed stepFront.
        std::stringstream message;

        bool ok = true;
        const mongo::BSONElement front = object["stepFront"];
        if (front.type() == mongo::Array)
        {
            ok = ConvertStepList(front.embeddedObject(), authentication.mStepFront, message);
        }
        const mongo::BSONElement back = object["stepBack"];
        if (back.type() == mongo::Array && !ConvertStepList(back.embeddedObject(), authentication.mStepBack, message))
        {
            ok = false;
        }
        if (ok && (!authentication.mStepFront.empty() || !authentication.mStepBack.empty()))
        {
            content.mAuthentications[name] = authentication;
        }
    }
    return true;
}

bool MongoConfigurationSerializer::ConvertStepList(const mongo::BSONObj& steps, std::vector<DictionnaryType>& output,
                                                   std::stringstream& message)
{
    static const struct
    {
        const char* key;
        const char* fragment;
    } gsStepFields[] = {
        {"operation", " has no operation field"},
        {"registerAddress", " has no register address field"},
        {"regDataLength", " has no register length field"},
        {"regValue", " has no register value"},
    };

    // Appends one dictionary per object in steps and skips entries that are not objects. Each step
    // needs all four fields as strings. Example: a step with only operation and regValue appends "
    // has no register address field has no register length field" to message, logs it and returns
    // false; steps converted earlier stay in output.
    mongo::BSONObjIterator it(steps);
    while (it.more())
    {
        const mongo::BSONElement element = it.next();
        if (element.type() != mongo::Object)
        {
            continue;
        }
        const mongo::BSONObj object = element.embeddedObject();
        DictionnaryType step;
        bool complete = true;
        for (const auto& field : gsStepFields)
        {
            const mongo::BSONElement value = object[field.key];
            if (value.type() == mongo::String)
            {
                step[field.key] = value.str();
            }
            else
            {
                message << field.fragment;
                complete = false;
            }
        }
        if (!complete)
        {
            LogError("ConvertStepList", message.str());
            return false;
        }
        output.push_back(step);
    }
    return true;
}

// Example: the double 0.5 becomes "0.500000" and 1e-7 becomes "0.000000"; a boolean becomes "1" or
// "0".
bool MongoConfigurationSerializer::SettingValueToString(const mongo::BSONElement& element, std::string& text)
{
    switch (element.type())
    {
    case mongo::NumberInt: text = std::to_string(element._numberInt()); return true;
    case mongo::NumberLong: text = std::to_string(element._numberLong()); return true;
    case mongo::NumberDouble: text = std::to_string(element._numberDouble()); return true; // "%f": six decimals
    case mongo::String: text = element.str(); return true;
    case mongo::Bool: text = element.boolean() ? "1" : "0"; return true;
    default:
        LogError("SettingValueToString", "Failed to convert setting value to string from type: " +
                                             std::to_string(static_cast<int>(element.type())));
        return false;
    }
}

mongo::BSONObj MongoConfigurationSerializer::MaskSecrets(const mongo::BSONObj& document)
{
    // An invalid document yields an empty object rather than a partial copy.
    if (!document.isValid())
    {
        return mongo::BSONObj();
    }
    mongo::BSONObjBuilder builder;
    MaskInto(builder, document, false);
    return builder.obj();
}

} // namespace ConfigurationModule
