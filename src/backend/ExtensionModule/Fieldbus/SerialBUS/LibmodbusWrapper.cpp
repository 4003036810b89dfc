/*
 * Defines the constant table of the real libmodbus and termios functions; being const, it holds no
 * state that could change at run time.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/LibmodbusWrapper.h"

namespace ExtensionModule
{

// The initialisers are matched to members by position, so their order must follow the struct;
// swapping two entries with the same signature, such as modbus_close and modbus_free, would still
// compile.
const sLibmodbusWrapperType gsLibModbusWrapper = {
    &::modbus_new_rtu,
    &::modbus_close,
    &::modbus_free,
    &::modbus_connect,
    &::modbus_flush,
    &::modbus_rtu_set_serial_mode,
    &::modbus_set_response_timeout,
    &::modbus_set_slave,
    &::modbus_read_bits,
    &::modbus_read_input_bits,
    &::modbus_read_registers,
    &::modbus_read_input_registers,
    &::modbus_write_bit,
    &::modbus_write_register,
    &::modbus_write_bits,
    &::modbus_write_registers,
    &::modbus_write_and_read_registers,
    &::modbus_send_raw_request,
    &::modbus_receive_confirmation,
    &::modbus_strerror,
    &::modbus_set_debug,
    &::modbus_get_socket,
    &::tcflush,
    &::modbus_set_byte_timeout,
};

} // namespace ExtensionModule
