// The core's registry of named modules. A module has a use count, the modules it uses and
// a shutdown function; when its count falls below 1 the registry runs the shutdown and then
// drops the module's uses of its dependencies, which may shut those down in turn. So every
// facility shuts down after all of its users.
//
// Threading: no lock. Registrations happen during static construction and the final
// releases during exit, on the main thread; uses taken while the program runs come from the
// main thread or while no other thread registers. The tables are constant-initialised, so
// registration objects in any translation unit may use them before main.
#pragma once

#include <cstdint>

namespace Velmoran::Using
{

using ShutdownFunction = void (*)();

// One module's record. `useCount` is tested as signed: at most 0 means eligible for
// shutdown. `shutdown` is null once it has run.
struct Module
{
    const char* name = nullptr;
    uint16_t index = 0;
    int16_t useCount = 0;
    ShutdownFunction shutdown = nullptr;
    uint16_t dependencyCount = 0;
    int16_t firstDependency = -1; // index into the link pool, -1 for none
};

// The name hash of the registry: FNV-1a steps started from the FNV prime; 0 becomes 1.
uint32_t HashName(const char* name);

// The registry's tables. The process has one (used by the free functions below); tests may
// build their own. Capacities are fixed; exceeding one ends the process.
class Registry
{
public:
    static constexpr uint16_t k_maxModules = 32;
    static constexpr uint16_t k_slotCount = 64;
    static constexpr uint32_t k_namePoolSize = 1024;
    static constexpr uint16_t k_maxLinks = 64;

    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The module of that name, created (count 0, do-nothing shutdown) when absent.
    Module& FindModule(const char* name);
    // Looks up without creating; null when absent.
    const Module* Lookup(const char* name) const;

    void AddUse(const char* name);
    // Count − 1, then RunShutdowns.
    void ReleaseUse(const char* name);
    // Records once per pair that `user` uses `used` (the used module gains one use).
    void AddDependency(const char* user, const char* used);
    void SetShutdown(const char* name, ShutdownFunction function);
    // Sweeps the slots until a pass changes nothing, shutting down every module whose
    // count is at most 0 and whose shutdown has not run.
    void RunShutdowns();

private:
    struct Slot
    {
        uint32_t hash = 0; // 0 marks an empty slot
        uint16_t module = 0;
    };
    struct Link
    {
        uint16_t module = 0;
        int16_t next = -1;
    };

    int FindSlot(const char* name, uint32_t hash) const;

    Module m_modules[k_maxModules] = {};
    uint16_t m_moduleCount = 0;
    Slot m_slots[k_slotCount] = {};
    uint16_t m_usedSlots = 0;
    char m_names[k_namePoolSize] = {};
    uint32_t m_namesUsed = 0;
    Link m_links[k_maxLinks] = {};
    uint16_t m_linksUsed = 0;
};

// The process-wide registry.
Registry& ProcessRegistry();

Module& FindModule(const char* name);
void AddUse(const char* name);
void ReleaseUse(const char* name);
void AddDependency(const char* user, const char* used);
void SetShutdown(const char* name, ShutdownFunction function);
void RunShutdowns();

// Static registration of a facility: one use and its shutdown function for the object's
// lifetime; the destructor releases the use. The name must outlive the object (a literal).
class Register
{
public:
    Register(const char* name, ShutdownFunction function);
    ~Register();
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    const char* Name() const { return m_name; }

private:
    const char* m_name;
};

// A registration whose module also uses "Velmoran::Memory".
class RegisterWithMemory : public Register
{
public:
    RegisterWithMemory(const char* name, ShutdownFunction function);
};

// Holds one use of a module for the object's lifetime. Owners declare the module's own
// dependencies after constructing it. The name must outlive the object (a literal).
class ScopedUse
{
public:
    explicit ScopedUse(const char* name);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

    const char* ModuleName() const { return m_name; }

private:
    const char* m_name;
};

// One use of "Velmoran::Using::GlobalUse", which uses "Velmoran::File" and
// "Velmoran::Memory": holders keep the file system and memory alive while they live.
class GlobalUse : public ScopedUse
{
public:
    GlobalUse();
};

} // namespace Velmoran::Using
