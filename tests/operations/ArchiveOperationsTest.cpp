// The "archive" element through the real parser and passes: where each origin looks, the channel
// checks, the signature attribute's fields, open failures, views, the order of closing, and an
// archive made by an earlier install pass. Signed archives come from drqtool with a key that
// openssl makes at test time; an archive that fails its check is refused and never read, inside
// a nonfatal block and with the weak check as well.
#include "installer/operations/ArchiveOperations.h"

#include "core/Path.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "platform/Bundle.h"
#include "tests/operations/ChannelProbe.h"
#include "tests/operations/FileListRun.h"
#include "tests/support/BuildKey.h"
#include "tests/support/DrqArchives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteBytes;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;
using VelmoranTest::k_drqtool;
using VelmoranTest::MakeArchive;
using VelmoranTest::ProbeJournal;

// Runs archive elements against a temporary game folder that serves as the install path. Probes
// placed in the lists write what they see to m_seen, one string for each probe reached: the
// channel, a colon and the archive's name, with "+" where readme.txt can be found through it and
// "-" for an entry without an archive.
class ArchiveOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Has to come before m_installPath is set below, because it resets the same
        // InstallerState.
        Reset();
        RegisterOperationClasses();
        // The factory captures this fixture, so it may only be used while the fixture lives; each
        // SetUp registers it anew.
        RegisterOperationClass(VelmoranTest::k_probeClass,
                               [this](FileOperation*& operation, const char**)
                               {
                                   operation = new VelmoranTest::ChannelProbe(&m_seen);
                                   return InstallerStatus();
                               });
        MakeFolders(m_dir / "game");
        InstallerState->m_installPath = ToInternalPath(m_dir / "game/");
        // The second entry gives view="Data" a readme.txt of its own, so that view still earns the
        // "+".
        MakeArchive(m_dir / "game/payload.drq", {{"readme.txt", "hello"}, {"Data\\readme.txt", "inner"}});
    }
    // Bundle path, bootstrap paths and options are not held by the fixture, so what a test set
    // would otherwise reach the next test in the process.
    void TearDown() override
    {
        Reset();
        Velmoran::Platform::SetApplicationBundlePath("");
        SetBootstrapPaths("", "");
        // The signature test's last rounds leave the weak check at 1, which is undone here.
        const char* strong[] = {"test", "--weaksignaturecheck", ""};
        ParseCommandLineOptions(3, strong);
    }
    // Run does not call this, so several runs within one test share the install path and whatever
    // else these two objects hold.
    static void Reset()
    {
        InstallerState->Reset();
        ConflictManager->Reset();
    }

    // The channels seen by each probe of the list run in the engine's passes, the preloading pass
    // only with `preload` (the engine runs it while streaming); the results of severity 2 and more.
    std::vector<std::string> Run(const std::string& body, ResultList* results = nullptr,
                                 bool* completed = nullptr, bool preload = false)
    {
        // The probes append to the member, so without this a second Run in the same test would
        // also return the strings of the first.
        m_seen.clear();
        // Still alive when the open archives are checked below, so it is the passes that must have
        // closed them and not the destruction of the list.
        FileListRun run;
        EXPECT_EQ(InstallerStatus(),
                  run.Parse("<install><source location=\"user\"><target location=\"user\">" + body +
                            "</target></source></install>"));
        // The first pass that fails ends the run. A refused archive outside a nonfatal block
        // therefore leaves no strings from the probes behind it.
        bool done = true;
        for (const std::string pass : FileListRun::k_passes)
            if (done && (preload || pass != "Preload"))
                done = run.RunPass(pass);
        // A caller that passes `completed` judges the outcome itself; for the others an incomplete
        // run fails the test and prints the results.
        if (completed)
            *completed = done;
        else
            EXPECT_TRUE(done) << ::testing::PrintToString(run.m_results);
        if (results)
            *results = run.m_results;
        // Every archive is closed after the pass.
        EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
        return m_seen;
    }

    TempDir m_dir;
    // Filled by the probes through the pointer given to them in SetUp, and emptied at the start of
    // each Run.
    std::vector<std::string> m_seen;
};

TEST_F(ArchiveOperationsTest, EachOriginFindsItsFolder)
{
    MakeFolders(m_dir / "Updater.app/Contents/Resources");
    // Holds no readme.txt, so "0:skin.drq" is expected without the "+"; the same goes for
    // local.drq.
    MakeArchive(m_dir / "Updater.app/Contents/Resources/skin.drq", {{"a", "a"}});
    MakeFolders(m_dir / "installer");
    MakeArchive(m_dir / "installer/local.drq", {{"a", "a"}});
    // Names the application folder itself; the archive lies further down in Contents/Resources,
    // which the bundle origin has to add.
    Velmoran::Platform::SetApplicationBundlePath(m_dir / "Updater.app");
    SetBootstrapPaths(m_dir / "installer/Updater", ToInternalPath(m_dir / "installer/"));

    // Without a channel attribute the archive lands on channel 0, and `input` sets the channel
    // just as `channel` does: input="7" gives "7:payload.drq+". Without an origin, payload.drq is
    // still found in the game folder.
    struct Case
    {
        std::string attributes;
        std::string seen;
    } cases[] = {
        {"origin=\"disc\" path=\"payload.drq\"", "0:payload.drq+"},
        {"origin=\"source\" path=\"payload.drq\" channel=\"2\"", "2:payload.drq+"},
        {"origin=\"target\" path=\"payload.drq\" input=\"7\"", "7:payload.drq+"},
        {"origin=\"bundle\" path=\"skin.drq\"", "0:skin.drq"},
        {"origin=\"installer\" path=\"local.drq\"", "0:local.drq"},
        {"origin=\"root\" path=\"" + m_dir / "game/payload.drq" + "\"", "0:payload.drq+"},
        {"path=\"payload.drq\" view=\"Data\"", "0:payload.drq+"},
        // The view of a folder the archive lacks shows nothing.
        {"path=\"payload.drq\" view=\"Missing\"", "0:payload.drq"},
        {"path=\"absent.drq\" optional=\"1\"", "0:-"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        // One string is expected because the list has one probe and the preloading pass is left
        // out.
        EXPECT_EQ(std::vector<std::string>{c.seen},
                  Run("<archive " + c.attributes + "><pad_install_size/></archive>"));
    }
}

TEST_F(ArchiveOperationsTest, AttributesAreCheckedWhenParsedAndValidated)
{
    // An empty status stands for success. An unknown origin is refused while parsing, but a bad
    // channel or a missing path only in Validate. Channels 8 and -1 lie just outside the range, as
    // 7 is accepted in the test above, and "Disc" fails where "disc" works, so case counts.
    struct Case
    {
        const char* attributes;
        InstallerStatus parsed;
        InstallerStatus validated;
    } cases[] = {
        {"path=\"a.drq\" channel=\"8\"",
         {},
         {3, "Invalid channel 8. <ContactTechSupport> (OpenArchive::Validate)"}},
        {"path=\"a.drq\" channel=\"-1\"",
         {},
         {3, "Invalid channel -1. <ContactTechSupport> (OpenArchive::Validate)"}},
        {"channel=\"1\"", {}, {3, "Path left unspecified. <ContactTechSupport> (OpenArchive::Validate)"}},
        {"path=\"a.drq\" origin=\"Disc\"",
         {3, "Unrecognized origin \"Disc\". <ContactTechSupport> (OpenArchive::SetOrigin)"},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        FileListRun run;
        EXPECT_EQ(c.parsed, run.Parse(std::string("<install><archive ") + c.attributes + "/></install>"));
        // Validate runs after a refused parse too. In the "Disc" case it must succeed and report
        // nothing, so the parse error is returned by Parse alone.
        EXPECT_EQ(c.validated.m_severity == 0, run.RunPass("Validate"));
        EXPECT_EQ(c.validated.m_severity == 0 ? ResultList{} : ResultList{c.validated}, run.m_results);
    }
}

TEST_F(ArchiveOperationsTest, TheSignatureAttributeCarriesTheKeyBytesAndText)
{
    // The value is split at the slashes into modulus, exponent and text. In "123/1z9/" the pair 12
    // gives 0x12 and the 3 is dropped, then 1z gives 0x10 and the 9 is dropped. In "a1b2//text"
    // the missing exponent discards the modulus as well.
    struct Case
    {
        const char* value;
        std::vector<uint8_t> modulus;
        std::vector<uint8_t> exponent;
        const char* text;
    } cases[] = {
        {"a1B2/0c0D0e/signed by us", {0xA1, 0xB2}, {0x0C, 0x0D, 0x0E}, "signed by us"},
        // An odd last digit is ignored; a character that is no digit counts 0.
        {"123/1z9/", {0x12}, {0x10}, ""},
        // Without an exponent the publisher's key is used, and the check is still asked for.
        {"a1b2//text", {}, {}, ""},
        {"", {}, {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The list is only parsed and no pass runs, so a.drq need not exist.
        FileListRun run;
        ASSERT_EQ(InstallerStatus(), run.Parse(std::string("<install><archive path=\"a.drq\" signature=\"") +
                                               c.value + "\"/></install>"));
        // Searched by type, so the test does not depend on where the parser puts the operation in
        // the list.
        OpenArchive* open = nullptr;
        for (size_t i = 0; i < run.m_list.GetCount() && !open; ++i)
            open = dynamic_cast<OpenArchive*>(run.m_list.GetOperation(i));
        ASSERT_NE(nullptr, open);
        // Expected for each row: the presence of the attribute asks for the check, whatever key
        // its value yields.
        EXPECT_TRUE(open->m_checkSignature);
        EXPECT_EQ(c.modulus, std::vector<uint8_t>(open->m_keyModulus.Data(),
                                                  open->m_keyModulus.Data() + open->m_keyModulus.Size()));
        EXPECT_EQ(c.exponent, std::vector<uint8_t>(open->m_keyExponent.Data(),
                                                   open->m_keyExponent.Data() + open->m_keyExponent.Size()));
        EXPECT_EQ(c.text, open->m_signatureText);
    }
}

TEST_F(ArchiveOperationsTest, AnArchiveThatDoesNotOpenIsAnError)
{
    WriteTextFile(m_dir / "game/notanarchive.drq", std::string(4096, 'n'));
    WriteTextFile(m_dir / "game/empty.drq", "");
    // A folder with an archive's name is reported as not found, unlike the two files above, which
    // exist but fail to open with error 108.
    MakeFolders(m_dir / "game/folder.drq");
    const std::string game = m_dir / "game/";
    // The last path would lead back to the payload.drq that SetUp made, so it is the check of the
    // name that refuses it and not a missing file.
    struct Case
    {
        const char* path;
        std::string message;
    } cases[] = {
        {"absent.drq", "<File" + game + "absent.drqNotFound> <ContactTechSupport> (OpenArchive::Execute)"},
        {"notanarchive.drq",
         "<Error108Opening" + game + "notanarchive.drq> <ContactTechSupport> (OpenArchive::Execute)"},
        {"empty.drq", "<Error108Opening" + game + "empty.drq> <ContactTechSupport> (OpenArchive::Execute)"},
        {"folder.drq", "<File" + game + "folder.drqNotFound> <ContactTechSupport> (OpenArchive::Execute)"},
        {"..\\game\\payload.drq", "The name \"..\\game\\payload.drq\" does not stay inside its folder. "
                                  "<ContactTechSupport> (OpenArchive::Execute)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        ResultList results;
        bool completed = true;
        // The archive's entry is there (handle 0) also inside a nonfatal block, so its end tag
        // pops it and not the enclosing archive.
        std::vector<std::string> seen =
            Run(std::string("<archive path=\"payload.drq\" channel=\"1\"><nonfatal><archive path=\"") +
                    c.path + "\"><pad_install_size/></archive><pad_install_size/></nonfatal></archive>",
                &results, &completed);
        EXPECT_TRUE(completed);
        // The first probe sits inside the failed archive and sees its empty entry on channel 0
        // beside the outer archive; the second comes after the end tag and sees the outer one
        // alone.
        EXPECT_EQ((std::vector<std::string>{"0:- 1:payload.drq+", "1:payload.drq+"}), seen);
        // The same path without the nonfatal block must stop the run with exactly one error.
        FileListRun plain;
        ASSERT_EQ(InstallerStatus(),
                  plain.Parse(std::string("<install><source location=\"user\"><archive path=\"") + c.path +
                              "\"/></source></install>"));
        EXPECT_FALSE(plain.RunAllPasses());
        ASSERT_EQ(1u, plain.m_results.size());
        EXPECT_EQ(k_severityError, plain.m_results[0].m_severity);
        // The messages end in OpenArchive::Execute, so Validate lets these paths through and the
        // failure comes only when the archive is opened.
        EXPECT_EQ(c.message, plain.m_results[0].m_message);
        EXPECT_EQ(nullptr, KFileGetNextArchive(nullptr));
    }
}

TEST_F(ArchiveOperationsTest, ThePreloadingPassOpensTheArchivesToo)
{
    // The probe is reached twice, once while preloading and once in the later pass, and must find
    // the archive on channel 6 both times.
    EXPECT_EQ((std::vector<std::string>{"preload 6:payload.drq+", "6:payload.drq+"}),
              Run("<archive path=\"payload.drq\" channel=\"6\"><pad_install_size/></archive>", nullptr,
                  nullptr, true));
}

TEST_F(ArchiveOperationsTest, ArchivesCloseInReverseOrderWhateverTheirChannel)
{
    // Has no readme.txt, which keeps its strings free of the "+" and easy to tell from those of
    // payload.drq.
    MakeArchive(m_dir / "game/second.drq", {{"b", "b"}});
    EXPECT_EQ((std::vector<std::string>{"3:payload.drq+ 5:second.drq", "3:payload.drq+"}),
              Run("<archive path=\"payload.drq\" channel=\"3\"><archive path=\"second.drq\" channel=\"5\">"
                  "<pad_install_size/></archive><pad_install_size/></archive>"));
    // The nesting is swapped, so the inner archive now has the lower channel. Closing by highest
    // channel would pass the case above but leave "3:payload.drq+" here instead of "5:second.drq".
    EXPECT_EQ((std::vector<std::string>{"3:payload.drq+ 5:second.drq", "5:second.drq"}),
              Run("<archive path=\"second.drq\" channel=\"5\"><archive path=\"payload.drq\" channel=\"3\">"
                  "<pad_install_size/></archive><pad_install_size/></archive>"));
}

TEST_F(ArchiveOperationsTest, AnArchiveMadeInAnEarlierPassIsFoundWhereThatPassLeftIt)
{
    // Pass 1 makes Data\new.drq (registered by the probe of the engine's tests); pass 2 reads it.
    ProbeJournal journal;
    // Takes the place of the fixture's ChannelProbe for this test. The journal is declared before
    // `run`, so it outlives the operations in the list.
    VelmoranTest::Probe::Install(journal);
    FileListRun run;
    const std::string archive = ToInternalPath(m_dir / "game/Data/new.drq");
    ASSERT_EQ(InstallerStatus(),
              run.Parse("<multipass_install><pass><pad_install_size register=\"" + archive +
                        "\"/></pass><pass><target location=\"user\"><archive origin=\"target\" "
                        "path=\"Data\\new.drq\" channel=\"4\"/></target></pass></multipass_install>"));
    // The passes are run one by one because the archive has to be written between ConflictCheck
    // and Execute.
    for (const char* pass : {"Validate", "Size", "ConflictCheck"})
        ASSERT_TRUE(run.RunPass(pass)) << pass << ::testing::PrintToString(run.m_results);
    ResultList created;
    // Has to follow ConflictCheck and precede GetPathForPass, which is asked below for the name in
    // use during the passes.
    ASSERT_TRUE(ConflictManager->CreateObjects(created));
    // What the first pass writes lies under its temporary name until the resolution.
    const std::string written = ToNativePath(ConflictManager->GetPathForPass(1, archive));
    // If both names were the same, the Execute pass would prove nothing about finding the
    // temporary one.
    ASSERT_NE(m_dir / "game/Data/new.drq", written);
    // Clears whatever may already lie under that name; the result is ignored because a missing
    // file is fine.
    std::remove(written.c_str());
    MakeArchive(written, {{"readme.txt", "from pass 1"}});
    // The element asks for Data\new.drq, while the test wrote only the temporary name, so success
    // means that the path was mapped to it.
    EXPECT_TRUE(run.RunPass("Execute")) << ::testing::PrintToString(run.m_results);
    EXPECT_TRUE(run.m_results.empty());
}

// Signed archives: a key pair made by openssl, the archive signed by drqtool, the public key
// written into the attribute as little-endian hexadecimal.
class SignedArchiveTest : public ArchiveOperationsTest
{
protected:
    // The base comes first because it makes the game folder that the archives are written to. A
    // failed ASSERT in here keeps the test body from running.
    void SetUp() override
    {
        ArchiveOperationsTest::SetUp();
        for (const char* name : {"key", "other"})
            ASSERT_EQ(0,
                      RunProgram({"openssl", "genrsa", "-out", m_dir / (std::string(name) + ".pem"), "1024"},
                                 {.error = "/dev/null", .seconds = 60})
                          .status);
        // "unsigned" stays as it is made here, and "built" is signed only by the test that uses
        // the build's key.
        for (const char* name : {"signed", "flipped", "unsigned", "wrongkey", "texted", "built"})
            MakeArchive(m_dir / ("game/" + std::string(name) + ".drq"), {{"readme.txt", name}});
        for (const char* name : {"signed", "flipped"})
            ASSERT_EQ(0, RunProgram({k_drqtool, "sign", m_dir / ("game/" + std::string(name) + ".drq"),
                                     "--private-key", m_dir / "key.pem"})
                             .status);
        // Validly signed, but with the key that never goes into m_key.
        ASSERT_EQ(0, RunProgram({k_drqtool, "sign", m_dir / "game/wrongkey.drq", "--private-key",
                                 m_dir / "other.pem"})
                         .status);
        ASSERT_EQ(0, RunProgram({k_drqtool, "sign", m_dir / "game/texted.drq", "--private-key",
                                 m_dir / "key.pem", "--text", "PATCH"})
                         .status);
        // One byte of the signed archive's contents changed.
        Velmoran::Testing::Bytes bytes = ReadBytes(m_dir / "game/flipped.drq");
        // Flipping one bit guarantees a different byte and keeps the file's length. It must happen
        // after signing, so that the signature belongs to the old contents.
        bytes[bytes.size() / 3] ^= 0x40;
        WriteBytes(m_dir / "game/flipped.drq", bytes);

        std::string modulus =
            RunProgram({"openssl", "rsa", "-in", m_dir / "key.pem", "-noout", "-modulus"}).output;
        // openssl prints "Modulus=" before the digits and a line end after them. Both must go, or
        // the pairs taken from the end below would be shifted.
        modulus = modulus.substr(modulus.find('=') + 1);
        modulus.erase(modulus.find_last_not_of("\r\n") + 1);
        // Takes the digits in pairs from the end, which reverses the bytes but not the digits
        // within one: A1B2C3 becomes C3B2A1.
        for (size_t i = modulus.size(); i >= 2; i -= 2)
            m_key += modulus.substr(i - 2, 2);
        // The public exponent 65537, openssl's default, is 01 00 01 in bytes and so reads the same
        // in either byte order.
        m_key += "/010001";
    }

    // The channels each probe saw for the archive inside the block around it.
    // `text` follows the key in the attribute ("/text").
    std::vector<std::string> RunSigned(const std::string& name, const std::string& around,
                                       ResultList& results, bool& completed, const std::string& text = "")
    {
        // With "/PATCH" as `text` the attribute becomes modulus/010001/PATCH.
        const std::string inner = "<archive path=\"" + name + ".drq\" channel=\"2\" signature=\"" + m_key +
                                  text + "\"><pad_install_size/></archive>";
        // `around` is a bare tag name: "nonfatal" wraps the inner archive in that element, and an
        // empty one leaves it directly inside the outer archive. The last probe shows whether the
        // outer archive is still there afterwards.
        return Run("<archive path=\"payload.drq\" channel=\"0\">" +
                       (around.empty() ? inner : "<" + around + ">" + inner + "</" + around + ">") +
                       "<pad_install_size/></archive>",
                   &results, &completed);
    }

    // Modulus and exponent of key.pem joined by a slash, without a text.
    std::string m_key;
};

TEST_F(SignedArchiveTest, OnlyTheRightKeysSignatureOpensTheArchive)
{
    ResultList results;
    bool completed = false;
    EXPECT_EQ((std::vector<std::string>{"0:payload.drq+ 2:signed.drq+", "0:payload.drq+"}),
              RunSigned("signed", "", results, completed));
    EXPECT_TRUE(completed);
    EXPECT_TRUE(results.empty()) << ::testing::PrintToString(results);

    // Changed contents, no signature and a foreign key must all be refused with the same message.
    for (const char* name : {"flipped", "unsigned", "wrongkey"})
    {
        for (bool weak : {false, true})
        {
            // Set in the strict rounds too, because the option persists and the previous name's
            // rounds ended with the weak check on.
            const char* argv[] = {"test", "--weaksignaturecheck", weak ? "1" : ""};
            ASSERT_TRUE(ParseCommandLineOptions(3, argv).ok);
            for (const char* around : {"", "nonfatal"})
            {
                SCOPED_TRACE(std::string(name) + (weak ? " weak" : "") + " " + around);
                std::vector<std::string> seen = RunSigned(name, around, results, completed);
                const std::string corrupt =
                    "<File" + m_dir / "game/" + name + ".drqIsCorrupt> <TryDownloadingAgain>";
                // Either the weak check or the nonfatal block is enough to let the run complete.
                if (weak || *around)
                {
                    // The install goes on without the archive: its entry is empty, the outer
                    // archive stays pushed.
                    EXPECT_TRUE(completed);
                    EXPECT_EQ((std::vector<std::string>{"0:payload.drq+ 2:-", "0:payload.drq+"}), seen);
                    // The weak check turns the error into a single warning, with or without the
                    // block. Under the strict check the nonfatal block leaves no result at all.
                    EXPECT_EQ(weak ? ResultList({{k_severityWarning, corrupt}}) : ResultList(), results);
                }
                else
                {
                    EXPECT_FALSE(completed);
                    // The run stops at the refused archive, so neither the probe inside it nor the
                    // one after it is reached.
                    EXPECT_TRUE(seen.empty());
                    EXPECT_EQ((ResultList{{k_severityError, corrupt}}), results);
                }
            }
        }
    }
}

TEST_F(SignedArchiveTest, TheSignedTextMustMatch)
{
    ResultList results;
    bool completed = false;
    EXPECT_EQ((std::vector<std::string>{"0:payload.drq+ 2:texted.drq+", "0:payload.drq+"}),
              RunSigned("texted", "", results, completed, "/PATCH"));
    EXPECT_TRUE(results.empty()) << ::testing::PrintToString(results);
    // The key is right in both rounds and the archive was signed with "PATCH", so leaving the text
    // out is refused just like giving another one.
    for (const char* text : {"", "/OTHER"})
    {
        SCOPED_TRACE(text);
        RunSigned("texted", "", results, completed, text);
        EXPECT_FALSE(completed);
        EXPECT_EQ(1u, results.size());
    }
}

TEST_F(SignedArchiveTest, TheBuildsKeyIsTheDefault)
{
    // The next step signs with the build's key, so the test is skipped where there is none.
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    VelmoranTest::SignWithBuildKey(m_dir / "game/built.drq", "");
    ResultList results;
    bool completed = false;
    // The attribute brings no key of its own, so the archive opens only if the build's key is used
    // for the check.
    EXPECT_EQ(std::vector<std::string>{"0:built.drq+"},
              Run("<archive path=\"built.drq\" signature=\"\"><pad_install_size/></archive>", &results,
                  &completed));
    EXPECT_TRUE(completed) << ::testing::PrintToString(results);
}

TEST_F(SignedArchiveTest, WithoutAKeyTheBuiltInOneIsStillChecked)
{
    // signed.drq has an intact signature, but from the test's key. Its refusal shows that an
    // attribute without a key does not turn the check off and does not accept just any signer.
    ResultList results;
    bool completed = true;
    std::vector<std::string> seen = Run(
        "<archive path=\"signed.drq\" signature=\"\"><pad_install_size/></archive>", &results, &completed);
    EXPECT_FALSE(completed);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(k_severityError, results[0].m_severity);
    EXPECT_NE(std::string::npos, results[0].m_message.find("IsCorrupt"));
}

} // namespace
