// Differential fuzzing of the conflict manager's registrations: a random starting tree over a
// small set of paths, then random registrations in one to three passes. A reference model
// written straight from the transition table follows the same plan; after every registration
// the severities must agree, and at the end every object's state in every pass. Objects that
// carry something in a pass must also live at distinct paths in that pass.
//
// Input: seven bytes choose the starting tree (nothing, a file or a folder per path), then two
// bytes per registration: kind, path and "next pass" bit; strategy and optional flag.
#include "installer/engine/ConflictManager.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/TestFiles.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace
{

constexpr int k_paths = 7;
// In the model's order, so that a folder's contents follow it.
const std::array<const char*, k_paths> k_names{"a", "a.temp", "a/c", "a/c/e", "a/d", "b", "b/f"};
const std::array<int, k_paths> k_parent{-1, -1, 0, 2, 0, -1, 5};
constexpr uint32_t k_lastPass = 3;

bool IsBelow(int path, int folder)
{
    for (int node = k_parent[path]; node >= 0; node = k_parent[node])
    {
        if (node == folder)
            return true;
    }
    return false;
}

uint32_t Carry(uint32_t state)
{
    uint32_t type = PathTypeAfter(state);
    return type == k_pathTypeFile ? ExistingFile : type == k_pathTypeFolder ? ExistingFolder : Nothing;
}

struct Reference
{
    uint32_t state[k_paths][k_lastPass + 1];
    uint32_t pass = 1;

    uint32_t& At(int path) { return state[path][pass]; }

    void NextPass()
    {
        ++pass;
        for (int path = 0; path < k_paths; ++path)
            state[path][pass] = Carry(state[path][pass - 1]);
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
};

[[noreturn]] void Disagree(const char* what, int path, uint32_t pass, long ours, long reference)
{
    std::fprintf(stderr, "%s disagrees for %s in pass %u: model %ld, reference %ld\n", what,
                 path >= 0 ? k_names[size_t(path)] : "-", pass, ours, reference);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < k_paths || size > k_paths + 2 * 32)
        return 0;
    Velmoran::Testing::TempDir dir;
    std::string root = dir / "R";
    Velmoran::Testing::MakeFolders(root);

    Reference reference{};
    for (int path = 0; path < k_paths; ++path)
    {
        uint32_t kind = data[path] % 3;
        if (k_parent[path] >= 0 && reference.state[k_parent[path]][0] != ExistingFolder)
            kind = 0;
        std::string native = root + "/" + k_names[size_t(path)];
        if (kind == 1)
            Velmoran::Testing::WriteTextFile(native, "");
        else if (kind == 2)
            Velmoran::Testing::MakeFolders(native);
        reference.state[path][0] = kind == 1 ? ExistingFile : kind == 2 ? ExistingFolder : Nothing;
        reference.state[path][1] = reference.state[path][0];
    }

    class ConflictManager model;
    for (size_t at = k_paths; at + 1 < size; at += 2)
    {
        uint8_t first = data[at];
        uint8_t second = data[at + 1];
        if ((first & 0x80) && reference.pass < k_lastPass)
            reference.NextPass();
        int path = (first >> 2) % k_paths;
        uint32_t strategy = second & 3;
        bool optional = (second & 4) != 0;
        std::string native = root + "/" + k_names[size_t(path)];
        ConflictResolution resolution(strategy);
        int32_t ours = 0;
        int32_t expected = 0;
        switch (first & 3)
        {
        case 0:
            ours = model.AddFile(reference.pass, native, k_uninstallInfoNormal, resolution, optional).m_severity;
            expected = reference.AddFile(path, strategy);
            break;
        case 1:
            ours = model.AddFolder(reference.pass, native, k_uninstallInfoNormal, resolution, optional).m_severity;
            expected = reference.AddFolder(path, strategy);
            break;
        case 2:
            ours = model.DeleteFile(reference.pass, native).m_severity;
            expected = reference.DeleteFile(path);
            optional = false;
            break;
        default:
            ours = model.DeleteFolder(reference.pass, native).m_severity;
            expected = reference.DeleteFolder(path);
            optional = false;
            break;
        }
        if (optional && expected > k_severityWarning)
            expected = k_severityWarning;
        if (ours != expected)
            Disagree("severity", path, reference.pass, ours, expected);
    }

    for (int path = 0; path < k_paths; ++path)
    {
        auto found = model.Objects().find(ToInternalPath(root + "/" + k_names[size_t(path)]));
        for (uint32_t pass = 0; pass <= reference.pass; ++pass)
        {
            uint32_t expected = reference.state[path][pass];
            uint32_t ours = expected;
            if (found != model.Objects().end())
            {
                model.ExtendPasses(found->second, pass);
                ours = found->second.pass[pass].state;
            }
            else if (expected != reference.state[path][0] && expected != Carry(reference.state[path][0]))
            {
                Disagree("a change to an object the model never saw", path, pass, -1, expected);
            }
            if (ours != expected)
                Disagree("state", path, pass, ours, expected);
        }
    }

    for (uint32_t pass = 1; pass <= reference.pass; ++pass)
    {
        std::set<std::string, PathLessNoCase> paths;
        for (auto& [key, object] : model.Objects())
        {
            model.ExtendPasses(object, pass);
            if (object.pass[pass].state != Nothing && !paths.insert(model.BuildPath(pass, object)).second)
                Disagree(("two objects at " + model.BuildPath(pass, object)).c_str(), -1, pass, 0, 0);
        }
    }
    return 0;
}
