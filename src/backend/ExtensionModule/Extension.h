#ifndef EXTENSIONMODULE_EXTENSION_H
#define EXTENSIONMODULE_EXTENSION_H

#include <string>

namespace ExtensionModule
{

class ExtensionManager;

// One opened plug-in and its four entry points. Copies share the library; the
// last copy closes it.
class Extension
{
public:
    typedef std::string StringFunction();
    typedef bool RegisterFunction(ExtensionManager&, int);

    Extension(const std::string& name, const std::string& directory);
    Extension(const Extension& other);
    Extension& operator=(const Extension&) = delete;
    ~Extension();

    std::string GetExtensionModuleVersion() const;
    std::string GetExtensionVersion() const;
    std::string GetExtensionName() const;
    bool RegisterExtension(ExtensionManager& manager, int identifier);

private:
    void* mpLibraryHandle;
    int* mpUseCount;
    StringFunction* mpGetExtensionModuleVersion;
    StringFunction* mpGetExtensionVersion;
    StringFunction* mpGetExtensionName;
    RegisterFunction* mpRegisterExtension;
};

} // namespace ExtensionModule

#endif
