// Walking the names of an archive, or of a folder opened as an archive, one Next call at a
// time: DRQEnumerator goes through the archive's name set in byte order, OnDiskEnumerator
// through the folder's files and subfolders. Names come relative to the enumerated folder,
// with '\' separators. An enumerator holds one use of its archive from construction to
// destruction, so the archive stays alive while it is walked.
//
// Threading: one enumerator belongs to one thread. A DRQEnumerator walks the archive's shared
// name set without the archive's mutex, so the set must not change while enumerators use it
// (the writer keeps a user of its own for exactly that reason).
#pragma once

#include "archive/ArchiveNameSetInternal.h"

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace Velmoran::Darqa
{

struct Archive;

// The flags of KFileOpenArchiveEnumerator; at least one of files and folders is needed.
inline constexpr std::uint32_t k_enumRecursive = 1;
inline constexpr std::uint32_t k_enumFiles = 2;
inline constexpr std::uint32_t k_enumFolders = 4;
inline constexpr std::uint32_t k_enumDeleteMarkers = 8;

// What a Next call reports.
inline constexpr std::uint32_t k_enumEnd = 0; // the end; for an archive, every file had a name
inline constexpr std::uint32_t k_enumEndIncomplete =
    1; // the end of an archive whose listfile left files unnamed
inline constexpr std::uint32_t k_enumFile = 2;
inline constexpr std::uint32_t k_enumFolder = 3;
inline constexpr std::uint32_t k_enumDeleteMarker = 4;
inline constexpr std::uint32_t k_enumNoRoom = 6; // the next name does not fit; the enumeration is over

class Enumerator
{
public:
    // Takes over one use of the archive, released by the destructor. The prefix is the folder to
    // walk, in any separator form; it is kept with '\' separators and a trailing '\' (empty for
    // the whole archive).
    Enumerator(Archive* archive, std::uint32_t flags, const char* prefix);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Begin() = 0;
    // Writes the next name (at most size − 1 bytes and a terminator) and says what it is.
    virtual std::uint32_t Next(char* buffer, std::uint32_t size) = 0;

    const std::string& Prefix() const { return m_prefix; }

protected:
    // Copies text to the caller's buffer; false (nothing copied) when it does not fit.
    static bool Deliver(const std::string& text, char* buffer, std::uint32_t size);

    Archive* m_archive;
    std::uint32_t m_flags;
    std::string m_prefix;
};

class DRQEnumerator final : public Enumerator
{
public:
    using Enumerator::Enumerator;
    ~DRQEnumerator() override;

    bool Begin() override;
    std::uint32_t Next(char* buffer, std::uint32_t size) override;

private:
    // The next folder of the name's path not yet reported, top down, added to the reported set;
    // empty when every folder of the path was reported (or the name has none).
    std::string FindFolderToReport(const std::string& name);

    bool m_collected = false; // the name collection's result: every file had a name
    bool m_begun = false;     // Begin took a user of the name set, which the destructor gives back
    const ArchiveNameSet::Map* m_names = nullptr;
    ArchiveNameSet::Map::const_iterator m_position;
    std::unordered_set<std::string> m_reportedFolders;
};

class OnDiskEnumerator final : public Enumerator
{
public:
    using Enumerator::Enumerator;

    bool Begin() override;
    std::uint32_t Next(char* buffer, std::uint32_t size) override;

private:
    // Queues the entries of one folder; a folder already scanned under another path (a symbolic
    // link back up the tree) is not scanned again. True when anything was queued.
    bool Scan(const std::string& folder);
    std::uint32_t Report(const std::string& path, std::uint32_t status, char* buffer, std::uint32_t size);

    std::deque<std::string> m_files;
    std::deque<std::string> m_folders;
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_scannedFolders; // device, inode
};

} // namespace Velmoran::Darqa
