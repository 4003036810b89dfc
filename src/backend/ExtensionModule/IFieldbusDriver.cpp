#include "ExtensionModule/IFieldbusDriver.h"

namespace ExtensionModule
{

// Out of line so that the type information lives in the backend alone.
IFieldbusDriver::~IFieldbusDriver() {}

} // namespace ExtensionModule
