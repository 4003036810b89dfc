#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_IREQUESTLIST_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_IREQUESTLIST_H

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"

#include <cstdint>

namespace ExtensionModule
{

// A list of request blocks of the bus thread; used by the bus thread only.
class IRequestList
{
public:
    virtual ~IRequestList() {}
    virtual bool HasNextRequest() = 0;
    virtual void GetNextRequest(ModbusBlockRequest& arData) = 0;
    virtual void AddRequest(ModbusBlockRequest& arData) = 0;
    // Removes the first block with this main identifier and gives its slave address.
    virtual bool RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber) = 0;
    virtual uint16_t GetAllowedSlot() = 0;
    virtual uint16_t GetPendingRequest() = 0;
};

} // namespace ExtensionModule

#endif
