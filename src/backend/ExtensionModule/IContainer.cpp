#include "ExtensionModule/IContainer.h"

namespace ExtensionModule
{

// Out of line so that the type information lives in the backend alone and
// dynamic_cast agrees across every plug-in.
IContainer::~IContainer() {}

} // namespace ExtensionModule
