#include "ExtensionModule/SharedLibrary.h"

namespace ExtensionModule
{

bool SharedLibrary::IsValidLibraryName(const std::string& name)
{
    if (name.empty())
    {
        return false;
    }
    for (const char c : name)
    {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '+' || c == '-';
        if (!allowed)
        {
            return false;
        }
    }
    return true;
}

void* SharedLibrary::LoadFromSpecificPath(const std::string& name, const std::string& directory)
{
    // The name comes from the database: never let it choose another file.
    if (!IsValidLibraryName(name))
    {
        throw std::runtime_error("Refused extension name: only letters, digits, '_', '+' and '-' are allowed");
    }
    const std::string path = directory + "/" + "lib" + name + ".so";
    dlerror();
    // Objects made by a plug-in (drivers, prototypes and their clones, containers,
    // callbacks) may outlive its registry entry: its code is never unmapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    if (handle == nullptr)
    {
        const char* error = dlerror();
        throw std::runtime_error("Could not load '" + path + "' with error: " + (error != nullptr ? error : ""));
    }
    return handle;
}

void SharedLibrary::Unload(void* handle)
{
    if (dlclose(handle) != 0)
    {
        const char* error = dlerror();
        throw std::runtime_error(std::string("Could not unload shared object with error ") +
                                 (error != nullptr ? error : ""));
    }
}

} // namespace ExtensionModule
