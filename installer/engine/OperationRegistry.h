// The operation classes the file-list parser can create, by class name. The engine cannot name
// the classes of the file operations library above it, so that library registers each class's
// creation function here with an explicit call at start-up (a static library drops initialisers
// that nothing references), and the parser looks them up when it meets an element.
//
// Threading: registration happens on the main thread before any file list is parsed; lookups
// come from the parsing thread. No lock.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <functional>
#include <string>

class FileOperation;

// Makes the class's operation from the element's attributes (name, value, ..., null; an empty
// array for the end-of-block operations). `operation` is null on entry; whatever the function
// stores there belongs to the caller, also together with an error.
using OperationCreator = std::function<InstallerStatus(FileOperation*& operation, const char** attributes)>;

// A later registration of a name replaces the earlier one.
void RegisterOperationClass(const std::string& className, OperationCreator create);
// Null when the class was never registered.
const OperationCreator* FindOperationClass(const std::string& className);
