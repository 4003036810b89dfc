/*
 * Holds one Modbus request between a product and the driver: the request kind, parameters as
 * strings keyed by their type, the driver's request id, an error, and the raw answer bytes. The
 * parameter operations keep mLittleEndian in step with the little-endian parameter, so SetResults
 * can reverse register order as the answer is stored without looking in the map. ResultCallback
 * hands the container to the callback given at construction, which reads the stored bytes back
 * through GetResults or the raw data.
 */
#include "ExtensionModule/Common/ModbusContainer.h"

namespace ExtensionModule
{

ModbusContainer::ModbusContainer(eModbusContainerRequestType aRequestType, ResultProcessingCallback aCallback)
    : mFieldbusRequestIdentifier(0), mRequestType(aRequestType), mResultCallback(aCallback), mRequestParameterMap(),
      mRequestError(NO_ERROR), mRawDataFromFieldbus(), mLittleEndian(false)
{
}

ModbusContainer::~ModbusContainer() { mRequestParameterMap.clear(); }

eModbusContainerRequestType ModbusContainer::GetContainerRequestType() { return mRequestType; }

void ModbusContainer::SetContainerRequestType(eModbusContainerRequestType aRequestType) { mRequestType = aRequestType; }

void ModbusContainer::ResultCallback()
{
    // An owner always gives a callback; without one there is nobody to tell.
    if (mResultCallback)
    {
        // The callback gets this container and reads results and error from it.
        mResultCallback(this);
    }
}

// Flushing drops the parameters and the little-endian flag but keeps the request type, id, error
// and stored results.
void ModbusContainer::FlushMe() { ClearRequestParameters(); }

namespace
{
// The only text that reverses the register order.
bool IsLittleEndian(const std::string& arValue) { return arValue == "1"; }
} // namespace

bool ModbusContainer::AddRequestParameter(eModbusRequestParameterType aRequestParameterType,
                                          std::string aRequestParameterValue)
{
    // emplace leaves an existing value untouched and reports false, so adding never overwrites;
    // SetRequestParameter is the way to change a value.
    const std::pair<RequestParameterMapType::iterator, bool> added =
        mRequestParameterMap.emplace(aRequestParameterType, std::move(aRequestParameterValue));
    // The flag follows the value only when it was actually inserted; a refused duplicate leaves
    // both the map and the flag as they were.
    if (added.second && aRequestParameterType == MODBUS_REQ_PARAM_DATA_LITTLEENDIAN)
    {
        mLittleEndian = IsLittleEndian(added.first->second);
    }
    return added.second;
}

bool ModbusContainer::RemoveRequestParameter(eModbusRequestParameterType aRequestParameterType)
{
    // Clearing the flag even when the key was absent changes nothing visible, since without the
    // parameter the order is never reversed.
    if (aRequestParameterType == MODBUS_REQ_PARAM_DATA_LITTLEENDIAN)
    {
        mLittleEndian = false;
    }
    return mRequestParameterMap.erase(aRequestParameterType) > 0;
}

void ModbusContainer::ClearRequestParameters()
{
    mRequestParameterMap.clear();
    mLittleEndian = false;
}

std::set<eModbusRequestParameterType> ModbusContainer::GetRequestParameterList()
{
    std::set<eModbusRequestParameterType> keys;
    for (const auto& parameter : mRequestParameterMap)
    {
        // The map is already ordered by key, so each key goes at the end and the hint keeps every
        // insert constant time.
        keys.insert(keys.end(), parameter.first);
    }
    return keys;
}

bool ModbusContainer::GetRequestParameterValue(eModbusRequestParameterType aRequestParameterType,
                                               std::string& aRequestParameterValue)
{
    RequestParameterMapType::const_iterator found = mRequestParameterMap.find(aRequestParameterType);
    if (found == mRequestParameterMap.end())
    {
        return false;
    }
    // The out string is written only when the key is found; on false it keeps what the caller put
    // in it.
    aRequestParameterValue = found->second;
    return true;
}

bool ModbusContainer::SetRequestParameter(eModbusRequestParameterType aRequestParameterType,
                                          std::string aRequestParameterValue)
{
    RequestParameterMapType::iterator found = mRequestParameterMap.find(aRequestParameterType);
    if (found == mRequestParameterMap.end())
    {
        return false;
    }
    found->second = std::move(aRequestParameterValue);
    // Changing the value re-evaluates the flag, so a change from "1" to any other text turns
    // reversal off for the next SetResults.
    if (aRequestParameterType == MODBUS_REQ_PARAM_DATA_LITTLEENDIAN)
    {
        mLittleEndian = IsLittleEndian(found->second);
    }
    return true;
}

bool ModbusContainer::IsRequestParameterSet(eModbusRequestParameterType aRequestParameterType)
{
    return mRequestParameterMap.count(aRequestParameterType) > 0;
}

void ModbusContainer::SetRequestError(eFieldbusErrorType aError) { mRequestError = aError; }

eFieldbusErrorType ModbusContainer::GetRequestError() const { return mRequestError; }

void ModbusContainer::SetResults(std::vector<unsigned char> aResults)
{
    // The flag is read when the answer arrives, so a parameter changed after sending still decides
    // the byte order.
    if (mLittleEndian)
    {
        // aResults is this call's own copy, which ReverseRegisterOrder empties as it reads.
        mRawDataFromFieldbus.SetRawBytes(ReverseRegisterOrder(aResults));
    }
    else
    {
        mRawDataFromFieldbus.SetRawBytes(aResults);
    }
}

std::vector<unsigned char> ModbusContainer::GetResults() const { return mRawDataFromFieldbus.GetRawBytes(); }

void ModbusContainer::SetFieldbusRequestId(uint64_t aId) { mFieldbusRequestIdentifier = aId; }

uint64_t ModbusContainer::GetFieldbusRequestId() { return mFieldbusRequestIdentifier; }

CoreModule::RawData& ModbusContainer::GetTheContainerRawData() { return mRawDataFromFieldbus; }

std::vector<unsigned char> ModbusContainer::ReverseRegisterOrder(std::vector<unsigned char>& aData)
{
    // Registers are high byte first; reverse the registers, not the bytes. An odd
    // leading byte has no partner and is dropped.
    std::vector<unsigned char> result;
    result.reserve(aData.size());
    // Example: A1 A2 B1 B2 becomes B1 B2 A1 A2; with five bytes X A1 A2 B1 B2 the result is the
    // same four and X is left behind in aData.
    while (aData.size() >= 2)
    {
        const unsigned char low = aData.back();
        aData.pop_back();
        const unsigned char high = aData.back();
        aData.pop_back();
        result.push_back(high);
        result.push_back(low);
    }
    return result;
}

} // namespace ExtensionModule
