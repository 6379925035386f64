/*
 * Holds the one hook table that InstallServiceHooks fills and GetServiceHooks hands out by
 * reference.
 */
#include "installer/engine/ServiceHooks.h"

namespace
{

Velmoran::HookTable<ServiceHooks> s_hooks;

} // namespace

void InstallServiceHooks(const ServiceHooks* hooks)
{
    s_hooks.Install(hooks);
}

const Velmoran::HookTable<ServiceHooks>& GetServiceHooks()
{
    return s_hooks;
}
