#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSBLOCKREQUEST_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSBLOCKREQUEST_H

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusTypes.h"

#include <boost/chrono.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ExtensionModule
{

class ModbusContainer;

// One Modbus request as the bus thread schedules and runs it. It refers to its
// container only through the main identifier.
class ModbusBlockRequest : public ModbusDataIdentification, public ModbusDataParameters
{
public:
    typedef boost::chrono::steady_clock::time_point TimePoint;

    // Due at once: the next time point is the moment of construction.
    ModbusBlockRequest();
    virtual ~ModbusBlockRequest() {}
    ModbusBlockRequest(const ModbusBlockRequest&) = default;
    ModbusBlockRequest(ModbusBlockRequest&&) = default;
    ModbusBlockRequest& operator=(const ModbusBlockRequest&) = default;
    ModbusBlockRequest& operator=(ModbusBlockRequest&&) = default;

    // Register reads and writes, time writes (container types 2 to 6).
    bool SetReadWriteFromContainer(uint64_t aIdentifier, ModbusContainer& arContainer);
    // Device identification reads (type 1); a diagnostic read never gives a block.
    bool SetDiagFromContainer(uint64_t aIdentifier, ModbusContainer& arContainer);
    // The broadcast time synchronisation, every 600 s.
    bool SetTimeSynchroFromContainer(uint64_t aIdentifier, ModbusContainer& arContainer);

    void SetLongTimePeriod(uint32_t aTimePeriod) { mLongTimePeriodMs = aTimePeriod; }
    uint32_t GetLongTimePeriod() const { return mLongTimePeriodMs; }
    TimePoint GetNextTimePoint() const { return mNextRequestTimePoint; }
    void NextTimePointCompute();

    bool operator<(const ModbusBlockRequest& arOther) const
    {
        return mNextRequestTimePoint < arOther.mNextRequestTimePoint;
    }

    // Cuts the text at every separator; each piece is a decimal integer whose low
    // 16 bits become one register, high byte first. False when a piece is not a number.
    static bool SplitFromSeparator(const std::string& arInputString, char aSeparator,
                                   std::vector<uint8_t>& arSplittedData);

private:
    uint32_t mLongTimePeriodMs;
    TimePoint mNextRequestTimePoint;
};

} // namespace ExtensionModule

#endif
