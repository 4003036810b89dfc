#ifndef EXTENSIONMODULE_ICONTAINER_H
#define EXTENSIONMODULE_ICONTAINER_H

#include <functional>

namespace ExtensionModule
{

// A request in flight: created by its owner (a product, or a driver for its own
// work), lent to a driver, handed back to the owner through ResultCallback on the
// fieldbus server thread. Slot order is shared with the plug-ins.
class IContainer
{
public:
    typedef std::function<void(IContainer*)> ResultProcessingCallback;

    virtual ~IContainer();
    virtual void ResultCallback() = 0;

private:
    // Resets the request description. Containers decide whether it is public.
    virtual void FlushMe() = 0;
};

} // namespace ExtensionModule

#endif
