#pragma once
// Where the installer's named resources (log templates, pages, sounds) are found on disk.
// ResolveResource asks a resolver that start-up installs once the installer's data is unpacked;
// until then, and in tests that install their own, a name resolves to itself.
//
// Threading: install the resolver before other threads resolve; resolving is then safe from any
// thread that the resolver allows.

#include "installer/engine/InstallerStatus.h"

#include <functional>
#include <string>

// The path of the resource `name` (a relative name such as "InstallLogTemplate/BaseHeader.html"),
// or the name itself when no candidate exists; `status` tells whether making it available worked.
using ResourceResolver = std::function<std::string(const std::string& name, InstallerStatus& status)>;

// Null puts back the default, which answers the name itself with success.
void SetResourceResolver(ResourceResolver resolver);
std::string ResolveResource(const std::string& name, InstallerStatus& status);
