// The holder of a table of hooks through which a lower library calls code above it: a struct of
// named function pointers, filled with designated initializers by the library above and installed
// whole. A hook left null, and every hook while no table is installed, means the lower library's
// own stand-in, which the library decides where it calls Get.
//
// Threading: Install and Get may be called from any thread; the table is installed with one atomic
// store and is not copied, so it stays alive until another table (or null) has been installed and
// no call can still be running on it. Tables are normally constants that live as long as the
// process.
#pragma once

#include <atomic>

namespace Velmoran
{

template <class Hooks> class HookTable
{
public:
    constexpr HookTable() = default;
    HookTable(const HookTable&) = delete;
    HookTable& operator=(const HookTable&) = delete;

    // Null takes the stand-ins back.
    void Install(const Hooks* hooks) { m_hooks.store(hooks, std::memory_order_release); }
    // Installs the table only while none is (the first provider keeps its place): true when it is
    // the installed one afterwards.
    bool InstallIfEmpty(const Hooks* hooks)
    {
        const Hooks* installed = nullptr;
        return m_hooks.compare_exchange_strong(installed, hooks, std::memory_order_acq_rel) || installed == hooks;
    }
    const Hooks* Installed() const { return m_hooks.load(std::memory_order_acquire); }

    // The installed hook of that slot, or null.
    template <class Hook> Hook Get(Hook Hooks::*slot) const
    {
        const Hooks* hooks = Installed();
        return hooks ? hooks->*slot : nullptr;
    }

private:
    std::atomic<const Hooks*> m_hooks{nullptr};
};

// The process's one table of that kind.
template <class Hooks> HookTable<Hooks>& ProcessHooks()
{
    static constinit HookTable<Hooks> s_table;
    return s_table;
}

} // namespace Velmoran
