/*
 * Keeps one hook table at file scope, through which installing and reading both go.
 */
#include "installer/engine/EngineHooks.h"

namespace
{

Velmoran::HookTable<EngineHooks> s_hooks;

} // namespace

void InstallEngineHooks(const EngineHooks* hooks)
{
    s_hooks.Install(hooks);
}

const Velmoran::HookTable<EngineHooks>& GetEngineHooks()
{
    return s_hooks;
}
