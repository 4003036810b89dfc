#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_LIBMODBUSWRAPPER_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_LIBMODBUSWRAPPER_H

// The only way the driver reaches libmodbus: a table of its entry points, so that
// tests can put their own functions in place of any of them. modbus_get_socket,
// after the others, gives the open line's descriptor: the driver waits on it for
// the silence between frames and notices a line that hung up. tcflush, last,
// flushes the line's input before a request (modbus_flush would flush its output
// too). modbus_set_byte_timeout, the very last, lets libmodbus take a whole answer
// within one time-out.

#include <modbus/modbus.h>
#include <termios.h>

namespace ExtensionModule
{

struct sLibmodbusWrapperType
{
    decltype(&::modbus_new_rtu) modbus_new_rtu;
    decltype(&::modbus_close) modbus_close;
    decltype(&::modbus_free) modbus_free;
    decltype(&::modbus_connect) modbus_connect;
    decltype(&::modbus_flush) modbus_flush;
    decltype(&::modbus_rtu_set_serial_mode) modbus_rtu_set_serial_mode;
    decltype(&::modbus_set_response_timeout) modbus_set_response_timeout;
    decltype(&::modbus_set_slave) modbus_set_slave;
    decltype(&::modbus_read_bits) modbus_read_bits;
    decltype(&::modbus_read_input_bits) modbus_read_input_bits;
    decltype(&::modbus_read_registers) modbus_read_registers;
    decltype(&::modbus_read_input_registers) modbus_read_input_registers;
    decltype(&::modbus_write_bit) modbus_write_bit;
    decltype(&::modbus_write_register) modbus_write_register;
    decltype(&::modbus_write_bits) modbus_write_bits;
    decltype(&::modbus_write_registers) modbus_write_registers;
    decltype(&::modbus_write_and_read_registers) modbus_write_and_read_registers;
    decltype(&::modbus_send_raw_request) modbus_send_raw_request;
    decltype(&::modbus_receive_confirmation) modbus_receive_confirmation;
    decltype(&::modbus_strerror) modbus_strerror;
    decltype(&::modbus_set_debug) modbus_set_debug;
    decltype(&::modbus_get_socket) modbus_get_socket;
    decltype(&::tcflush) tcflush;
    decltype(&::modbus_set_byte_timeout) modbus_set_byte_timeout;
};

// Every member set to the function of the same name.
extern const sLibmodbusWrapperType gsLibModbusWrapper;

} // namespace ExtensionModule

#endif
