// The install plan that the conflict manager's execution tests and their crash driver share: a
// starting tree G0, the registrations that turn it into G1, and the writes of the new bytes.
// Every file holds bytes no other file holds, so a test finds each one by its bytes.
//
// Threading: one thread.
#pragma once

#include "core/File.h"
#include "installer/engine/ConflictManager.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/TestFiles.h"

#include <map>
#include <string>
#include <vector>

namespace ConflictScenario
{

using Tree = std::map<std::string, std::string>; // relative path -> bytes; a folder ends in '/'

inline const Tree& G0()
{
    static const Tree tree = {
        {"keep.txt", "kept as it was"},
        {"replaced.txt", "the old bytes of replaced.txt"},
        {"deleted.txt", "bytes that the install deletes"},
        {"a.txt", "the old a in lower case"},
        {"replace/", ""},
        {"replace/old1.txt", "old contents of replace"},
        {"replace/olddir/", ""},
        {"replace/olddir/old2.txt", "deeper old contents of replace"},
    };
    return tree;
}

inline const Tree& G1()
{
    static const Tree tree = {
        {"keep.txt", "kept as it was"},
        {"replaced.txt", "the new bytes of replaced.txt, longer than before"},
        {"new.txt", "a file that did not exist"},
        {"newdir/", ""},
        {"newdir/inner.txt", "a new file in a new folder"},
        {"two.txt", "the bytes of pass 2"},
        {"replace/", ""},
        {"replace/fresh.txt", "what replace holds now"},
        {"A.TXT", "the new A in upper case"},
    };
    return tree;
}

// Bytes written in pass 1 and then replaced in pass 2.
inline const std::string k_twoPass1 = "the bytes of pass 1";

inline void Make(const std::string& root, const Tree& tree)
{
    Velmoran::Testing::MakeFolders(root);
    for (const auto& [relative, bytes] : tree)
    {
        if (relative.back() == '/')
            Velmoran::Testing::MakeFolders(root + "/" + relative);
        else
            Velmoran::Testing::WriteTextFile(root + "/" + relative, bytes);
    }
}

struct Output
{
    uint32_t pass;
    std::string relative;
    std::string bytes;
};

// The new files in the order the execute pass writes them.
inline std::vector<Output> Outputs()
{
    std::vector<Output> outputs;
    for (const char* name : {"replaced.txt", "new.txt", "newdir/inner.txt", "replace/fresh.txt", "A.TXT"})
        outputs.push_back({1, name, G1().at(name)});
    outputs.push_back({1, "two.txt", k_twoPass1});
    outputs.push_back({2, "two.txt", G1().at("two.txt")});
    return outputs;
}

inline std::string Path(const std::string& root, const std::string& relative)
{
    return ToInternalPath(root + "/" + relative);
}

// The registrations of the plan; false when one is an error.
inline bool Register(class ConflictManager& manager, const std::string& root)
{
    const ConflictResolution replace(k_conflictReplace);
    std::vector<InstallerStatus> results = {
        manager.AddFile(1, Path(root, "new.txt"), k_uninstallInfoNormal, replace, false),
        manager.AddFile(1, Path(root, "replaced.txt"), k_uninstallInfoNormal, replace, false),
        manager.DeleteFile(1, Path(root, "deleted.txt")),
        manager.AddFile(1, Path(root, "newdir/inner.txt"), k_uninstallInfoNormal, replace, false),
        manager.AddFile(1, Path(root, "two.txt"), k_uninstallInfoNormal, replace, false),
        manager.AddFolder(1, Path(root, "replace"), k_uninstallInfoNormal, replace, false),
        manager.AddFile(1, Path(root, "replace/fresh.txt"), k_uninstallInfoNormal, replace, false),
        manager.AddFile(1, Path(root, "A.TXT"), k_uninstallInfoNormal, replace, false),
        manager.AddFile(2, Path(root, "two.txt"), k_uninstallInfoNormal, replace, false),
    };
    for (const InstallerStatus& status : results)
        if (status.m_severity > k_severityWarning)
            return false;
    return true;
}

// Writes an output's bytes in three positioned writes at its path for the pass, announced to
// the manager; false at the first failure (the output then stays started, never completed).
inline bool Write(class ConflictManager& manager, const std::string& root, const Output& output)
{
    std::string registered = Path(root, output.relative);
    manager.NoteWritingStarted(output.pass, registered);
    std::string path = manager.GetPathForPass(output.pass, registered);
    Velmoran::File::FileHandle* handle = nullptr;
    if (!Velmoran::File::Open(path.c_str(), Velmoran::File::k_modeWriteExisting, &handle))
        return false;
    size_t third = output.bytes.size() / 3;
    size_t cuts[] = {0, third, 2 * third, output.bytes.size()};
    bool written = true;
    for (int i = 0; i < 3 && written; ++i)
        written = Velmoran::File::WriteAtExactly(handle, output.bytes.data() + cuts[i], static_cast<int64_t>(cuts[i]),
                                                 static_cast<uint32_t>(cuts[i + 1] - cuts[i]));
    bool closed = Velmoran::File::Close(handle);
    if (!written || !closed)
        return false;
    manager.NoteWritingCompleted(output.pass, registered);
    return true;
}

} // namespace ConflictScenario
