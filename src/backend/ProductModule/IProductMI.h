#ifndef PRODUCTMODULE_IPRODUCTMI_H
#define PRODUCTMODULE_IPRODUCTMI_H

// What the plug-in loader, the events and the bus alarms need of the product side.
// Slot order is fixed.

#include <memory>
#include <string>

namespace CoreModule
{
class SystemData;
}

namespace ProductModule
{

class VirtualProduct;

class IProductMI
{
public:
    virtual ~IProductMI() {}

    // Null when there is no such measurement.
    virtual CoreModule::SystemData* GetVirtualProductSystemData(int productId, int channelId,
                                                                unsigned short serviceId) = 0;
    virtual bool RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int catalogueId) = 0;
    virtual unsigned char GetDeviceCommStatus(const std::string& fieldbusName, unsigned char address) = 0;
};

} // namespace ProductModule

#endif
