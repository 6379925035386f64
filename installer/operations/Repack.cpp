#include "installer/operations/RepackInternal.h"

#include "core/Digest.h"

#include "core/String.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/RepackTarget.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace
{

using Parser = AttributeParser<Repack>;

// "input<i>_channel<c>" for every input and channel, at index i * 8 + c.
constexpr auto k_inputChannelNames = []
{
    std::array<std::array<char, 16>, k_repackInputCount * k_repackInputCount> names{};
    for (uint32_t i = 0; i < names.size(); ++i)
    {
        constexpr const char* k_pattern = "input?_channel?";
        for (uint32_t c = 0; c < 15; ++c)
            names[i][c] = k_pattern[c];
        names[i][5] = char('0' + i / k_repackInputCount);
        names[i][14] = char('0' + i % k_repackInputCount);
    }
    return names;
}();

constexpr std::array<const char*, k_repackInputCount> k_md5Names = {"md5_input0", "md5_input1", "md5_input2",
                                                                    "md5_input3", "md5_input4", "md5_input5",
                                                                    "md5_input6", "md5_input7"};

template <size_t... K, size_t... I>
const Parser& BuildAttributeTable(std::index_sequence<K...>, std::index_sequence<I...>)
{
    static const Parser s_table{
        {"type", &Repack::SetType},
        {"from", &Repack::SetInput<0, 0>},
        {"input0", &Repack::SetInput<0, 0>},
        {"input1", &Repack::SetInput<1, 1>},
        {k_inputChannelNames[K].data(), &Repack::SetInput<K / k_repackInputCount, K % k_repackInputCount>}...,
        {"md5", &Repack::SetMD5<0>},
        {k_md5Names[I], &Repack::SetMD5<I>}...,
        {"to", &Repack::SetTo},
        {"size", &Repack::SetSize},
        {"options", &Repack::SetOptions},
    };
    return s_table;
}

const Parser& AttributeTable()
{
    return BuildAttributeTable(std::make_index_sequence<k_repackInputCount * k_repackInputCount>(),
                               std::make_index_sequence<k_repackInputCount>());
}

const Parser& TypeTable()
{
    static const Parser s_table{
        {"raw", &Repack::SetConverterTo<PassthroughConverter>},
        {"emptyfile", &Repack::SetConverterTo<EmptyFileConverter>},
        {"drqcopy", &Repack::SetConverterTo<DarqaCopyConverter>},
        {"deletemarker", &Repack::SetConverterTo<DeleteMarkerConverter>},
        {"ogg", &Repack::SetConverterTo<OggConverter>},
        {"patch", &Repack::SetConverterTo<PatchConverter>},
        {"copypatch", &Repack::SetConverterTo<CopyPatchConverter>},
    };
    return s_table;
}

} // namespace

InstallerStatus Repack::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOperation<Repack>(operation, attributes, AttributeTable());
}

InstallerStatus Repack::SetType(const char* value)
{
    return TypeTable().Parse(*this, value ? value : "", value);
}

InstallerStatus Repack::SetPathAndChannelForInput(const char* value, uint32_t index, uint32_t channel)
{
    m_inputPath.At(index) = ExpandAttribute(value);
    m_inputChannel.Set(index, channel);
    return InstallerStatus();
}

InstallerStatus Repack::SetMD5ForInput(const char* value, uint32_t index)
{
    Velmoran::ParseMD5Hex(m_inputMD5.At(index), value);
    return InstallerStatus();
}

InstallerStatus Repack::SetTo(const char* value)
{
    m_to = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus Repack::SetOptions(const char* value)
{
    m_options = std::make_unique<const std::string>(ExpandAttribute(value));
    return InstallerStatus();
}

InstallerStatus Repack::SetSize(const char* value)
{
    const std::string text = ExpandAttribute(value);
    m_listedSizeIsApproximate = !text.empty() && text.back() == '?';
    m_listedSize = uint32_t(std::strtoull(text.c_str(), nullptr, 10));
    return InstallerStatus();
}

InstallerStatus Repack::Validate()
{
    // An output named as input 0 (a file patched in place) is told by that path alone, held once.
    if (m_to == m_inputPath[0])
        std::string().swap(m_to);
    if (!m_converter)
        m_converter = SharedConverter<PassthroughConverter>();
    const uint32_t count = uint32_t(!m_inputPath[0].empty()) + uint32_t(!m_inputPath[1].empty());
    const std::string input = ToNativePath(m_inputPath[0]);
    if (!m_converter->AcceptsInputCount(count))
    {
        return InstallerStatus(
            k_severityError,
            FormatToString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)", input.c_str(),
                           int(count)));
    }
    // Converters without inputs have no name to fall back on; a target asked to write a file
    // without a name would write over its own folder or archive root.
    if (To().empty())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("A repack element names no output file. {ContactTechSupport} "
                                               "(Repack::Validate)"));
    }
    if (m_listedSize == k_sizeNotGiven)
    {
        return InstallerStatus(
            k_severityWarning,
            FormatToString("No size was given for \"%s\". (Repack::Validate)", input.c_str()));
    }
    return InstallerStatus();
}

RepackTarget* Repack::Target(const char* method, InstallerStatus& status) const
{
    RepackTarget* target = InstallerState->GetRepackTarget();
    if (target == nullptr)
    {
        status = InstallerStatus(k_severityError,
                                 FormatToString("Repack target was unspecified. (Repack::%s)", method));
    }
    return target;
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration()
{
    InstallerStatus status;
    RepackTarget* target = Target("CalculateDiskSpaceAndInstallDuration", status);
    if (target == nullptr)
        return status;
    if (m_listedSize == k_sizeNotGiven)
    {
        m_installDuration = 1.0f;
        m_diskSpace = 1;
        return status;
    }
    const float size = float(m_listedSize);
    const float space = size * m_converter->DiskSpaceFactor() * target->DiskSpaceFactor();
    // The product of a size near 4 GiB and a factor above 1 passes what 32 bits hold.
    m_diskSpace = space >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(space);
    m_installDuration = size * m_converter->InstallTimeFactor() * target->InstallTimeFactor();
    return status;
}

InstallerStatus Repack::ConflictCheck()
{
    InstallerStatus status;
    if (RepackTarget* target = Target("ConflictCheck", status))
        status = target->ConflictCheckFile(To());
    return status;
}

InstallerStatus Repack::Preflight()
{
    InstallerStatus status;
    if (RepackTarget* target = Target("Preflight", status))
        status = target->Preflight(To());
    return status;
}

InstallerStatus Repack::Preload()
{
    InstallerStatus status;
    for (uint32_t i = 0; i < k_repackInputCount; ++i)
    {
        status.Merge(Converter::Preload(m_inputPath[i], m_inputMD5[i],
                                        InstallerState->GetArchiveStack(m_inputChannel[i]), GetCancelState()));
    }
    return status;
}

InstallerStatus Repack::Execute()
{
    InstallerStatus status;
    if (RepackTarget* target = Target("Execute", status))
    {
        // The converters take all the slots, given or not.
        RepackPaths paths;
        RepackChannels channels{};
        RepackDigests digests{};
        for (uint32_t i = 0; i < k_repackInputCount; ++i)
        {
            paths[i] = m_inputPath[i];
            channels[i] = m_inputChannel[i];
            digests[i] = m_inputMD5[i];
        }
        status = m_converter->Repack(*target, {.m_inputPath = paths,
                                               .m_inputChannel = channels,
                                               .m_inputMD5 = digests,
                                               .m_to = To(),
                                               .m_options = Options(),
                                               .m_listedSize = m_listedSize,
                                               .m_listedSizeIsApproximate = m_listedSizeIsApproximate,
                                               .m_cancel = &GetCancelState()});
        if (status.m_severity == k_severityError && InstallerState->IsNonfatal())
        {
            // The failure is let pass; what the output replaced must not go with it.
            const InstallerStatus kept = target->KeepPreviousOutput(To());
            if (kept.IsShown())
            {
                status = InstallerStatus(kept.m_severity, status.m_message + " " + kept.m_message);
            }
        }
    }
    return status;
}

InstallerStatus Repack::Postflight()
{
    InstallerStatus status;
    if (RepackTarget* target = Target("Postflight", status))
        status = target->Postflight(To());
    return status;
}
