/*
 * Compares sections of the installer's file list with exact expected text. The fixture opens
 * list.xml in the test's folder, and a section given the shared writer appends to it, so two calls
 * in one test are expected as one joined text. Closing the writer comes before reading the file
 * back. A patch archive is opened only by tests that need one, and several tests first run a
 * section without it to see the bare output. The setup and closing sections get writers of their
 * own, because the first creates its file itself and the second closes the writer it is given.
 */
#include "installer/patcher/FileListSectionsInternal.h"

#include "archive/KFile.h"
#include "archive/KeySettings.h"
#include "installer/services/InstallerResources.h"
#include "tests/patcher/PlannerFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::ArchivedFile;

namespace
{

// The text with every "\n" made CR LF, as the file list's lines end.
std::string Lines(const std::string& text)
{
    std::string out;
    // Each line feed gains a carriage return, so expected text must be written with "\n" alone:
    // "a\nb" becomes four bytes, while "\r\n" would come out as CR CR LF.
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const std::string k_banner2 = "  <!-- " + std::string(72, '=') + " -->";
// Built from k_banner2, so it has to stay below it: constants of one file are initialized in the
// order they stand. The post-patch section is indented by this one extra space.
const std::string k_banner3 = " " + k_banner2;

// Sections written into a file of the test's folder, with the patch archive (when one is made)
// open as the generator has it.
class Sections : public Velmoran::Testing::PlannerTest
{
protected:
    void SetUp() override
    {
        PlannerTest::SetUp();
        m_list = m_dir / "list.xml";
        ASSERT_EQ(m_writer.Create(m_list).m_severity, 0);
    }

    void TearDown() override
    {
        // The handle stays null in a test that opened no archive. Closing comes before the base
        // class tears down its part.
        if (m_archive)
            KFileCloseArchiveQuietly(m_archive);
        PlannerTest::TearDown();
    }

    void OpenArchive(const std::vector<ArchivedFile>& files)
    {
        const std::string path = m_dir / "patch.DRQ";
        Archive(path, files);
        // A failed ASSERT in a helper ends only the helper; the calling test runs on.
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 1000, 0, &m_archive));
    }

    std::string Written()
    {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(m_writer.Close().m_severity, 0);
        return ReadTextFile(m_list);
    }

    std::string m_list;
    LineWriter m_writer;
    KFileArchiveHandle m_archive = nullptr;
    PatchCommands m_commands;
};

TEST_F(Sections, TheSetupSectionCreatesTheListWithTheVersionAndTheKey)
{
    // Holds the four characters '&', '<', '>' and '"', which the log attribute below must show as
    // entities.
    m_commands.patchVersion = "2.0.6 & <b>\"";
    LineWriter writer;
    ASSERT_EQ(WriteSetupSection(writer, m_commands).m_severity, 0);
    ASSERT_EQ(writer.Close().m_severity, 0);
    const std::string path = ToNativePath(GetTemporaryDataFolder()) + "InstallerFileList.xml";
    const std::string text = ReadTextFile(path);
    // The text is already in memory, so the file can go before an assertion might end the test.
    std::remove(path.c_str());
    const std::string keyStart = "  <replace symbol=\"PublicKey\" with=\"";
    const size_t key = text.find(keyStart);
    ASSERT_NE(key, std::string::npos);
    // 529 is 512 digits, '/', 8 digits, '/' and the 7 letters of "ARCHIVE". The key is cut from
    // the output itself, so the comparison below proves only its place and length; its content is
    // checked after that.
    const std::string keyText = text.substr(key + keyStart.size(), 529);
    EXPECT_EQ(text, Lines("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install>\n\n" + k_banner2 +
                          "\n  <!-- Setup -->\n" + k_banner2 +
                          "\n  <pad_install_size megabytes=\"50\" />\n"
                          "  <log message=\"2.0.6 &amp; &lt;b&gt;&quot;\" />\n" +
                          keyStart + keyText + "\" />\n"));

    // Read back as the archive element's signature attribute is: three fields at '/', each key
    // field two hexadecimal digits a byte, in the order of the build's little-endian numbers.
    const size_t first = keyText.find('/');
    const size_t second = keyText.find('/', first + 1);
    ASSERT_EQ(first, 512u);
    ASSERT_EQ(second, 521u);
    EXPECT_EQ(keyText.substr(second + 1), "ARCHIVE");
    // Takes two digits at a time, so "0100" gives the bytes 1 and 0. A last digit without a
    // partner would be ignored, but the positions asserted above leave even lengths.
    auto decode = [](const std::string& hex)
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    EXPECT_EQ(decode(keyText.substr(0, first)),
              std::vector<uint8_t>(std::begin(Velmoran::Darqa::k_defaultModulus),
                                   std::end(Velmoran::Darqa::k_defaultModulus)));
    EXPECT_EQ(decode(keyText.substr(first + 1, second - first - 1)),
              std::vector<uint8_t>(std::begin(Velmoran::Darqa::k_defaultExponent),
                                   std::end(Velmoran::Darqa::k_defaultExponent)));
}

TEST_F(Sections, TheDeleteListDeletesWhatIsThereOnceEach)
{
    const std::string game =
        MakeGame("Game", {"Interface/Old.txt", "a & b.txt", "Notes.app", "Launcher.app/x", "Cache/y"});
    // Lines end in CR LF, LF and a lone CR, and each ending must separate names. The first two
    // names differ only in case and count as one. Missing.txt does not exist, and x exists only
    // inside Launcher.app, so neither gives an element.
    OpenArchive(
        {{"delete.lst", "interface\\old.TXT\r\nInterface\\Old.txt\nLauncher.app\r\nCache\rMissing.txt\n"
                        "a & b.txt\nNotes.app\nx\n"}});
    ASSERT_EQ(WriteDeleteListSection(m_writer, m_commands, game).m_severity, 0);
    // The names come out sorted without regard to case, and the first spelling of a repeated name
    // is kept. What is on the disk chooses the type: Notes.app is a plain file, while Launcher.app
    // is a folder and goes with its contents.
    EXPECT_EQ(Written(), Lines("\n" + k_banner2 + "\n  <!-- Remove hard disk files -->\n" + k_banner2 +
                               "\n  <!-- handle delete list -->\n  <target location=\"user\">\n"
                               "   <delete type=\"file\" path=\"a &amp; b.txt\" />\n"
                               "   <delete type=\"folder\" path=\"Cache\" optional=\"1\" />\n"
                               "   <delete type=\"file\" path=\"interface\\old.TXT\" />\n"
                               "   <delete type=\"recursive_folder\" path=\"Launcher.app\" />\n"
                               "   <delete type=\"file\" path=\"Notes.app\" />\n"
                               "  </target>\n"));
}

TEST_F(Sections, ADeleteListThatIsMissingOrLeavesTheGameEndsTheSection)
{
    const std::string game = MakeGame("Game", {"a.txt"});
    const std::string header =
        Lines("\n" + k_banner2 + "\n  <!-- Remove hard disk files -->\n" + k_banner2 + "\n");
    // No archive is open yet, so the list cannot be found.
    const InstallerStatus missing = WriteDeleteListSection(m_writer, m_commands, game);
    EXPECT_EQ(missing.m_severity, 3);
    EXPECT_NE(missing.m_message.find("delete.lst"), std::string::npos) << missing;

    // The second name leads back into the game folder, but it climbs out on the way and is refused
    // for that.
    OpenArchive({{"delete.lst", "a.txt\n..\\Game\\a.txt\n"}});
    const InstallerStatus outside = WriteDeleteListSection(m_writer, m_commands, game);
    EXPECT_EQ(outside.m_severity, 3);
    EXPECT_EQ(
        outside.m_message,
        "The name \"..\\Game\\a.txt\" in delete.lst, line 2, leaves the game folder. <ContactTechSupport>");
    EXPECT_EQ(Written(), header + header);
}

TEST_F(Sections, ADeleteListNameThatIsNotUTF8IsRefusedAtItsLine)
{
    const std::string game = MakeGame("Game", {"a.txt", "Caf\xC3\xA9.txt"});
    // FF never occurs in UTF-8, C3 needs a following byte, C0 AF is '/' in two bytes instead of
    // one, and ED A0 80 encodes the surrogate D800. The overlong literal is split before "a.txt"
    // because the 'a' would otherwise be read as another digit of the escape.
    struct Case
    {
        const char* label;
        std::string list;
        std::string message; // empty: accepted
    } cases[] = {
        {"a two-byte letter", "a.txt\nCaf\xC3\xA9.txt\n", ""},
        {"a stray byte", "a.txt\nb\xFF.txt\n",
         "The name \"b\\xFF.txt\" in delete.lst, line 2, is not valid UTF-8. <ContactTechSupport>"},
        {"a cut sequence", "Caf\xC3\n", "The name \"Caf\\xC3\" in delete.lst, line 1, is not valid UTF-8. "
                                        "<ContactTechSupport>"},
        {"an overlong slash", "x\xC0\xAF..\xC0\xAF" "a.txt\n",
         "The name \"x\\xC0\\xAF..\\xC0\\xAFa.txt\" in delete.lst, line 1, is not valid UTF-8. <ContactTechSupport>"},
        {"a surrogate", "\xED\xA0\x80.txt\n",
         "The name \"\\xED\\xA0\\x80.txt\" in delete.lst, line 1, is not valid UTF-8. <ContactTechSupport>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        OpenArchive({{"delete.lst", c.list}});
        const InstallerStatus status = WriteDeleteListSection(m_writer, m_commands, game);
        EXPECT_EQ(status.m_severity, c.message.empty() ? 0 : 3);
        EXPECT_EQ(status.m_message, c.message);
    }
}

TEST_F(Sections, PatchNotesAreRepackedWhenTheArchivesHoldThem)
{
    RepackItemList items;
    ASSERT_EQ(WritePatchNotesSection(m_writer, "C:\\Game & Co\\", items).m_severity, 0);
    OpenArchive({{"Patch.txt", "notes"}});
    ASSERT_EQ(WritePatchNotesSection(m_writer, "C:\\Game & Co\\", items).m_severity, 0);
    // The notes are written straight into the section, not queued for a later one. The size of 5
    // below is the length of "notes".
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(Written(),
              Lines("    <!-- patch notes -->\n    <repack_into type=\"file\" conflict=\"replace\">\n"
                    "    </repack_into>\n"
                    "    <!-- patch notes -->\n    <repack_into type=\"file\" conflict=\"replace\">\n"
                    "     <nonfatal><repack input0_channel1=\"Patch.txt\" to=\"C:\\Game &amp; "
                    "Co\\Patch.txt\" size=\"5\" /></nonfatal>\n"
                    "    </repack_into>\n"));
}

TEST_F(Sections, PostPatchAndClosing)
{
    ASSERT_EQ(WritePostPatchSection(m_writer, m_commands).m_severity, 0);
    m_commands.launcher = "Orrenhold & Co.app";
    ASSERT_EQ(WritePostPatchSection(m_writer, m_commands).m_severity, 0);
    const std::string post =
        Lines("\n" + k_banner3 + "\n   <!-- Post-patch actions -->\n" + k_banner3 + "\n");
    // The first call had no launcher and gives only the heading; the second adds the launch
    // element with its '&' escaped.
    EXPECT_EQ(Written(), post + post + Lines("    <launch_on_shutdown path=\"Orrenhold &amp; Co.app\" />\n"));

    struct Case
    {
        int32_t count;
        std::string text;
    };
    const Case cases[] = {
        {0, "\n</install>\n"},
        {2, "  </archive>\n  </archive>\n\n</install>\n"},
        {-1, "\n</install>\n"},
    };
    // The count is the number of archive elements still to close: 2 gives two closing tags, while
    // 0 and -1 give none.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.count);
        LineWriter writer;
        ASSERT_EQ(writer.Create(m_list).m_severity, 0);
        ASSERT_EQ(WriteClosingSection(writer, c.count).m_severity, 0);
        // The section has closed the writer itself, so the file can be read at once.
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_EQ(ReadTextFile(m_list), Lines(c.text));
    }
}

} // namespace
