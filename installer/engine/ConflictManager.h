// The transactional model of every change an install makes to the file system. During the
// engine's conflict-check pass each file operation registers what it will create, replace or
// delete in which install pass; the manager checks each registration against the disk as first
// seen and against the plan so far, answers with an InstallerStatus, and gives every new file and
// folder a temporary name beside its final place. The execute pass then asks where an object
// lives in a pass: outputs are written under the temporary names, inputs read from wherever the
// pass before left them. Install passes count from 1; pass 0 is the disk as found.
//
// Paths are kept in the internal form ('\' separators, no trailing separator) and compared
// without regard to case, so two spellings that differ only in case are one object. A symbolic
// link is an object of its own: it is probed, moved and removed as itself and never descended.
//
// Threading: no lock. Registrations, Reset and the creation of the objects run on the main thread
// before the install thread starts; the install thread alone uses the manager while it runs.
#pragma once

#include "core/Bound.h"
#include "core/File.h"
#include "core/String.h"
#include "core/Using.h"
#include "installer/engine/ConflictResolution.h"
#include "installer/engine/InstallRecord.h"
#include "installer/engine/UninstallInfo.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/TextStore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// What a pass does to an object: what exists at its path when the pass starts, and when it ends.
enum ObjectState : uint32_t
{
    Nothing = 0,              // nothing -> nothing
    FileDeleted = 1,          // file -> nothing
    FileCreated = 2,          // nothing -> new file
    FileReplaced = 3,         // file -> new file
    FileReplacedByFolder = 4, // file -> new folder
    ExistingFile = 5,         // file -> the same file
    FolderDeleted = 6,        // folder -> nothing
    FolderCreated = 7,        // nothing -> new folder
    FolderReplacedByFile = 8, // folder -> new file
    ExistingFolder = 9,       // folder -> the same folder
};

// Kinds answered by the type queries.
inline constexpr uint32_t k_pathTypeNothing = 0;
inline constexpr uint32_t k_pathTypeFile = 1;
inline constexpr uint32_t k_pathTypeFolder = 2;

// The kind of object a state leaves, and the kind it finds. States outside the table are an
// internal error (the assertion handler ends the process).
uint32_t PathTypeAfter(uint32_t state);
uint32_t PathTypeBefore(uint32_t state);
// States that make something new: {2, 3, 8} a file, {4, 7} a folder.
bool CreatesObject(uint32_t state);
// States that remove what was there: {1, 3, 4} a file, {6, 8} a folder.
bool RemovesObject(uint32_t state);

// How far a writer got with the new file of a pass. A file no writer announced keeps its bytes
// as they are; one started and never completed is withdrawn at resolution.
inline constexpr uint32_t k_writeNone = 0;
inline constexpr uint32_t k_writeStarted = 1;
inline constexpr uint32_t k_writeCompleted = 2;

// A pass's new file made with the mode of the file the disk held at its final name (by that
// name as the entry of pass 0 spells it), which it is to replace: `created` as a number that is
// still true, so that nothing else reads the entry otherwise.
inline constexpr uint32_t k_createdWithMode = 2;

// What one pass does to an object. Every model holds an entry or two for each of its objects, so
// the small fields are bit fields and the name is no string of its own: a view of a text the model
// keeps for its life (the object's own name as registered, which most entries carry, or a text kept
// by ObjectMap::KeepName), read and set through the accessors.
struct PassEntry
{
private:
    const char* m_name = ""; // null-terminated, never owned

public:
    const UninstallInfo* uninstallInfo = &k_uninstallInfoNormal; // not owned
    uint32_t state : 4 = Nothing;
    uint32_t created : 2 = 0; // this pass's new object was made on disk (k_createdWithMode: see there)
    uint32_t removed : 1 = 0; // what this pass deletes or replaces was removed
    uint32_t writing : 2 = k_writeNone; // how far a writer got with this pass's new file

private:
    uint32_t m_nameLength : 23 = 0; // beside the flags, so that a run takes the word's rest

public:
    static constexpr size_t k_longestName = (size_t(1) << 23) - 1;
    // The last path component during this pass; null-terminated.
    std::string_view Name() const { return {m_name, m_nameLength}; }
    // The entry takes the text as its name, by its address: it must last as long as the model's
    // entries (the object's own name, another entry's, or one ObjectMap::KeepName keeps), or as
    // long as the caller puts the entry's own name back before anyone else reads it.
    void SetName(std::string_view kept);

    // Names compare by their characters, wherever they are kept.
    bool operator==(const PassEntry& other) const;
};

// An object's entries, one for each install pass from 0 to size() - 1, kept as runs of equal
// entries. A pass that leaves an object alone carries forward what the pass before left, and a
// carried entry carried again is the same entry, so an object that a few passes of a long list
// name holds a few runs instead of one entry for every pass of the list.
//
// Reads see every pass as if each had its entry. A write goes through Own, which first splits the
// pass from its run, so it changes that pass alone. A change made through ForEachRun applies to
// every pass of a run and must therefore depend on nothing but the entry itself (a rename of one
// name to another). A reference to an entry stays valid until the next Own or Append on the same
// object, as a reference into a vector would.
class PassEntries
{
public:
    PassEntries() = default;
    PassEntries(const PassEntries& other);
    PassEntries& operator=(const PassEntries& other);
    ~PassEntries();

    // The reads keep the names of the std::vector of entries this replaced, so every reader of an
    // object's entries reads it as before.
    // NOLINTBEGIN(readability-identifier-naming)
    size_t size() const { return m_count == 0 ? 0 : size_t(m_lastPass) + 1; }
    bool empty() const { return m_count == 0; }
    const PassEntry& operator[](size_t pass) const;
    // As operator[], but a pass beyond the last throws std::out_of_range.
    const PassEntry& at(size_t pass) const;
    const PassEntry& back() const { return Runs()[m_count - 1]; }
    // NOLINTEND(readability-identifier-naming)
    // Room for that many runs without a move.
    void Reserve(size_t runs);
    // Appends the entries of the next `count` passes, each the given one.
    void Append(PassEntry entry, size_t count);
    // The entry of one pass for writing, in a run of its own.
    PassEntry& Own(size_t pass);
    // Visits the runs in pass order: visit(first pass, one past the last pass, entry).
    template <typename Visit> void ForEachRun(Visit visit) const;
    template <typename Visit> void ForEachRun(Visit visit);
    size_t RunCount() const { return m_count; }

private:
    // The first pass sits in the entry's tail padding, so a run takes no more room than an entry.
    struct Run : PassEntry
    {
        uint32_t first; // the run's first pass; it lasts until the next run's
    };
    static_assert(sizeof(Run) == 3 * sizeof(void*), "a run is the uninstall record, the name and a word");
    // Most objects hold a run or two (as found, and the one pass that changes them): those stay
    // inside the object, and only a longer list takes a block of its own.
    static constexpr uint32_t k_inlineRuns = 2;
    union Room
    {
        Run inlined[k_inlineRuns];
        struct
        {
            Run* runs;
            uint32_t capacity;
        } block;
        Room() : block{nullptr, 0} {}
    };
    const Run* Runs() const { return m_inBlock ? m_room.block.runs : m_room.inlined; }
    Run* Runs() { return m_inBlock ? m_room.block.runs : m_room.inlined; }
    uint32_t Capacity() const { return m_inBlock ? m_room.block.capacity : k_inlineRuns; }
    // The run that holds the pass.
    size_t Find(size_t pass) const;
    // Places the run at the index, the runs from there on one further.
    void Insert(size_t index, const Run& run);
    void Free();
    template <typename Self, typename Visit> static void VisitRuns(Self& self, Visit& visit);

    Room m_room;
    uint32_t m_lastPass = 0; // with at least one run; passes are 32-bit numbers
    uint32_t m_count : 31 = 0;
    uint32_t m_inBlock : 1 = 0;
};

template <typename Visit> void PassEntries::ForEachRun(Visit visit) const
{
    VisitRuns(*this, visit);
}

template <typename Visit> void PassEntries::ForEachRun(Visit visit)
{
    VisitRuns(*this, visit);
}

template <typename Self, typename Visit> void PassEntries::VisitRuns(Self& self, Visit& visit)
{
    auto* runs = self.Runs();
    for (size_t index = 0; index < self.m_count; ++index)
    {
        size_t end = index + 1 < self.m_count ? runs[index + 1].first : self.size();
        visit(size_t(runs[index].first), end, runs[index]);
    }
}

struct ConflictObject
{
    ConflictObject* parent = nullptr; // null for a root; map nodes never move
    PassEntries pass;                 // index = install pass, 0 = the disk as found
    // The flags last, so that the word after them is free for the node's own use.
    uint32_t readOnly : 1 = 0; // found on disk and in use (cannot be written)
    uint32_t optional : 1 = 1; // cleared by any registration without the optional flag
    uint32_t link : 1 = 0;     // the path itself was a symbolic link when first seen
    // Missing when first seen, and the walk to a file registered in it stayed inside its folder.
    uint32_t walkInside : 1 = 0;
};

// Orders map keys without regard to case; a folder sorts before everything inside it.
struct PathLessNoCase
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return Velmoran::StringLessNoCase()(a.c_str(), b.c_str());
    }
};

// One object of the model: where it was first registered and the object. Its path as first
// registered (internal form) is its folder's text followed by its name; both texts live in the
// map's store, each folder's text once, so a node holds no path of its own. The tree's links
// belong to ObjectMap.
struct ObjectNode
{
    // Its hash takes the word the object leaves free at its end.
    [[no_unique_address]] ConflictObject second;

    ObjectNode(std::string_view folderText, std::string_view name, uint32_t hash)
        : m_hash(hash), m_folder(folderText.data()), m_name(name.data()),
          m_folderLength(static_cast<uint32_t>(folderText.size())), m_nameLength(static_cast<uint32_t>(name.size()))
    {
    }
    ObjectNode(const ObjectNode&) = delete;
    ObjectNode& operator=(const ObjectNode&) = delete;

    // The path as first registered.
    std::string Path() const;
    // The text before the name, its last separator included; empty for a root.
    std::string_view FolderText() const { return {m_folder, m_folderLength}; }
    // The last component as first registered; a root's whole path. Null-terminated.
    std::string_view Name() const { return {m_name, m_nameLength}; }

    // Bound as a pair is: auto& [path, object] = node (the path built for the binding).
    template <size_t Index> decltype(auto) get() // NOLINT(readability-identifier-naming)
    {
        if constexpr (Index == 0)
            return Path();
        else
            return (second);
    }
    template <size_t Index> decltype(auto) get() const // NOLINT(readability-identifier-naming)
    {
        if constexpr (Index == 0)
            return Path();
        else
            return (second);
    }

private:
    friend class ObjectMap;
    uint32_t m_hash; // of the parent and the name folded for ASCII case
    ObjectNode* m_firstChild = nullptr;
    ObjectNode* m_nextSibling = nullptr;
    const char* m_folder;
    const char* m_name;
    uint32_t m_folderLength;
    uint32_t m_nameLength;
};

template <> struct std::tuple_size<ObjectNode> : std::integral_constant<size_t, 2>
{
};
template <> struct std::tuple_element<0, ObjectNode>
{
    using type = const std::string;
};
template <> struct std::tuple_element<1, ObjectNode>
{
    using type = ConflictObject;
};

// Tables kept per folder object, the last one asked remembered: the names of one folder are asked
// one after another. A table never moves once made.
template <typename Table> class FolderTables
{
public:
    // The folder's table; null when none was made.
    Table* Find(const ConflictObject* folder) const
    {
        if (!m_last || m_lastFolder != folder)
        {
            auto found = m_tables.find(folder);
            if (found == m_tables.end())
                return nullptr;
            m_lastFolder = folder;
            m_last = &found->second;
        }
        return m_last;
    }
    Table& Make(const ConflictObject* folder)
    {
        if (m_last && m_lastFolder == folder)
            return *m_last;
        Table& table = m_tables[folder];
        m_lastFolder = folder;
        m_last = &table;
        return table;
    }
    void Clear()
    {
        m_tables.clear();
        m_lastFolder = nullptr;
        m_last = nullptr;
    }

private:
    mutable std::unordered_map<const ConflictObject*, Table> m_tables;
    mutable const ConflictObject* m_lastFolder = nullptr;
    mutable Table* m_last = nullptr;
};

// The model's objects, each keyed by its folder's object and its name (without regard to ASCII
// case), so a lookup hashes one name instead of comparing whole paths. Objects never move. Walks
// go in the order of their paths compared without regard to case (a folder before what is inside
// it), as a map of whole paths would; that order is sorted only when a walk asks for it after a
// change. Reads the way a std::map of paths is read: find, count, size, and iteration over nodes
// (Path(), second: the object); an object added during a walk ends that walk's positions. Each
// folder's children have a table of their own: the names of one folder are asked one after
// another, and a small table stays in the cache where one of the whole model would not.
// Threading: its manager's; even a lookup changes what it remembers, so one thread at a time.
class ObjectMap
{
public:
    template <typename Node> class Position
    {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = ObjectNode;
        using difference_type = std::ptrdiff_t;
        using pointer = Node*;
        using reference = Node&;

        Position() = default;
        // A position in a walk, or (at null) an object found by its path, which is not walked on.
        Position(Node* node, ObjectNode* const* at) : m_node(node), m_at(at) {}
        template <typename Other>
        Position(const Position<Other>& other) : m_node(other.m_node), m_at(other.m_at) // NOLINT
        {
        }
        Node& operator*() const { return *m_node; }
        Node* operator->() const { return m_node; }
        Position& operator++()
        {
            m_node = *++m_at;
            return *this;
        }
        Position& operator--()
        {
            m_node = *--m_at;
            return *this;
        }
        Position operator++(int)
        {
            Position before = *this;
            ++*this;
            return before;
        }
        Position operator--(int)
        {
            Position before = *this;
            --*this;
            return before;
        }
        template <typename Other> bool operator==(const Position<Other>& other) const
        {
            return m_node == other.m_node;
        }

    private:
        template <typename> friend class Position;
        Node* m_node = nullptr;
        ObjectNode* const* m_at = nullptr; // in the walk's order, which ends in a null
    };
    using iterator = Position<ObjectNode>;
    using const_iterator = Position<const ObjectNode>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    ObjectMap() = default;
    ObjectMap(const ObjectMap&) = delete;
    ObjectMap& operator=(const ObjectMap&) = delete;
    // Objects keep their addresses.
    ObjectMap(ObjectMap&&) = default;

    // NOLINTBEGIN(readability-identifier-naming)
    iterator find(std::string_view path) { return {Find(path), nullptr}; }
    const_iterator find(std::string_view path) const { return {Find(path), nullptr}; }
    size_t count(std::string_view path) const { return Find(path) ? 1 : 0; }
    size_t size() const { return m_nodes.size(); }
    bool empty() const { return m_nodes.empty(); }
    iterator begin() { return Walk(0); }
    iterator end() { return Walk(m_nodes.size()); }
    const_iterator begin() const { return Walk(0); }
    const_iterator end() const { return Walk(m_nodes.size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    void clear();
    // NOLINTEND(readability-identifier-naming)

    // The object at the path (internal form, no trailing separator); null when there is none.
    ObjectNode* Find(std::string_view path) const;
    // The child of the folder's object (null: a root, the name its whole path) with the name.
    ObjectNode* FindChild(const ConflictObject* folder, const char* name, size_t length) const;
    // Adds the object at the path below the parent (null for a root); none may be there yet.
    ObjectNode* Add(std::string_view path, ObjectNode* parent);
    // What lies below the object, in the order of a walk, without what lies below a link.
    std::vector<ObjectNode*> Below(const ObjectNode& top) const;
    // Visits what lies below the object in no particular order until visit answers false.
    template <typename Visit> void ForEachBelow(const ObjectNode& top, Visit visit) const;

    // A copy of the name that lasts as long as the map's objects: a name their entries can take
    // (PassEntry::SetName).
    std::string_view KeepName(std::string_view name) { return m_texts.Keep(name); }

    // A name's hash within its folder (any address standing for the folder), folded for ASCII case.
    static uint32_t HashName(const void* folder, const char* name, size_t length);

private:
    // One folder's children: open addressing, a power of two long, at most half full, each slot
    // a node (null: free). The nodes of one folder lie close together, so a probe reads their
    // hashes there.
    struct Children
    {
        std::vector<ObjectNode*> slots;
        size_t count = 0;
    };
    // The stored copy of a folder's text, the same for every node of that text.
    std::string_view KeepFolderText(std::string_view text);
    ObjectNode* FindUncached(std::string_view path) const;
    ObjectNode* const* Order() const;
    iterator Walk(size_t index)
    {
        ObjectNode* const* order = Order();
        return {order[index], order + index};
    }
    const_iterator Walk(size_t index) const
    {
        ObjectNode* const* order = Order();
        return {order[index], order + index};
    }

    std::deque<ObjectNode> m_nodes;
    TextStore m_texts; // the texts of the nodes, for the map's life
    std::unordered_set<std::string_view> m_folderTexts; // views into m_texts
    std::string_view m_lastFolderText;
    // Keyed by the folder's object; null keys the roots.
    FolderTables<Children> m_children;
    // The walk's order and a null after it, sorted again after a change.
    mutable std::vector<ObjectNode*> m_order;
    mutable bool m_ordered = false;
    // The folder text and object of the last path found through its folder.
    mutable std::string m_lastFolder;
    mutable ObjectNode* m_lastFolderNode = nullptr;
    // The last path found missing, until an object is added: the checks of one registration ask
    // for it again before they create it.
    mutable std::string m_lastMissing;
    mutable bool m_lastMissingSet = false;
};

template <typename Visit> void ObjectMap::ForEachBelow(const ObjectNode& top, Visit visit) const
{
    std::vector<const ObjectNode*> pending{&top};
    while (!pending.empty())
    {
        const ObjectNode* node = pending.back();
        pending.pop_back();
        for (ObjectNode* child = node->m_firstChild; child; child = child->m_nextSibling)
        {
            if (!visit(*child))
                return;
            pending.push_back(child);
        }
    }
}

namespace Velmoran::Platform
{
class FileSystemSync;
}

class ConflictManager
{
public:
    using ObjectMap = ::ObjectMap;
    using ObjectIterator = ObjectMap::iterator;

    ConflictManager() = default;
    ~ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // For a manager that lives to the process's end: its end leaves the model (every object with
    // its entries and names) to the process's end, which returns that memory at once, instead of
    // freeing it object by object. Reset still frees it. A manager made and ended within a process
    // that goes on (a test's, each of several runs) is never marked, and frees everything. A
    // marked manager's commit also gives up the file layer's folder watches (the process ends).
    void LeaveModelToProcessEnd() { m_leaveModelToProcessEnd = true; }

    // Forgets every object (and every pointer into the model) and reopens registration.
    void Reset();

    // Registrations. A pass argument is an install pass from 1; a path is in native or internal
    // form and must be absolute. Each result follows the transition table of the conflict
    // checks; a failed registration leaves in place what it changed before the failure (never
    // executed: an error stops the install). The manager keeps the UninstallInfo's address.
    // With the optional flag every error comes back as a warning with the same text.
    InstallerStatus AddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                            const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                              const ConflictResolution& resolution, bool optional);
    InstallerStatus DeleteFile(uint32_t pass, const std::string& path);
    InstallerStatus DeleteFolder(uint32_t pass, const std::string& path);
    // Loads the folder's contents from disk into the model; empty when nothing below it is left
    // after the pass.
    InstallerStatus IsFolderEmpty(uint32_t pass, const std::string& path, bool& empty);

    // Queries. Each looks the object up, creating it (and its ancestors, probed once) when the
    // model does not hold it yet; none changes a state.
    // Where the object lives during the pass (internal form).
    std::string GetPathForPass(uint32_t pass, const std::string& path);
    // Where it lives when the pass starts; for pass 0 the path exactly as given.
    std::string GetPathBeforePass(uint32_t pass, const std::string& path);
    uint32_t GetPathTypeBeforePass(uint32_t pass, const std::string& path);
    uint32_t GetPathTypeAfterPass(uint32_t pass, const std::string& path);
    // The pass's new file was made on disk.
    bool WasFileCreated(uint32_t pass, const std::string& path);
    // A pass after the given one deletes, creates or replaces the object.
    bool IsChangedInLaterPass(uint32_t pass, const std::string& path);
    // The highest pass any object has an entry for; 0 for an empty model.
    uint32_t GetLastPass() const;

    // Execution of the plan. Results go to the engine's result list, appended to.
    using ResultList = std::vector<InstallerStatus>;
    using PathInfoMap = std::map<std::string, const UninstallInfo*, PathLessNoCase>;
    using PathSet = std::set<std::string, PathLessNoCase>;
    // Closes registration, then creates every pass's new folders and empty new files under their
    // temporary names, exclusively: something already at a temporary name fails the creation.
    // False at the first object whose creation is an error.
    bool CreateObjects(ResultList& list);
    // Writers tell the manager when they begin and end the bytes of a pass's new file (path as
    // registered). A started file never completed is withdrawn before anything moves: deleted,
    // and what the pass before left stays in place.
    void NoteWritingStarted(uint32_t pass, const std::string& path);
    void NoteWritingCompleted(uint32_t pass, const std::string& path);
    // Moves what the new objects replace aside, the new objects into place, then deletes what was
    // moved aside and what the install deletes. True is the commit point: from then on nothing is
    // undone. False has moved everything back (a revert that fails is reported as an error naming
    // where the object is).
    bool ResolveConflicts(ResultList& list);
    // Before the commit point, deletes what CreateObjects created, from the last pass down; after
    // it, nothing.
    void UncreateObjects(ResultList& list);
    // The net change of the plan, each path once, keyed by the map key. One map may be passed for
    // both created and replaced files (and folders): a key keeps its first value.
    void CollectChanges(PathInfoMap& createdFiles, PathInfoMap& replacedFiles, PathSet& deletedFiles,
                        PathInfoMap& createdFolders, PathInfoMap& replacedFolders, PathSet& deletedFolders);
    // One install-log line per installed and deleted object.
    void LogChanges();
    // A delete or a move retried, with growing waits, until it works, for 50 attempts or a budget
    // of milliseconds set by the bytes the install consumed; each failed attempt is logged with
    // the system's words for it. False at once, without a log line, for an empty path or when
    // nothing is at the path (the source).
    // firstFailure: the code of a first attempt made elsewhere that failed (0: none was made); it
    // counts as the first.
    // shared: the clock of a pass's removals, whose retries share one budget from the first one's
    // start and end when its stop is asked; a wait then says on the progress sheet what it waits
    // for.
    // WhenGone::Deleted: nothing at the path, at the start or after a failed attempt, is success
    // without a retry (for what the run itself set aside, whose being gone is the wanted state).
    struct RetryClock
    {
        uint32_t start = 0;
        bool started = false;
        const std::atomic<bool>* stopAsked = nullptr;
        bool waitShown = false;
    };
    enum class WhenGone
    {
        Fails,
        Deleted,
    };
    bool DeleteWithRetry(const char* path, int32_t firstFailure = 0, RetryClock* shared = nullptr,
                         WhenGone whenGone = WhenGone::Fails);
    // The flag a stop sets (a signal after the commit point among them): the removals' waits end
    // once it is set, and what is left stays in the record for the next run. Null: never.
    void SetStopAsked(const std::atomic<bool>* stopAsked) { m_stopAsked = stopAsked; }
    // What RemoveObjects deletes, and how it went.
    struct Removal
    {
        ConflictObject* object;
        std::string path;
        bool file;              // the model's kind, for the message
        int32_t firstFailure = 0; // the code of a first attempt that failed on another thread
        bool setAside = false;    // a replaced original the run moved aside
        bool done = false;
        std::string cause = {}; // of a failure: the system's words for it
    };
    // RemoveObjects shares a run of at least this many files among a few threads (a setting, so
    // that tests reach both roads with small trees).
    static inline size_t s_parallelRemovalsFrom = 256;
    // With exactNames, both names are taken exactly as written (paths spelled as on disk).
    bool MoveWithRetry(const char* from, const char* to, bool exactNames = false);
    // The model's names after a move into place: the final name for the temporary one, the trash
    // name (when not empty) for the replaced object's final one.
    void RenameEntries(ConflictObject& object, const std::string& temporaryName, const std::string& finalName,
                       const std::string& trashName);
    // The budgets are computed once per process, at their first use, from the bytes the install
    // consumed (60 ms a million bytes, 5 s to 300 s); this forgets them.
    static void ResetRetryBudgets();
    // A successful ResolveConflicts has passed the commit point.
    bool IsCommitted() const { return m_committed; }

    // The durable record of the commit point (InstallRecord). With an install folder set,
    // ResolveConflicts writes the record before its first move and the commit mark after its last,
    // and refuses to move anything when the record cannot be written; `cleanup` and `finish` are
    // what the run still does after the commit besides the deletions. Without one (the default,
    // and after Reset) no record is kept.
    void SetRecordContext(const std::string& installFolder, std::vector<std::string> cleanup,
                          std::string finish);
    // The postflight work ran: the record says so, so that a recovery does not report it missing.
    void NotePostflightDone();
    // The mark the record keeps for this run's entry in the player's log (new with each record
    // context, "" when none could be drawn): the run that finishes the update, finding the entry
    // on the page, does not write a second one.
    const std::string& RecordEntryMark() const { return m_record.entryMark; }
    // The run is over: its record goes.
    void DiscardRecord();
    // A run that ends abnormally: before the commit point the record's moves are undone here and
    // the record goes (false, with the problems listed, when an original could not be put back:
    // the record then stays for the next start); after it the record stays for the next start.
    bool AbandonRecord(ResultList& list);

    // The model, for the execution of the plan and for tests.
    ObjectMap& Objects()
    {
        m_foldersReady.folder.clear();
        return m_objects;
    }
    const ObjectMap& Objects() const { return m_objects; }

    // Internal operations, shared with the execution of the plan.
    // The object's position, created with its ancestors and extended to the pass when needed.
    ObjectIterator FindOrCreateObject(uint32_t pass, std::string_view path);
    // Appends carried-forward entries until the object has one for the pass.
    void ExtendPasses(ConflictObject& object, uint32_t pass);
    // Names the object's entry of the pass (its last) with a temporary name.
    void ChooseTemporaryName(uint32_t pass, ObjectIterator object);
    // The object's path during the pass: each component under its name of that pass.
    std::string BuildPath(uint32_t pass, const ConflictObject& object) const;
    // The length of BuildPath's answer, without building it.
    static size_t PathLength(uint32_t pass, const ConflictObject& object);
    // The map key for pass 0, else the path of the pass before.
    std::string GetObjectPathBeforePass(uint32_t pass, ObjectIterator object) const;

private:
    // Who carries a temporary name: the object and the pass that chose it.
    struct TemporaryName
    {
        ConflictObject* object;
        uint32_t pass;
    };
    // The temporary names chosen so far, each keyed by its carrier's folder and the name the
    // carrier's entry of that pass holds (without regard to ASCII case); kept while registrations
    // come, whose names they keep free.
    class TemporaryNames
    {
    public:
        TemporaryName* Find(const ConflictObject* folder, std::string_view name);
        const TemporaryName* Find(const ConflictObject* folder, std::string_view name) const;
        // The carrier takes its name, from whoever held it before.
        void Set(TemporaryName carrier);
        void Erase(TemporaryName* carrier);
        void Clear();

    private:
        static constexpr uint32_t k_free = 0;
        static constexpr uint32_t k_erased = 1;
        struct Slot
        {
            TemporaryName carrier{nullptr, 0}; // first, so that a carrier's address is its slot's
            uint32_t hash = k_free;            // without a carrier: free or erased
        };
        // One folder's names: open addressing, a power of two long, at most half used.
        struct Table
        {
            std::vector<Slot> slots;
            size_t used = 0; // slots with a carrier or erased
        };
        static std::string_view NameOf(const TemporaryName& carrier);
        static void Rehash(Table& table);
        // Find with the name's hash already taken.
        TemporaryName* Find(const ConflictObject* folder, std::string_view name, uint32_t hash);

        // Keyed by the carriers' folder, so that a folder's own table stays in the cache.
        FolderTables<Table> m_tables;
    };

    InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo& uninstall,
                                         ObjectIterator* object);
    InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int32_t depth);
    InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                          const ConflictResolution& resolution, bool adding);
    // Marks what lies below the folder deleted in the pass (the "replace" walk); counts the marks.
    InstallerStatus MarkContentsDeleted(uint32_t pass, const std::string& folder, uint32_t& count);
    InstallerStatus CheckNameLengths(uint32_t pass, const ConflictObject& object) const;
    // AddFile's refusal of a path through a link out of its guarded folder or into a system folder.
    // folder: the path's folder, without a trailing separator.
    InstallerStatus RefuseFileOutside(const std::string& p, std::string_view folder, bool walkKnownInside);
    void ClearOptional(ConflictObject& object);
    // folder: the text before the name, ending in a separator.
    bool IsNameFree(std::string_view folder, const std::string& candidate, const ConflictObject& object,
                    uint32_t pass) const;
    // Whether the path is taken on disk; object is the one its name is for.
    bool IsTakenOnDisk(const std::string& path, const ConflictObject& object) const;
    std::string PickName(std::string_view folder, std::string_view ownName, const ConflictObject& object,
                         uint32_t pass) const;
    // A new key that an earlier object uses as its temporary name: that object takes a new one.
    void MoveAsideTemporaryName(const ObjectNode& node);
    void SetEntryName(ConflictObject& object, uint32_t pass, std::string_view name);
    // The path of the name IsNameFree asks about.
    mutable std::string m_candidatePath;

    Velmoran::Using::GlobalUse m_globalUse;
    ObjectMap m_objects;
    // Set by the creation of the objects: from then on no registration is accepted.
    int32_t m_installInProgress = 0;
    TemporaryNames m_temporaryNames;
    uint32_t m_passCount = 0; // the largest number of entries of any object
    bool m_committed = false; // ResolveConflicts answered true
    bool m_leaveModelToProcessEnd = false;
    std::string m_recordFolder; // the install folder of the record; "" keeps none
    InstallRecord::Record m_record;
    bool m_recordWritten = false; // a record of this run is on disk
    // The folder (as spelled) of the last file below a guarded folder whose walk stayed inside it.
    std::string m_insideFolder;
    // The folder (as spelled) of the last file judged below no guarded folder, and its real path
    // then ("" when it could not be resolved): the next file of that folder is judged against it.
    std::string m_judgedFolder;
    std::string m_judgedFolderReal;
    // What the check found for the folder's files that are no links, once one was judged.
    enum class JudgedFiles : uint8_t
    {
        unknown,
        inSystem,
        outside,
    };
    JudgedFiles m_judgedFiles = JudgedFiles::unknown;
    // The disk's answer for a path not yet in the model that the refusal checks looked up, taken by
    // the creation of its object right after.
    struct Probe
    {
        std::string path;
        uint32_t kind = 0;
        bool isLink = false;
    };
    Probe m_probe;
    // The text of the path FindOrCreateObject is creating, terminated for the probes.
    std::string m_createPath;
    // The registrations' probes of the objects of one folder after another (kind, link, in use),
    // answered from one listing of the folder; forgotten when the install begins to change the disk.
    mutable Velmoran::File::FolderProbes m_folderProbes;
    Velmoran::File::FolderProbes* RegistrationProbes()
    {
        return m_installInProgress ? nullptr : &m_folderProbes;
    }
    // The folder (ending in a separator) whose chain of folders AddFile last made stand in the
    // pass; "" when none, or when a registration of another kind may have changed the model since.
    struct FoldersReady
    {
        std::string folder;
        uint32_t pass = 0;
    };
    FoldersReady m_foldersReady;

    static constexpr size_t k_removalWindow = 4096;
    static constexpr uint32_t k_removalHelpers = 3;
    // Removes each in turn, a folder after everything before it; sets done.
    void RemoveInTurn(std::vector<Removal>& removals, RetryClock& clock);
    const std::atomic<bool>* m_stopAsked = nullptr;

    // The objects CreateObjects made, in the order UncreateObjects removes them.
    std::vector<InstallRecord::Object> CollectTemporaries() const;
    bool WriteRecord(InstallRecord::Stage stage, ResultList& list);

    // The steps of ResolveConflicts. A planned move keeps the pass whose entry names the temporary
    // (the model's name of it, until the entries are renamed) and the place of its move into the
    // final name in the order; one that replaces an original has that original's move to its trash
    // name just before. One is planned for every new object, so it holds no text of its own.
    struct PlannedMove
    {
        ConflictObject* object;
        uint32_t into;
        uint32_t pass;
        bool replaces;
        // The new file has the original's mode already (made with it).
        bool modeGiven;
    };
    struct MovePlan
    {
        std::vector<PlannedMove> plan;
        std::vector<InstallRecord::Move> order; // each move in the order it is made, until the record keeps them
        // Each replaced original's object and the place of its move aside in the order, sorted.
        std::vector<std::pair<const ConflictObject*, size_t>> asideMoves;
    };
    // The moves in the order they are made: the record's once it keeps them.
    const std::vector<InstallRecord::Move>& Order(const MovePlan& moves) const
    {
        return m_recordFolder.empty() ? moves.order : m_record.moves;
    }
    // Decides every move before the first is made.
    bool PlanMoves(MovePlan& moves, ResultList& list);
    // The move that put the object's original aside; null when it was not replaced.
    const InstallRecord::Move* AsideMove(const MovePlan& moves, const ConflictObject& object) const;
    // Whether deleting the object at the path (its name before the pass) deletes the name its
    // replaced original was moved to.
    bool IsMovedAside(const MovePlan& moves, const ConflictObject& object, const std::string& path) const;
    // Deletes what the pass removes; an original the run moved aside that is already gone counts
    // as deleted.
    void RemoveObjects(uint32_t pass, const MovePlan& moves, ResultList& list);
    // The paths RemoveObjects will delete, in its order; the plan's trash names are the moved-aside
    // originals, and each of those shares its text with its move's.
    std::vector<InstallRecord::Object> CollectDeletions(const MovePlan& moves) const;
    // The folders whose names the moves change, for the sync before the commit mark.
    bool AddMovedFolders(const MovePlan& moves, Velmoran::Platform::FileSystemSync& durable, ResultList& list);
    // The objects CreateObjects made, with the identity of each on disk.
    std::vector<InstallRecord::Object> IdentifyTemporaries(const MovePlan& moves) const;
    // Writes the record of the plan, which from then on keeps the moves.
    bool RecordPlan(MovePlan& moves, std::vector<InstallRecord::Object> temporaries, ResultList& list);
    void RenamePlannedEntries(const MovePlan& moves, const PlannedMove& move);
    // Makes the moves until one fails (`status` says which); answers those made, as places in the
    // order.
    std::vector<uint32_t> MakeMoves(const MovePlan& moves, InstallerStatus& status);
    // Takes the moves made back, the last first; a record names the moves that stand after it.
    void RevertMoves(const MovePlan& moves, const std::vector<uint32_t>& made,
                     Velmoran::Platform::FileSystemSync& durable, ResultList& list);

    bool CreatePass(uint32_t pass, ResultList& list);
    void UncreatePass(uint32_t pass, ResultList& list);
    void NoteWriting(uint32_t pass, const std::string& path, uint32_t progress);
    // Takes back every new file a writer started and never completed.
    void WithdrawIncompleteOutputs(ResultList& list);
    void Withdraw(ConflictObject& object, uint32_t pass, ResultList& list);
};

// The run's conflict manager, bound by start-up to the instance the application owns
// (core/Bound.h). The type is written with `class` where it is needed (class ConflictManager
// manager;).
extern Velmoran::Bound<class ConflictManager> ConflictManager;
