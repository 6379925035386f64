/*
 * Keeps named modules in fixed tables and runs a module's shutdown function once its use count has
 * fallen to 0 or below. A name is hashed to a slot, the slot gives the module's record, and the
 * record heads a chain of links to the modules it uses. Registration objects add a use when
 * constructed and release it when destroyed; a release starts a sweep that can pass from a user on
 * to what it used. The free functions and the registration classes all act on the single registry
 * held here.
 */
#include "core/Using.h"

#include "core/Debug.h"

#include <cstring>

namespace Velmoran::Using
{

namespace
{

void DoNothing() {}

// Constant-initialised so that registrations in other translation units may run before
// this one's dynamic initialisation.
constinit Registry s_registry;

} // namespace

// Null hashes like an empty text, since the loop ends at once. The result 0 is moved to 1 because
// a slot with hash 0 counts as empty.
uint32_t HashName(const char* name)
{
    uint32_t hash = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p && *p; ++p)
        hash = (hash ^ *p) * 16777619u;
    return hash ? hash : 1;
}

// Gives the slot holding the name, else the first empty slot on its probe path; callers tell the
// two apart by the slot's hash. At most 32 modules share the 64 slots, so an empty one is met
// before the probes run out.
int Registry::FindSlot(const char* name, uint32_t hash) const
{
    // Linear probing; an empty slot ends the search and is where a new module goes.
    // Names are compared as well, so two names that hash alike stay two modules.
    uint32_t slot = hash & (k_slotCount - 1);
    for (uint16_t probes = 0; probes < k_slotCount; ++probes)
    {
        const Slot& entry = m_slots[slot];
        if (entry.hash == 0)
            return static_cast<int>(slot);
        if (entry.hash == hash && std::strcmp(m_modules[entry.module].name, name) == 0)
            return static_cast<int>(slot);
        // The mask wraps slot 63 to 0, which works only while k_slotCount is a power of two.
        slot = (slot + 1) & (k_slotCount - 1);
    }
    return -1;
}

const Module* Registry::Lookup(const char* name) const
{
    const char* key = name ? name : "";
    int slot = FindSlot(key, HashName(key));
    if (slot < 0 || m_slots[slot].hash == 0)
        return nullptr;
    return &m_modules[m_slots[slot].module];
}

Module& Registry::FindModule(const char* name)
{
    const char* key = name ? name : "";
    uint32_t hash = HashName(key);
    int slot = FindSlot(key, hash);
    if (slot >= 0 && m_slots[slot].hash != 0)
        return m_modules[m_slots[slot].module];

    size_t length = std::strlen(key);
    // Checked before a table is touched. With 1020 name bytes used, a three-letter name still fits
    // (1020 + 3 + 1 = 1024) and a four-letter one does not.
    if (slot < 0 || m_moduleCount >= k_maxModules || m_namesUsed + length + 1 > k_namePoolSize)
        Debug::FatalError("Module registry full\n");

    char* stored = m_names + m_namesUsed;
    std::memcpy(stored, key, length + 1);
    m_namesUsed += static_cast<uint32_t>(length + 1);

    uint16_t index = m_moduleCount++;
    Module& module = m_modules[index];
    module = Module{};
    module.name = stored;
    module.index = index;
    module.shutdown = DoNothing;
    m_slots[slot] = Slot{hash, index};
    ++m_usedSlots;
    return module;
}

void Registry::AddUse(const char* name)
{
    ++FindModule(name).useCount;
}

void Registry::ReleaseUse(const char* name)
{
    --FindModule(name).useCount;
    RunShutdowns();
}

void Registry::AddDependency(const char* user, const char* used)
{
    Module& userModule = FindModule(user);
    uint16_t usedIndex = FindModule(used).index;
    // `tail` points at the index field itself, first the module's head and then each link's
    // `next`, so one write appends to an empty and to a filled chain alike.
    int16_t* tail = &userModule.firstDependency;
    while (*tail >= 0)
    {
        if (m_links[*tail].module == usedIndex)
            return;
        tail = &m_links[*tail].next;
    }
    if (m_linksUsed >= k_maxLinks)
        Debug::FatalError("Module registry full\n");
    int16_t link = static_cast<int16_t>(m_linksUsed++);
    m_links[link] = Link{usedIndex, -1};
    *tail = link;
    ++userModule.dependencyCount;
    ++m_modules[usedIndex].useCount;
}

void Registry::SetShutdown(const char* name, ShutdownFunction function)
{
    FindModule(name).shutdown = function;
}

// If A holds one use of B and nothing else does, releasing A's last use runs A's shutdown and
// lowers B to 0. B follows in the same pass when its slot lies later, otherwise in the next one.
void Registry::RunShutdowns()
{
    bool changed = true;
    while (changed)
    {
        changed = false;
        for (const Slot& slot : m_slots)
        {
            if (slot.hash == 0)
                continue;
            Module& module = m_modules[slot.module];
            if (!module.shutdown || module.useCount > 0)
                continue;
            ShutdownFunction shutdown = module.shutdown;
            // Cleared before the call, so a shutdown that releases uses itself cannot
            // re-enter its own module.
            module.shutdown = nullptr;
            shutdown();
            // Dependencies are released only after the shutdown has returned, so what it relies on
            // still counts this user while it runs.
            for (int16_t link = module.firstDependency; link >= 0; link = m_links[link].next)
                --m_modules[m_links[link].module].useCount;
            module.firstDependency = -1;
            module.dependencyCount = 0;
            changed = true;
        }
    }
}

Registry& ProcessRegistry()
{
    return s_registry;
}

Module& FindModule(const char* name)
{
    return s_registry.FindModule(name);
}

void AddUse(const char* name)
{
    s_registry.AddUse(name);
}

void ReleaseUse(const char* name)
{
    s_registry.ReleaseUse(name);
}

void AddDependency(const char* user, const char* used)
{
    s_registry.AddDependency(user, used);
}

void SetShutdown(const char* name, ShutdownFunction function)
{
    s_registry.SetShutdown(name, function);
}

void RunShutdowns()
{
    s_registry.RunShutdowns();
}

Register::Register(const char* name, ShutdownFunction function) : m_name(name)
{
    AddUse(name);
    // A null function is replaced because null in the record means "already run": the sweep would
    // skip the module and keep its dependencies in use.
    SetShutdown(name, function ? function : DoNothing);
}

Register::~Register()
{
    ReleaseUse(m_name);
}

RegisterWithMemory::RegisterWithMemory(const char* name, ShutdownFunction function) : Register(name, function)
{
    AddDependency(name, "Velmoran::Memory");
}

ScopedUse::ScopedUse(const char* name) : m_name(name)
{
    AddUse(name);
}

ScopedUse::~ScopedUse()
{
    ReleaseUse(m_name);
}

GlobalUse::GlobalUse() : ScopedUse("Velmoran::Using::GlobalUse")
{
    AddDependency("Velmoran::Using::GlobalUse", "Velmoran::File");
    AddDependency("Velmoran::Using::GlobalUse", "Velmoran::Memory");
}

namespace
{

// The process's own hold on the global-use module.
GlobalUse s_globalUse;

} // namespace

} // namespace Velmoran::Using
