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
#include "installer/operations/ConvertersInternal.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One value for each input index (0 to k_repackInputCount - 1). Nearly every repack names one
// or two inputs (a patch: the old file and the patch), and a file list names a repack or two a
// file: the first two live in the operation, any later ones in a block held only when given. An
// index not given reads as the empty value.
template <typename Value>
class RepackSlots
{
public:
    const Value& operator[](size_t index) const
    {
        static const Value s_none{};
        if (index < k_inPlace)
            return m_first[index];
        return m_rest && index - k_inPlace < m_rest->size() ? (*m_rest)[index - k_inPlace] : s_none;
    }
    Value& At(size_t index)
    {
        if (index < k_inPlace)
            return m_first[index];
        if (!m_rest)
            m_rest = std::make_unique<std::vector<Value>>();
        if (index - k_inPlace >= m_rest->size())
            m_rest->resize(index - k_inPlace + 1);
        return (*m_rest)[index - k_inPlace];
    }

private:
    static constexpr size_t k_inPlace = 2;
    std::array<Value, k_inPlace> m_first{};
    std::unique_ptr<std::vector<Value>> m_rest;
};

// A channel number is below k_repackInputCount: all eight fit in one word of the operation.
template <>
class RepackSlots<uint32_t>
{
public:
    uint32_t operator[](size_t index) const { return index < m_values.size() ? m_values[index] : 0; }
    void Set(size_t index, uint32_t value) { m_values.at(index) = static_cast<uint8_t>(value); }

private:
    std::array<uint8_t, k_repackInputCount> m_values{};
};

// Digests are seldom listed: the operation holds none until one is given.
template <>
class RepackSlots<RepackDigest>
{
public:
    const RepackDigest& operator[](size_t index) const
    {
        static const RepackDigest s_none{};
        return m_values && index < m_values->size() ? (*m_values)[index] : s_none;
    }
    RepackDigest& At(size_t index)
    {
        if (!m_values)
            m_values = std::make_unique<std::array<RepackDigest, k_repackInputCount>>();
        return m_values->at(index);
    }

private:
    std::unique_ptr<std::array<RepackDigest, k_repackInputCount>> m_values;
};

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
    // The converters keep no state, so every operation of a kind shares one.
    template <typename Kind>
    static Converter* SharedConverter()
    {
        static Kind s_converter;
        return &s_converter;
    }
    template <typename Kind>
    InstallerStatus SetConverterTo(const char* /*value*/)
    {
        m_converter = SharedConverter<Kind>();
        return InstallerStatus();
    }

    RepackSlots<uint32_t> m_inputChannel;
    RepackSlots<std::string> m_inputPath;
    RepackSlots<RepackDigest> m_inputMD5;
    // The output's name: input 0's path when m_to is empty.
    const std::string& To() const { return m_to.empty() ? m_inputPath[0] : m_to; }
    std::string m_to;
    // Seldom given, so held only when it is.
    const std::string& Options() const
    {
        static const std::string s_none;
        return m_options ? *m_options : s_none;
    }
    std::unique_ptr<const std::string> m_options;
    Converter* m_converter = nullptr; // one of the shared converters; not owned
    uint32_t m_listedSize = k_sizeNotGiven;
    bool m_listedSizeIsApproximate = false;

private:
    RepackTarget* Target(const char* method, InstallerStatus& status) const;
};
