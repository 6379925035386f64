/*
 * Checks how XMLParser reads a document from an IO unit, feeds it to Expat and passes the results
 * to its virtual handlers. RecordingParser overrides those handlers and logs the calls, while
 * MemoryDocument supplies bytes from memory, records the reads and can be told to fail. A test
 * runs InternalLoad and then compares the status, the order of events and the reads. On success
 * the order is begin, elements, end; after an XML or read error the end call does not come.
 */
#include "installer/services/XMLParser.h"

#include "installer/services/SymbolTable.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

using Velmoran::IOUnit;
using Velmoran::k_ioGetSize;
using Velmoran::k_ioRead;
using Velmoran::Testing::IOCall;
using Velmoran::Testing::IOMemoryUnit;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// Records every call in order and answers start elements from a rule.
class RecordingParser : public XMLParser
{
public:
    // A start is logged as "<name" with its attributes and no closing bracket, an end as "/name".
    std::vector<std::string> m_events;
    // Kept apart from the events because Expat may deliver one run of text in several pieces, and
    // their number should not matter to a test.
    std::string m_text;
    // Receives the element name and the number of events so far, this one included. When it is not
    // set, each start succeeds.
    std::function<InstallerStatus(const std::string&, size_t)> m_onStart;

private:
    InstallerStatus BeginParse() override
    {
        m_events.push_back("begin");
        return InstallerStatus();
    }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        std::string event = std::string("<") + name;
        // Expat passes names and values in turn, ended by a null pointer, hence the step of two.
        for (const char** a = attributes; *a; a += 2)
        {
            event += std::string(" ") + a[0] + "=" + a[1];
        }
        m_events.push_back(event);
        return m_onStart ? m_onStart(name, m_events.size()) : InstallerStatus();
    }
    InstallerStatus CharacterData(const char* text, int length) override
    {
        // Expat's text has no terminating NUL, so the length must be used.
        m_text.append(text, size_t(length));
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char* name) override
    {
        m_events.push_back(std::string("/") + name);
        return InstallerStatus();
    }
    InstallerStatus EndParse() override
    {
        m_events.push_back("end");
        return InstallerStatus();
    }
};

// A unit over the bytes whose calls the test reads afterwards; released by the holder.
struct MemoryDocument
{
    explicit MemoryDocument(const std::string& text)
        : m_unit(IOMemoryUnit::Create(std::vector<uint8_t>(text.begin(), text.end())))
    {
    }
    // The document holds the unit for the test, so it must outlive the load and any look at the
    // recorded reads.
    ~MemoryDocument() { IOUnit::ReleaseQuietly(m_unit); }
    std::vector<IOCall> Reads() const { return m_unit->Transfers(); }
    IOMemoryUnit* m_unit;
};

// "<r>" + filler + "</r>" of exactly `size` bytes.
std::string DocumentOfSize(size_t size)
{
    // The two tags take seven bytes, so size must be at least 7, or the unsigned subtraction would
    // wrap. A size of 20 gives 13 letters.
    return "<r>" + std::string(size - 7, 'a') + "</r>";
}

TEST(XMLParser, FeedsTheDocumentIn128KiBChunks)
{
    struct Case
    {
        size_t size;
        std::vector<IOCall> reads;
    };
    // One byte past 131072 costs a second read of length 1, while exactly two chunks take two
    // reads and no empty third one, since the size is asked for first.
    const Case cases[] = {
        {131072, {{k_ioRead, 0, 131072}}},
        {131073, {{k_ioRead, 0, 131072}, {k_ioRead, 131072, 1}}},
        {262144, {{k_ioRead, 0, 131072}, {k_ioRead, 131072, 131072}}},
        {20, {{k_ioRead, 0, 20}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        MemoryDocument document(DocumentOfSize(c.size));
        RecordingParser parser;
        EXPECT_EQ(parser.InternalLoad(document.m_unit, "doc.xml"), InstallerStatus());
        EXPECT_EQ(document.Reads(), c.reads);
        EXPECT_EQ(parser.m_events, (std::vector<std::string>{"begin", "<r", "/r", "end"}));
        EXPECT_EQ(parser.m_text.size(), c.size - 7);
    }
}

// The opening tag is 9 bytes and 131062 letters follow, so the first byte of the two-byte
// character is at offset 131071, the last of the first chunk.
TEST(XMLParser, CharacterSplitAcrossChunksReadsAsLxmlReadsIt)
{
    TempDir dir;
    // The two bytes of U+00E9 sit on either side of the chunk boundary, the three of U+20AC a
    // little later.
    std::string text = "<r a='1'>" + std::string(131072 - 9 - 1, 'x') + "\xc3\xa9 \xe2\x82\xac & &#233;</r>";
    // The text is built with a bare ampersand, which XML does not allow, so it becomes an entity
    // before use.
    text.replace(text.find(" & "), 3, " &amp; ");
    const std::string path = dir / "split.xml";
    WriteTextFile(path, text);

    MemoryDocument document(text);
    RecordingParser parser;
    EXPECT_EQ(parser.InternalLoad(document.m_unit, path), InstallerStatus());
    // Confirms that the text really crossed a chunk boundary; with one read the test would prove
    // nothing.
    EXPECT_EQ(document.Reads().size(), 2u);
    EXPECT_EQ(parser.m_events[1], "<r a=1");

    const auto oracle = RunProgram({"/usr/bin/python3", VELMORAN_TEST_DIR "/xml_oracle.py", "text", path});
    ASSERT_EQ(oracle.status, 0);
    EXPECT_EQ(parser.m_text, oracle.output);
}

TEST(XMLParser, ExpatErrorsNameTheLineAndTheDocument)
{
    struct Case
    {
        const char* name;
        std::string text;
        const char* message;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"empty", "", "Expat: no element found at line 1 of \"dir/empty.xml\".", {"begin"}},
        {"unclosed", "<r>\n<a>\n</r>", "Expat: mismatched tag at line 3 of \"dir/unclosed.xml\".",
         {"begin", "<r", "<a"}},
        {"second root", "<r/>\n\n<s/>", "Expat: junk after document element at line 3 of \"dir/second root.xml\".",
         {"begin", "<r", "/r"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MemoryDocument document(c.text);
        RecordingParser parser;
        // The path goes in with a backslash and appears in the message with a slash.
        const InstallerStatus status = parser.InternalLoad(document.m_unit, std::string("dir\\") + c.name + ".xml");
        EXPECT_EQ(status.m_severity, 3);
        EXPECT_EQ(status.m_message, std::string(c.message) + " <ContactTechSupport> (XMLParser::InternalLoad)");
        EXPECT_EQ(parser.m_events, c.events); // no end of parse after an XML error
    }
}

TEST(XMLParser, HandlerResultsMergeAndNeverStopTheParse)
{
    MemoryDocument document("<r><a/><b/><c/></r>");
    RecordingParser parser;
    // The root reports an error, yet its children are still visited, and their successes do not
    // overwrite it.
    parser.m_onStart = [](const std::string& name, size_t) -> InstallerStatus
    { return name == "r" ? InstallerStatus(3, "first") : InstallerStatus(); };
    EXPECT_EQ(parser.InternalLoad(document.m_unit, "doc"), InstallerStatus(3, "first"));
    EXPECT_EQ(parser.m_events,
              (std::vector<std::string>{"begin", "<r", "<a", "/a", "<b", "/b", "<c", "/c", "/r", "end"}));

    MemoryDocument warnings("<r><a/><b/></r>");
    RecordingParser later;
    later.m_onStart = [](const std::string& name, size_t) -> InstallerStatus
    { return name == "r" ? InstallerStatus() : InstallerStatus(2, name == "a" ? "A" : "B"); };
    // Of two results with equal severity the later one wins, so "B" replaces "A".
    EXPECT_EQ(later.InternalLoad(warnings.m_unit, "doc"), InstallerStatus(2, "B"));
}

TEST(XMLParser, SizeAndReadFailuresParseNothing)
{
    {
        MemoryDocument document("<r/>");
        document.m_unit->FailOn(k_ioGetSize);
        RecordingParser parser;
        const InstallerStatus status = parser.InternalLoad(document.m_unit, "a\\b.xml");
        EXPECT_EQ(status, InstallerStatus(3, "<Error0GettingSizeOfa/b.xml> (XMLParser::InternalLoad)"));
        // Without a size the parse does not begin, so not even BeginParse is called.
        EXPECT_TRUE(parser.m_events.empty());
    }
    {
        MemoryDocument document(DocumentOfSize(200000));
        // 200000 bytes need two reads and the second one fails. The first chunk has already been
        // parsed by then, which is why the root's start is in the log.
        document.m_unit->FailOn(k_ioRead, 1);
        RecordingParser parser;
        const InstallerStatus status = parser.InternalLoad(document.m_unit, "\\usr\\doc.xml");
        EXPECT_EQ(status, InstallerStatus(3, "<MediaError0Reading/usr/doc.xmlonDisk/> <ContactTechSupport> "
                                             "(XMLParser::InternalLoad)"));
        EXPECT_EQ(parser.m_events, (std::vector<std::string>{"begin", "<r"}));
    }
}

TEST(XMLParser, LoadFromFileOpensFirst)
{
    TempDir dir;
    RecordingParser missing;
    const InstallerStatus status = missing.LoadXMLFromFile(dir / "none.xml");
    EXPECT_EQ(status, InstallerStatus(3, "<CouldntOpenFile" + (dir / "none.xml") +
                                             "> <ContactTechSupport> (InstallerFile::Open)"));
    // A file that cannot be opened is reported by InstallerFile, before the first handler runs.
    EXPECT_TRUE(missing.m_events.empty());

    WriteTextFile(dir / "doc.xml", "<r>t</r>");
    RecordingParser parser;
    EXPECT_EQ(parser.LoadXMLFromFile(dir / "doc.xml"), InstallerStatus());
    EXPECT_EQ(parser.m_text, "t");
    // One parser reads several documents.
    EXPECT_EQ(parser.LoadXMLFromFile(dir / "doc.xml"), InstallerStatus());
    // The recorder adds to its text across loads, so a doubled text means that the second load was
    // complete too.
    EXPECT_EQ(parser.m_text, "tt");
}

TEST(XMLParser, EntityExpansionIsBoundedAndExternalEntitiesAreNotLoaded)
{
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lollollollollollol\">\n";
    // Each entity refers ten times to the one below, so lol9 stands for 10^9 copies of an 18-byte
    // text.
    for (int i = 1; i <= 9; ++i)
    {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
        {
            laughs += "&lol" + std::to_string(i - 1) + ";";
        }
        laughs += "\">\n";
    }
    laughs += "]>\n<lolz>&lol9;</lolz>\n";
    MemoryDocument document(laughs);
    RecordingParser parser;
    const InstallerStatus status = parser.InternalLoad(document.m_unit, "lolz.xml");
    EXPECT_EQ(status.m_severity, 3);
    EXPECT_NE(status.m_message.find("amplification"), std::string::npos) << status.m_message;
    // Expat stops at its amplification limit, far below the 18 GB the entities would give.
    EXPECT_LT(parser.m_text.size(), size_t(64) << 20);

    TempDir dir;
    WriteTextFile(dir / "secret.txt", "SECRET");
    MemoryDocument external("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + (dir / "secret.txt") +
                            "\">]><r>a&x;b</r>");
    RecordingParser reader;
    (void)reader.InternalLoad(external.m_unit, "external.xml");
    // The status is not examined; what matters is that the contents of the file never arrive as
    // text.
    EXPECT_EQ(reader.m_text.find("SECRET"), std::string::npos);
}

} // namespace
