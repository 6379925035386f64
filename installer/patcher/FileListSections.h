// Five sections of the generated installer file list "InstallerFileList.xml": the setup section,
// which creates the file and opens the install element, the delete list, the patch notes, the
// post-patch actions and the closing section, which closes the open archive elements and the file.
// Every line goes through one LineWriter and ends with CR LF; text inside an attribute is escaped
// for XML; a failed line is merged into the section's result and writing goes on.
//
// Threading: main thread only.
#pragma once

#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

inline constexpr const char* k_fileListName = "InstallerFileList.xml";
inline constexpr const char* k_deleteList = "delete.lst";

// The value of the "PublicKey" symbol that the patch archives' signature attribute names: the
// build's archive key, modulus and exponent in hexadecimal in the order the bytes are kept, then
// the signature name, separated by '/'.
std::string GetArchivePublicKeyText();

// Creates (or truncates) the file list in the temporary data folder, then writes the XML
// declaration, the install element's start, the install-size padding, the patch version as a log
// message and the public key symbol. Nothing is written when the file cannot be created.
InstallerStatus WriteSetupSection(LineWriter& writer, const PatchCommands& commands);
// One delete element per path of "delete.lst" (read from the open archives) that exists below the
// game folder: a file, an application bundle recursively, any other folder optionally. A path
// named twice in different case is deleted once. A missing list, and a path that would leave the
// game folder, end the section before its target element.
InstallerStatus WriteDeleteListSection(LineWriter& writer, const PatchCommands& commands,
                                       const std::string& gameFolder);
// A repack of "Patch.html" and "Patch.txt" from the open archives into the game folder, each in
// a nonfatal block, for those the archives hold; the element is written also when neither is
// there. The items are used for the notes and emptied.
InstallerStatus WritePatchNotesSection(LineWriter& writer, const std::string& gameFolder,
                                       RepackItemList& items);
// The post-patch banner and, with a launcher, the element that opens it when the updater quits.
InstallerStatus WritePostPatchSection(LineWriter& writer, const PatchCommands& commands);
// Closes `openArchives` archive elements (none for 0 or less) and the install element, then the
// file.
InstallerStatus WriteClosingSection(LineWriter& writer, int32_t openArchives);
