// The conflict manager against a dense reference written straight from the transition table,
// which keeps one state for every path and every pass. An input chooses a starting tree over a
// small set of paths, then registrations spread over up to k_lastPass passes, with runs of passes
// in which nothing happens. After every registration the severities must agree; at the end every
// query about every path in every pass, the last pass, and (when no registration failed) the
// tree that creating, writing each pass's new files and resolving leaves, or that creating and
// taking everything back leaves.
//
// Input: seven bytes choose the starting tree (nothing, a file or a folder per path; the top bit
// of the first byte takes everything back instead of resolving), then two bytes per
// registration: kind, path and "next pass" bit; strategy, optional flag and how many passes to
// skip before the next one.
//
// Threading: one run at a time (the manager's retry budgets and the install state are global).
#pragma once

#include "installer/engine/ConflictManager.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/TestFiles.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace VelmoranTest
{
namespace ConflictDifferential
{

constexpr int k_paths = 7;
// In the model's order, so that a folder's contents follow it.
inline const std::array<const char*, k_paths> k_names{"a", "a.temp", "a/c", "a/c/e", "a/d", "b", "b/f"};
inline const std::array<int, k_paths> k_parent{-1, -1, 0, 2, 0, -1, 5};
constexpr uint32_t k_lastPass = 24;
constexpr size_t k_maxRegistrations = 32;

inline bool IsBelow(int path, int folder)
{
    for (int node = k_parent[path]; node >= 0; node = k_parent[node])
    {
        if (node == folder)
            return true;
    }
    return false;
}

inline uint32_t Carry(uint32_t state)
{
    uint32_t type = PathTypeAfter(state);
    return type == k_pathTypeFile ? ExistingFile : type == k_pathTypeFolder ? ExistingFolder : Nothing;
}

struct Reference
{
    std::vector<std::array<uint32_t, k_paths>> state; // [pass][path]
    uint32_t pass = 1;

    uint32_t& At(int path) { return state[pass][size_t(path)]; }

    void NextPass()
    {
        ++pass;
        std::array<uint32_t, k_paths> next{};
        for (int path = 0; path < k_paths; ++path)
            next[size_t(path)] = Carry(state[pass - 1][size_t(path)]);
        state.push_back(next);
    }

    int32_t CreateFolders(int folder)
    {
        int chain[k_paths];
        int length = 0;
        for (int node = folder; node >= 0; node = k_parent[node])
            chain[length++] = node;
        while (length-- > 0)
        {
            uint32_t& s = At(chain[length]);
            if (s == Nothing)
                s = FolderCreated;
            else if (s == FileDeleted)
                s = FileReplacedByFolder;
            else if (s == FolderDeleted)
                s = ExistingFolder;
            else if (s != FileReplacedByFolder && s != FolderCreated && s != ExistingFolder)
                return k_severityError;
        }
        return k_severitySuccess;
    }

    // The "replace" walk over the folder's contents; -1 when it stopped.
    int32_t MarkContents(int folder, uint32_t& count)
    {
        for (int path = 0; path < k_paths; ++path)
        {
            if (!IsBelow(path, folder))
                continue;
            uint32_t& s = At(path);
            if (s == ExistingFile)
                s = FileDeleted, ++count;
            else if (s == ExistingFolder)
                s = FolderDeleted, ++count;
            else if (s != Nothing && s != FileDeleted && s != FolderDeleted)
                return -1;
        }
        return 0;
    }

    int32_t AddFile(int path, uint32_t strategy)
    {
        if (k_parent[path] >= 0 && CreateFolders(k_parent[path]) > k_severityWarning)
            return k_severityError;
        uint32_t& s = At(path);
        switch (s)
        {
        case Nothing:
            s = FileCreated;
            return 0;
        case FileDeleted:
            s = FileReplaced;
            return 0;
        case ExistingFile:
            s = FileReplaced;
            return strategy == k_conflictReplace ? 0 : strategy == k_conflictWarn ? 2 : 3;
        case FolderDeleted:
            s = FolderReplacedByFile;
            return 0;
        case FileCreated:
        case FileReplaced:
        case FolderReplacedByFile:
            return 0;
        default:
            return k_severityError;
        }
    }

    int32_t AddFolder(int path, uint32_t strategy)
    {
        uint32_t typeAfter = PathTypeAfter(At(path));
        if (CreateFolders(path) > k_severityWarning)
            return k_severityError;
        if (typeAfter != k_pathTypeFolder)
            return 0;
        bool folderBefore = PathTypeBefore(At(path)) == k_pathTypeFolder;
        switch (strategy)
        {
        case k_conflictWarn:
            return folderBefore ? 2 : 0;
        case k_conflictAlreadyInstalled:
            return folderBefore ? 3 : 0;
        case k_conflictReplace:
        {
            uint32_t count = 0;
            return MarkContents(path, count) < 0 ? k_severityError : k_severityWarning;
        }
        default:
            return 0;
        }
    }

    int32_t DeleteFile(int path)
    {
        uint32_t& s = At(path);
        switch (s)
        {
        case ExistingFile:
            s = FileDeleted;
            return 0;
        case FileDeleted:
            return 0;
        case Nothing:
        case FolderDeleted:
            return 2;
        default:
            return 3;
        }
    }

    int32_t DeleteFolder(int path)
    {
        uint32_t& s = At(path);
        if (s == Nothing || s == FileDeleted)
            return 2;
        if (s != ExistingFolder && s != FolderDeleted)
            return 3;
        s = FolderDeleted;
        uint32_t count = 0;
        return MarkContents(path, count) < 0 ? k_severityError : 0;
    }

    bool Changes(uint32_t state) const { return state != Nothing && state != ExistingFile && state != ExistingFolder; }

    // The tree the plan leaves: each path by what the last pass leaves, a file with the bytes of
    // the last pass that made it new ("" for the file found on disk).
    Velmoran::Testing::FileTree After() const
    {
        Velmoran::Testing::FileTree tree;
        for (int path = 0; path < k_paths; ++path)
        {
            uint32_t type = PathTypeAfter(state[pass][size_t(path)]);
            if (type == k_pathTypeFolder)
                tree[std::string(k_names[size_t(path)]) + "/"] = "";
            if (type != k_pathTypeFile)
                continue;
            std::string bytes;
            for (uint32_t at = 1; at <= pass; ++at)
            {
                if (CreatesObject(state[at][size_t(path)]))
                    bytes = "pass " + std::to_string(at);
            }
            tree[k_names[size_t(path)]] = bytes;
        }
        return tree;
    }
};

// Where the model and the reference part: "" when they agree throughout. `executed` tells
// whether the run got as far as creating the objects.
inline std::string Run(const uint8_t* data, size_t size, bool* executed = nullptr)
{
    if (executed)
        *executed = false;
    if (size < k_paths || size > k_paths + 2 * k_maxRegistrations)
        return "";
    Velmoran::Testing::TempDir dir;
    const std::string root = dir / "R";
    Velmoran::Testing::MakeFolders(root);
    const auto native = [&](int path) { return root + "/" + k_names[size_t(path)]; };
    const auto where = [&](const char* what, int path, uint32_t pass, long ours, long expected)
    {
        return std::string(what) + " disagrees for " + (path >= 0 ? k_names[size_t(path)] : "-") + " in pass " +
               std::to_string(pass) + ": model " + std::to_string(ours) + ", reference " + std::to_string(expected);
    };

    Reference reference;
    reference.state.resize(2);
    for (int path = 0; path < k_paths; ++path)
    {
        uint32_t kind = data[path] % 3;
        if (k_parent[path] >= 0 && reference.state[0][size_t(k_parent[path])] != ExistingFolder)
            kind = 0;
        if (kind == 1)
            Velmoran::Testing::WriteTextFile(native(path), "");
        else if (kind == 2)
            Velmoran::Testing::MakeFolders(native(path));
        reference.state[0][size_t(path)] = kind == 1 ? ExistingFile : kind == 2 ? ExistingFolder : Nothing;
        reference.state[1][size_t(path)] = reference.state[0][size_t(path)];
    }
    const Velmoran::Testing::FileTree before = Velmoran::Testing::ReadTree(root);
    const bool takeBack = (data[0] & 0x80) != 0;

    class ConflictManager model;
    bool registered = false;
    bool failed = false;
    for (size_t at = k_paths; at + 1 < size; at += 2)
    {
        uint8_t first = data[at];
        uint8_t second = data[at + 1];
        if (first & 0x80)
        {
            for (uint32_t skip = 0; skip <= uint32_t((second >> 3) & 7) && reference.pass < k_lastPass; ++skip)
                reference.NextPass();
        }
        int path = (first >> 2) % k_paths;
        uint32_t strategy = second & 3;
        bool optional = (second & 4) != 0;
        ConflictResolution resolution(strategy);
        int32_t ours = 0;
        int32_t expected = 0;
        switch (first & 3)
        {
        case 0:
            ours = model.AddFile(reference.pass, native(path), k_uninstallInfoNormal, resolution, optional).m_severity;
            expected = reference.AddFile(path, strategy);
            break;
        case 1:
            ours = model.AddFolder(reference.pass, native(path), k_uninstallInfoNormal, resolution, optional).m_severity;
            expected = reference.AddFolder(path, strategy);
            break;
        case 2:
            ours = model.DeleteFile(reference.pass, native(path)).m_severity;
            expected = reference.DeleteFile(path);
            optional = false;
            break;
        default:
            ours = model.DeleteFolder(reference.pass, native(path)).m_severity;
            expected = reference.DeleteFolder(path);
            optional = false;
            break;
        }
        if (optional && expected > k_severityWarning)
            expected = k_severityWarning;
        if (ours != expected)
            return where("severity", path, reference.pass, ours, expected);
        registered = true;
        failed = failed || expected > k_severityWarning;
    }

    // Every registration reaches its pass, so the last pass is the last one registered in.
    const uint32_t last = registered ? reference.pass : 0;
    if (model.GetLastPass() != last)
        return where("the last pass", -1, 0, model.GetLastPass(), last);

    for (int path = 0; path < k_paths; ++path)
    {
        for (uint32_t pass = 0; pass <= reference.pass; ++pass)
        {
            bool later = false;
            for (uint32_t after = pass + 1; after <= reference.pass; ++after)
                later = later || reference.Changes(reference.state[after][size_t(path)]);
            if (model.IsChangedInLaterPass(pass, native(path)) != later)
                return where("a change in a later pass", path, pass, !later, later);
        }
        for (uint32_t pass = 0; pass <= reference.pass; ++pass)
        {
            uint32_t expected = reference.state[pass][size_t(path)];
            uint32_t typeBefore = model.GetPathTypeBeforePass(pass, native(path));
            if (typeBefore != PathTypeBefore(expected))
                return where("the type before the pass", path, pass, typeBefore, PathTypeBefore(expected));
            uint32_t typeAfter = model.GetPathTypeAfterPass(pass, native(path));
            if (typeAfter != PathTypeAfter(expected))
                return where("the type after the pass", path, pass, typeAfter, PathTypeAfter(expected));
            uint32_t ours = model.Objects().find(ToInternalPath(native(path)))->second.pass[pass].state;
            if (ours != expected)
                return where("state", path, pass, ours, expected);
            if (model.WasFileCreated(pass, native(path)))
                return where("a file created before the objects were", path, pass, 1, 0);
        }
    }

    for (uint32_t pass = 1; pass <= reference.pass; ++pass)
    {
        std::set<std::string, PathLessNoCase> paths;
        for (auto& [key, object] : model.Objects())
        {
            model.ExtendPasses(object, pass);
            if (object.pass[pass].state != Nothing && !paths.insert(model.BuildPath(pass, object)).second)
                return "two objects at " + model.BuildPath(pass, object) + " in pass " + std::to_string(pass);
        }
    }
    // A failed registration stops the install before anything is made.
    if (failed || !registered)
        return "";

    if (executed)
        *executed = true;
    ConflictManager::ResultList results;
    if (!model.CreateObjects(results))
        return "the objects could not be created";
    for (uint32_t pass = 1; pass <= reference.pass; ++pass)
    {
        for (int path = 0; path < k_paths; ++path)
        {
            uint32_t state = reference.state[pass][size_t(path)];
            if (model.WasFileCreated(pass, native(path)) != (CreatesObject(state) && PathTypeAfter(state) == k_pathTypeFile))
                return where("a file created", path, pass, !CreatesObject(state), CreatesObject(state));
            if (CreatesObject(state) && PathTypeAfter(state) == k_pathTypeFile)
                Velmoran::Testing::WriteTextFile(ToNativePath(model.GetPathForPass(pass, native(path))),
                                                 "pass " + std::to_string(pass));
        }
    }
    Velmoran::Testing::FileTree expected = before;
    if (takeBack)
        model.UncreateObjects(results);
    else if (model.ResolveConflicts(results))
        expected = reference.After();
    else
        return "the conflicts were not resolved";
    for (const InstallerStatus& result : results)
    {
        if (result.m_severity > k_severityMessage)
            return "the execution reported: " + result.m_message;
    }
    const Velmoran::Testing::FileTree tree = Velmoran::Testing::ReadTree(root);
    if (tree != expected)
    {
        return std::string(takeBack ? "taken back" : "resolved") + ", the tree holds\n" +
               Velmoran::Testing::ShowTree(tree) + "instead of\n" + Velmoran::Testing::ShowTree(expected);
    }
    return "";
}

} // namespace ConflictDifferential
} // namespace VelmoranTest
