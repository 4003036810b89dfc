/*
 * Defines the keys under which a driver reports each product's bus statistics. It also defines the
 * interface that a per-product record implements to hand those statistics out as a map from key to
 * unsigned value. Drivers fill the maps that IFieldbusDriver::GetStatisticRecord returns, one per
 * product identifier, with entries of this kind.
 */
#ifndef EXTENSIONMODULE_ISTATISTICRECORD_H
#define EXTENSIONMODULE_ISTATISTICRECORD_H

// Bus statistics keys and record interface. Values and slot order are shared with
// the driver plug-ins: keep them.

#include <map>

namespace ExtensionModule
{

// Each key has an explicit value, so inserting or moving a key changes no other key's number; a
// new key needs a new number.
typedef enum
{
    STATS_IDENT_VIRTUAL_PRODUCT_ID_X1 = 0,
    STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1 = 1,
    STATS_PRODUCT_COM_FAILED_BY_ERROR_RATIO_X1000 = 2,
    STATS_PRODUCT_COM_FAILED_BY_TIMEOUT_RATIO_X1000 = 3,
    STATS_PRODUCT_MAXIMUM_RESPONSE_TIME_MS_X1000 = 4,
    STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000 = 5,
    STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000 = 6,
    STATS_PRODUCT_TOTAL_FRAMES_SUM_X1 = 7,
    STATS_PRODUCT_OK_FRAMES_SUM_X1 = 8,
    STATS_PRODUCT_KO_FRAMES_SUM_X1 = 9,
    STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1 = 10,
    STATS_PRODUCT_CHECKSUM_ERROR_FRAMES_SUM_X1 = 11,
    STATS_PRODUCT_INVALID_FRAMES_SUM_X1 = 12,
    STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000 = 13,
    STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1 = 14,
    STATS_PRODUCT_MEAN_NUMBER_OF_FRAME_BY_SECOND_X1000 = 15,
    STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000 = 16,
    STATS_ALL_VALUES = 17
} eStatisticIdentifier;

class IStatisticRecord
{
public:
    // Unsigned values, so a record cannot carry a negative quantity.
    typedef std::map<eStatisticIdentifier, unsigned int> StatisticRecordType;

    // The virtual destructor lets an owner delete any record through this interface.
    virtual ~IStatisticRecord() {}
    virtual int GetProductId() = 0;
    // aIdentifier selects the entries to return; the map is returned by value, so the caller owns
    // it.
    virtual StatisticRecordType ExposeRecord(eStatisticIdentifier aIdentifier) = 0;
};

} // namespace ExtensionModule

#endif
