// Fuzzes the update record's parser: any text must be refused or read as a record that formats
// back to a text which reads as the same record (formatting it again gives that text), a record
// of another version is never a record read, and the roots made for a record read cover each of
// its paths. Input: the record file's bytes.
#include "installer/engine/InstallRecord.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

void Fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

bool Covered(const std::string& path, const std::vector<std::string>& roots)
{
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root)
                       {
                           return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                                   path[root.size()] == '/');
                       });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    InstallRecord::Record record;
    bool otherVersion = false;
    if (!InstallRecord::Parse(text, record, otherVersion))
        return 0;
    if (otherVersion)
        Fail("a record read that says it is of another version", text);
    const std::string formatted = InstallRecord::Format(record);
    InstallRecord::Record again;
    if (!InstallRecord::Parse(formatted, again, otherVersion))
        Fail("a record read whose own text is refused", formatted);
    if (InstallRecord::Format(again) != formatted)
        Fail("a record that reads back as another", formatted);

    InstallRecord::SetRoots(record);
    std::vector<std::string> paths = {record.folder};
    for (const InstallRecord::Move& move : record.moves)
        paths.insert(paths.end(), {move.from.Copy(), move.to.Copy()});
    for (const auto* list : {&record.temporaries, &record.deletions})
        for (const InstallRecord::Object& object : *list)
            paths.push_back(object.path.Copy());
    paths.insert(paths.end(), record.cleanup.begin(), record.cleanup.end());
    if (!record.finish.empty())
        paths.push_back(record.finish);
    for (const std::string& path : paths)
        if (!Covered(path, record.roots))
            Fail("a path that no root covers", path);
    return 0;
}
