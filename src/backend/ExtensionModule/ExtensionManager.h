#ifndef EXTENSIONMODULE_EXTENSIONMANAGER_H
#define EXTENSIONMODULE_EXTENSIONMANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ProductModule
{
class IProductMI;
class VirtualProduct;
} // namespace ProductModule

namespace ExtensionModule
{

class Extension;
class IFieldbusDriver;

// Registry of loaded plug-ins by key. Used by one thread at a time (main during
// start-up, then the message hub thread); it has no lock.
//
// Plug-in libraries are opened with RTLD_NODELETE: unloading an extension drops
// it from the registry and closes its handle, but the code stays mapped until the
// process ends, so drivers, prototypes, clones, containers and callbacks made by a
// plug-in stay valid whatever order they are destroyed in.
class ExtensionManager
{
public:
    static const std::string mscExtensionPath;

    ExtensionManager();
    // Loads plug-ins from another directory (tests point it at their own build).
    explicit ExtensionManager(const std::string& extensionDirectory);
    virtual ~ExtensionManager();

    bool Initialize(ProductModule::IProductMI* productMI);

    bool LoadExtension(const std::string& key, const std::string& libraryName, int identifier);
    void UnloadExtension(const std::string& key);
    void UnloadAllExtensions();
    std::weak_ptr<Extension> GetExtension(const std::string& key);
    std::size_t GetLoadedExtensionsCount();
    std::map<std::string, std::string> GetLoadedExtensionsInformations();
    void LogInformationsForAllLoadedExtensions();
    bool CheckVersionCompatibility(std::string applicationVersion, std::string extensionVersion);

    bool AddFieldbusDriver(std::shared_ptr<IFieldbusDriver> driver, int identifier);
    bool AddVirtualProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int identifier);

    uint16_t GetLastErrorMotive();

private:
    ProductModule::IProductMI* mpProductMI;
    int mLastErrorMotive;
    std::map<std::string, std::shared_ptr<Extension>> mLoadedExtensions;
    std::string mExtensionDirectory;
};

} // namespace ExtensionModule

#endif
