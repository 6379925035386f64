/*
 * Makes one output file from its inputs by handing them to a shared converter, which writes
 * through the repack target current at that moment. Attribute tables map the list's names to
 * setters, which store paths as small text handles; what is rarely given moves to a separately
 * allocated block. One word, m_toOrSeldom, holds either the output name's handle or that block's
 * tagged address, so it is to be read through Block and ToText and changed through Rest and
 * SetToText. Validate settles the output name before the passes that use it. The later passes
 * mostly resolve the target and the output name afresh and forward to the target.
 */
#include "installer/operations/RepackInternal.h"

#include "core/Digest.h"

#include "core/String.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/RepackTarget.h"
#include "installer/operations/FileTargetInternal.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace
{

using Parser = AttributeParser<Repack>;

// One instance for each converter type, at an address that stays the same for the whole run.
// ConverterIndex depends on that, as it finds a type's place by comparing addresses.
template <typename Kind>
Converter* SharedConverter()
{
    static Kind s_converter;
    return &s_converter;
}

// First the converter of a repack that names no type.
const std::array<Converter*, 7>& SharedConverters()
{
    static const std::array<Converter*, 7> s_converters = {
        SharedConverter<PassthroughConverter>(), SharedConverter<EmptyFileConverter>(),
        SharedConverter<DarqaCopyConverter>(),   SharedConverter<DeleteMarkerConverter>(),
        SharedConverter<OggConverter>(),         SharedConverter<PatchConverter>(),
        SharedConverter<CopyPatchConverter>(),
    };
    return s_converters;
}

// "input<i>_channel<c>" for every input and channel, at index i * 8 + c.
constexpr auto k_inputChannelNames = []
{
    // Value-initialised to zeros: the pattern fills 15 of the 16 characters, and the last stays as
    // the terminator.
    std::array<std::array<char, 16>, k_repackInputCount * k_repackInputCount> names{};
    for (uint32_t i = 0; i < names.size(); ++i)
    {
        constexpr const char* k_pattern = "input?_channel?";
        for (uint32_t c = 0; c < 15; ++c)
            names[i][c] = k_pattern[c];
        // Positions 5 and 14 are the two question marks. With eight inputs, entry 19 gives 19 / 8
        // = 2 and 19 % 8 = 3, so it reads "input2_channel3". One digit is enough as long as the
        // count stays at ten or below.
        names[i][5] = char('0' + i / k_repackInputCount);
        names[i][14] = char('0' + i % k_repackInputCount);
    }
    return names;
}();

constexpr std::array<const char*, k_repackInputCount> k_md5Names = {"md5_input0", "md5_input1", "md5_input2",
                                                                    "md5_input3", "md5_input4", "md5_input5",
                                                                    "md5_input6", "md5_input7"};

// A table entry is a plain member pointer with no room for an index, so input and channel are
// template arguments, and the two index sequences spread the entries out at compile time. The
// short names imply a channel: "from" and "input0" mean channel 0, "input1" means channel 1.
// Inputs from 2 on have only the long form, and a bare "md5" belongs to input 0.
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

// Uses the attribute parser as a keyword table: the names are values of "type", and the setters
// ignore the value passed to them.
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
    // The value goes in as the name to look up, so "patch" runs SetConverterTo<PatchConverter>.
    // Null is looked up as the empty name.
    return TypeTable().Parse(*this, value ? value : "", value);
}

// A type must stand in SharedConverters to be used here: for one that does not, the search ends at
// 7, one past the last slot, and GetConverter would index outside the array. A new converter
// therefore needs an entry in both that array and TypeTable.
template <typename Kind>
uint8_t Repack::ConverterIndex()
{
    return uint8_t(std::find(SharedConverters().begin(), SharedConverters().end(), SharedConverter<Kind>()) -
                   SharedConverters().begin());
}

Converter& Repack::GetConverter() const
{
    return *SharedConverters()[m_converter];
}

Repack::~Repack()
{
    // The operation owns the block. Without one, Block gives null and the delete does nothing.
    delete Block();
}

// The low bit tells the two uses of the word apart. Handles are even and the block's alignment
// leaves that bit clear in its address, so a block at 0x1000 is held as 0x1001 and the mask gives
// 0x1000 back.
const Repack::Seldom* Repack::Block() const
{
    return m_toOrSeldom & 1 ? reinterpret_cast<const Seldom*>(m_toOrSeldom & ~uintptr_t(1)) : nullptr;
}

// Gives the block, making it on first use. Only setters should call it, since the call allocates;
// readers use Block and take defaults when there is none.
Repack::Seldom& Repack::Rest()
{
    if (!(m_toOrSeldom & 1))
    {
        auto block = std::make_unique<Seldom>();
        // The name's handle must be moved into the block before the next line overwrites the word
        // that held it.
        block->to = OperationText::FromWord(m_toOrSeldom);
        m_toOrSeldom = reinterpret_cast<uintptr_t>(block.release()) | 1;
    }
    return *reinterpret_cast<Seldom*>(m_toOrSeldom & ~uintptr_t(1));
}

OperationText Repack::ToText() const
{
    const Seldom* block = Block();
    return block ? block->to : OperationText::FromWord(m_toOrSeldom);
}

void Repack::SetToText(OperationText to)
{
    // With the bit set, Rest only returns the existing block. Storing the handle in the word
    // instead would lose the block's address, and with it the options, digests and further inputs.
    if (m_toOrSeldom & 1)
        Rest().to = to;
    else
        m_toOrSeldom = to.Word();
}

std::string Repack::To() const
{
    const OperationText to = ToText();
    return (to.IsEmpty() ? m_inputPath[0] : to).Text();
}

// Inputs 0 and 1 are in the operation itself and the others in the block, shifted down by two:
// input 3 is the block's entry 1. An index past the last input reads as empty.
OperationText Repack::InputText(uint32_t index) const
{
    if (index < k_inPlace)
        return m_inputPath[index];
    const Seldom* block = Block();
    return block && index < k_repackInputCount ? block->inputPath[index - k_inPlace] : OperationText();
}

uint32_t Repack::InputChannel(uint32_t index) const
{
    if (index < k_inPlace)
        return m_inputChannel[index];
    const Seldom* block = Block();
    return block && index < k_repackInputCount ? block->inputChannel[index - k_inPlace] : 0;
}

const RepackDigest& Repack::InputMD5(uint32_t index) const
{
    // Static, because the result is a reference and must outlive the call. The block's digests
    // start out in the same zeroed state, so an input without a digest reads alike with or without
    // a block.
    static const RepackDigest s_none{};
    const Seldom* block = Block();
    return block && index < k_repackInputCount ? block->inputMD5[index] : s_none;
}

const std::string& Repack::Options() const
{
    static const std::string s_none;
    const Seldom* block = Block();
    return block ? block->options : s_none;
}

InstallerStatus Repack::SetPathAndChannelForInput(const char* value, uint32_t index, uint32_t channel)
{
    // The expanded text goes into the shared text store, and the operation keeps just the handle.
    const OperationText path = OperationTexts->Keep(ExpandAttribute(value));
    if (index < k_inPlace)
    {
        m_inputPath[index] = path;
        m_inputChannel[index] = uint8_t(channel);
    }
    else
    {
        Seldom& rest = Rest();
        // Checked access: with eight inputs the block has six entries, so index 8 becomes 6 and
        // throws instead of writing past the array.
        rest.inputPath.at(index - k_inPlace) = path;
        rest.inputChannel.at(index - k_inPlace) = uint8_t(channel);
    }
    return InstallerStatus();
}

InstallerStatus Repack::SetMD5ForInput(const char* value, uint32_t index)
{
    // Unlike the paths, digests of inputs 0 and 1 are in the block too, so giving any digest
    // allocates it.
    Velmoran::ParseMD5Hex(Rest().inputMD5.at(index), value);
    return InstallerStatus();
}

InstallerStatus Repack::SetTo(const char* value)
{
    // The comparison below sees input 0 only if its attribute came earlier in the element; if "to"
    // comes first, the name is kept as a text of its own.
    const std::string to = ExpandAttribute(value);
    // A file patched in place names its path twice: it is kept once.
    SetToText(m_inputPath[0].Is(to) ? m_inputPath[0] : OperationTexts->Keep(to));
    return InstallerStatus();
}

InstallerStatus Repack::SetOptions(const char* value)
{
    Rest().options = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus Repack::SetSize(const char* value)
{
    const std::string text = ExpandAttribute(value);
    // A trailing question mark marks the size as approximate. The number parser stops at it, so
    // "1200?" gives 1200 and true, while "1200" gives 1200 and false.
    m_listedSizeIsApproximate = !text.empty() && text.back() == '?';
    m_listedSize = uint32_t(std::strtoull(text.c_str(), nullptr, 10));
    return InstallerStatus();
}

InstallerStatus Repack::Validate()
{
    // An output named as input 0 (a file patched in place) is told by that path alone.
    if (ToText() == m_inputPath[0])
        SetToText(OperationText());
    // Counts input slots 0 and 1, so the converter is asked about 0, 1 or 2.
    const uint32_t count = uint32_t(!m_inputPath[0].IsEmpty()) + uint32_t(!m_inputPath[1].IsEmpty());
    const std::string input = ToNativePath(m_inputPath[0].Text());
    if (!GetConverter().AcceptsInputCount(count))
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

// Looks the target up again on each call, so a pass works with the one current at that time. Null
// means that status now holds the error, naming the calling method; otherwise status is left
// alone.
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
        // Small nonzero figures for a file whose size is unknown; k_sizeNotGiven is a marker and
        // must not enter the products below.
        m_installDuration = 1.0f;
        m_diskSpace = 1;
        return status;
    }
    // Worked out in float, so a large product doesn't wrap. A size of 4,000,000,000 with a
    // combined factor of 1.5 gives 6,000,000,000, which is stored as 0xFFFFFFFF; converting it
    // directly would be undefined.
    const float size = float(m_listedSize);
    const float space = size * GetConverter().DiskSpaceFactor() * target->DiskSpaceFactor();
    // The product of a size near 4 GiB and a factor above 1 passes what 32 bits hold.
    m_diskSpace = space >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(space);
    m_installDuration = size * GetConverter().InstallTimeFactor() * target->InstallTimeFactor();
    return status;
}

InstallerStatus Repack::ConflictCheck()
{
    InstallerStatus status;
    // The output is registered under the name To gives, the same one that Preflight, Execute and
    // Postflight pass on.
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
    // Goes through the slots without stopping at a failure and merges the results into one status.
    // A slot not given is passed as an empty path with the archives of channel 0. No repack target
    // is needed in this pass.
    for (uint32_t i = 0; i < k_repackInputCount; ++i)
    {
        status.Merge(Converter::Preload(InputPath(i), InputMD5(i), InstallerState->GetArchiveStack(InputChannel(i)),
                                        GetCancelState()));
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
            paths[i] = InputPath(i);
            channels[i] = InputChannel(i);
            digests[i] = InputMD5(i);
        }
        // Taken once, so the name the converter writes is also the one whose previous output is
        // kept after a failure.
        const std::string to = To();
        status = GetConverter().Repack(*target, {.m_inputPath = paths,
                                                 .m_inputChannel = channels,
                                                 .m_inputMD5 = digests,
                                                 .m_to = to,
                                                 .m_options = Options(),
                                                 .m_listedSize = m_listedSize,
                                                 .m_listedSizeIsApproximate = m_listedSizeIsApproximate,
                                                 .m_cancel = &GetCancelState()});
        // Only an error in a nonfatal context comes in here. Otherwise the converter's status is
        // returned as it is and the target is not asked to keep anything.
        if (status.m_severity == k_severityError && InstallerState->IsNonfatal())
        {
            // The failure is let pass; what the output replaced must not go with it.
            const InstallerStatus kept = target->KeepPreviousOutput(to);
            // If keeping the old output has something to report, its severity replaces the
            // converter's and both messages are joined; if not, the converter's error stands
            // unchanged.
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

FileOperation::PostflightRole Repack::GetPostflightRole() const
{
    // Decided from the output name alone, so the role can be asked for while no target exists.
    return FileTarget::PostflightTouches(To()) ? PostflightRole::k_work : PostflightRole::k_none;
}

// An object of at most 56 bytes takes a 64-byte block of the allocator, one of 57 an 80-byte one.
static_assert(sizeof(Repack) <= 56, "a repack's members grew past 56 bytes");
