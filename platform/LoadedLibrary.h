#pragma once
// Shared libraries opened on their first use instead of by the dynamic loader at the program's
// start. A library that most runs never call would otherwise be mapped and relocated, with every
// library it stands on, by each start. A library once opened stays open for the process's life.
//
// Threading: any thread. Opening a library twice is harmless (the loader counts it); callers open
// each once, under a guard of their own, and keep the functions they bound.

namespace Velmoran::Platform
{

// The library by its ABI name (as the loader searches for it), or null with the reason on
// standard error.
void* OpenLibrary(const char* name);

// The function's address in the library (or in one it stands on), or null with a line on standard
// error naming the library (libraryName) and the function.
void* FindFunction(void* library, const char* libraryName, const char* function);

// Binds function after function of one library into its slot (null when missing), remembering
// whether any was missing.
struct FunctionBinder
{
    void* library;
    const char* libraryName;
    bool complete = true;

    template <typename Function>
    void operator()(Function& slot, const char* function)
    {
        void* found = FindFunction(library, libraryName, function);
        slot = reinterpret_cast<Function>(found);
        complete = complete && found != nullptr;
    }
};

// Opens the library and has bindAll(binder, table) fill one table of its functions: the table
// (which lives as long as the process), or null when the library or any function is missing.
// Called once per table type, under the caller's guard.
template <typename Table, typename BindAll>
const Table* LoadFunctions(const char* name, BindAll bindAll)
{
    void* library = OpenLibrary(name);
    if (library == nullptr)
        return nullptr;
    static Table s_table;
    FunctionBinder binder{.library = library, .libraryName = name};
    bindAll(binder, s_table);
    return binder.complete ? &s_table : nullptr;
}

} // namespace Velmoran::Platform
