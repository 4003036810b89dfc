#ifndef COREMODULE_SYSTEMDATATYPES_H
#define COREMODULE_SYSTEMDATATYPES_H

#include "UtilitiesModule/Timestamp.h"

#include <cstdint>

namespace CoreModule
{

enum eSystemDataType
{
    None = 0,
    ServiceType = 1,
    SettingType = 2
};

// 3 and 4 are not used: the wait state has always been 5.
enum eStateType
{
    SYSTEMDATA_STATE_NONE = 0,
    SYSTEMDATA_STATE_INITIALIZE = 1,
    SYSTEMDATA_STATE_ACTIVATION = 2,
    SYSTEMDATA_STATE_WAIT_INITIAL_VALUE = 5
};

// Consistent copy of a system data's identity and active value.
typedef struct sSystemDataSnapShotType
{
    sSystemDataSnapShotType() : mProductId(0), mChannelId(0), mIdentifier(0), mValue(0.0), mValidity(0), mTimestamp() {}

    int mProductId;
    int mChannelId;
    uint16_t mIdentifier;
    double mValue;
    int mValidity;
    UtilitiesModule::Timestamp mTimestamp;
} sSystemDataSnapShotType;

} // namespace CoreModule

#endif
