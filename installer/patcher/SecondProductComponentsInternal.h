// The second product's side of the component table: its newest version folder, found among the
// numbered "Versions/Base<n>" folders of its install folder, the builders of its blueprints, and
// the decoding of the online service's bundle version into a record.
//
// Threading: main thread only, like the component database that calls them.
#pragma once

#include "installer/patcher/ComponentLocatorInternal.h"

#include <string>

namespace Version
{

// The newest version folder relative to the install folder ("Versions/Base<n>"): the largest n
// above 0 among the folders whose name is "Base" and digits (any case) and that hold "QZ2.app".
// True with the output untouched when the store names no install folder; false, output cleared,
// when no folder counts.
bool FindNewestBaseFolder(std::string& relativePath);
// FindNewestBaseFolder's folder joined with "QZ2.app".
bool GetNewestBaseApplication(std::string& relativePath);

// (product, "1Plr"): each module's data inside the newest version's patch archive, then each
// module's data in the install folder.
ComponentBlueprint MakeSecondProductModuleBlueprint(const ComponentCode& product,
                                                    const SecondProductModules& modules);
// (product, "Mac"): the newest version's bundle; false when there is none.
bool MakeSecondProductBaseBlueprint(const ComponentCode& product, ComponentBlueprint& blueprint);
// (product, locale) for each of the fourteen locales, from the newest version's locale patch
// archive, then from the install folder; nothing without a version folder.
void AddSecondProductLocaleBlueprints(const ComponentCode& product, const SecondProductModules& modules,
                                      std::vector<std::unique_ptr<ComponentBlueprint>>& blueprints);

} // namespace Version

// Decode type 7: one record ("Prln", "Mac", path) whose version is the bundle's build number.
// False when the bundle's version cannot be read.
bool DecodeServiceBundleVersion(const std::string& path, ComponentRecordList& records);
