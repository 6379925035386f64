// This compiler's inliner reports a false "may be used uninitialized" inside the standard
// library's regular expressions when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/Path.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/engine/ConflictScenario.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/FakeWaitClock.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Velmoran::Testing;
using ConflictScenario::Tree;

namespace
{

using ResultList = std::vector<InstallerStatus>;

// Adds everything below root/relative to the tree. relative is either empty or ends in a slash, so
// a child's key is a plain concatenation. Folders get a key with a trailing slash and empty bytes,
// which keeps an empty folder apart from an empty file. A folder that cannot be opened adds
// nothing, so a missing root reads as an empty tree.
void ReadTree(const std::string& root, const std::string& relative, Tree& tree)
{
    DIR* dir = opendir((root + "/" + relative).c_str());
    if (!dir)
        return;
    // The names are collected and the handle closed before descending, so the recursion holds one
    // open folder at a time, however deep the tree is.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
    {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names)
    {
        std::string child = relative + name;
        struct stat status;
        // lstat does not follow links, so a link to a folder is entered under its own name without
        // a slash and is not walked into. An entry that vanished since the listing is skipped.
        if (lstat((root + "/" + child).c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
        {
            tree[child + "/"] = "";
            ReadTree(root, child + "/", tree);
        }
        else
            tree[child] = ReadTextFile(root + "/" + child);
    }
}

Tree ReadTree(const std::string& root)
{
    Tree tree;
    ReadTree(root, "", tree);
    return tree;
}

// One line for each entry, for failure messages: files with their bytes in quotes, folders by name
// alone. The trailing slash of the key tells them apart.
std::string Show(const Tree& tree)
{
    std::ostringstream out;
    for (const auto& [path, bytes] : tree)
        out << "  " << path << (path.back() == '/' ? "" : " = \"" + bytes + "\"") << "\n";
    return out.str();
}

const std::regex k_temporary(R"((^|/)[^/]*\.temp(/|$))", std::regex::icase);
const std::regex k_trash(R"((^|/)[^/]*\.Trash(/|$))", std::regex::icase);

bool IsTemporary(const std::string& path)
{
    return std::regex_search(path, k_temporary);
}
bool IsTrash(const std::string& path)
{
    return std::regex_search(path, k_trash);
}

// The path with every temporary or trash suffix taken off its components, in lower case.
std::string Plain(const std::string& path)
{
    // The optional group takes the eight hex digits of a later pass's name:
    // "two.txt.1a2b3c4d.temp" becomes "two.txt". "$3" puts back the slash the match consumed, so
    // "newdir.temp/inner.txt.temp" becomes "newdir/inner.txt". One suffix is removed per
    // component; compiling once matters because the callers run this in nested loops.
    static const std::regex s_suffix(R"(\.([0-9a-f]{8}\.)?(temp|Trash)(/|$))", std::regex::icase);
    std::string plain = std::regex_replace(path, s_suffix, "$3");
    // Lower case lets "A.TXT.temp" and "a.txt" meet under one name. The parameter is unsigned char
    // because tolower is undefined for negative values other than EOF.
    std::transform(plain.begin(), plain.end(), plain.begin(), [](unsigned char c) { return std::tolower(c); });
    return plain;
}

// The tree without the entries the predicate accepts. With IsTemporary, the contents of a
// temporary folder go with it, since the pattern finds the suffix in a parent component as well.
Tree Without(const Tree& tree, bool (*drop)(const std::string&))
{
    Tree kept;
    for (const auto& entry : tree)
        if (!drop(entry.first))
            kept.insert(entry);
    return kept;
}

// Every file of the expected tree has its bytes at its own name or at a temporary or trash form
// of it.
void ExpectBytesKept(const Tree& tree, const Tree& expected, const char* which)
{
    // Folders carry no bytes and are skipped. The name and the bytes must both match: two case
    // variants share one plain name, so the content decides which of them a held file is.
    for (const auto& [relative, bytes] : expected)
    {
        if (relative.back() == '/')
            continue;
        bool found = false;
        for (const auto& [path, held] : tree)
            found = found || (held == bytes && Plain(path) == Plain(relative));
        EXPECT_TRUE(found) << "the " << which << " bytes of " << relative << " are lost; tree:\n" << Show(tree);
    }
}

// What a kill or a failure during resolution may leave: no bytes lost; once every G1 name holds
// its G1 bytes, only planned removals and trash names differ from G1.
void ExpectNoLoss(const Tree& tree)
{
    ExpectBytesKept(tree, ConflictScenario::G1(), "new");
    // Folder keys take part too, with their empty bytes, so a G1 folder that is still under its
    // temporary name also keeps this false.
    bool allInPlace = true;
    for (const auto& [relative, bytes] : ConflictScenario::G1())
    {
        auto found = tree.find(relative);
        allInPlace = allInPlace && found != tree.end() && found->second == bytes;
    }
    // While a single G1 name is not yet right, the run may still have to go back, so the old bytes
    // must all exist somewhere as well. Once all are in place the old ones may be partly deleted,
    // and the check turns to what is left over.
    if (!allInPlace)
    {
        ExpectBytesKept(tree, ConflictScenario::G0(), "old");
        return;
    }
    // G0 entries that the plan takes away and that may still stand at their own names when the
    // deletions were cut short.
    const std::set<std::string> removals = {"deleted.txt", "replace/old1.txt", "replace/olddir/",
                                            "replace/olddir/old2.txt"};
    for (const auto& [path, bytes] : tree)
    {
        // A leftover temporary is accepted only with the pass 1 bytes of two.txt, the output that
        // pass 2 supersedes. A temporary holding other bytes would be an output that was not
        // moved.
        bool planned = removals.count(path) != 0 || IsTrash(path) ||
                       (IsTemporary(path) && bytes == ConflictScenario::k_twoPass1);
        EXPECT_TRUE(ConflictScenario::G1().count(path) != 0 || planned) << path << " in\n" << Show(tree);
    }
}

// The message holds the path as a whole name, not as the start of a longer one.
bool Names(const std::string& message, const std::string& path)
{
    // Looking for "/d/f1" in "cannot move /d/f1.txt to /d/f1": the first hit is followed by a dot
    // and rejected, and the search goes on one character later to the hit at the end. A slash also
    // continues a name, so a folder is not named by a mention of its child. What stands before the
    // path is not examined.
    for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + 1))
    {
        size_t end = at + path.size();
        if (end == message.size() || !(std::isalnum(static_cast<unsigned char>(message[end])) ||
                                       message[end] == '.' || message[end] == '_' || message[end] == '/'))
            return true;
    }
    return false;
}

// The first message of error severity or above, used to explain a failed assertion. Warnings are
// passed over, and a list without errors gives an empty string.
std::string FirstError(const ResultList& list)
{
    for (const InstallerStatus& status : list)
        if (status.m_severity >= k_severityError)
            return status.m_message;
    return "";
}

class ConflictExecution : public testing::Test
{
protected:
    // The retry budgets, the consumed bytes and the log live outside the manager and outlast it,
    // so each test starts by resetting them. Otherwise retries in one test would shorten the waits
    // of the next.
    ConflictExecution()
    {
        ConflictManager::ResetRetryBudgets();
        InstallerState->m_consumedBytes = 0;
        InstallLog->Clear();
    }
    // A fatal assertion leaves the test body at once, so the layer is disarmed here too. An armed
    // fault or a hook with references to dead locals would otherwise reach the next test.
    ~ConflictExecution() override
    {
        FaultInjectingFileLayer::Disarm();
        ConflictManager::ResetRetryBudgets();
    }

    // The tree sits in a subfolder of the temporary folder, so tests can put link targets and
    // other helpers beside it without their turning up in ReadTree(Root()).
    std::string Root() const { return m_dir / "G"; }
    std::string Key(const std::string& relative) const { return ConflictScenario::Path(Root(), relative); }

    // Registers the plan and creates its objects.
    void Prepare()
    {
        // The old tree has to be on disk before the registration, which decides against what it
        // finds there. CreateObjects is left to the caller, so a test can still interfere between
        // the two steps.
        ConflictScenario::Make(Root(), ConflictScenario::G0());
        ASSERT_TRUE(ConflictScenario::Register(m_manager, Root()));
    }

    TempDir m_dir;
    // The class keyword makes the name mean the type even where an object of the same name is in
    // scope.
    class ConflictManager m_manager;
    // The retry tests read elapsed time and the list of sleeps from this clock, so budgets of
    // minutes can be checked exactly.
    FakeWaitClock m_clock;
};

// The Must-show run: the temporaries exactly, then G1 exactly, and the report against diff.
TEST_F(ConflictExecution, TheWholePlanFromG0ToG1)
{
    Prepare();
    ResultList list;
    ASSERT_TRUE(m_manager.CreateObjects(list)) << FirstError(list);
    Tree created = ReadTree(Root());
    // Creation may only add: all G0 entries must still be there with their bytes, beside empty
    // temporaries. Comparing whole trees also catches an object that was created without being
    // planned.
    Tree expected = ConflictScenario::G0();
    for (const char* name : {"new.txt.temp", "replaced.txt.temp", "newdir.temp/", "newdir.temp/inner.txt.temp",
                             "two.txt.temp", "replace/fresh.txt.temp", "A.TXT.temp"})
        expected[name] = "";
    // The pass 2 name contains eight hex digits that the test cannot predict, so it is asked of
    // the manager, checked for its form and then added to the expectation. Pass 1 of the same file
    // has the plain "two.txt.temp".
    std::string passTwo = Velmoran::String::FindFileName(m_manager.GetPathForPass(2, Key("two.txt")).c_str());
    EXPECT_TRUE(std::regex_match(passTwo, std::regex(R"(two\.txt\.[0-9a-f]{8}\.temp)"))) << passTwo;
    expected[passTwo] = "";
    EXPECT_EQ(created, expected) << Show(created);

    for (const ConflictScenario::Output& output : ConflictScenario::Outputs())
        ASSERT_TRUE(ConflictScenario::Write(m_manager, Root(), output));
    ASSERT_TRUE(m_manager.ResolveConflicts(list)) << FirstError(list);
    EXPECT_TRUE(list.empty()) << FirstError(list);

    TempDir g1;
    ConflictScenario::Make(g1.Path(), ConflictScenario::G1());
    // An outside program compares the trees, so a mistake in ReadTree cannot hide a difference.
    // Status 0 with no output means the same names and the same bytes.
    ProgramResult diff = RunProgram({"diff", "-r", g1.Path(), Root()});
    EXPECT_EQ(diff.status, 0);
    EXPECT_EQ(diff.output, "");
    Tree resolved = ReadTree(Root());
    for (const auto& entry : resolved)
        EXPECT_FALSE(IsTemporary(entry.first) || IsTrash(entry.first)) << entry.first;
    EXPECT_EQ(resolved.count("a.txt"), 0u) << "one case variant only";

    // The report agrees with what diff -rq says changed.
    ConflictManager::PathInfoMap createdFiles, replacedFiles, createdFolders, replacedFolders;
    // The report is taken straight after the resolution and before the undo below, and is then
    // held against a fresh copy of G0, because the tree under Root() no longer shows the old
    // state.
    ConflictManager::PathSet deletedFiles, deletedFolders;
    m_manager.CollectChanges(createdFiles, replacedFiles, deletedFiles, createdFolders, replacedFolders,
                             deletedFolders);
    TempDir g0;
    ConflictScenario::Make(g0.Path(), ConflictScenario::G0());
    ProgramResult changes = RunProgram({"diff", "-rq", g0.Path(), Root()});
    std::set<std::string> onlyOld, onlyNew, differ;
    std::istringstream lines(changes.output);
    for (std::string line; std::getline(lines, line);)
    {
        // diff reports a one-sided entry as "Only in FOLDER: NAME", and the folder's prefix tells
        // which side has it. The exit status is not checked, since the trees are meant to differ.
        std::smatch match;
        if (std::regex_match(line, match, std::regex("Only in (.*): (.*)")))
        {
            std::string folder = match[1].str();
            bool old = folder.rfind(g0.Path(), 0) == 0;
            // For the folder "<g0>/replace" and the name "old1.txt" the remainder is "/replace";
            // dropping its slash and adding one behind gives "replace/old1.txt". At the top the
            // remainder is empty and the name stands alone.
            std::string relative = folder.substr((old ? g0.Path() : Root()).size());
            relative = (relative.empty() ? "" : relative.substr(1) + "/") + match[2].str();
            (old ? onlyOld : onlyNew).insert(relative);
        }
        else if (std::regex_match(line, match, std::regex("Files (.*) and .* differ")))
            differ.insert(match[1].str().substr(g0.Path().size() + 1));
    }
    // Turns the manager's keys into names relative to Root(), the form the diff lines were brought
    // into. The path sets hold strings and the info maps hold pairs, and if constexpr compiles
    // only the branch that fits the element.
    auto relativeKeys = [&](const auto& collection)
    {
        std::set<std::string> names;
        for (const auto& entry : collection)
        {
            std::string key;
            if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, std::string>)
                key = entry;
            else
                key = entry.first;
            names.insert(ToNativePath(key).substr(Root().size() + 1));
        }
        return names;
    };
    // "A.TXT" replaced "a.txt": diff sees one name go and another come.
    EXPECT_EQ(relativeKeys(replacedFiles), (std::set<std::string>{"A.TXT", "replaced.txt"}));
    EXPECT_TRUE(differ.count("replaced.txt"));
    std::set<std::string> created_ = relativeKeys(createdFiles);
    std::set<std::string> createdFolders_ = relativeKeys(createdFolders);
    // The report keeps files and folders apart while diff does not, so they are merged. "A.TXT" is
    // reported as replaced but diff sees it as new, so it is added to the report's side.
    created_.insert(createdFolders_.begin(), createdFolders_.end());
    created_.insert("A.TXT");
    std::set<std::string> expectedNew = onlyNew;
    // diff names a one-sided folder without listing what is in it, so the file inside newdir has
    // to be added by hand. The same holds for old2.txt in olddir further down.
    expectedNew.insert("newdir/inner.txt");
    EXPECT_EQ(created_, expectedNew) << changes.output;
    std::set<std::string> deleted = relativeKeys(deletedFiles);
    std::set<std::string> deletedFolders_ = relativeKeys(deletedFolders);
    deleted.insert(deletedFolders_.begin(), deletedFolders_.end());
    // The counterpart of adding "A.TXT" above: for diff the old spelling is gone, while the report
    // counts it under the replacement.
    deleted.insert("a.txt");
    std::set<std::string> expectedGone = onlyOld;
    expectedGone.insert({"replace/olddir/old2.txt"});
    EXPECT_EQ(deleted, expectedGone) << changes.output;

    // Past the commit point the undo changes nothing.
    m_manager.UncreateObjects(list);
    // The undo is the same call that takes back a failed run; after a successful resolution it
    // must neither touch the tree nor add a message.
    EXPECT_EQ(ReadTree(Root()), ConflictScenario::G1());
    EXPECT_TRUE(list.empty());

    m_manager.LogChanges();
    const std::string& log = InstallLog->GetLines();
    for (const char* name : {"newdir", "new.txt", "A.TXT", "deleted.txt", "olddir"})
        EXPECT_NE(log.find(name), std::string::npos) << name << " in\n" << log;
}

// A fault at the k-th changing request, once: the run ends in G0 after the undo or in G1.
// Failing it and every later one: nothing is lost, and what stays displaced is named in an
// error.
TEST_F(ConflictExecution, AFaultAtEveryChangeEndsInG0OrG1AndLosesNothing)
{
    // A rehearsal without a fault counts the changing requests of one complete run, which gives
    // the range for k. The layer is installed after the tree is made and registered, here and in
    // the loop, so the k-th request is the same step in both.
    uint32_t total = 0;
    {
        TempDir dir;
        class ConflictManager manager;
        ConflictScenario::Make(dir.Path(), ConflictScenario::G0());
        ASSERT_TRUE(ConflictScenario::Register(manager, dir.Path()));
        FaultInjectingFileLayer::Install();
        ResultList list;
        ASSERT_TRUE(manager.CreateObjects(list));
        for (const ConflictScenario::Output& output : ConflictScenario::Outputs())
            ASSERT_TRUE(ConflictScenario::Write(manager, dir.Path(), output));
        ASSERT_TRUE(manager.ResolveConflicts(list));
        total = FaultInjectingFileLayer::ChangeCount();
        FaultInjectingFileLayer::Disarm();
    }
    // Guards against a loop that passes because hardly any request went through the layer.
    ASSERT_GT(total, 20u);
    for (bool sticky : {false, true})
    {
        for (uint32_t k = 1; k <= total; ++k)
        {
            SCOPED_TRACE(std::string(sticky ? "sticky" : "once") + " fault at change " + std::to_string(k));
            TempDir dir;
            class ConflictManager manager;
            ConflictScenario::Make(dir.Path(), ConflictScenario::G0());
            ASSERT_TRUE(ConflictScenario::Register(manager, dir.Path()));
            // The budgets are shared by all managers, so without the reset the sticky faults of
            // earlier rounds would use up the retries of this one.
            ConflictManager::ResetRetryBudgets();
            InstallLog->Clear();
            FaultInjectingFileLayer::Install();
            FaultInjectingFileLayer::FailNthChange(k, 8, sticky);
            ResultList list;
            bool resolving = false;
            // The steps are chained through done: after the first failure the remaining outputs
            // are not written and the resolution is not started. resolving records how far the run
            // came, because the promises differ before and after that point.
            bool done = manager.CreateObjects(list);
            for (const ConflictScenario::Output& output : ConflictScenario::Outputs())
                done = done && ConflictScenario::Write(manager, dir.Path(), output);
            if (done)
            {
                resolving = true;
                done = manager.ResolveConflicts(list);
            }
            if (!done)
                manager.UncreateObjects(list);
            // The layer is disarmed only after the undo, so a sticky fault also hits the attempt
            // to take things back. That is why the sticky rounds cannot demand G0 exactly.
            FaultInjectingFileLayer::Disarm();
            Tree tree = ReadTree(dir.Path());
            if (resolving && !done)
            {
                // A resolution that fails must say so itself: the first error carries the marker
                // of ResolveConflicts with its number 1, 2 or 3, not merely the message of some
                // later failure in the undo.
                std::string first = FirstError(list);
                EXPECT_TRUE(std::regex_search(first, std::regex(R"(\(ConflictManager::ResolveConflicts/[123]\))")))
                    << first;
            }
            // With one fault everything after it works, so there are just two acceptable ends: the
            // run got over the fault and the tree is G1, or the undo succeeded completely and it
            // is G0.
            if (!sticky)
            {
                if (done)
                    EXPECT_EQ(tree, ConflictScenario::G1()) << Show(tree);
                else
                    EXPECT_EQ(tree, ConflictScenario::G0()) << Show(tree);
                continue;
            }
            if (!resolving)
            {
                // Nothing of G0 has been moved before the resolution, so even an undo that can
                // change nothing leaves the old tree whole. Temporaries that could not be deleted
                // are the only extra entries allowed.
                EXPECT_EQ(Without(tree, IsTemporary), ConflictScenario::G0()) << Show(tree);
                continue;
            }
            ExpectNoLoss(tree);
            // What is neither where it was nor under a temporary name is named in an error.
            for (const auto& [path, bytes] : tree)
            {
                if (ConflictScenario::G0().count(path) || IsTemporary(path) || (done && ConflictScenario::G1().count(path)))
                    continue;
                // Named itself, or the new folder it was moved into place with.
                bool named = false;
                // The trailing slash is a convention of Tree; it is removed so that the path has
                // the form the messages use.
                std::string relative = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
                // Tries each leading part of the path, then the whole. For "newdir/inner.txt" the
                // first round cuts at the slash and looks for "newdir"; the second finds no
                // further slash, end becomes npos, substr gives the full path, and the loop ends.
                for (size_t end = 0; end != std::string::npos && !named;)
                {
                    end = relative.find('/', end + 1);
                    std::string native = dir.Path() + "/" + relative.substr(0, end);
                    for (const InstallerStatus& status : list)
                        named = named || (status.m_severity >= k_severityError && Names(status.m_message, native));
                }
                EXPECT_TRUE(named) << path << " is displaced and no error names it; tree:\n" << Show(tree);
            }
        }
    }
}

// The driver killed at every change: before resolution the tree is G0 beside temporaries; during
// it nothing is lost; at the end exactly G1.
TEST(ConflictCrash, KillLoopOverThePlan)
{
    // The loop runs a separate driver program, since a kill takes the whole process with it. The
    // callbacks prepare each tree and examine what the dead or finished driver left behind.
    KillLoop loop;
    loop.driver = VELMORAN_CONFLICT_DRIVER;
    loop.scenario = "install";
    loop.prepare = [](const std::string& tree) { ConflictScenario::Make(tree, ConflictScenario::G0()); };
    std::set<std::string> phases;
    loop.checkKilled = [&](const std::string& root, uint32_t, const std::string& phase)
    {
        // Collects the phases in which kills landed. The comparison after the loop requires all
        // three, so that none of the branches below goes unexercised.
        phases.insert(phase);
        Tree tree = ReadTree(root);
        if (phase == "" || phase == "created")
            EXPECT_EQ(Without(tree, IsTemporary), ConflictScenario::G0()) << Show(tree);
        else
        {
            EXPECT_EQ(phase, "resolving");
            ExpectNoLoss(tree);
        }
    };
    loop.checkCompleted = [](const std::string& root)
    {
        Tree tree = ReadTree(root);
        EXPECT_EQ(tree, ConflictScenario::G1()) << Show(tree);
    };
    // The returned number must exceed 20, the same floor as for the fault loop, so a driver that
    // makes hardly any changes cannot pass.
    EXPECT_GT(RunKillLoop(loop), 20u);
    EXPECT_EQ(phases, (std::set<std::string>{"", "created", "resolving"}));
}

// Only completed outputs go into place.
TEST_F(ConflictExecution, AnOutputStartedAndNeverCompletedIsWithdrawn)
{
    struct Case
    {
        const char* what;
        bool completePass1;
        std::string twoExpected; // "" for no file
    };
    const Case cases[] = {
        {"pass 2 withdrawn, pass 1 goes into place", true, ConflictScenario::k_twoPass1},
        {"both withdrawn", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string root = dir / "G";
        ConflictScenario::Make(root, ConflictScenario::G0());
        class ConflictManager manager;
        ASSERT_TRUE(ConflictScenario::Register(manager, root));
        ResultList list;
        ASSERT_TRUE(manager.CreateObjects(list));
        // replaced.txt: started, never completed; two.txt: pass 2 started only.
        manager.NoteWritingStarted(1, ConflictScenario::Path(root, "replaced.txt"));
        // Bytes are already in the temporary, yet no completion is noted. The manager must go by
        // the notes and not by the content: "half" must not reach replaced.txt.
        WriteTextFile(ToNativePath(manager.GetPathForPass(1, ConflictScenario::Path(root, "replaced.txt"))), "half");
        for (const ConflictScenario::Output& output : ConflictScenario::Outputs())
        {
            if (output.relative == "replaced.txt" || (output.relative == "two.txt" && output.pass == 2))
                continue;
            // In the second case pass 1 of two.txt is only started as well. Neither pass is then
            // complete, and no file may appear at that name.
            if (output.relative == "two.txt" && !c.completePass1)
            {
                manager.NoteWritingStarted(1, ConflictScenario::Path(root, "two.txt"));
                continue;
            }
            ASSERT_TRUE(ConflictScenario::Write(manager, root, output));
        }
        // Started in both cases and never completed. When pass 1 is complete it must be used
        // instead, although a later pass was planned to supersede it.
        manager.NoteWritingStarted(2, ConflictScenario::Path(root, "two.txt"));
        ASSERT_TRUE(manager.ResolveConflicts(list)) << FirstError(list);
        Tree tree = ReadTree(root);
        Tree expected = ConflictScenario::G1();
        // The original stays when its replacement is withdrawn, so the old bytes are expected here
        // and not a gap.
        expected["replaced.txt"] = ConflictScenario::G0().at("replaced.txt");
        if (c.twoExpected.empty())
            expected.erase("two.txt");
        else
            expected["two.txt"] = c.twoExpected;
        EXPECT_EQ(tree, expected) << Show(tree);

        ConflictManager::PathInfoMap createdFiles, replacedFiles, createdFolders, replacedFolders;
        ConflictManager::PathSet deletedFiles, deletedFolders;
        manager.CollectChanges(createdFiles, replacedFiles, deletedFiles, createdFolders, replacedFolders,
                               deletedFolders);
        // The report must follow what happened and not what was registered: replaced.txt is no
        // replacement, and two.txt counts as created only if one of its passes went into place.
        EXPECT_EQ(replacedFiles.count(ConflictScenario::Path(root, "replaced.txt")), 0u);
        EXPECT_EQ(createdFiles.count(ConflictScenario::Path(root, "two.txt")), c.completePass1 ? 1u : 0u);
        manager.UncreateObjects(list);
        EXPECT_EQ(ReadTree(root), tree) << "nothing is undone after the commit point";
    }
}

// Waits grow by 100 ms; the budget or the 50th attempt ends them. Every attempt is counted and
// logged, the first too.
TEST_F(ConflictExecution, RetriesAreBoundedByTheBudgetOrFiftyAttempts)
{
    struct Case
    {
        uint64_t consumedBytes;
        uint32_t budget;
        bool move;
    };
    // The budget depends on the consumed bytes: 0 gives 5000 ms and 6000000000 gives 300000 ms.
    // Both are run for deleting and for moving, which must keep the same rules.
    for (const Case& c : {Case{0, 5000, false}, Case{uint64_t(6000000000), 300000, false}, Case{0, 5000, true},
                          Case{uint64_t(6000000000), 300000, true}})
    {
        SCOPED_TRACE(testing::Message() << c.budget << (c.move ? " move" : " delete"));
        ConflictManager::ResetRetryBudgets();
        InstallerState->m_consumedBytes = c.consumedBytes;
        InstallLog->Clear();
        WriteTextFile(m_dir / "stuck", "x");
        FaultInjectingFileLayer::Install();
        // The fault begins with the first request of this kind and stays, so no attempt can
        // succeed and only the limits end the loop.
        FaultInjectingFileLayer::FailNth(c.move ? Velmoran::File::k_opMove : Velmoran::File::k_opDelete, 1, 8, true);
        // The clock and its list of sleeps run on through all cases, so each case measures from
        // its own starting point.
        uint32_t start = m_clock.Now();
        size_t sleepsBefore = m_clock.Sleeps().size();
        const bool done = c.move ? m_manager.MoveWithRetry((m_dir / "stuck").c_str(), (m_dir / "moved").c_str())
                                 : m_manager.DeleteWithRetry((m_dir / "stuck").c_str());
        EXPECT_FALSE(done);
        FaultInjectingFileLayer::Disarm();
        std::istringstream lines(InstallLog->GetLines());
        std::vector<std::string> retries;
        std::string failure;
        for (std::string line; std::getline(lines, line);)
        {
            if (line.find("Will retry") != std::string::npos)
                retries.push_back(line);
            else if (line.find(c.move ? "Failed to move" : "Failed to delete") != std::string::npos)
                failure = line;
        }
        for (size_t i = 0; i < retries.size(); ++i)
        {
            // Builds "(1 attempt(s)" for the first retry line, "(2 attempt(s)" for the second and
            // so on, which shows that the first attempt is counted and no line is missing.
            std::string count = std::to_string(i + 1);
            count.insert(0, 1, '(');
            count.append(" attempt(s)");
            EXPECT_NE(retries[i].find(count), std::string::npos) << retries[i];
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_search(failure, match, std::regex(R"(\((\d+) attempt\(s\) in (\d+)ms\))"))) << failure;
        uint32_t attempts = std::stoul(match[1]);
        uint32_t elapsed = std::stoul(match[2]);
        // The last attempt is logged as the failure and not as a retry, hence one more attempt
        // than retry lines. For the same reason there is one wait fewer than attempts.
        EXPECT_EQ(retries.size() + 1, attempts);
        EXPECT_EQ(elapsed, m_clock.Now() - start);
        std::vector<uint32_t> waits(m_clock.Sleeps().begin() + sleepsBefore, m_clock.Sleeps().end());
        ASSERT_EQ(waits.size(), attempts - 1);
        for (size_t i = 0; i < waits.size(); ++i)
            EXPECT_EQ(waits[i], 100 * (i + 1));
        // Nine waits add up to 4500 ms and ten to 5500, so the small budget is passed long before
        // fifty attempts. With the large one, the 49 waits between fifty attempts add up to 122500
        // ms, well below 300000, so the count ends it.
        if (c.budget == 5000)
        {
            EXPECT_GT(elapsed, 5000u);
            EXPECT_LT(attempts, 50u);
        }
        else
        {
            EXPECT_EQ(attempts, 50u);
            EXPECT_LE(elapsed, 300000u);
        }
        EXPECT_EQ(ReadTextFile(m_dir / "stuck"), "x");
    }
    // The layer is disarmed by now: a path with nothing there and an empty path are refused
    // without an injected fault.
    EXPECT_FALSE(m_manager.DeleteWithRetry((m_dir / "nothing here").c_str()));
    EXPECT_FALSE(m_manager.MoveWithRetry((m_dir / "nothing here").c_str(), (m_dir / "b").c_str()));
    EXPECT_FALSE(m_manager.DeleteWithRetry(""));
}

// The text followed by the number (formatted: this compiler's -Wrestrict misreads a string
// concatenation in a loop).
std::string Numbered(const char* text, int number)
{
    char numbered[32];
    std::snprintf(numbered, sizeof numbered, "%s%d", text, number);
    return numbered;
}

// Files f0, f1, … of a folder, each replaced: the originals are all there before the registration,
// which lists the folder once; then registered, their objects created and the new versions written,
// ready for the resolution.
void ReplaceNumberedFiles(class ConflictManager& manager, const std::string& dir, int files, ResultList& list)
{
    const ConflictResolution replace(k_conflictReplace);
    // All originals are written before the first AddFile. A file added between registrations could
    // be missing from the folder listing and would then be registered as new instead of replaced.
    for (int i = 0; i < files; ++i)
        WriteTextFile(dir + "/" + Numbered("f", i), Numbered("old ", i));
    for (int i = 0; i < files; ++i)
    {
        // The final false makes the file required. The assertions only leave this helper, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_FALSE(
            manager.AddFile(1, ConflictScenario::Path(dir, Numbered("f", i)), k_uninstallInfoNormal, replace, false)
                .IsError());
    }
    ASSERT_TRUE(manager.CreateObjects(list)) << FirstError(list);
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(ConflictScenario::Write(manager, dir, {1, Numbered("f", i), Numbered("new ", i)}));
}

// The originals that replacements moved aside go after the commit mark, a long run of them shared
// among a few threads: each is deleted once (one whose first attempt failed once more, that
// attempt counted as the first of its retries), the same on both roads.
TEST_F(ConflictExecution, ReplacedOriginalsAreDeletedOnceOnEitherRoad)
{
    constexpr int k_files = 400;
    struct Case
    {
        const char* road;
        // The number of removals from which the work is shared. k_files + 1 lies just above the
        // list's length and keeps it on one thread; 8 lies far below and spreads it.
        size_t sharedFrom;
        bool shared;
    };
    const size_t kept = ConflictManager::s_parallelRemovalsFrom;
    for (const Case& c : {Case{"one thread", k_files + 1, false}, Case{"shared", 8, true}})
    {
        SCOPED_TRACE(c.road);
        ConflictManager::s_parallelRemovalsFrom = c.sharedFrom;
        InstallLog->Clear();
        TempDir dir;
        class ConflictManager manager;
        ResultList list;
        ASSERT_NO_FATAL_FAILURE(ReplaceNumberedFiles(manager, dir.Path(), k_files, list));

        // On the shared road the hook is called from several threads at once, so the map, the set
        // and failedOnce are touched only under this lock.
        std::mutex seenLock;
        std::map<std::string, int> deletes;
        std::set<std::thread::id> threads;
        bool failedOnce = false;
        const std::string stubborn = "f7.Trash";
        FaultInjectingFileLayer::Install();
        FaultInjectingFileLayer::SetHook(
            [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
            {
                if (request.operation != Velmoran::File::k_opDelete || !request.path)
                    return false;
                const std::string name = Velmoran::String::FindFileName(request.path);
                // Other deletions of the run pass through uncounted; only the moved-aside
                // originals are of interest.
                if (name.find(".Trash") == std::string::npos)
                    return false;
                std::lock_guard<std::mutex> hold(seenLock);
                ++deletes[name];
                threads.insert(std::this_thread::get_id());
                // The name is tested first, so the exchange happens only for the stubborn file:
                // its first deletion finds false and fails, the second finds true and goes
                // through. Returning true makes the request fail with the code set; false lets it
                // proceed.
                if (name == stubborn && !std::exchange(failedOnce, true))
                {
                    *code = 8;
                    return true;
                }
                return false;
            });
        const bool resolved = manager.ResolveConflicts(list);
        FaultInjectingFileLayer::Disarm();
        // Restored before the assertions, because a fatal one would leave the changed threshold in
        // force for later tests.
        ConflictManager::s_parallelRemovalsFrom = kept;
        ASSERT_TRUE(resolved) << FirstError(list);
        EXPECT_TRUE(list.empty()) << FirstError(list);

        ASSERT_EQ(deletes.size(), size_t(k_files));
        for (const auto& [name, count] : deletes)
            EXPECT_EQ(count, name == stubborn ? 2 : 1) << name;
        // Shows that each case really took its road; otherwise both could run on one thread and
        // the comparison would mean nothing.
        EXPECT_EQ(threads.size() > 1, c.shared) << threads.size() << " threads deleted";
        Tree tree = ReadTree(dir.Path());
        ASSERT_EQ(tree.size(), size_t(k_files)) << Show(tree);
        for (int i = 0; i < k_files; ++i)
            EXPECT_EQ(tree[Numbered("f", i)], Numbered("new ", i));

        const std::string& log = InstallLog->GetLines();
        // The failed first deletion is logged as attempt 1 and the next one succeeds. A line with
        // 2 attempts would mean that the handover to the retries deleted the file once more than
        // needed.
        EXPECT_NE(log.find("f7.Trash.  Will retry.  (1 attempt(s)"), std::string::npos) << log;
        EXPECT_EQ(log.find("Will retry.  (2 attempt(s)"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to delete"), std::string::npos) << log;
    }
}

// Originals that cannot be deleted after the commit (their folder closed to writing: the layer's
// own code, the system's errno) are waited for together, on either road: the retries of the pass
// share one budget (seconds for the lot, not seconds for each), every line names the system's
// cause, the sheet says what the wait is for until it ends, and a stop ends the waits at once;
// what is left is reported, the run committed.
TEST_F(ConflictExecution, OriginalsThatCannotBeDeletedShareOneBudgetAndAStopEndsTheWait)
{
    constexpr int k_files = 40;
    struct Case
    {
        const char* road;
        size_t sharedFrom;
        bool stop;
    };
    const size_t kept = ConflictManager::s_parallelRemovalsFrom;
    Velmoran::UI::HeadlessBackend screen;
    // The backend is a local object, so it is unset again at the end of the test, before it is
    // destroyed.
    Velmoran::UI::SetBackend(&screen);
    for (const Case& c : {Case{"one thread", k_files + 1, false}, Case{"shared", 8, false},
                          Case{"one thread, a stop", k_files + 1, true}, Case{"shared, a stop", 8, true}})
    {
        SCOPED_TRACE(c.road);
        ConflictManager::s_parallelRemovalsFrom = c.sharedFrom;
        ConflictManager::ResetRetryBudgets();
        InstallerState->m_consumedBytes = 0; // the smallest budget, 5 s
        InstallLog->Clear();
        TempDir dir;
        class ConflictManager manager;
        std::atomic<bool> stopAsked{false};
        manager.SetStopAsked(&stopAsked);
        ResultList list;
        ASSERT_NO_FATAL_FAILURE(ReplaceNumberedFiles(manager, dir.Path(), k_files, list));
        // The stop comes in the waits: at the retrying thread's (this one's) refusal after its
        // second wait.
        const std::thread::id retrying = std::this_thread::get_id();
        // The clock still holds the sleeps of earlier cases, so the hook counts its two waits from
        // here.
        const size_t sleepsBefore = m_clock.Sleeps().size();
        size_t sleepsAtStop = 0;
        FaultInjectingFileLayer::Install();
        FaultInjectingFileLayer::SetHook(
            [&](const Velmoran::File::FileStackRequest& request, int32_t*)
            {
                if (request.operation != Velmoran::File::k_opDelete || !request.path ||
                    std::string(request.path).find(".Trash") == std::string::npos)
                    return false;
                // Refusals on helper threads must not trigger the stop, since it is meant to fall
                // between waits of the retrying thread. Testing stopAsked keeps sleepsAtStop at
                // the value of the first time.
                if (c.stop && std::this_thread::get_id() == retrying && !stopAsked &&
                    m_clock.Sleeps().size() >= sleepsBefore + 2)
                {
                    stopAsked = true;
                    sleepsAtStop = m_clock.Sleeps().size();
                }
                // Only errno is set and the code is left alone, so the cause in the messages can
                // come from nowhere but the system's error number.
                errno = EACCES;
                return true;
            });
        const uint32_t start = m_clock.Now();
        // What earlier runs sent the sheet arrives before this run's.
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
        const size_t callsBefore = screen.Calls().size();
        const bool resolved = manager.ResolveConflicts(list);
        FaultInjectingFileLayer::Disarm();
        ConflictManager::s_parallelRemovalsFrom = kept;
        ASSERT_TRUE(resolved) << FirstError(list);
        const uint32_t waited = m_clock.Now() - start;
        if (c.stop)
        {
            ASSERT_GT(sleepsAtStop, sleepsBefore) << "the stop came in a wait";
            // No sleep was added after the stop, although files were still waiting for their
            // retries.
            EXPECT_EQ(m_clock.Sleeps().size(), sleepsAtStop) << waited << " ms waited";
        }
        else
            EXPECT_LE(waited, 5000u + 1100u) << "one budget for the pass, not one for each file";
        // Each original that stays behind gives one entry in the list, although the run as a whole
        // succeeded.
        EXPECT_EQ(list.size(), size_t(k_files)) << FirstError(list);
        for (const InstallerStatus& status : list)
            EXPECT_NE(status.m_message.find("(Permission denied)"), std::string::npos) << status.m_message;
        std::istringstream lines(InstallLog->GetLines());
        size_t failed = 0;
        size_t stopped = 0;
        for (std::string line; std::getline(lines, line);)
        {
            // Retry lines and final failures both have to name the cause, so the two kinds share
            // the check below; other lines of the log are ignored. The comparisons add 0 or 1 to
            // the counters.
            if (line.find("Failed to delete") == std::string::npos && line.find("Will retry") == std::string::npos)
                continue;
            failed += line.find("Failed to delete") != std::string::npos;
            stopped += line.find("The update was stopped.") != std::string::npos;
            EXPECT_NE(line.find("(Permission denied)"), std::string::npos) << line;
        }
        EXPECT_EQ(failed, size_t(k_files)) << InstallLog->GetLines().substr(0, 3000);
        EXPECT_EQ(stopped, c.stop ? size_t(k_files) : 0u);
        // One wait said what it was for; the sheet is cleared once the waits are over.
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
        // Only messages sent since callsBefore are looked at. The queue was emptied just above, so
        // the last one, the clearing of the sheet, has arrived too.
        std::vector<std::string> shown;
        const std::vector<Velmoran::UI::RecordedCall> calls = screen.Calls();
        for (size_t index = callsBefore; index < calls.size(); ++index)
            if (calls[index].function == "ProgressSheetSetMessage")
                shown.push_back(calls[index].arguments.at(0));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "");
        const std::regex waiting("Waiting to delete " + dir.Path() + R"(/f\d+\.Trash \(Permission denied\))");
        EXPECT_TRUE(std::regex_match(shown.front(), waiting)) << shown.front();
        Tree tree = ReadTree(dir.Path());
        for (int i = 0; i < k_files; ++i)
        {
            // Both versions survive: the new bytes at the name and the old ones under .Trash. A
            // missing entry would read as an empty string through operator[] and fail the
            // comparison.
            EXPECT_EQ(tree[Numbered("f", i)], Numbered("new ", i));
            EXPECT_EQ(tree[Numbered("f", i) + ".Trash"], Numbered("old ", i));
        }
    }
    Velmoran::UI::SetBackend(nullptr);
}

// An original the run moved aside that someone else removed before its deletion has reached the
// wanted state: deleted, with no message and no retry. A deletion the system refuses is reported
// with the system's words, on both roads, and so with the update's record kept as a real run
// keeps it.
TEST_F(ConflictExecution, AMovedAsideOriginalThatVanishedCountsAsDeleted)
{
    constexpr int k_files = 12;
    struct Case
    {
        const char* name;
        size_t sharedFrom;
        int32_t refusal; // 0: the file is removed beside the run just before its deletion
        const char* message;
        bool record = false; // the run keeps the update's record
    };
    const Case cases[] = {
        {"vanished, one thread", k_files + 1, 0, nullptr},
        {"vanished, shared", 4, 0, nullptr},
        {"refused, one thread", k_files + 1, Velmoran::File::CodeFromErrno(EACCES), " (Permission denied)"},
        {"refused, shared", 4, Velmoran::File::CodeFromErrno(EACCES), " (Permission denied)"},
        {"vanished, one thread, with a record", k_files + 1, 0, nullptr, true},
        {"vanished, shared, with a record", 4, 0, nullptr, true},
        {"refused, shared, with a record", 4, Velmoran::File::CodeFromErrno(EACCES), " (Permission denied)", true},
    };
    // The records go to a data folder of the test's own.
    TempDir data;
    const char* dataBefore = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer serves only to tell whether the variable existed.
    const std::string keptData = dataBefore ? dataBefore : "";
    ASSERT_EQ(setenv("XDG_DATA_HOME", data.Path().c_str(), 1), 0);
    const size_t kept = ConflictManager::s_parallelRemovalsFrom;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConflictManager::s_parallelRemovalsFrom = c.sharedFrom;
        ConflictManager::ResetRetryBudgets();
        InstallLog->Clear();
        TempDir dir;
        class ConflictManager manager;
        ResultList list;
        ASSERT_NO_FATAL_FAILURE(ReplaceNumberedFiles(manager, dir.Path(), k_files, list));
        // The record is switched on between creation and resolution, so the cases with and without
        // it differ only in the part under test.
        if (c.record)
            manager.SetRecordContext(dir.Path(), {}, "");

        const std::string victim = "f3.Trash";
        std::mutex seenLock;
        uint32_t deletes = 0;
        FaultInjectingFileLayer::Install();
        FaultInjectingFileLayer::SetHook(
            [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
            {
                if (request.operation != Velmoran::File::k_opDelete || !request.path ||
                    Velmoran::String::FindFileName(request.path) != victim)
                    return false;
                std::lock_guard<std::mutex> hold(seenLock);
                ++deletes;
                // For a vanished file the hook removes it and then lets the request go on, so the
                // manager meets the real result of deleting nothing. For a refusal it fails each
                // attempt with the same code, so the retries run out.
                if (c.refusal == 0)
                {
                    // Gone beside the run; the deletion itself then finds nothing there.
                    if (deletes == 1)
                    {
                        EXPECT_EQ(::unlink((dir / victim).c_str()), 0)
                            << (dir / victim) << " " << std::strerror(errno);
                    }
                    return false;
                }
                *code = c.refusal;
                return true;
            });
        const bool resolved = manager.ResolveConflicts(list);
        FaultInjectingFileLayer::Disarm();
        ConflictManager::s_parallelRemovalsFrom = kept;
        ASSERT_TRUE(resolved) << FirstError(list);
        Tree tree = ReadTree(dir.Path());
        for (int i = 0; i < k_files; ++i)
            EXPECT_EQ(tree[Numbered("f", i)], Numbered("new ", i)) << Show(tree);
        if (!c.message)
        {
            EXPECT_TRUE(list.empty()) << FirstError(list);
            // One request is enough: a second would mean that the missing file was treated as a
            // failure and retried.
            EXPECT_EQ(deletes, 1u) << InstallLog->GetLines();
            EXPECT_EQ(tree.size(), size_t(k_files)) << Show(tree);
            continue;
        }
        // Exactly one file is refused, so there is exactly one message; it must give the full path
        // and the cause. The other eleven originals are gone without comment.
        ASSERT_EQ(list.size(), 1u) << FirstError(list);
        EXPECT_TRUE(Names(list[0].m_message, dir / victim)) << list[0];
        EXPECT_NE(list[0].m_message.find(c.message), std::string::npos) << list[0];
        EXPECT_GT(deletes, 1u);
        EXPECT_EQ(tree.count(victim), 1u) << Show(tree);
    }
    // An unset variable and an empty one are different, so a variable that was not there before is
    // removed instead of being set to an empty string.
    if (dataBefore)
        setenv("XDG_DATA_HOME", keptData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

// A link is removed as itself, whatever it points to.
TEST_F(ConflictExecution, DeleteWithRetryRemovesALinkNotItsTarget)
{
    MakeFolders(m_dir / "target");
    WriteTextFile(m_dir / "target/kept", "kept");
    // One link leads to a folder with a file in it, the other to nothing. Following the first
    // would endanger the file; following the second would make the link look absent.
    ASSERT_EQ(symlink((m_dir / "target").c_str(), (m_dir / "toFolder").c_str()), 0);
    ASSERT_EQ(symlink((m_dir / "missing").c_str(), (m_dir / "dangling").c_str()), 0);
    EXPECT_TRUE(m_manager.DeleteWithRetry((m_dir / "toFolder").c_str()));
    EXPECT_TRUE(m_manager.DeleteWithRetry((m_dir / "dangling").c_str()));
    struct stat status;
    // lstat asks about the link itself, so a link left behind would be found even where its target
    // is missing.
    EXPECT_NE(lstat((m_dir / "toFolder").c_str(), &status), 0);
    EXPECT_NE(lstat((m_dir / "dangling").c_str(), &status), 0);
    EXPECT_EQ(ReadTextFile(m_dir / "target/kept"), "kept");
}

// Something already at a temporary name fails the creation; it is never emptied or adopted.
TEST_F(ConflictExecution, CreationIsExclusive)
{
    Prepare();
    for (const char* squatter : {"new.txt.temp", "newdir.temp"})
    {
        SCOPED_TRACE(squatter);
        // Each round registers with a manager of its own. The one registered by Prepare creates
        // nothing here, as its CreateObjects is not called.
        class ConflictManager manager;
        ASSERT_TRUE(ConflictScenario::Register(manager, Root()));
        // The name is taken after the registration has settled on it, so the plan can no longer
        // choose another, and the collision has to be noticed when the object is created.
        std::string path = ToNativePath(manager.GetPathForPass(1, Key(squatter == std::string("new.txt.temp") ? "new.txt" : "newdir")));
        if (std::string(squatter) == "new.txt.temp")
            WriteTextFile(path, "somebody else's");
        else
            MakeFolders(path);
        ResultList list;
        EXPECT_FALSE(manager.CreateObjects(list));
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().m_severity, k_severityError);
        // The undo may remove only what this run created. The foreign object at the temporary name
        // is not one of those, and the tree below must be G0 with that object unharmed.
        manager.UncreateObjects(list);
        Tree tree = ReadTree(Root());
        Tree expected = ConflictScenario::G0();
        if (std::string(squatter) == "new.txt.temp")
            expected[std::string("new.txt.temp")] = "somebody else's";
        else
            expected[std::string("newdir.temp/")] = "";
        EXPECT_EQ(tree, expected) << Show(tree);
        // Clears the way so that the next round starts from G0 again. rmdir is enough because the
        // folder was made empty.
        if (std::string(squatter) == "new.txt.temp")
            unlink(path.c_str());
        else
            rmdir(path.c_str());
    }
}

// A dangling link at a temporary or trash name takes that name like any object: the plan picks
// other names and completes, and the link stays a link, pointing where it did.
TEST_F(ConflictExecution, ADanglingLinkAtATemporaryOrTrashNameIsPassedOver)
{
    const char* const squatters[] = {"new.txt.temp", "newdir.temp", "replaced.txt.Trash", "replace.Trash"};
    ConflictScenario::Make(Root(), ConflictScenario::G0());
    // The links are in place before the registration, unlike the squatters of the previous test,
    // so the names can still be chosen around them.
    for (const char* squatter : squatters)
        ASSERT_EQ(symlink((m_dir / "missing").c_str(), (Root() + "/" + squatter).c_str()), 0) << squatter;
    ASSERT_TRUE(ConflictScenario::Register(m_manager, Root()));
    ResultList list;
    ASSERT_TRUE(m_manager.CreateObjects(list)) << FirstError(list);
    for (const ConflictScenario::Output& output : ConflictScenario::Outputs())
        ASSERT_TRUE(ConflictScenario::Write(m_manager, Root(), output));
    ASSERT_TRUE(m_manager.ResolveConflicts(list)) << FirstError(list);
    Tree tree;
    for (const auto& [path, bytes] : ReadTree(Root()))
    {
        // ReadTree enters links without a trailing slash, so the squatters match their keys
        // exactly, even the two that stand where a folder would be. What remains must be G1.
        if (std::find(std::begin(squatters), std::end(squatters), path) == std::end(squatters))
            tree.emplace(path, bytes);
    }
    EXPECT_EQ(tree, ConflictScenario::G1()) << Show(tree);
    for (const char* squatter : squatters)
    {
        SCOPED_TRACE(squatter);
        // readlink does not terminate its result. The buffer is zeroed and one byte is held back,
        // so the text always ends in a zero.
        std::vector<char> target(256, 0);
        ASSERT_GT(readlink((Root() + "/" + squatter).c_str(), target.data(), target.size() - 1), 0);
        EXPECT_EQ(std::string(target.data()), m_dir / "missing");
    }
}

} // namespace

namespace
{

// An optional object that cannot be created is a warning; the rest is still created and moved.
TEST_F(ConflictExecution, AnOptionalObjectThatCannotBeCreatedIsAWarning)
{
    MakeFolders(Root());
    const ConflictResolution replace(k_conflictReplace);
    EXPECT_EQ(m_manager.AddFile(1, Key("opt.txt"), k_uninstallInfoNormal, replace, true).m_severity, 0);
    EXPECT_EQ(m_manager.AddFile(1, Key("z.txt"), k_uninstallInfoNormal, replace, false).m_severity, 0);
    // Placed after the registration so that the chosen temporary name is already settled and
    // creating opt.txt has to fail.
    WriteTextFile(ToNativePath(m_manager.GetPathForPass(1, Key("opt.txt"))), "somebody else's");
    ResultList list;
    // The creation still succeeds as a whole: the same collision that is an error for a required
    // object leaves one warning for an optional one.
    ASSERT_TRUE(m_manager.CreateObjects(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_severity, k_severityWarning);
    ASSERT_TRUE(m_manager.ResolveConflicts(list));
    // opt.txt does not appear, and the foreign file keeps its name and bytes. z.txt goes into
    // place empty: no writing was ever noted for it, which is different from an output that was
    // started and not completed.
    EXPECT_EQ(ReadTree(Root()), (Tree{{"opt.txt.temp", "somebody else's"}, {"z.txt", ""}}));
}

} // namespace
