/*
 * Wraps dlopen and dlsym so that a failure leaves one line on standard error and callers need only
 * test for null.
 */
#include "platform/LoadedLibrary.h"

#include <dlfcn.h>

#include <cstdio>

namespace Velmoran::Platform
{

void* OpenLibrary(const char* name)
{
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        std::fprintf(stderr, "ERROR: the library \"%s\" cannot be loaded: %s\n", name, dlerror());
    return library;
}

void* FindFunction(void* library, const char* libraryName, const char* function)
{
    // A null library gives null without a message, since OpenLibrary has already reported it.
    void* found = library != nullptr ? dlsym(library, function) : nullptr;
    if (found == nullptr && library != nullptr)
        std::fprintf(stderr, "ERROR: the library \"%s\" has no function \"%s\"\n", libraryName, function);
    return found;
}

} // namespace Velmoran::Platform
