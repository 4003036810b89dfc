#ifndef EXTENSIONMODULE_SHAREDLIBRARY_H
#define EXTENSIONMODULE_SHAREDLIBRARY_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace ExtensionModule
{

// Dynamic loader access; every failure raises std::runtime_error.
class SharedLibrary
{
public:
    // Opens directory + "/lib" + name + ".so". Names outside [A-Za-z0-9_+-]+ are
    // refused before the loader sees them.
    static void* LoadFromSpecificPath(const std::string& name, const std::string& directory);

    template <typename T>
    static T* GetFunctionPointer(void* handle, const std::string& symbol)
    {
        dlerror();
        void* address = dlsym(handle, symbol.c_str());
        const char* error = dlerror();
        if (error != nullptr)
        {
            throw std::runtime_error(std::string("Could not find exported function with error ") + error);
        }
        if (address == nullptr)
        {
            // Calling it would crash the backend.
            throw std::runtime_error("Could not find exported function with error " + symbol + ": null address");
        }
        return reinterpret_cast<T*>(address);
    }

    static void Unload(void* handle);

    static bool IsValidLibraryName(const std::string& name);
};

} // namespace ExtensionModule

#endif
