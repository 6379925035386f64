#include "installer/engine/UninstallInfo.h"

const UninstallInfo k_uninstallInfoNormal{.m_type = k_uninstallNormal};
const UninstallInfo k_uninstallInfoDefer{.m_type = k_uninstallDefer};
const UninstallInfo k_uninstallInfoRecursive{.m_type = k_uninstallRecursive};
