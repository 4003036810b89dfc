/*
 * Holds one value as a driver delivers it: a number or a text, the scaling fields, the undecoded
 * bytes, a status and the channel and identifier it belongs to. Only the two SetValue overloads
 * stamp the time.
 */
#include "CoreModule/RawData.h"

namespace CoreModule
{

// Resolution 1.0 and offset 0.0 leave a value as it is until a driver sets them, and the status
// starts at NONE.
RawData::RawData()
    : mUnit(1), mValue(0.0), mResolution(1.0), mOffset(0.0), mStatus(RAWDATA_STATUS_NONE), mChannel(0), mIdentifier(0)
{
}

RawData::~RawData() {}

int RawData::GetUnit() const { return mUnit; }
void RawData::SetUnit(int unit) { mUnit = unit; }
double RawData::GetValue() const { return mValue; }

void RawData::SetValue(double value)
{
    mValue = value;
    mTimestamp.TimeStampedYouNow();
}

std::string RawData::GetStringValue() const { return mStringValue; }

void RawData::SetValue(std::string value)
{
    mStringValue = std::move(value);
    mTimestamp.TimeStampedYouNow();
}

double RawData::GetResolution() const { return mResolution; }
void RawData::SetResolution(double resolution) { mResolution = resolution; }
double RawData::GetOffset() const { return mOffset; }
void RawData::SetOffset(double offset) { mOffset = offset; }
const RawData::UndecodedRawDataType& RawData::GetRawBytes() const { return mRawBytes; }
void RawData::SetRawBytes(const UndecodedRawDataType& bytes) { mRawBytes = bytes; }
int RawData::GetStatus() const { return mStatus; }
UtilitiesModule::Timestamp& RawData::GetTimeStamp() { return mTimestamp; }
uint16_t RawData::GetChannel() const { return mChannel; }
uint16_t RawData::GetIdentifier() const { return mIdentifier; }
void RawData::SetIdentifier(uint16_t identifier) { mIdentifier = identifier; }

// Sets channel and identifier together, where SetIdentifier changes the identifier alone.
void RawData::SetSystemId(uint16_t channel, uint16_t identifier)
{
    mChannel = channel;
    mIdentifier = identifier;
}

} // namespace CoreModule
