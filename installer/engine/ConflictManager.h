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

#include "core/String.h"
#include "core/Using.h"
#include "installer/engine/ConflictResolution.h"
#include "installer/engine/InstallerStatus.h"
#include "installer/engine/UninstallInfo.h"

#include <cstdint>
#include <map>
#include <string>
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

struct PassEntry
{
    uint32_t state = Nothing;
    const UninstallInfo* uninstallInfo = &k_uninstallInfoNormal; // not owned
    uint32_t created = 0; // this pass's new object was made on disk
    uint32_t removed = 0; // what this pass deletes or replaces was removed
    std::string name;     // the last path component during this pass
};

struct ConflictObject
{
    ConflictObject* parent = nullptr; // null for a root; map nodes never move
    uint32_t readOnly = 0;            // found on disk and in use (cannot be written)
    uint32_t optional = 1;            // cleared by any registration without the optional flag
    std::vector<PassEntry> pass;      // index = install pass, 0 = the disk as found
    uint32_t link = 0;                // the path itself was a symbolic link when first seen
};

// Orders map keys without regard to case; a folder sorts before everything inside it.
struct PathLessNoCase
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return Velmoran::StringLessNoCase()(a.c_str(), b.c_str());
    }
};

class ConflictManager
{
public:
    using ObjectMap = std::map<std::string, ConflictObject, PathLessNoCase>;
    using ObjectIterator = ObjectMap::iterator;

    ConflictManager() = default;
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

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

    // The model, for the execution of the plan and for tests.
    ObjectMap& Objects() { return m_objects; }
    const ObjectMap& Objects() const { return m_objects; }

    // Internal operations, shared with the execution of the plan.
    // The object's position, created with its ancestors and extended to the pass when needed.
    ObjectIterator FindOrCreateObject(uint32_t pass, const std::string& path);
    // Appends carried-forward entries until the object has one for the pass.
    void ExtendPasses(ConflictObject& object, uint32_t pass);
    // Names the object's entry of the pass (its last) with a temporary name.
    void ChooseTemporaryName(uint32_t pass, ObjectIterator object);
    // The object's path during the pass: each component under its name of that pass.
    std::string BuildPath(uint32_t pass, const ConflictObject& object) const;
    // The map key for pass 0, else the path of the pass before.
    std::string GetObjectPathBeforePass(uint32_t pass, ObjectIterator object) const;

private:
    // Who carries a temporary name: the object and the pass that chose it.
    struct TemporaryName
    {
        ConflictObject* object;
        uint32_t pass;
    };
    using NameMap = std::map<std::string, TemporaryName, PathLessNoCase>;

    InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo& uninstall,
                                         ObjectIterator* object);
    InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int32_t depth);
    InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                          const ConflictResolution& resolution, bool adding);
    // Marks what lies below the folder deleted in the pass (the "replace" walk); counts the marks.
    InstallerStatus MarkContentsDeleted(uint32_t pass, const std::string& folder, uint32_t& count);
    InstallerStatus CheckNameLengths(uint32_t pass, const ConflictObject& object) const;
    void ClearOptional(ConflictObject& object);
    bool IsNameFree(const std::string& folder, const std::string& candidate, const ConflictObject& object,
                    uint32_t pass) const;
    std::string PickName(const std::string& folder, const std::string& ownName, const ConflictObject& object,
                         uint32_t pass) const;
    // A new key that an earlier object uses as its temporary name: that object takes a new one.
    void MoveAsideTemporaryName(const std::string& key);
    void SetEntryName(const std::string& folder, ConflictObject& object, uint32_t pass, const std::string& name);

    Velmoran::Using::GlobalUse m_globalUse;
    ObjectMap m_objects;
    // Set by the creation of the objects: from then on no registration is accepted.
    int32_t m_installInProgress = 0;
    NameMap m_temporaryNames; // full path (final folder + temporary name) -> its carrier
    uint32_t m_passCount = 0; // the largest number of entries of any object
};

// The one instance, built by static construction before main. The type is written with `class`
// where it is needed (class ConflictManager manager;).
extern class ConflictManager ConflictManager;
