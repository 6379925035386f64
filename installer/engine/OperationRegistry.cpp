/*
 * Maps class names to creation functions in one table, built on first use and so independent of
 * static initialisation order.
 */
#include "installer/engine/OperationRegistry.h"

#include <unordered_map>

namespace
{

std::unordered_map<std::string, OperationCreator>& Classes()
{
    static std::unordered_map<std::string, OperationCreator> s_classes;
    return s_classes;
}

} // namespace

void RegisterOperationClass(const std::string& className, OperationCreator create)
{
    Classes()[className] = std::move(create);
}

const OperationCreator* FindOperationClass(const std::string& className)
{
    const auto found = Classes().find(className);
    // The pointer survives later insertions, as unordered_map never moves its elements.
    return found == Classes().end() ? nullptr : &found->second;
}
