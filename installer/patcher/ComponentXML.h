// Component descriptions: the small XML files "VelmoranComponent.xml" with which installed
// components name their product, component (or locale) and version, found inside an application
// bundle (Contents/Resources) or inside a DRQ archive. Readers report only success or failure.
//
// Threading: reentrant; the archive form opens and closes its archive through the archive library.
#pragma once

#include "archive/KFile.h"
#include "installer/services/Version.h"

#include <string>
#include <vector>

// One component as its description states it.
struct ComponentRecord
{
    ComponentCode product;
    ComponentCode name;
    std::string path;    // where the description was read from
    std::string version; // as written, not parsed
};

using ComponentRecordList = std::vector<ComponentRecord>;

inline constexpr const char* k_componentFileName = "VelmoranComponent.xml";

// Appends one record per `component` element, each carrying `path`. A value is the whole text of
// its `product`, `name` or `version` element without surrounding blanks and line breaks; codes keep
// the first four characters. A record takes the values seen since its `component` start tag. False
// when the text is not well-formed XML; the records made before the fault stay.
bool ParseComponentXML(ComponentRecordList& records, const std::string& path, const std::string& text);

// The description in bundle/Contents/Resources; the records carry that file's path. False when it
// is missing, not a file, over k_bundleFileLimit, unreadable or malformed.
bool ReadBundleComponentXML(const std::string& bundlePath, ComponentRecordList& records);

// "archive" or "archive#folder": the description at the archive's root, or in that folder of it.
// The records carry the locator path as given ('#' part included). False when the archive does
// not open or has no well-formed description there.
bool ReadArchiveComponentXML(const std::string& locatorPath, ComponentRecordList& records);

// Splits at the first '#'; without one the inner folder is empty. False for an empty path.
bool SplitArchivePath(const std::string& path, std::string& archive, std::string& inner);

// The archived file as text, "" when it is missing, unreadable or over k_bundleFileLimit.
std::string LoadArchivedText(KFileArchiveHandle archive, const char* name);
