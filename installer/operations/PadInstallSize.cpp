/*
 * Adds a fixed amount to the space an install asks for, without writing anything. The attribute is
 * parsed into m_megabytes, Validate bounds it, and the sizing pass relies on that bound when it
 * turns the number into bytes.
 */
#include "installer/operations/PadInstallSizeInternal.h"

#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"

InstallerStatus PadInstallSize::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<PadInstallSize> s_attributes = {
        {"megabytes", &PadInstallSize::SetMegabytes}};
    return CreateOperation<PadInstallSize>(operation, attributes, s_attributes);
}

InstallerStatus PadInstallSize::SetMegabytes(const char* value)
{
    m_megabytes = static_cast<uint32_t>(ExpandNumberAttribute(value));
    return InstallerStatus();
}

InstallerStatus PadInstallSize::Validate()
{
    // One comparison covers both cases, since the default 0xFFFFFFFF of a missing attribute also
    // lies above the limit. 0 and 4000 are accepted.
    if (m_megabytes > k_maximumMegabytes)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Amount of padding is unspecified or too large. {ContactTechSupport} "
                            "(PadInstallSize::Validate)"));
    }
    return InstallerStatus();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration()
{
    m_installDuration = 0.0f;
    // At most 4000 << 20 = 4,194,304,000, which fits the field.
    m_diskSpace = m_megabytes << 20;
    return InstallerStatus();
}
