/*
 * Implements the setters and byte-to-register conversions of the Modbus block records. Data and
 * answer bytes are kept as uint8_t vectors. The uint16_t views are built from two bytes per
 * register, high byte first, and are copied out into caller buffers, which must be large enough to
 * take them.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusTypes.h"

#include <algorithm>
#include <utility>

namespace ExtensionModule
{

// Defaults are no function code, normal cyclic priority, slave address 0 and both identifiers 0.
ModbusDataIdentification::ModbusDataIdentification()
    : mModbusFunctionCode(TYPE_NONE), mRequestType(REQUEST_TYPE_CYCLIC_NORMAL), mModbusIdentifier(0),
      mTransactionIdentifier(0), mMainIdentifier(0)
{
}

// Leaves the transaction identifier as it was; only the four-argument overload changes it.
void ModbusDataIdentification::SetModbusIdentification(eModbusFunctionCode aObjectType, uint64_t aMainIdentifier,
                                                       uint8_t aModbusIdentifier)
{
    mModbusFunctionCode = aObjectType;
    mMainIdentifier = aMainIdentifier;
    mModbusIdentifier = aModbusIdentifier;
}

void ModbusDataIdentification::SetModbusIdentification(eModbusFunctionCode aObjectType, uint64_t aMainIdentifier,
                                                       uint16_t aTransactionIdentifier, uint8_t aModbusIdentifier)
{
    SetModbusIdentification(aObjectType, aMainIdentifier, aModbusIdentifier);
    mTransactionIdentifier = aTransactionIdentifier;
}

void ModbusDataIdentification::SetRequestType(eModbusRequestType aRequestType) { mRequestType = aRequestType; }

ModbusDataParameters::ModbusDataParameters() : mAddr_SubFct_ObjType(0), mLen_ObjId(0) {}

// Every overload calls the three-argument form, so any field not passed is reset. For example,
// SetParameters(40) leaves address 40, count 0 and no data bytes, even if an earlier call set
// them.
void ModbusDataParameters::SetParameters(uint16_t aAddr_SubFct_ObjType)
{
    SetParameters(aAddr_SubFct_ObjType, 0, std::vector<uint8_t>());
}

void ModbusDataParameters::SetParameters(uint16_t aAddr_SubFct_ObjType, uint16_t aLen_ObjId)
{
    SetParameters(aAddr_SubFct_ObjType, aLen_ObjId, std::vector<uint8_t>());
}

void ModbusDataParameters::SetParameters(std::vector<uint8_t> aData) { SetParameters(0, 0, std::move(aData)); }

void ModbusDataParameters::SetParameters(uint16_t aAddr_SubFct_ObjType, std::vector<uint8_t> aData)
{
    SetParameters(aAddr_SubFct_ObjType, 0, std::move(aData));
}

// The vector is taken by value and moved in, so a caller that passes std::move hands over its
// buffer without a second copy.
void ModbusDataParameters::SetParameters(uint16_t aAddr_SubFct_ObjType, uint16_t aLen_ObjId, std::vector<uint8_t> aData)
{
    mAddr_SubFct_ObjType = aAddr_SubFct_ObjType;
    mLen_ObjId = aLen_ObjId;
    mData = std::move(aData);
}

// Copies all GetDataSize() bytes, so the caller's buffer must hold that many. A null pointer
// writes nothing.
void ModbusDataParameters::GetData(uint8_t* apData) const
{
    if (apData != nullptr)
    {
        std::copy(mData.begin(), mData.end(), apData);
    }
}

// Writes size/2 registers. For example, bytes {0x12, 0x34, 0x56, 0x78} give {0x1234, 0x5678},
// while three bytes leave the buffer untouched.
void ModbusDataParameters::GetData(uint16_t* apData) const
{
    if (apData == nullptr || mData.size() % 2 != 0)
    {
        return;
    }
    for (size_t i = 0; i + 1 < mData.size(); i += 2)
    {
        apData[i / 2] = static_cast<uint16_t>((mData[i] << 8) | mData[i + 1]);
    }
}

void ModbusDataResponse::SetResponseData(std::vector<uint8_t> aData) { mResponseData = std::move(aData); }

// Replaces the stored bytes. A null pointer empties the answer rather than keeping the old bytes.
void ModbusDataResponse::SetResponseData(const uint8_t* apResponseArrayFirst, uint16_t aResponseLenInUint8)
{
    if (apResponseArrayFirst == nullptr)
    {
        mResponseData.clear();
        return;
    }
    mResponseData.assign(apResponseArrayFirst, apResponseArrayFirst + aResponseLenInUint8);
}

// Unlike the byte overloads, this appends, and a null pointer leaves the stored bytes unchanged.
// For example, register {0x0102} after bytes {0xAA} gives {0xAA, 0x01, 0x02}.
void ModbusDataResponse::SetResponseData(const uint16_t* apResponseArrayFirst, uint16_t aResponseLenInUint16)
{
    if (apResponseArrayFirst == nullptr)
    {
        return;
    }
    mResponseData.reserve(mResponseData.size() + 2u * aResponseLenInUint16);
    for (uint16_t i = 0; i < aResponseLenInUint16; ++i)
    {
        mResponseData.push_back(static_cast<uint8_t>(apResponseArrayFirst[i] >> 8));
        mResponseData.push_back(static_cast<uint8_t>(apResponseArrayFirst[i] & 0xFF));
    }
}

// Copies GetSize() bytes, so the caller's buffer must hold that many.
void ModbusDataResponse::GetResponseData(uint8_t* apData) const
{
    if (apData != nullptr)
    {
        std::copy(mResponseData.begin(), mResponseData.end(), apData);
    }
}

// Uses the same pairing as ModbusDataParameters::GetData(uint16_t*).
void ModbusDataResponse::GetResponseData(uint16_t* apData) const
{
    if (apData == nullptr || mResponseData.size() % 2 != 0)
    {
        return;
    }
    for (size_t i = 0; i + 1 < mResponseData.size(); i += 2)
    {
        apData[i / 2] = static_cast<uint16_t>((mResponseData[i] << 8) | mResponseData[i + 1]);
    }
}

} // namespace ExtensionModule
