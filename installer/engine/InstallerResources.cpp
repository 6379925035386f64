/*
 * Keeps one process-wide resolver and sends each name through it; with none set, the name is the
 * answer and the status is overwritten.
 */
#include "installer/engine/InstallerResources.h"

namespace
{

ResourceResolver& Resolver()
{
    static ResourceResolver s_resolver;
    return s_resolver;
}

} // namespace

void SetResourceResolver(ResourceResolver resolver)
{
    Resolver() = std::move(resolver);
}

std::string ResolveResource(const std::string& name, InstallerStatus& status)
{
    if (Resolver())
        return Resolver()(name, status);
    status = InstallerStatus();
    return name;
}
