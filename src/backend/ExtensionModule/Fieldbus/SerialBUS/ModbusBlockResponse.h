#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSBLOCKRESPONSE_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSBLOCKRESPONSE_H

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusTypes.h"

namespace ExtensionModule
{

// Outcome of one exchange; its identification is that of the block it answers.
class ModbusBlockResponse : public ModbusDataIdentification, public ModbusDataResponse, public ModbusDataError
{
public:
    ModbusBlockResponse() {}
    virtual ~ModbusBlockResponse() {}
    ModbusBlockResponse(const ModbusBlockResponse&) = default;
    ModbusBlockResponse(ModbusBlockResponse&&) = default;
    ModbusBlockResponse& operator=(const ModbusBlockResponse&) = default;
    ModbusBlockResponse& operator=(ModbusBlockResponse&&) = default;
};

} // namespace ExtensionModule

#endif
