// Datasets of the installer file list: operations inside "dataset" elements belong to the named
// data sets and are created only when the platform answers that those sets are selected. On
// this platform none is, so operations inside any "dataset" element are never created.
// DatasetParser, a base of the file-list parser, keeps the names of the open elements and
// whether operations may be created here; it asks with the open names, outermost first, the
// engine hooks' isDatasetSelected (EngineHooks.h), else IsDatasetSelected of the start-up record.
//
// Threading: the thread that parses the file list (the main thread).
#pragma once

#include "installer/services/InstallerStatus.h"

#include <string>
#include <vector>

class DatasetParser
{
public:
    DatasetParser() = default;
    DatasetParser(const DatasetParser&) = delete;
    DatasetParser& operator=(const DatasetParser&) = delete;

    bool IsSkipping() const { return !m_isValidSet; }

    // The element handlers, reached through the file-list parser's element tables. A start
    // always adds one name, and its end removes exactly that one: a "dataset" without a name
    // is refused and counts as the name "".
    InstallerStatus StartDataset(const char** attributes);
    InstallerStatus EndDataset(const char** attributes);
    InstallerStatus AddDatasetName(const char* value);

    const std::vector<std::string>& GetDatasets() const { return m_datasets; }

    // At the end of a document read to its end every "dataset" has ended; anything else is a
    // broken invariant. Not called after an XML error.
    void CheckBalanced() const;

private:
    void UpdateValidity();

    bool m_isValidSet = true;
    std::vector<std::string> m_datasets;
    bool m_nameGiven = false;
};
