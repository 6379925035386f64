/*
 * Builds a small folder tree on disk, registers file and folder additions and deletions with a
 * ConflictManager, and checks the state, name, type and message it gives for a path in a pass.
 * Pass 0 stands for what the disk held when a path was first looked at; registrations start at
 * pass 1, and a later pass starts from the outcome of the one before it. The fixture gives every
 * test its own tree and empty model, so a test that wants a second run on the same tree resets the
 * model first. A table-driven part crosses the ten object states with five kinds of registration;
 * the other tests cover ordering, temporary names, links, path limits and refusals. The guarded
 * folders are kept outside the fixture, so the tests that depend on them clear the list
 * themselves.
 */
#include "core/ContainedPath.h"
#include "installer/engine/ConflictManager.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <functional>
#include <chrono>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

const ConflictResolution k_replace(k_conflictReplace);
const ConflictResolution k_overlay(k_conflictOverlayFolders);
const ConflictResolution k_warn(k_conflictWarn);

// The trailing "(Function/detail)" of a message: which check answered.
std::string Tag(const std::string& message)
{
    // Searching from the end picks the last bracketed group, so a system error text in brackets
    // earlier in the message is skipped. A message that does not end in ')' gives "", which is how
    // a plain "<Folder...AlreadyExists>" text counts as having no tag.
    size_t open = message.rfind('(');
    if (open == std::string::npos || message.empty() || message.back() != ')')
        return "";
    return message.substr(open);
}

// The fixture tree G {a.txt, sub/b.txt, sub/deep/c.txt, empty/} in a temporary folder, and a
// fresh model over it.
class ConflictModel : public testing::Test
{
protected:
    // The tests rely on this exact tree: "sub" holds both a file and a nested folder, so a folder
    // replacement has something to mark at two depths, while "empty" has nothing to erase.
    ConflictModel()
    {
        MakeFolders(G("sub/deep"));
        MakeFolders(G("empty"));
        WriteTextFile(G("a.txt"), "a");
        WriteTextFile(G("sub/b.txt"), "b");
        WriteTextFile(G("sub/deep/c.txt"), "c");
    }

    // The native path of a name below G ("" for G itself).
    std::string G(const std::string& relative = "") const
    {
        // The relative part is appended untouched, so a test can pass doubled or trailing
        // separators through to the model, as in "new//deep/f.txt/".
        return relative.empty() ? m_dir / "G" : m_dir / ("G/" + relative);
    }
    // The model's key of a name below G.
    std::string Key(const std::string& relative = "") const { return ToInternalPath(G(relative)); }

    // Looks a path up without creating it, so nullptr means the model has no object for it. Tests
    // also compare the returned pointers to prove that two spellings lead to one object.
    const ConflictObject* Find(const std::string& relative) const
    {
        auto found = m_model.Objects().find(Key(relative));
        return found == m_model.Objects().end() ? nullptr : &found->second;
    }
    // Reads an object's state in a pass, first extending its entries so that the index exists. An
    // object last touched in pass 1 and asked about pass 2 therefore shows the carried state, such
    // as ExistingFile after FileCreated. This changes the model and can raise GetLastPass. The
    // answer 99 lies outside the ten states and means the object is not there.
    uint32_t State(uint32_t pass, const std::string& relative)
    {
        const ConflictObject* object = Find(relative);
        if (!object)
            return 99;
        // The lookup hands out const objects while extending writes to them, hence the cast.
        // Without this call, indexing the pass entries below could run past their end.
        m_model.ExtendPasses(const_cast<ConflictObject&>(*object), pass);
        return object->pass[pass].state;
    }
    std::string Name(uint32_t pass, const std::string& relative) const
    {
        const ConflictObject* object = Find(relative);
        return object ? std::string(object->pass[std::min<size_t>(pass, object->pass.size() - 1)].Name()) : "<none>";
    }

    // Replacement is the default here, so a test that names no resolution gets success over an
    // existing file instead of a warning.
    InstallerStatus AddFile(uint32_t pass, const std::string& relative,
                            const ConflictResolution& resolution = k_replace, bool optional = false)
    {
        return m_model.AddFile(pass, G(relative), k_uninstallInfoNormal, resolution, optional);
    }
    // Overlaying is the default here: the folder chain is made to stand and what is already inside
    // stays as it is.
    InstallerStatus AddFolder(uint32_t pass, const std::string& relative,
                              const ConflictResolution& resolution = k_overlay, bool optional = false)
    {
        return m_model.AddFolder(pass, G(relative), k_uninstallInfoNormal, resolution, optional);
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the model that
    // describes it.
    TempDir m_dir;
    class ConflictManager m_model;
};

} // namespace

// Follows one new file through two passes. In pass 1 the missing folders and the file get
// temporary names; in pass 2 the same path is an existing file that is replaced, so it needs a
// second temporary name while the first is still in use.
TEST_F(ConflictModel, NewFileInNewFoldersAndItsPathsPerPass)
{
    std::string file = G("new/deep/f.txt");
    EXPECT_EQ(AddFile(1, "new/deep/f.txt"), InstallerStatus());
    EXPECT_EQ(State(1, "new"), FolderCreated);
    EXPECT_EQ(State(1, "new/deep"), FolderCreated);
    EXPECT_EQ(State(1, "new/deep/f.txt"), FileCreated);
    EXPECT_EQ(Name(1, "new"), "new.temp");
    EXPECT_EQ(Name(1, "new/deep"), "deep.temp");
    EXPECT_EQ(Name(1, "new/deep/f.txt"), "f.txt.temp");
    // Pass 0 keeps the disk's view, in which the folder did not exist, even though pass 1 creates
    // it.
    EXPECT_EQ(State(0, "new"), Nothing);

    // The path for a pass is put together from the name of each component in that pass, so the new
    // folders contribute their temporary names while G keeps its own.
    EXPECT_EQ(m_model.GetPathForPass(1, file), Key() + "\\new.temp\\deep.temp\\f.txt.temp");
    EXPECT_EQ(m_model.GetPathForPass(0, file), Key("new/deep/f.txt"));
    std::string asGiven = G("new//deep/f.txt/");
    EXPECT_EQ(m_model.GetPathBeforePass(0, asGiven), asGiven) << "pass 0 reads the path as given";
    // Before pass 1 means after pass 0, so the final names appear and no temporary ones.
    EXPECT_EQ(m_model.GetPathBeforePass(1, file), Key("new/deep/f.txt"));
    EXPECT_EQ(m_model.GetPathTypeAfterPass(1, file), k_pathTypeFile);
    EXPECT_EQ(m_model.GetPathTypeBeforePass(1, file), k_pathTypeNothing);
    EXPECT_EQ(m_model.GetLastPass(), 1u);

    // Written again in pass 2: the pass-1 object stands there, under its pass-1 name.
    EXPECT_EQ(AddFile(2, "new/deep/f.txt", k_warn).m_severity, k_severityWarning);
    EXPECT_EQ(State(2, "new/deep/f.txt"), FileReplaced);
    // "f.txt.temp" is where the pass 1 file stands until pass 2 has replaced it, so reusing that
    // name would make the two collide.
    EXPECT_NE(Name(2, "new/deep/f.txt"), "f.txt.temp");
    EXPECT_EQ(m_model.GetPathBeforePass(2, file), Key() + "\\new.temp\\deep.temp\\f.txt.temp");
    EXPECT_TRUE(m_model.IsChangedInLaterPass(1, file));
    EXPECT_FALSE(m_model.IsChangedInLaterPass(2, file));
    EXPECT_FALSE(m_model.IsChangedInLaterPass(0, G("a.txt")));
    // The query is enough to put "nowhere" and its child into the model; otherwise the State check
    // that follows would answer 99 instead of Nothing.
    EXPECT_EQ(m_model.GetPathTypeBeforePass(2, G("nowhere/x")), k_pathTypeNothing);
    EXPECT_EQ(State(2, "nowhere"), Nothing) << "queries create what they look up";
    EXPECT_EQ(m_model.GetLastPass(), 2u);
}

// A path under /Volumes starts at its volume and not at the top root: the root object has no
// parent, and its name is the whole "\\Volumes\\Disc 1". Other absolute paths hang below the
// object whose key is the empty string.
TEST_F(ConflictModel, AVolumeRootIsAnObjectOfItsOwn)
{
    EXPECT_EQ(m_model.GetPathForPass(1, "/Volumes/Disc 1/folder/x"), "\\Volumes\\Disc 1\\folder\\x");
    auto root = m_model.Objects().find("\\Volumes\\Disc 1");
    ASSERT_NE(root, m_model.Objects().end());
    EXPECT_EQ(root->second.parent, nullptr);
    EXPECT_EQ(root->second.pass[0].Name(), "\\Volumes\\Disc 1");
    EXPECT_EQ(m_model.GetPathForPass(1, G("a.txt")).substr(0, 1), "\\") << "below the top root";
    EXPECT_EQ(m_model.Objects().find("")->second.parent, nullptr);
}

// In ASCII a space is 0x20, '!' 0x21 and '.' 0x2E, all below the backslash at 0x5C. So "\\Data!"
// and "\\data.bak" come after "\\Data" but before "\\Data\\x.txt", and a walk that finished each
// folder before its siblings would fail here.
TEST_F(ConflictModel, WalksGoInPathOrderWithoutRegardToCaseAndLookupsIgnoreCaseInEveryComponent)
{
    // Names that sort before the separator (' ', '!', '.') sit between a folder and what is inside
    // it, as a comparison of whole paths puts them; registered out of that order on purpose.
    for (const char* relative : {"Data/x.txt", "data.bak", "DATA b/y", "Data!", "sub/B.TXT", "data/Y.txt"})
        ASSERT_FALSE(AddFile(1, relative).IsError()) << relative;
    // Paths keep the spelling they were registered with: "\\Data\\x.txt" and "\\data\\Y.txt" show
    // different folder spellings although both files belong to the single "\\Data" object.
    const std::vector<std::string> expected = {"",           "\\Data",      "\\DATA b",      "\\DATA b\\y",
                                               "\\Data!",    "\\data.bak",  "\\Data\\x.txt", "\\data\\Y.txt",
                                               "\\sub",      "\\sub\\B.TXT"};
    std::vector<std::string> walked;
    std::vector<std::string> backwards;
    const std::string top = Key();
    for (const auto& [key, object] : m_model.Objects())
    {
        // Skips the objects for the folders above G, whose keys are shorter than the prefix and
        // depend on where the temporary folder lies.
        if (key.compare(0, top.size(), top) == 0)
            walked.push_back(key.substr(top.size()));
    }
    for (auto it = m_model.Objects().rbegin(); it != m_model.Objects().rend(); ++it)
    {
        const std::string key = it->Path();
        // Inserting at the front turns the reverse walk round again, so both directions can be
        // compared with the same expected list.
        if (key.compare(0, top.size(), top) == 0)
            backwards.insert(backwards.begin(), key.substr(top.size()));
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(backwards, expected);

    // One object whatever the spelling of each component; a child points at its folder's object.
    const ConflictObject* file = Find("Data/x.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file, Find("DATA/X.TXT"));
    EXPECT_EQ(file, Find("data/x.Txt"));
    EXPECT_EQ(file->parent, Find("data"));
    EXPECT_EQ(Find("sub/b.txt"), Find("sub/B.TXT"));
    // Counting must ignore case and yet find nothing for an absent file in a known folder, or for
    // a file whose folder is unknown too.
    EXPECT_EQ(m_model.Objects().count(Key("DATA B/Y")), 1u);
    EXPECT_EQ(m_model.Objects().count(Key("Data/z.txt")), 0u);
    EXPECT_EQ(m_model.Objects().count(Key("nowhere/x.txt")), 0u);
}

// A walk between registrations keeps its order for what was there and places what came since
// among it: batches in order, out of order, before, between and after what is there already, and
// in folders of similar texts, each walk checked against a sort of every path with strcasecmp.
TEST_F(ConflictModel, WalksStayInPathOrderAsObjectsAreAddedBetweenThem)
{
    // The empty batch makes two walks follow each other with nothing added between them. Names
    // such as "m b", "m-b" and "m.b" sort between the folder "m" and its contents, and "M/0" has
    // to land before files placed in earlier rounds.
    const std::vector<std::vector<const char*>> batches = {
        {"m/a", "m/b", "m/c"},
        {"m/bb", "a", "z/last", "m/A2"},
        {"m-b/x", "m.b", "M/0", "m b/y"},
        {"zz", "z/first", "Z/Mid"},
        {},
        {"0", "m/c2/d", "m/cc"},
    };
    for (size_t batch = 0; batch < batches.size(); ++batch)
    {
        SCOPED_TRACE(batch);
        for (const char* relative : batches[batch])
            ASSERT_FALSE(AddFile(1, relative).IsError()) << relative;
        std::vector<std::string> walked;
        for (const auto& node : m_model.Objects())
            walked.push_back(node.Path());
        std::vector<std::string> sorted = walked;
        // Two objects cannot differ in case alone, so strcasecmp finds no ties and the sorted
        // order is unique.
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
        EXPECT_EQ(walked, sorted);
        // The sorted list is a copy of the walked one and would miss the same nodes, so the object
        // count is what catches a walk that skips or repeats a node.
        EXPECT_EQ(walked.size(), m_model.Objects().size());
    }
}

// Once a pass is over, its outcome becomes the starting state of the next: FileCreated carries on
// as ExistingFile under its temporary name, and a deleted file carries on as Nothing.
TEST_F(ConflictModel, CarriedEntriesKeepTheNameAndUninstallInfoOfTheirPass)
{
    UninstallInfo mine{.m_type = k_uninstallDefer};
    ASSERT_EQ(m_model.AddFile(1, G("n.txt"), mine, k_replace, false), InstallerStatus());
    ASSERT_EQ(m_model.DeleteFile(1, G("a.txt")), InstallerStatus());
    // Nothing is registered after pass 1; extending the entries to pass 3 is what makes
    // GetLastPass answer 3 further down.
    m_model.ExtendPasses(const_cast<ConflictObject&>(*Find("n.txt")), 3);
    m_model.ExtendPasses(const_cast<ConflictObject&>(*Find("a.txt")), 3);
    for (uint32_t pass : {2u, 3u})
    {
        SCOPED_TRACE(pass);
        const PassEntry& created = Find("n.txt")->pass[pass];
        EXPECT_EQ(created.state, ExistingFile);
        EXPECT_EQ(created.Name(), "n.txt.temp");
        // Comparing addresses shows that the entry points at the caller's UninstallInfo and holds
        // no copy, so that object has to live as long as the entries that refer to it.
        EXPECT_EQ(created.uninstallInfo, &mine);
        const PassEntry& deleted = Find("a.txt")->pass[pass];
        EXPECT_EQ(deleted.state, Nothing);
        EXPECT_EQ(deleted.uninstallInfo, &k_uninstallInfoNormal);
    }
    EXPECT_EQ(m_model.GetLastPass(), 3u);
    m_model.Reset();
    EXPECT_TRUE(m_model.Objects().empty());
    EXPECT_EQ(m_model.GetLastPass(), 0u);
}

namespace
{

// The numeric order matters: these values are the column numbers of the outcome table, the index
// into the column names of the test cases, and the bounds of a loop that runs from k_addFile to
// k_deleteFolder. A new kind has to be added in all of these places.
enum Registration
{
    k_addFile,
    k_createFolders, // AddFolder with "overlay_folders": the folder chain alone
    k_deleteFile,
    k_deleteFolder,
    // Acts on the parent folder, so it shows what replacing "sub" does to an object inside it that
    // was registered earlier or merely lies on disk.
    k_insideReplace, // AddFolder("sub", "replace") over the object inside it
};

// How an object inside G/sub comes into each state in pass 1.
struct StateSetup
{
    const char* object;
    std::vector<Registration> steps;
};

// The position in this array is the numeric value of the state reached, and also the row of the
// outcome table. Entry 4, for example, deletes the existing b.txt and then makes a folder of that
// name, which gives FileReplacedByFolder. Reordering the states or the entries breaks the check
// made before each table case.
const std::array<StateSetup, 10> k_setups{{
    {"sub/x", {}},                                    // Nothing
    {"sub/b.txt", {k_deleteFile}},                    // FileDeleted
    {"sub/x", {k_addFile}},                           // FileCreated
    {"sub/b.txt", {k_addFile}},                       // FileReplaced
    {"sub/b.txt", {k_deleteFile, k_createFolders}},   // FileReplacedByFolder
    {"sub/b.txt", {}},                                // ExistingFile
    {"sub/deep", {k_deleteFolder}},                   // FolderDeleted
    {"sub/x", {k_createFolders}},                     // FolderCreated
    {"sub/deep", {k_deleteFolder, k_addFile}},        // FolderReplacedByFile
    {"sub/deep", {}},                                 // ExistingFolder
}};

// What one registration should leave behind: the object's state in pass 1, the severity (0 for
// success, 2 for a warning, 3 for an error) and the tag of the message. An empty tag beside
// severity 2 is intended: the warning for a replaced folder ends in '>' and so carries no tag.
struct Outcome
{
    uint32_t state;
    int32_t severity;
    const char* tag;
};

// Some checks in one function share its bare name and others add a detail after a slash, so the
// tag tells which check answered and not just that the registration was refused.
constexpr const char* k_addFileTag = "(ConflictManager::AddFile)";
constexpr const char* k_overlapping = "(ConflictManager::CreateFoldersForPath/overlapping)";
constexpr const char* k_fileExists = "(ConflictManager::CreateFoldersForPath)";
constexpr const char* k_missingFile = "(ConflictManager::DeleteFile/missing)";
constexpr const char* k_createdDeletedFile = "(ConflictManager::DeleteFile)";
constexpr const char* k_folderNotFile = "(ConflictManager::DeleteFile/folder)";
constexpr const char* k_missingFolder = "(ConflictManager::DeleteFolder/missing)";
constexpr const char* k_fileNotFolder = "(ConflictManager::DeleteFolder/file)";
constexpr const char* k_createdDeletedFolder = "(ConflictManager::DeleteFolder)";
constexpr const char* k_walk = "(ConflictManager::ResolveConflictsAgainstFolderContents)";

// Rows: the state the registration meets; columns: the registrations above.
const Outcome k_table[10][5] = {
    {{FileCreated, 0, ""}, {FolderCreated, 0, ""}, {Nothing, 2, k_missingFile}, {Nothing, 2, k_missingFolder}, {Nothing, 2, ""}},
    {{FileReplaced, 0, ""}, {FileReplacedByFolder, 0, ""}, {FileDeleted, 0, ""}, {FileDeleted, 2, k_missingFolder}, {FileDeleted, 2, ""}},
    {{FileCreated, 0, ""}, {FileCreated, 3, k_overlapping}, {FileCreated, 3, k_createdDeletedFile}, {FileCreated, 3, k_fileNotFolder}, {FileCreated, 3, k_walk}},
    {{FileReplaced, 0, ""}, {FileReplaced, 3, k_overlapping}, {FileReplaced, 3, k_createdDeletedFile}, {FileReplaced, 3, k_fileNotFolder}, {FileReplaced, 3, k_walk}},
    {{FileReplacedByFolder, 3, k_addFileTag}, {FileReplacedByFolder, 0, ""}, {FileReplacedByFolder, 3, k_folderNotFile}, {FileReplacedByFolder, 3, k_createdDeletedFolder}, {FileReplacedByFolder, 3, k_walk}},
    {{FileReplaced, 0, ""}, {ExistingFile, 3, k_fileExists}, {FileDeleted, 0, ""}, {ExistingFile, 3, k_fileNotFolder}, {FileDeleted, 2, ""}},
    {{FolderReplacedByFile, 0, ""}, {ExistingFolder, 0, ""}, {FolderDeleted, 2, k_missingFile}, {FolderDeleted, 0, ""}, {FolderDeleted, 2, ""}},
    {{FolderCreated, 3, k_addFileTag}, {FolderCreated, 0, ""}, {FolderCreated, 3, k_folderNotFile}, {FolderCreated, 3, k_createdDeletedFolder}, {FolderCreated, 3, k_walk}},
    {{FolderReplacedByFile, 0, ""}, {FolderReplacedByFile, 3, k_overlapping}, {FolderReplacedByFile, 3, k_createdDeletedFile}, {FolderReplacedByFile, 3, k_fileNotFolder}, {FolderReplacedByFile, 3, k_walk}},
    {{ExistingFolder, 3, k_addFileTag}, {ExistingFolder, 0, ""}, {ExistingFolder, 3, k_folderNotFile}, {FolderDeleted, 0, ""}, {FolderDeleted, 2, ""}},
};

// Each case is a pair of a state and a column, and runs on a fresh tree and model, so the steps of
// one case cannot affect another.
class TransitionTable : public ConflictModel, public testing::WithParamInterface<std::tuple<uint32_t, int>>
{
protected:
    InstallerStatus Register(Registration registration, const std::string& object)
    {
        switch (registration)
        {
        case k_addFile:
            return AddFile(1, object);
        case k_createFolders:
            // Overlaying raises no complaint about a folder that already exists, so the outcome
            // depends on the folder chain alone.
            return AddFolder(1, object, k_overlay);
        case k_deleteFile:
            return m_model.DeleteFile(1, G(object));
        case k_deleteFolder:
            return m_model.DeleteFolder(1, G(object));
        case k_insideReplace:
            // The object name is ignored on purpose: the replacement is aimed at "sub", which
            // contains every object of the setups.
            return AddFolder(1, "sub", k_replace);
        }
        // Reached when the value matches none of the cases; 99 exceeds the severities the test
        // accepts, so such a call fails the test.
        return InstallerStatus(99);
    }
};

} // namespace

// Brings the object into the row's state, applies the column's registration and compares the
// result with the table. Row 6, column 1, for instance, starts from the deleted folder sub/deep
// and overlays a folder there: the deletion is undone, the state becomes ExistingFolder and no
// message is given.
TEST_P(TransitionTable, NewStateSeverityAndTag)
{
    auto [state, column] = GetParam();
    const StateSetup& setup = k_setups[state];
    for (Registration step : setup.steps)
        ASSERT_LE(Register(step, setup.object).m_severity, k_severityWarning);
    // The object must be in the model even when no step named it.
    m_model.GetPathTypeBeforePass(1, G(setup.object));
    // Guards the table itself: a setup that ended in another state would compare its outcome with
    // the wrong row.
    ASSERT_EQ(State(1, setup.object), state) << "the setup reaches the state";

    InstallerStatus status = Register(static_cast<Registration>(column), setup.object);
    const Outcome& expected = k_table[state][column];
    EXPECT_EQ(State(1, setup.object), expected.state);
    EXPECT_EQ(status.m_severity, expected.severity) << status;
    EXPECT_EQ(Tag(status.m_message), expected.tag) << status;
    // An empty tag does not prove an empty message, since untagged text gives one too, so success
    // is checked against the whole message.
    if (expected.severity == 0)
    {
        EXPECT_EQ(status.m_message, "");
    }
}

namespace
{

// Builds a readable case name, such as "State4_CreateFolders" for the pair (4, 1). GoogleTest
// accepts letters, digits and underscores in these names, and they have to be unique.
std::string CaseName(const testing::TestParamInfo<std::tuple<uint32_t, int>>& info)
{
    static constexpr const char* k_columns[] = {"AddFile", "CreateFolders", "DeleteFile", "DeleteFolder",
                                                "InsideReplace"};
    return "State" + std::to_string(std::get<0>(info.param)) + "_" + k_columns[std::get<1>(info.param)];
}

} // namespace

// Ten states times five registrations make fifty cases; the upper bounds are exclusive and have to
// grow with the table.
INSTANTIATE_TEST_SUITE_P(AllStates, TransitionTable,
                         testing::Combine(testing::Range(0u, 10u), testing::Range(0, 5)), CaseName);

// The model keeps the disk as first seen: once a folder was found missing, what appears in it
// later (here made by another process between two registrations) is not looked for, so the model
// never holds an object inside a folder it takes for missing. The new folder's temporary name is
// where its files are made, so names taken at the final place do not matter to them.
TEST_F(ConflictModel, AFolderFoundMissingStaysEmptyInTheModel)
{
    // This first registration is the moment at which the model looks for "new" and notes it as
    // missing.
    ASSERT_EQ(AddFile(1, "new/x.txt"), InstallerStatus());
    // With "sh -c", the first argument after the script becomes $0, so the folder's path reaches
    // the shell without being pasted into the command text.
    ASSERT_EQ(Velmoran::Testing::RunProgram({"sh", "-c", "mkdir \"$0\" && echo y > \"$0/y.txt\" && echo t > \"$0/y.txt.temp\"",
                                             G("new")})
                  .status,
              0);
    EXPECT_EQ(AddFile(1, "new/y.txt"), InstallerStatus());
    EXPECT_EQ(State(0, "new"), Nothing);
    // y.txt is on disk by now, yet pass 0 says Nothing, because its folder was already taken for
    // missing.
    EXPECT_EQ(State(0, "new/y.txt"), Nothing);
    EXPECT_EQ(State(1, "new/y.txt"), FileCreated);
    // A y.txt.temp exists in the final folder, but the file is made inside "new.temp", so the
    // plain temporary name is still free there.
    EXPECT_EQ(Name(1, "new/y.txt"), "y.txt.temp");
    EXPECT_EQ(m_model.GetPathForPass(1, G("new/y.txt")), Key() + "\\new.temp\\y.txt.temp");

    // A folder that was there is still looked into.
    WriteTextFile(G("sub/late.txt"), "late");
    // "sub" was there when the model first saw it, so a name in it is looked up when it is first
    // registered, even if the file came later than the model.
    EXPECT_EQ(AddFile(1, "sub/late.txt"), InstallerStatus());
    EXPECT_EQ(State(0, "sub/late.txt"), ExistingFile);
}

// The plain name "a.txt.temp" is taken on disk, so eight hexadecimal digits are put in the middle:
// 6 characters for "a.txt.", 8 digits and 5 for ".temp" make 19. The first character that is not a
// digit is thus the dot at index 14.
TEST_F(ConflictModel, TemporaryNameAvoidsTheDisk)
{
    WriteTextFile(G("a.txt.temp"), "");
    ASSERT_EQ(AddFile(1, "a.txt"), InstallerStatus());
    // ^a\.txt\.[0-9a-f]{8}\.temp$
    std::string name = Name(1, "a.txt");
    ASSERT_EQ(name.size(), 19u) << name;
    EXPECT_EQ(name.substr(0, 6), "a.txt.");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 6), 14u) << name;
    EXPECT_EQ(name.substr(14), ".temp");
    EXPECT_EQ(Name(0, "a.txt"), "a.txt");
}

// The temporary names of one folder's files, asked for one after another, avoid every name the
// folder holds however it is spelled (a case variant, a dangling link, a folder), and a free name is
// taken as it is; checked against the folder's entries as the kernel lists them.
// The files of one folder are registered one after another without making the folders stand
// again for each; a registration of another kind in between (here a folder deletion, refused after
// marking the folder) is seen by the next file, whose folders stand again as the transition table
// says.
TEST_F(ConflictModel, AFileAfterAnotherKindOfRegistrationFindsItsFoldersAsTheyAreNow)
{
    ASSERT_EQ(AddFile(1, "sub/deep/x.txt"), InstallerStatus());
    // The deletion fails because x.txt was created inside the folder in this same pass, but the
    // folder keeps its FolderDeleted mark. If the next file relied on its folders having been
    // checked for x.txt, it would end up in a folder marked as deleted.
    EXPECT_EQ(m_model.DeleteFolder(1, G("sub/deep")).m_severity, k_severityError);
    ASSERT_EQ(State(1, "sub/deep"), FolderDeleted);
    EXPECT_EQ(AddFile(1, "sub/deep/y.txt"), InstallerStatus());
    EXPECT_EQ(State(1, "sub/deep"), ExistingFolder);
    EXPECT_EQ(State(1, "sub/deep/y.txt"), FileCreated);
    EXPECT_EQ(State(1, "sub"), ExistingFolder);
}

// Each occupied name tests a different trap: an exact match, a match in other case, a dangling
// link that looks absent when followed, and a folder where a file name is wanted.
TEST_F(ConflictModel, TemporaryNamesAvoidEveryNameTheFolderHolds)
{
    WriteTextFile(G("sub/c.txt.temp"), "");
    WriteTextFile(G("sub/D.TXT.TEMP"), "");
    ASSERT_EQ(symlink("velmoran-missing", G("sub/e.txt.temp").c_str()), 0);
    MakeFolders(G("sub/f.txt.temp"));
    std::vector<std::string> entries;
    // The listing is taken before the first registration, so it holds what the fixture put there,
    // independent of anything the model does.
    for (const auto& entry : std::filesystem::directory_iterator(G("sub")))
        entries.push_back(entry.path().filename());
    const std::pair<const char*, bool> files[] = {// the file, whether its plain temporary name is free
                                                  {"b.txt", true},  {"c.txt", false}, {"d.txt", false},
                                                  {"e.txt", false}, {"f.txt", false}, {"g.txt", true}};
    for (const auto& [file, free] : files)
    {
        SCOPED_TRACE(file);
        ASSERT_EQ(AddFile(1, std::string("sub/") + file), InstallerStatus());
        const std::string name = Name(1, std::string("sub/") + file);
        EXPECT_EQ(name == std::string(file) + ".temp", free) << name;
        // A free name adds the 5 characters of ".temp"; a taken one adds 14: a dot, eight digits
        // and ".temp". So "c.txt" grows from 5 to 19 characters.
        EXPECT_EQ(name.size(), free ? std::strlen(file) + 5 : std::strlen(file) + 14) << name;
        for (const std::string& entry : entries)
            EXPECT_FALSE(Velmoran::String::EqualNoCase(name.c_str(), entry.c_str())) << name << " is on disk";
    }
}

// A temporary name must not equal another object's own name, or one file would be written where
// the other belongs. When "a" comes first, its plain choice "a.temp" is still free and becomes a
// conflict once "a.temp" is registered, so the earlier name has to give way.
TEST_F(ConflictModel, TemporaryNamesAvoidOtherObjectsInEitherOrder)
{
    const std::vector<std::vector<std::string>> orders{{"a", "a.temp"}, {"a.temp", "a"}, {"A.TEMP", "a"}, {"a", "A.Temp"}};
    for (const auto& order : orders)
    {
        SCOPED_TRACE(order[0] + " then " + order[1]);
        m_model.Reset();
        for (const std::string& name : order)
            ASSERT_EQ(AddFile(1, name), InstallerStatus());
        // Both names are read after the second registration, since that one may have changed the
        // first.
        std::string first = Name(1, order[0]);
        std::string second = Name(1, order[1]);
        for (const std::string& name : {first, second})
        {
            for (const std::string& key : order)
                EXPECT_FALSE(Velmoran::String::EqualNoCase(name.c_str(), key.c_str())) << name << " is the key " << key;
        }
        EXPECT_FALSE(Velmoran::String::EqualNoCase(first.c_str(), second.c_str())) << first;
        EXPECT_NE(m_model.GetPathForPass(1, G(order[0])), m_model.GetPathForPass(1, G(order[1])));
    }
}

// Checks how the text of a resolution decides severity, message and the fate of the contents. Text
// after the slash takes the place of the standard message, but the note that contents will be
// erased is still added. That note appears when there is something to erase, so replacing the
// empty folder gives the plain warning.
TEST_F(ConflictModel, AddFolderOverAnExistingFolderByStrategy)
{
    struct Case
    {
        const char* text;
        const char* folder;
        int32_t severity;
        std::string message;
        uint32_t inside; // the state of sub/b.txt afterwards
    };
    std::string sub = G("sub");
    const Case cases[] = {
        {"warn", "sub", 2, "<Folder" + sub + "AlreadyExists>", ExistingFile},
        {"warn/Mine", "sub", 2, "Mine", ExistingFile},
        {"already_installed", "sub", 3, "<Velmoran UpdaterAlreadyInstalled>", ExistingFile},
        {"replace", "sub", 2, "<Folder" + sub + "AlreadyExists> <FolderContentsWillBeErased>", FileDeleted},
        {"replace/Mine", "sub", 2, "Mine <FolderContentsWillBeErased>", FileDeleted},
        {"replace", "empty", 2, "<Folder" + G("empty") + "AlreadyExists>", ExistingFile},
        {"overlay_folders", "sub", 0, "", ExistingFile},
        {"already_installed", "fresh", 0, "", ExistingFile},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text + std::string(" on ") + c.folder);
        // Registrations leave the tree on disk as it was, so resetting the model is enough to run
        // the next strategy on the same folders.
        m_model.Reset();
        ConflictResolution resolution;
        ASSERT_EQ(resolution.Parse(c.text).m_severity, 0);
        InstallerStatus status = AddFolder(1, c.folder, resolution);
        EXPECT_EQ(status.m_severity, c.severity);
        EXPECT_EQ(status.m_message, c.message);
        // Strategies that leave the contents alone may not have put b.txt into the model; this
        // query does so, and State then has an object to read.
        m_model.GetPathTypeAfterPass(1, G("sub/b.txt"));
        EXPECT_EQ(State(1, "sub/b.txt"), c.inside);
        if (c.inside == FileDeleted)
        {
            EXPECT_EQ(State(1, "sub/deep"), FolderDeleted);
            EXPECT_EQ(State(1, "sub/deep/c.txt"), FileDeleted);
            // Replacing erases what is inside and keeps the folder itself, which therefore stays
            // an existing folder and is not marked deleted.
            EXPECT_EQ(State(1, "sub"), ExistingFolder);
        }
    }
    m_model.Reset();
    ConflictResolution optionalRefusal(k_conflictAlreadyInstalled);
    // The same refusal gives severity 3 in the table of cases; for an optional folder it is
    // lowered to a warning.
    EXPECT_EQ(AddFolder(1, "sub", optionalRefusal, true).m_severity, k_severityWarning) << "optional softens";
}

// Pins the depth limit of the recursive scan. The folders l1 to l14 below the tree are all reached
// and marked deleted; with one more level the registration fails with an error instead of leaving
// the deepest folder out.
TEST_F(ConflictModel, ReplaceScansFourteenLevelsAndRefusesTheFifteenth)
{
    for (int levels : {14, 15})
    {
        SCOPED_TRACE(levels);
        std::string tree = "tree" + std::to_string(levels);
        std::string path = tree;
        for (int level = 1; level <= levels; ++level)
            path += "/l" + std::to_string(level);
        MakeFolders(G(path));
        m_model.Reset();
        InstallerStatus status = AddFolder(1, tree, k_replace);
        if (levels == 14)
        {
            EXPECT_EQ(status.m_severity, k_severityWarning) << status;
            EXPECT_EQ(State(1, path), FolderDeleted);
        }
        else
        {
            EXPECT_EQ(status.m_severity, k_severityError);
            EXPECT_EQ(Tag(status.m_message), "(ConflictManager::FindObjectsRecursive/too deep)");
        }
    }
}

// Emptiness is judged from the model and not from the disk: the files are still there, but pass 1
// deletes them, so pass 2 finds the folder empty.
TEST_F(ConflictModel, FolderWithOnlyEarlierDeletionsIsEmpty)
{
    bool empty = true;
    EXPECT_EQ(m_model.IsFolderEmpty(1, G("sub"), empty), InstallerStatus());
    EXPECT_FALSE(empty);
    ASSERT_EQ(m_model.DeleteFile(1, G("sub/b.txt")), InstallerStatus());
    ASSERT_EQ(m_model.DeleteFolder(1, G("sub/deep")), InstallerStatus());
    EXPECT_EQ(m_model.IsFolderEmpty(2, G("sub"), empty), InstallerStatus());
    EXPECT_TRUE(empty);
    // A trailing separator is accepted here, unlike in the paths given for files.
    EXPECT_EQ(m_model.IsFolderEmpty(2, G("empty/"), empty), InstallerStatus());
    EXPECT_TRUE(empty);
    // A file registered in pass 2 itself counts as well, and it brings the deleted folder "deep"
    // back with it.
    ASSERT_EQ(AddFile(2, "sub/deep/again.txt"), InstallerStatus());
    EXPECT_EQ(m_model.IsFolderEmpty(2, G("sub"), empty), InstallerStatus());
    EXPECT_FALSE(empty);
    EXPECT_EQ(m_model.IsFolderEmpty(2, "relative", empty).m_severity, k_severityError);
}

// Runs a private copy of a system program, so that the busy file lies in the fixture tree and can
// be registered like any other.
TEST_F(ConflictModel, ARunningProgramCanBeNeitherReplacedNorDeleted)
{
    std::string program = G("sleeper");
    Velmoran::Testing::WriteBytes(program, Velmoran::Testing::ReadBytes("/bin/sleep"));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    pid_t pid = Velmoran::Testing::StartProgram({program, "60"});
    ASSERT_GT(pid, 0);
    // The program counts as running once the child has exec'd it.
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096] = {};
    // Until the child calls exec, its exe link still names the test binary and the copy is not yet
    // busy. The loop waits up to about 20 seconds (2000 tries of 10 ms), well within the 60
    // seconds the program sleeps.
    for (int tries = 0; tries < 2000; ++tries)
    {
        // readlink adds no terminating zero, so the text is built from the returned length.
        ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, size_t(length)) == program)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    InstallerStatus replaced = AddFile(1, "sleeper");
    // In the system's words too: a running program cannot be opened for writing.
    EXPECT_EQ(replaced, InstallerStatus(k_severityError, "<File" + program + "IsReadOnly> (Text file busy)"));
    // A second model, because the first already knows the file from the addition and would not
    // look at it afresh.
    class ConflictManager other;
    InstallerStatus deleted = other.DeleteFile(1, G("sleeper"));
    EXPECT_EQ(deleted.m_severity, k_severityError);
    EXPECT_EQ(Tag(deleted.m_message), "(ConflictManager::DeleteFile)");
    EXPECT_NE(deleted.m_message.find("IsReadOnly"), std::string::npos);
    kill(pid, SIGKILL);
    // Waiting makes sure the process is gone before the next check; the signal alone does not tell
    // when the file stops being busy.
    Velmoran::Testing::WaitForProgram(pid);

    // What was found on disk is kept for the life of a model, so the change from busy to free
    // needs a new one.
    class ConflictManager after;
    EXPECT_EQ(after.DeleteFile(1, G("sleeper")), InstallerStatus()) << "a stopped program is a plain file";
}

// A link to a folder is treated as a folder, while a dangling link and a link to a file are
// treated as files. Deleting or replacing the folder that holds them marks the links themselves,
// and the scan does not enter their targets.
TEST_F(ConflictModel, LinksAreObjectsOfTheirOwnAndNeverDescended)
{
    TempDir outside;
    MakeFolders(outside / "folder/inner");
    WriteTextFile(outside / "folder/o.txt", "o");
    WriteTextFile(outside / "file.txt", "f");
    ASSERT_EQ(symlink((outside / "folder").c_str(), G("sub/out").c_str()), 0);
    ASSERT_EQ(symlink((outside / "none").c_str(), G("sub/dang").c_str()), 0);
    ASSERT_EQ(symlink((outside / "file.txt").c_str(), G("sub/lf").c_str()), 0);

    auto holdsNothingOutsideG = [&] {
        std::string top = Key() + "\\";
        for (const auto& [key, object] : m_model.Objects())
        {
            bool below = key.compare(0, top.size(), top) == 0 && key.find("\\out\\") == std::string::npos;
            // Adding a separator to both sides compares whole components: "\\tm" is not taken for
            // an ancestor of "\\tmp", while G itself and the top root with its empty key pass.
            bool ancestor = (Key() + "\\").compare(0, key.size() + 1, key + "\\") == 0;
            EXPECT_TRUE(below || ancestor) << key;
        }
    };
    for (int column : {k_deleteFolder, k_insideReplace})
    {
        SCOPED_TRACE(column);
        m_model.Reset();
        InstallerStatus status = column == k_deleteFolder ? m_model.DeleteFolder(1, G("sub")) : AddFolder(1, "sub", k_replace);
        EXPECT_LE(status.m_severity, k_severityWarning) << status;
        EXPECT_EQ(State(1, "sub/out"), FolderDeleted);
        EXPECT_EQ(State(1, "sub/dang"), FileDeleted);
        EXPECT_EQ(State(1, "sub/lf"), FileDeleted);
        for (const char* link : {"sub/out", "sub/dang", "sub/lf"})
            EXPECT_EQ(Find(link)->link, 1u) << link;
        EXPECT_EQ(Find("sub/b.txt")->link, 0u);
        EXPECT_EQ(State(1, "sub/deep/c.txt"), FileDeleted);
        holdsNothingOutsideG();
    }

    m_model.Reset();
    // Not scanning through a link does not forbid registering through it: the link serves as an
    // existing folder for a path that names something below it.
    EXPECT_EQ(AddFile(1, "sub/out/x"), InstallerStatus()) << "registering below a link to a folder still works";
    EXPECT_EQ(State(1, "sub/out"), ExistingFolder);
    EXPECT_EQ(State(1, "sub/out/x"), FileCreated);
    EXPECT_EQ(AddFile(1, "sub/lf"), InstallerStatus()) << "a link to a file is replaced as itself";
    EXPECT_EQ(Find("sub/lf")->readOnly, 0u);
    // In a real folder, a file created in the same pass makes the deletion fail, as with sub/deep
    // in an earlier test. Here just the link is removed, so the file registered below it is no
    // obstacle and keeps its state.
    EXPECT_EQ(m_model.DeleteFolder(1, G("sub/out")), InstallerStatus()) << "nothing is marked through the link";
    EXPECT_EQ(State(1, "sub/out"), FolderDeleted);
    EXPECT_EQ(State(1, "sub/out/x"), FileCreated);
}

// Below a guarded folder every registration that would reach through a link leading out of it is
// refused, optional or not, before the model holds anything of the path; a link that stays inside
// is followed. Below no guarded folder ("root") a system folder is refused however it is spelled.
TEST_F(ConflictModel, RegistrationsThroughALinkOutOfTheGuardedFolderAreRefused)
{
    TempDir outside;
    MakeFolders(outside / "folder/inner");
    WriteTextFile(outside / "folder/o.txt", "o");
    ASSERT_EQ(symlink((outside / "folder").c_str(), G("sub/out").c_str()), 0);
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // sub/deep and stays inside the guarded folder.
    ASSERT_EQ(symlink("deep", G("sub/in").c_str()), 0);
    // The list of guarded folders outlives a single test, so it is emptied before G is added and
    // again below, before the part that needs no guarded folder.
    Velmoran::File::ClearGuardedFolders();
    Velmoran::File::GuardFolder(G().c_str());
    struct Case
    {
        const char* what;
        std::function<InstallerStatus()> registration;
        const char* function;
    };
    const Case cases[] = {
        {"a new file", [&] { return AddFile(1, "sub/out/new.txt"); }, "AddFile"},
        {"an optional file", [&] { return AddFile(1, "sub/out/o.txt", k_replace, true); }, "AddFile"},
        {"a new folder", [&] { return AddFolder(1, "sub/out/new"); }, "AddFolder"},
        {"a deleted file", [&] { return m_model.DeleteFile(1, G("sub/out/o.txt")); }, "DeleteFile"},
        {"a deleted folder", [&] { return m_model.DeleteFolder(1, G("sub/out/inner")); }, "DeleteFolder"},
        {"an emptiness check", [&] { bool empty = false; return m_model.IsFolderEmpty(1, G("sub/out/inner"), empty); },
         "IsFolderEmpty"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_model.Reset();
        const InstallerStatus status = c.registration();
        EXPECT_EQ(status.m_severity, k_severityError);
        EXPECT_NE(status.m_message.find("the link \"" + G("sub/out") + "\""), std::string::npos) << status;
        EXPECT_NE(status.m_message.find(std::string("(ConflictManager::") + c.function + ")"), std::string::npos);
        // The link itself may be in the model, but nothing beneath it: a refused registration must
        // not leave a partial path for later ones to build on.
        for (const auto& [key, object] : m_model.Objects())
            EXPECT_EQ(key.find("\\out\\"), std::string::npos) << key;
    }
    m_model.Reset();
    EXPECT_EQ(AddFile(1, "sub/in/new.txt"), InstallerStatus()) << "a link inside the folder is followed";
    EXPECT_EQ(m_model.DeleteFile(1, G("sub/in/c.txt")), InstallerStatus());
    // The link's own entry lies inside the guarded folder, so removing it is allowed even though
    // its target is outside.
    EXPECT_EQ(m_model.DeleteFolder(1, G("sub/out")), InstallerStatus()) << "the link itself is removed as itself";
    Velmoran::File::ClearGuardedFolders();

    ASSERT_EQ(symlink("/usr", (outside / "usr").c_str()), 0);
    // The same system folder is named once directly and once through a link, so a check of the
    // path's text alone would miss the second.
    for (const std::string& path : {std::string("/usr/velmoran-test/x"), outside / "usr/velmoran-test/x"})
    {
        SCOPED_TRACE(path);
        m_model.Reset();
        const InstallerStatus status = m_model.AddFile(1, path, k_uninstallInfoNormal, k_replace, false);
        EXPECT_EQ(status.m_severity, k_severityError);
        EXPECT_NE(status.m_message.find("lies in a system folder"), std::string::npos) << status;
    }
    EXPECT_NE(m_model.DeleteFolder(1, "/usr/share").m_message.find("lies in a system folder"), std::string::npos);
}

// Below no guarded folder the files of one folder are registered one after another, the folder
// resolved once for them: each file's own name is still judged, so a link among them into a system
// folder is refused and leaves nothing in the model, and what the others found on disk is what the
// disk holds. The answers are checked against the kernel's resolution of each path.
TEST_F(ConflictModel, TheFilesOfOneFolderAreEachJudgedWhereTheyLead)
{
    Velmoran::File::ClearGuardedFolders();
    ASSERT_EQ(symlink("/usr/bin", G("sub/tools").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", G("sub/config").c_str()), 0);
    ASSERT_EQ(symlink("velmoran-missing", G("sub/dangling").c_str()), 0);
    ASSERT_EQ(symlink(G("empty").c_str(), G("sub/inside").c_str()), 0);
    ASSERT_EQ(symlink("/usr/share", G("share").c_str()), 0);
    // An independent judgement to hold against the model's. weakly_canonical resolves the part of
    // the path that exists and appends the rest, so it also works for files not yet there, such as
    // share/velmoran-x. "/lib" has no closing slash and so covers names like /lib64 as well.
    const auto inSystem = [](const std::string& path)
    {
        const std::string real = std::filesystem::weakly_canonical(path);
        for (const char* folder : {"/usr/", "/etc/", "/bin/", "/sbin/", "/lib", "/boot/", "/proc/", "/sys/", "/dev/"})
        {
            if (real.rfind(folder, 0) == 0)
                return true;
        }
        return false;
    };
    struct Case
    {
        const char* name;
        uint32_t pass;
        uint32_t state; // after the registration; 99: refused, not in the model
        uint32_t link;
    };
    // The model is not reset between these cases: files of one folder follow each other, folders
    // alternate and passes go back and forth, so a stored judgement about a folder is both reused
    // and replaced. The flag for links concerns the last component, which is why
    // sub/inside/new.txt expects 0 although its folder is a link.
    const Case cases[] = {
        {"sub/b.txt", 1, FileReplaced, 0},      {"sub/tools", 1, 99, 0},
        {"sub/new.txt", 1, FileCreated, 0},     {"sub/config", 1, 99, 0},
        {"sub/dangling", 1, FileReplaced, 1},   {"sub/inside/new.txt", 1, FileCreated, 0},
        {"sub/b.txt", 2, FileReplaced, 0},      {"share/velmoran-x", 1, 99, 0},
        {"sub/new2.txt", 1, FileCreated, 0},    {"sub/tools", 2, 99, 0},
        {"sub/deep/c.txt", 1, FileReplaced, 0}, {"sub/dangling", 2, FileReplaced, 1},
        // The later files of a folder take its first judgement, which must still refuse them.
        {"share/velmoran-y", 1, 99, 0},         {"share/velmoran-z", 1, 99, 0},
        {"share/velmoran-x", 2, 99, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " in pass " + std::to_string(c.pass));
        const InstallerStatus status = AddFile(c.pass, c.name);
        const bool refused = inSystem(G(c.name));
        // Keeps the table honest: the refusals written down must agree with where the kernel says
        // the paths lead.
        EXPECT_EQ(c.state == 99, refused);
        if (refused)
        {
            EXPECT_NE(status.m_message.find("lies in a system folder"), std::string::npos) << status;
            EXPECT_EQ(Find(c.name), nullptr);
            continue;
        }
        EXPECT_EQ(status, InstallerStatus());
        EXPECT_EQ(State(c.pass, c.name), c.state);
        ASSERT_NE(Find(c.name), nullptr);
        EXPECT_EQ(Find(c.name)->link, c.link);
        // symlink_status looks at the link and not at its target, so the dangling link counts as
        // an existing file, just as in the model.
        EXPECT_EQ(State(0, c.name), std::filesystem::exists(std::filesystem::symlink_status(G(c.name))) ? ExistingFile
                                                                                                         : Nothing);
    }
}

// Malformed paths are refused whole and leave the model empty. Most cases apply to all four
// registrations; a closing separator is refused just for files, since a folder may be written that
// way.
TEST_F(ConflictModel, RefusesPathsOutsideTheirRootBeforeTheModelIsTouched)
{
    struct Case
    {
        const char* what;
        std::string path;
        int registration; // Registration, or -1 for every one of them
        const char* tag;
    };
    std::string g = G();
    const Case cases[] = {
        {"dot-dot", g + "/../x", -1, "(IsAbsolutePath/path is not contained)"},
        {"dot", g + "/./x", -1, "(IsAbsolutePath/path is not contained)"},
        {"empty component", g + "//x", -1, "(IsAbsolutePath/path is not contained)"},
        {"backslash dot-dot", ToInternalPath(g) + "\\..\\x", -1, "(IsAbsolutePath/path is not contained)"},
        {"relative", "G/x", -1, "(IsAbsolutePath/path is not absolute)"},
        {"file path ending in a separator", g + "/sub/", k_addFile, "(ConflictManager::AddFile/folder path)"},
        {"file path ending in a separator", g + "/sub/", k_deleteFile, "(ConflictManager::DeleteFile/folder path)"},
    };
    for (const Case& c : cases)
    {
        // Stops at k_deleteFolder because k_insideReplace works on a fixed folder and takes no
        // path from the case.
        for (int registration = k_addFile; registration <= k_deleteFolder; ++registration)
        {
            if (c.registration >= 0 && c.registration != registration)
                continue;
            SCOPED_TRACE(std::string(c.what) + " in registration " + std::to_string(registration));
            m_model.Reset();
            InstallerStatus status;
            switch (registration)
            {
            case k_addFile:
                status = m_model.AddFile(1, c.path, k_uninstallInfoNormal, k_replace, false);
                break;
            case k_createFolders:
                status = m_model.AddFolder(1, c.path, k_uninstallInfoNormal, k_replace, false);
                break;
            case k_deleteFile:
                status = m_model.DeleteFile(1, c.path);
                break;
            default:
                status = m_model.DeleteFolder(1, c.path);
                break;
            }
            EXPECT_EQ(status.m_severity, k_severityError);
            EXPECT_EQ(Tag(status.m_message), c.tag);
            EXPECT_TRUE(m_model.Objects().empty());
        }
    }
    // Being optional lowers the error to a warning but does not let the path through: the model is
    // still empty at the end.
    InstallerStatus optional = m_model.AddFile(1, g + "/../x", k_uninstallInfoNormal, k_replace, true);
    EXPECT_EQ(optional.m_severity, k_severityWarning);
    // Pass 0 describes the disk as found, so nothing can be registered in it.
    EXPECT_EQ(AddFile(0, "x"),
              InstallerStatus(3, "File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)"));
    EXPECT_EQ(AddFile(0, "x", k_replace, true).m_severity, k_severityWarning);
    EXPECT_TRUE(m_model.Objects().empty());
}

// The disk's a.txt and the registered "A.TXT" have to meet in one object even on a file system
// that tells them apart. Otherwise the file would count as new and not as a replacement.
TEST_F(ConflictModel, NamesThatDifferOnlyInCaseAreOneObject)
{
    ASSERT_EQ(AddFile(1, "A.TXT"), InstallerStatus());
    EXPECT_EQ(State(1, "A.TXT"), FileReplaced) << "the existing a.txt was found";
    EXPECT_EQ(Find("a.txt"), Find("A.TXT"));
    EXPECT_EQ(m_model.GetPathTypeAfterPass(1, G("a.TxT")), k_pathTypeFile);
    // Refused because the file was already replaced in this pass under its other spelling.
    InstallerStatus deleted = m_model.DeleteFile(1, G("a.txt"));
    EXPECT_EQ(Tag(deleted.m_message), "(ConflictManager::DeleteFile)");
    // The folder is matched without regard to case as well, so "SUB" finds the existing sub and no
    // second folder is created.
    EXPECT_EQ(AddFile(1, "SUB/B.TXT"), InstallerStatus());
    EXPECT_EQ(State(1, "sub/b.txt"), FileReplaced);
    EXPECT_EQ(State(1, "sub"), ExistingFolder);
}

// The limit of 1023 characters applies to the longest name a file goes through, not to its final
// path. A new file needs 5 more for ".temp" and a replaced one 15 more for its trash name, so the
// same folder allows shorter names for replaced files.
TEST_F(ConflictModel, PathLengthLimitAtItsBoundary)
{
    // A folder on disk deep enough that a name of up to 255 characters reaches the limit.
    std::string folder = "long";
    // Adds components of at most 200 characters until the key has at least 768, and ends at 779 at
    // the latest. What remains up to 1024 then fits in one name of at most 255 characters, so a
    // refusal comes from the path limit and not from the length of a single name.
    while (Key(folder).size() < 1023 - 255)
    {
        size_t length = std::min<size_t>(200, 1023 - 255 - Key(folder).size() + 10);
        folder.push_back('/');
        folder.append(length, 'd');
    }
    MakeFolders(G(folder));
    size_t base = Key(folder).size() + 1;
    ASSERT_LT(1023 - base - 15, 255u);

    struct Case
    {
        const char* what;
        size_t extra;  // characters the longest name adds to the file's own name
        bool existing; // a file that the new one replaces (its trash name is the longest)
    };
    for (const Case& c : {Case{"new file", 5, false}, Case{"replaced file", 15, true}})
    {
        for (size_t total : {size_t(1023), size_t(1024)})
        {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(total));
            // Sized so that folder, separator, name and the added characters come to exactly the
            // total. With a base of 780, a new file at 1023 gets 1023 - 780 - 5 = 238 characters.
            std::string name(total - base - c.extra, c.existing ? 'e' : 'n');
            if (c.existing)
                WriteTextFile(G(folder + "/" + name), "");
            m_model.Reset();
            InstallerStatus status = AddFile(1, folder + "/" + name);
            if (total == 1023)
            {
                EXPECT_EQ(status, InstallerStatus());
                EXPECT_EQ(State(1, folder + "/" + name), c.existing ? FileReplaced : FileCreated);
            }
            else
            {
                EXPECT_EQ(status, InstallerStatus(k_severityError, "<PathTooLong>"));
                // The object is in the model by then, but its state is still that of the disk, so
                // the length is checked before the registration takes effect.
                EXPECT_EQ(State(1, folder + "/" + name), c.existing ? ExistingFile : Nothing) << "nothing changed";
            }
        }
    }
}

// A recursive uninstall on n1 as well would remove more than the registration asked for, so that
// folder gets the normal kind. Other kinds, such as the deferred one, do pass to the folders
// created on the way.
TEST_F(ConflictModel, RecursiveUninstallGoesToTheFolderAlone)
{
    ASSERT_EQ(m_model.AddFolder(1, G("n1/n2"), k_uninstallInfoRecursive, k_replace, false), InstallerStatus());
    EXPECT_EQ(Find("n1/n2")->pass[1].uninstallInfo, &k_uninstallInfoRecursive);
    EXPECT_EQ(Find("n1")->pass[1].uninstallInfo, &k_uninstallInfoNormal);
    // The optional flag holds while the registrations that touched an object were all optional.
    // One required registration clears it for good, as the last check shows for G.
    EXPECT_EQ(Find("n1")->optional, 0u);
    ASSERT_EQ(m_model.AddFile(1, G("o1/f"), k_uninstallInfoDefer, k_replace, true), InstallerStatus());
    EXPECT_EQ(Find("o1")->optional, 1u);
    EXPECT_EQ(Find("o1/f")->optional, 1u);
    EXPECT_EQ(Find("o1")->pass[1].uninstallInfo, &k_uninstallInfoDefer);
    EXPECT_EQ(Find("")->optional, 0u) << "G was cleared by the first registration";
}

// Each call runs in a child process that is expected to die with a matching message, so the model
// in the test itself is not changed by it. The "threadsafe" style starts the test binary again for
// the child instead of continuing from a plain fork.
TEST_F(ConflictModel, BrokenInvariantsEndTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The closing separator leaves an empty last component, which is not a valid name for an
    // object.
    EXPECT_DEATH(m_model.FindOrCreateObject(1, Key("sub") + "\\"), "path.empty\\(\\)");
    auto object = m_model.FindOrCreateObject(0, Key("a.txt"));
    // Pass 0 holds the names found on disk, so there is no temporary name to choose for it.
    EXPECT_DEATH(m_model.ChooseTemporaryName(0, object), "passIndex > 0");
    // With entries up to pass 2, a name for pass 1 can no longer be chosen, because later entries
    // may already have carried the old one.
    m_model.ExtendPasses(object->second, 2);
    EXPECT_DEATH(m_model.ChooseTemporaryName(1, object), "passIndex == ");
    // The states run from 0 to 9, so 10 is the first value without a path type.
    EXPECT_DEATH(PathTypeAfter(10), "missing case");
}
