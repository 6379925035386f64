// The texts of the file list's operations (input paths, output names), kept for the run. A list of
// a real game names hundreds of thousands of paths below a few hundred folders, several of them
// twice (a file patched in place, then into its backup archive): each path keeps its folder's
// text once for every path below that folder, and an operation holds an 8-byte handle instead of a
// string.
//
// Threading: Keep runs on the thread that parses the file list while no other thread reads the
// texts; a kept text never changes and lives as long as the set of the run's objects that kept it
// (installer/engine/InstallerObjects.h), so any thread of the run reads it.
#pragma once

#include "core/Bound.h"
#include "installer/services/TextStore.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

// One kept text; the default one is empty.
class OperationText
{
public:
    OperationText() = default;

    bool IsEmpty() const { return m_kept == nullptr; }
    std::string Text() const;
    // Whether the kept text reads as `text`.
    bool Is(std::string_view text) const;
    // Equal texts are equal handles only when kept once; this compares what they read.
    bool operator==(const OperationText& other) const;

    // The handle as one word and back. A kept text's word is even, so a holder may tell it from
    // a pointer of its own with the low bit set.
    uintptr_t Word() const { return reinterpret_cast<uintptr_t>(m_kept); }
    static OperationText FromWord(uintptr_t word) { return OperationText(reinterpret_cast<const char*>(word)); }

private:
    friend class OperationTexts;
    explicit OperationText(const char* kept) : m_kept(kept) {}
    std::string_view Folder() const;
    const char* Name() const;

    // The folder's kept text (null: none) in the first pointer-sized bytes, then the name,
    // null-terminated.
    const char* m_kept = nullptr;
};

class OperationTexts
{
public:
    OperationTexts() = default;
    OperationTexts(const OperationTexts&) = delete;
    OperationTexts& operator=(const OperationTexts&) = delete;

    // The text kept for the run; the empty text keeps nothing.
    OperationText Keep(std::string_view text);

private:
    const char* KeepFolder(std::string_view folder);

    TextStore m_store;
    std::unordered_set<std::string_view> m_folders; // views into m_store
    std::string_view m_lastFolder;
};

extern Velmoran::Bound<class OperationTexts> OperationTexts;
