#ifndef PRODUCTMODULE_VIRTUALPRODUCTFACTORY_H
#define PRODUCTMODULE_VIRTUALPRODUCTFACTORY_H

// Registry of product prototypes by product type name; new products are clones.
// Used by one thread at a time (start-up, then the message hub): no lock.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace ProductModule
{

class VirtualProduct;

class VirtualProductFactory
{
public:
    VirtualProductFactory();
    virtual ~VirtualProductFactory();

    bool RegisterNewVirtualProduct(const std::string& type, std::shared_ptr<VirtualProduct> prototype);
    bool UnregisterVirtualProductOfType(const std::string& type);
    bool UnregisterAllVirtualProducts();
    bool IsVirtualProductRegistered(const std::string& type);
    std::size_t NbOfRegisteredVirtualProduct();
    std::shared_ptr<VirtualProduct> GetRegisteredVirtualProduct(const std::string& type);
    // A new product owned by the caller, or null.
    VirtualProduct* CreateVirtualProductOfType(const std::string& type);

private:
    VirtualProductFactory(const VirtualProductFactory&) = delete;
    VirtualProductFactory& operator=(const VirtualProductFactory&) = delete;

    std::map<std::string, std::shared_ptr<VirtualProduct>> mRegisteredVirtualProducts;
};

} // namespace ProductModule

#endif
