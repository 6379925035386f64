// The element classes of the installer file list, made known to the engine's file-list parser.
// Classes that are not built yet are registered as placeholders: their Create accepts exactly the
// attributes of the class (any other is an error, as it will be for the class itself), and every
// pass succeeds without doing anything.
//
// Threading: call on the main thread before the first file list is parsed.
#pragma once

// Registers every class; calling it again changes nothing.
void RegisterOperationClasses();
