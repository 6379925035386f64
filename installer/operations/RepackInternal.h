// The "repack" element: one output file of the current repack target (the enclosing
// "repack_into" block's) made from up to eight inputs by the converter its "type" names. Inputs
// are paths relative to the base path, each read from the archives of its channel or from disk.
// The operation registers the output in the conflict check, sizes it from the listed size and
// the factors of converter and target, has the target prepare and finish it, makes streamed
// inputs local in the preload pass and runs the converter in the execute pass.
//
// Threading: made, validated, sized and conflict-checked on the main thread; the install passes
// run on the install thread. Nothing is locked.
#pragma once

#include "installer/engine/FileOperation.h"
#include "installer/engine/OperationTexts.h"
#include "installer/operations/ConvertersInternal.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class Repack final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;
    InstallerStatus Postflight() override;
    // Only a file target's output named Info.plist has work there (the archive and fork targets
    // have none); the target is not known until it is made, so such a name counts as work in any.
    PostflightRole GetPostflightRole() const override;

    // Attribute setters.
    InstallerStatus SetType(const char* value);
    InstallerStatus SetPathAndChannelForInput(const char* value, uint32_t index, uint32_t channel);
    InstallerStatus SetMD5ForInput(const char* value, uint32_t index);
    InstallerStatus SetTo(const char* value);
    InstallerStatus SetSize(const char* value);
    InstallerStatus SetOptions(const char* value);

    template <uint32_t Index, uint32_t Channel>
    InstallerStatus SetInput(const char* value)
    {
        return SetPathAndChannelForInput(value, Index, Channel);
    }
    template <uint32_t Index>
    InstallerStatus SetMD5(const char* value)
    {
        return SetMD5ForInput(value, Index);
    }
    template <typename Kind>
    InstallerStatus SetConverterTo(const char* /*value*/)
    {
        m_converter = ConverterIndex<Kind>();
        return InstallerStatus();
    }

    ~Repack() override;

    // Inputs not given read as empty, channel 0 and no digest.
    std::string InputPath(uint32_t index) const { return InputText(index).Text(); }
    uint32_t InputChannel(uint32_t index) const;
    const RepackDigest& InputMD5(uint32_t index) const;
    // The output's name: input 0's path when none was given apart.
    std::string To() const;
    const std::string& Options() const;
    Converter& GetConverter() const;

    // A list names a repack or two for each of its hundreds of thousands of files, nearly every
    // one with one or two inputs (a patch: the old file and the patch): the operation holds those
    // two, their channels and its output name itself, in a few bytes each, and the rest apart; the
    // members stand in an order that leaves no padding.
    uint32_t m_listedSize = k_sizeNotGiven;
    bool m_listedSizeIsApproximate = false;

private:
    // The converters keep no state, so every operation of a kind shares one; an operation holds
    // its kind's place in the table of them.
    template <typename Kind>
    static uint8_t ConverterIndex();
    static constexpr uint32_t k_inPlace = 2;
    OperationText InputText(uint32_t index) const;
    // What a list seldom gives: inputs past the first two, digests, options; and the output name
    // once the operation holds this block.
    struct Seldom
    {
        OperationText to;
        std::array<OperationText, k_repackInputCount - k_inPlace> inputPath{};
        std::array<uint8_t, k_repackInputCount - k_inPlace> inputChannel{};
        std::array<RepackDigest, k_repackInputCount> inputMD5{};
        std::string options;
    };
    const Seldom* Block() const;
    Seldom& Rest();
    OperationText ToText() const;
    void SetToText(OperationText to);

    uint8_t m_converter = 0; // the pass-through converter until a type is given
    std::array<uint8_t, k_inPlace> m_inputChannel{}; // each channel is below k_repackInputCount
    std::array<OperationText, k_inPlace> m_inputPath{};
    // The output name's handle (OperationText::Word, even); or, once the list gave anything it
    // seldom gives, the address of the operation's own Seldom block with the low bit set.
    uintptr_t m_toOrSeldom = 0;

    RepackTarget* Target(const char* method, InstallerStatus& status) const;
};
