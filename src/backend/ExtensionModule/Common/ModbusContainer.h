/*
 * Declares the Modbus request container and the two enums naming its request kinds and its
 * parameter kinds. A product fills a container with string parameters keyed by
 * eModbusRequestParameterType; the driver sets the error and the answer bytes, and ResultCallback
 * hands the container to the owner's callback. The little-endian parameter is the only one the
 * container itself acts on.
 */
#ifndef EXTENSIONMODULE_COMMON_MODBUSCONTAINER_H
#define EXTENSIONMODULE_COMMON_MODBUSCONTAINER_H

// Modbus request container, shared by the Modbus driver and the Modbus products.
// Built into every plug-in that uses it (never into the backend); member order and
// enum values are the plug-in ABI.

#include "CoreModule/RawData.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ExtensionModule
{

// The kind of request the container carries, set at construction and changeable with
// SetContainerRequestType.
typedef enum
{
    MODBUS_REQ_DIAG_READ = 0,
    MODBUS_REQ_IDENT_READ = 1,
    MODBUS_REQ_DATA_CYCLIC_READ = 2,
    MODBUS_REQ_DATA_LONG_TIME_READ = 3,
    MODBUS_REQ_DATA_INSTANTANEOUS_READ = 4,
    MODBUS_REQ_DATA_INSTANTANEOUS_WRITE = 5,
    MODBUS_REQ_TIME_WRITE = 6,
    MODBUS_REQ_USER_BLOCK_CONFIGURE = 7,
    MODBUS_REQ_USER_BLOCK_READ = 8,
    MODBUS_REQ_USER_BLOCK_WRITE = 9,
    MODBUS_REQ_REMOVE = 10,
    MODBUS_REQ_BROADCAST_TIME_SYNC = 11,
    MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC = 12
} eModbusContainerRequestType;

// Keys of the parameter map; each key holds at most one string value.
typedef enum
{
    MODBUS_REQ_PARAM_UNKNOWN = 0,
    MODBUS_REQ_PARAM_SLAVE_ADDRESS = 1,
    MODBUS_REQ_PARAM_DATA_ADDRESS = 2,
    MODBUS_REQ_PARAM_DATA_FORMAT = 3,
    MODBUS_REQ_PARAM_DATA_LENGTH = 4,
    MODBUS_REQ_PARAM_DATA_VALUE = 5,
    MODBUS_REQ_PARAM_DATA_TYPE = 6,
    MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS = 7,
    MODBUS_REQ_PARAM_DATA_PRIORITY = 8,
    MODBUS_REQ_PARAM_DATA_GROUP_ID = 9,
    MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL = 10,
    MODBUS_REQ_PARAM_DATA_LITTLEENDIAN = 11,
    MODBUS_REQ_PARAM_IDENT_OBJ_TYPE = 12,
    MODBUS_REQ_PARAM_IDENT_OBJ_ID = 13,
    MODBUS_REQ_PARAM_MASK = 14
} eModbusRequestParameterType;

class ModbusContainer : public IContainer
{
public:
    // Called with the container itself when its result is reported.
    typedef std::function<void(ModbusContainer*)> ResultProcessingCallback;
    // An ordered map, so GetRequestParameterList yields keys in enum order, each once.
    typedef std::map<eModbusRequestParameterType, std::string> RequestParameterMapType;

    ModbusContainer(eModbusContainerRequestType aRequestType, ResultProcessingCallback aCallback);
    virtual ~ModbusContainer();

    eModbusContainerRequestType GetContainerRequestType();
    void SetContainerRequestType(eModbusContainerRequestType aRequestType);

    virtual void ResultCallback() override;
    virtual void FlushMe() override;

    // Add inserts only a new key and returns false on a duplicate; Set changes only an existing
    // key and returns false when it is absent; Remove reports whether a key was erased.
    bool AddRequestParameter(eModbusRequestParameterType aRequestParameterType, std::string aRequestParameterValue);
    bool RemoveRequestParameter(eModbusRequestParameterType aRequestParameterType);
    void ClearRequestParameters();
    std::set<eModbusRequestParameterType> GetRequestParameterList();
    // Returns false and leaves the out string untouched when the key is absent.
    bool GetRequestParameterValue(eModbusRequestParameterType aRequestParameterType,
                                  std::string& aRequestParameterValue);
    bool SetRequestParameter(eModbusRequestParameterType aRequestParameterType, std::string aRequestParameterValue);
    bool IsRequestParameterSet(eModbusRequestParameterType aRequestParameterType);

    void SetRequestError(eFieldbusErrorType aError);
    eFieldbusErrorType GetRequestError() const;

    // Stores the answer bytes, reversing the register order first when the little-endian parameter
    // is "1".
    void SetResults(std::vector<unsigned char> aResults);
    std::vector<unsigned char> GetResults() const;

    // The identifier the driver gives the request; zero until set.
    void SetFieldbusRequestId(uint64_t aId);
    uint64_t GetFieldbusRequestId();

    // A reference into the container, valid while it lives; each SetResults rewrites its bytes.
    CoreModule::RawData& GetTheContainerRawData();

private:
    // Consumes its argument: on return aData holds at most its odd leading byte.
    std::vector<unsigned char> ReverseRegisterOrder(std::vector<unsigned char>& aData);

    uint64_t mFieldbusRequestIdentifier;
    eModbusContainerRequestType mRequestType;
    ResultProcessingCallback mResultCallback;
    RequestParameterMapType mRequestParameterMap;
    // NO_ERROR from construction until the driver sets another.
    eFieldbusErrorType mRequestError;
    CoreModule::RawData mRawDataFromFieldbus;
    // Whether MODBUS_REQ_PARAM_DATA_LITTLEENDIAN is "1", kept by the parameter
    // operations, so that an answer (SetResults) needs no lookup in the map. After
    // the members above, which are the plug-in layout.
    bool mLittleEndian;
};

} // namespace ExtensionModule

#endif
