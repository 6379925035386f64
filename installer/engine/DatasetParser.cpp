/*
 * Keeps the names of the open dataset elements as a stack and derives from it whether operations
 * may be created. The attribute table calls back into AddDatasetName, which pushes the name and
 * sets the flag that StartDataset tests afterwards.
 */
#include "installer/engine/DatasetParser.h"

#include "core/Error.h"
#include "installer/engine/EngineHooks.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KeywordTable.h"

namespace
{

const AttributeParser<DatasetParser>& DatasetAttributes()
{
    static const AttributeParser<DatasetParser> s_attributes({{"name", &DatasetParser::AddDatasetName}});
    return s_attributes;
}

} // namespace

InstallerStatus DatasetParser::StartDataset(const char** attributes)
{
    // The parser object serves many elements; without this reset an earlier named dataset would
    // hide a missing name.
    m_nameGiven = false;
    InstallerStatus status = DatasetAttributes().Parse(*this, attributes);
    if (!m_nameGiven)
    {
        // EndDataset pops one entry per end tag, so without this placeholder it would remove the
        // enclosing dataset's name.
        m_datasets.emplace_back();
        status.Merge(InstallerStatus(k_severityError,
                                     "A dataset tag is missing its name. (DatasetParser::StartDataset)"));
    }
    if (status.IsError())
    {
        return status;
    }
    UpdateValidity();
    return status;
}

InstallerStatus DatasetParser::AddDatasetName(const char* value)
{
    m_datasets.emplace_back(value);
    m_nameGiven = true;
    return InstallerStatus();
}

InstallerStatus DatasetParser::EndDataset(const char**)
{
    if (!m_datasets.empty())
    {
        m_datasets.pop_back();
    }
    UpdateValidity();
    return InstallerStatus();
}

void DatasetParser::UpdateValidity()
{
    const auto selector = GetEngineHooks().Get(&EngineHooks::isDatasetSelected);
    // With no dataset open nobody is asked and operations are allowed.
    m_isValidSet = m_datasets.empty() || (selector ? selector(m_datasets) : IsDatasetSelected(m_datasets));
}

void DatasetParser::CheckBalanced() const
{
    VELMORAN_ASSERT(m_isValidSet);
}
