// The files the patch and sound tests read (and readable texts for their messages), made at test time by the outside tools: file pairs
// with their bsdiff patches in both PTC forms and bspatch's result (fixtures/ptc_fixtures.py),
// and Ogg Vorbis streams from sox and oggenc with oggdec's decodings (fixtures/ogg_fixtures.py).
// Each set is generated once per test program into a private temporary folder.
//
// Threading: Get() is safe from any thread (made once); the sets are read-only afterwards.
#pragma once

#include "installer/services/SymbolTable.h"
#include "tests/support/TestFiles.h"

#include <string>
#include <vector>

namespace VelmoranTest
{

using Velmoran::Testing::Bytes;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteBytes;

class FixtureSet
{
public:
    // One manifest line: its name and the file names that follow it (relative to the set's folder).
    struct Entry
    {
        std::string m_name;
        std::vector<std::string> m_files;
    };

    static const FixtureSet& Patches()
    {
        static const FixtureSet s_patches("ptc_fixtures.py");
        return s_patches;
    }
    static const FixtureSet& Sounds()
    {
        static const FixtureSet s_sounds("ogg_fixtures.py");
        return s_sounds;
    }

    bool Generated() const { return m_generated; }
    const std::vector<Entry>& Entries() const { return m_entries; }
    std::string Path(const std::string& file) const { return m_dir / file; }
    const Entry* Find(const std::string& name) const
    {
        for (const Entry& entry : m_entries)
        {
            if (entry.m_name == name)
            {
                return &entry;
            }
        }
        return nullptr;
    }

private:
    explicit FixtureSet(const std::string& script)
    {
        m_generated = Velmoran::Testing::RunProgram({"python3", VELMORAN_TEST_DIR "/fixtures/" + script, m_dir.Path()},
                                                    {.output = "/dev/null", .seconds = 300})
                          .status == 0;
        for (const std::vector<std::string>& cells : Velmoran::Testing::ReadTabSeparated(m_dir / "manifest.tsv"))
        {
            if (cells.size() >= 3)
            {
                m_entries.push_back({cells[1], std::vector<std::string>(cells.begin() + 2, cells.end())});
            }
        }
    }

    TempDir m_dir;
    bool m_generated = false;
    std::vector<Entry> m_entries;
};

// Readable texts for the two localization keys the patch and sound messages use, for the life of
// a test; the table is emptied again at the end.
class ReadableMessages
{
public:
    ReadableMessages()
    {
        InstallerLocalization->Clear();
        InstallerLocalization->SetSymbol("ErrorApplyingPatch%s", "Error applying patch %s.");
        InstallerLocalization->SetSymbol("ContactTechSupport", "Please contact support.");
    }
    ~ReadableMessages() { InstallerLocalization->Clear(); }
    ReadableMessages(const ReadableMessages&) = delete;
    ReadableMessages& operator=(const ReadableMessages&) = delete;
};

// Whether two files hold the same bytes, as cmp tells.
inline bool SameFiles(const std::string& a, const std::string& b)
{
    return Velmoran::Testing::RunProgram({"cmp", "-s", a, b}, {.seconds = 60}).status == 0;
}

} // namespace VelmoranTest
