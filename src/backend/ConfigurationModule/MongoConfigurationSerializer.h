#ifndef CONFIGURATIONMODULE_MONGOCONFIGURATIONSERIALIZER_H
#define CONFIGURATIONMODULE_MONGOCONFIGURATIONSERIALIZER_H

#include "ConfigurationModule/ConfigurationTypes.h"

#include <mongo/bson/bson.h>

#include <sstream>
#include <string>
#include <vector>

namespace ConfigurationModule
{

// Decodes the documents of the configuration database into the records.
// Stateless; every operation writes into the record it is given without clearing
// it first and answers true only when the record was decoded completely.
class MongoConfigurationSerializer
{
public:
    static bool Deserialize(const mongo::BSONObj& document, sLoggingConfiguration& configuration);
    static bool Deserialize(const mongo::BSONObj& document, sFieldbusConfigurationType& fieldbus);
    static bool Deserialize(const mongo::BSONObj& document, sProductConfigurationType& product);
    static bool Deserialize(const mongo::BSONObj& document, sVirtualProductConfigurationType& virtualProduct);
    static bool Deserialize(const mongo::BSONObj& document, sEventConfigurationType& event);

    static bool ParseFieldbus(const mongo::BSONObj& document, sProductConfigurationType& product);
    static bool ParseGroups(const mongo::BSONObj& groups, sFieldbusContentType& content);
    static bool ParseChannels(const mongo::BSONObj& channels, sFieldbusContentType& content);
    static bool ParseCommands(const mongo::BSONObj& commands, sFieldbusContentType& content);
    static bool ParseAuthent(const mongo::BSONObj& authentications, sFieldbusContentType& content);
    static bool ConvertStepList(const mongo::BSONObj& steps, std::vector<DictionnaryType>& output,
                                std::stringstream& message);
    static bool SettingValueToString(const mongo::BSONElement& element, std::string& text);

    static bool DeserializeProcessEvent(const mongo::BSONObj& config, sProcessScopeEventConfigurationType& event);
    static bool DeserializeBinaryAlarm(const mongo::BSONObj& settings, sBinaryAlarmSettingsType& alarm);
    static bool DeserializeHighThresholdAlarm(const mongo::BSONObj& settings,
                                              sHighOrLowThresholdAlarmSettingsType& alarm);
    static bool DeserializeLowThresholdAlarm(const mongo::BSONObj& settings,
                                             sHighOrLowThresholdAlarmSettingsType& alarm);
    static bool DeserializeHighAndLowThresholdAlarm(const mongo::BSONObj& settings,
                                                    sHighAndLowThresholdAlarmSettingsType& alarm);

    // Copy of a document fit for a log line: the register values of authentication
    // steps (passwords, unlock codes) are replaced by "****".
    static mongo::BSONObj MaskSecrets(const mongo::BSONObj& document);
};

} // namespace ConfigurationModule

#endif
