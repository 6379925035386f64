// The patch command file "patch.cmd": one keyword per line, most with an argument, naming the
// patch's target version and archive slot, the conditions the installed game must meet (file,
// bundle and component versions, the product code) and the special behaviours (universal and
// tools patches, font blanking, no backup archives). ReadPatchCommands reads it once, at the start
// of the generation, into PatchCommands and the generator's statics, and checks the conditions; a
// failed condition is a severity-3 result for the user.
//
// Threading: main thread only (the generator's statics are not locked).
#pragma once

#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/Version.h"

#include <cstdint>
#include <string>
#include <vector>

// The command file's name, inside the archives start-up opened.
inline constexpr const char* k_patchCommandFile = "patch.cmd";

// Resets the commands, reads the command file (the "externalpatchcmd" file when that option is
// given, else "patch.cmd" from the open archives) and acts on every line. The game folder ends
// with '\'; it also becomes the component locators' fallback folder.
InstallerStatus ReadPatchCommands(const std::string& gameFolder, PatchCommands& commands);
// Steps after the reading: the bytes as the command file's text.
InstallerStatus ParsePatchCommands(const std::string& gameFolder, const void* bytes, uint32_t size,
                                   PatchCommands& commands);

// Reads a path's four-part version: false when it has none.
using VersionReader = bool (*)(const char* path, VersionNumber* out);
// Success, or severity 3 with the failed condition's text.
using VersionComparison = InstallerStatus (*)(const char* name, const VersionNumber& installed,
                                              const VersionNumber& expected);

// A version condition: path (quoted or one word), expected version, mask. `line` is the command
// file's line, named when the path would leave the game folder.
InstallerStatus CheckFileVersion(const std::string& gameFolder, const std::string& argument,
                                 VersionReader reader, VersionComparison comparison, uint32_t line = 0);
// A component condition: "product.name" (quotes allowed, "{Platform}" for the name), version.
InstallerStatus CheckComponentVersion(const std::string& gameFolder, const std::string& argument,
                                      VersionComparison comparison);

InstallerStatus CheckVersionLessThan(const char* name, const VersionNumber& installed,
                                     const VersionNumber& expected);
InstallerStatus CheckVersionEqualTo(const char* name, const VersionNumber& installed,
                                    const VersionNumber& expected);
InstallerStatus CheckVersionNotEqualTo(const char* name, const VersionNumber& installed,
                                       const VersionNumber& expected);

// The pieces between separators, empty pieces dropped; their number.
uint32_t SplitString(const std::string& text, char separator, std::vector<std::string>& pieces);
bool ComponentCodeEqual(const ComponentCode& a, const ComponentCode& b);

// Severity 3 for a name from a list, a command file or an archive (line 0: no line named) that
// would leave the game folder.
InstallerStatus UnsafePathError(const std::string& path, const char* source, uint32_t line);
// Success for a name of a list file that is valid UTF-8 and stays inside the game folder; else
// severity 3 naming the name (bytes that are not UTF-8 shown as \xNN), the list and the line.
// Names go into the generated file list, whose XML reader would refuse the bytes far from
// where they came from.
InstallerStatus CheckListedName(const std::string& name, const char* list, uint32_t line);
