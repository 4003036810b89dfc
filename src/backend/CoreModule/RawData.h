/*
 * Declares RawData and the status codes it carries. Its fields are plain members with getters and
 * setters, and no lock guards them.
 */
#ifndef COREMODULE_RAWDATA_H
#define COREMODULE_RAWDATA_H

#include "UtilitiesModule/Timestamp.h"

#include <cstdint>
#include <string>
#include <vector>

namespace CoreModule
{

// These codes are also the validity codes of a SystemData. Only VALID (1) stores a value there,
// and the watcher reports 1 to 4 as they are and any other code as 0.
enum eRawDataStatus
{
    RAWDATA_STATUS_NONE = 0,
    RAWDATA_STATUS_VALID = 1,
    RAWDATA_STATUS_NOT_AVAILABLE = 2,
    RAWDATA_STATUS_TIMEOUT = 3,
    RAWDATA_STATUS_ERROR = 4
};

// One value on its way from a driver, through a product, to a measurement.
class RawData
{
public:
    typedef std::vector<unsigned char> UndecodedRawDataType;

    RawData();
    virtual ~RawData();

    int GetUnit() const;
    void SetUnit(int unit);
    double GetValue() const;
    void SetValue(double value);
    std::string GetStringValue() const;
    void SetValue(std::string value);
    double GetResolution() const;
    void SetResolution(double resolution);
    double GetOffset() const;
    void SetOffset(double offset);
    const UndecodedRawDataType& GetRawBytes() const;
    void SetRawBytes(const UndecodedRawDataType& bytes);
    int GetStatus() const;
    // Unlike SetValue, this leaves the timestamp unchanged.
    void SetStatus(int status) { mStatus = status; }
    // Returns a non-const reference, so callers can restamp the time or read it in place.
    UtilitiesModule::Timestamp& GetTimeStamp();
    uint16_t GetChannel() const;
    uint16_t GetIdentifier() const;
    void SetIdentifier(uint16_t identifier);
    void SetSystemId(uint16_t channel, uint16_t identifier);

private:
    int mUnit;
    double mValue;
    std::string mStringValue;
    double mResolution;
    double mOffset;
    UndecodedRawDataType mRawBytes;
    int mStatus;
    UtilitiesModule::Timestamp mTimestamp;
    uint16_t mChannel;
    uint16_t mIdentifier;
};

} // namespace CoreModule

#endif
