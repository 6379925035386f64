// The four manifest readers, each against a table of documents: what the store holds afterwards
// (its whole dump) and what the error chain says.

#include "streaming/ManifestsInternal.h"
#include "tests/streaming/ManifestFixture.h"

#include <sys/stat.h>

#include <functional>

namespace Velmoran::Testing
{
namespace
{

using namespace File::Manifests;

using Reader = std::function<bool(const char*, uint32_t, ReadContext&)>;

// Feeds the manifest readers small documents, from memory and from files, and checks what they
// leave in the store and the error chain. RunTable carries the table tests: for each ReaderCase it
// starts from an empty store and chain, calls the reader, and compares result, dump and errors
// exactly. Later tests have tables of their own for inclusion, loading failures and resolution.
// Reading and resolving are separate steps: a reader called directly leaves references as names,
// ResolveManifestReferences links them, and LoadManifests is used where a whole set is to be
// loaded and resolved.
struct ReaderCase
{
    const char* name;
    std::string document;
    bool result;
    std::string dump; // after the version line
    // Oldest first, as Errors returns them; the order matters, since a cause precedes the failures
    // it leads to.
    std::vector<std::string> errors;
};

class ManifestReadersTest : public ManifestFixture
{
protected:
    // The reader is passed as a function, so readers with the same signature share this loop. A
    // case's outcome rests on its document alone, since store, chain and context are all new.
    void RunTable(const Reader& reader, const std::vector<ReaderCase>& cases)
    {
        for (const ReaderCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            DestroyManifestStore();
            Store().SetLocalFolder(Folder());
            SetErrorChain(nullptr);
            ReadContext context;
            EXPECT_EQ(reader(c.document.c_str(), static_cast<uint32_t>(c.document.size()), context), c.result);
            std::string dump = Dump();
            // Cuts off the first line, which holds the version, so the tables do not check it; an
            // empty expected dump means no item was stored.
            EXPECT_EQ(dump.substr(dump.find('\n') + 1), c.dump);
            EXPECT_EQ(Errors(), c.errors);
        }
    }
};

const char* k_info = "ManifestInfo::ReadDirectFileFromBuffer - ";
const char* k_fileManifest = "FileManifest::ReadDirectFileFromBuffer - ";

// One operand of + must be a std::string: two plain character pointers cannot be added, so the
// tables call this to join a prefix and a literal.
std::string Text(const char* prefix, const std::string& rest)
{
    return prefix + rest;
}

TEST_F(ManifestReadersTest, ManifestInfoDocuments)
{
    const std::string server = "server s location=http://h/ timeslots= schedule=0:00/100 maxretry=5 candeactivate=0\n";
    // The tag ends at the first '=' and the value starts after the last: "value=a=b=c" gives the
    // tag value and the text c. An attribute belongs to the item begun above it, which is why size
    // after a parameter is an unknown tag. A failure ends the reading but does not take back what
    // was stored before, so those cases still expect parameter p; a file whose name or size is
    // refused is not in the dump. 2^34 is 17179869184, still accepted, and 17179869185 is refused.
    RunTable(&ManifestInfo::ReadDirectFileFromBuffer,
             {
                 {"items with attributes",
                  "file=Data/A.drq\nname=a.drq\nsize=10\npath=base\nvalidserver=s\nvalidserver=t\nflags=2\n"
                  "fileversion=1.2\ntransportitem=tr\nserver=s\nlocation=http://h/\n",
                  true,
                  server + "file <F>/data/a.drq name=Data/A.drq display=a.drq path=base transport=tr size=10 flags=2 "
                           "version=1.2 servers=s,t\n",
                  {}},
                 {"tags and attribute names in any case, trimmed",
                  "  PARAMETER = p \t\n Value =  v \r\nServerPath=sp\nPATH=x/y/\n", true,
                  "serverpath sp path=x/y/\nparameter p value=v\n", {}},
                 {"two '=': key before the first, value after the last", "parameter=x=y\nvalue=a=b=c\n", true,
                  "parameter y value=c\n", {}},
                 {"blank lines between lines disappear", "parameter=p\n\n\r\n\nvalue=1\n", true,
                  "parameter p value=1\n", {}},
                 {"a name given twice starts afresh", "parameter=p\nvalue=1\nparameter=p\n", true,
                  "parameter p value=\n", {}},
                 {"server fields", "server=s\nlocation=http://h/\ntimeslotid=a\ntimeslotid=b\nmaxretry=3\ncandeactivate=1\n",
                  true, "server s location=http://h/ timeslots=a,b schedule=0:00/100 maxretry=3 candeactivate=1\n", {}},
                 {"timeslot and transport fields",
                  "timeslot=t\nstarttime=1:30\nendtime=23:05\nusage=40\ntransport=tr\nmd5size=16384\nsplitsize=65536\n",
                  true, "timeslot t start=1:30 end=23:05 usage=40\ntransport tr md5size=16384 splitsize=65536\n", {}},
                 {"version 2 is stored and reading goes on", "version=2\nparameter=p\n", true, "parameter p value=\n", {}},
                 {"version 1 hands the rest to the file manifest reader",
                  "parameter=p\nversion=1\nsource=http://h/base/\nData/a.drq;10;1.0;2\n", true,
                  "server http://h/ location=http://h/ timeslots= schedule=0:00/100 maxretry=5 candeactivate=0\n"
                  "serverpath old-version1-base path=base/\nparameter p value=\n"
                  "file <F>/data/a.drq name=Data/a.drq display=Data/a.drq path=old-version1-base transport=Data/a.drq "
                  "size=10 flags=2 version=1.0 servers=\n",
                  {}},
                 {"a last line without a line break", "parameter=p\nvalue=1", false, "parameter p value=\n",
                  {Text(k_info, "GetItemTag failed")}},
                 {"an unknown tag", "parameter=p\nbogus=1\n", false, "parameter p value=\n",
                  {Text(k_info, "Tag Parsing failed")}},
                 {"an attribute the current item does not know is a tag", "parameter=p\nsize=3\n", false,
                  "parameter p value=\n", {Text(k_info, "Tag Parsing failed")}},
                 {"a line without '='", "parameter=p\njust text\n", false, "parameter p value=\n",
                  {Text(k_info, "Tag Parsing failed")}},
                 {"a blank line at the start", "\nparameter=p\n", false, "", {Text(k_info, "Tag Parsing failed")}},
                 {"a name that climbs out", "file=../x.drq\nsize=3\n", false, "",
                  {Text(k_info, "A file name leaves the data folder - ../x.drq")}},
                 {"an absolute name", "file=/etc/passwd\nsize=3\n", false, "",
                  {Text(k_info, "A file name leaves the data folder - /etc/passwd")}},
                 {"a '..' inside a name", "file=Data/../../x\n", false, "",
                  {Text(k_info, "A file name leaves the data folder - Data/../../x")}},
                 {"a negative size", "file=a\nsize=-1\n", false, "",
                  {Text(k_info, "A file size lies outside 0 to 2^34 - -1")}},
                 {"a size above 2^34", "file=a\nsize=17179869185\n", false, "",
                  {Text(k_info, "A file size lies outside 0 to 2^34 - 17179869185")}},
                 {"a size of 2^40", "file=a\nsize=1099511627776\n", false, "",
                  {Text(k_info, "A file size lies outside 0 to 2^34 - 1099511627776")}},
                 {"a size of exactly 2^34", "file=a\nsize=17179869184\n", true,
                  "file <F>/a name=a display= path= transport= size=17179869184 flags=0 version= servers=\n", {}},
             });
}

TEST_F(ManifestReadersTest, FileManifestDocuments)
{
    RunTable(&FileManifest::ReadDirectFileFromBuffer,
             {
                 {"a file line; the last line needs no line break", "Data/a.drq;10;1.0;3", true,
                  "file <F>/data/a.drq name=Data/a.drq display=Data/a.drq path=old-version1-base transport=Data/a.drq "
                  "size=10 flags=3 version=1.0 servers=\n",
                  {}},
                 {"runs of ';' are one separator", "a.drq;;;10;;v;;;3\n", true,
                  "file <F>/a.drq name=a.drq display=a.drq path=old-version1-base transport=a.drq size=10 flags=3 "
                  "version=v servers=\n",
                  {}},
                 {"a size with no ';' after it does not count", "a.bin;10\n", true,
                  "file <F>/a.bin name=a.bin display=a.bin path=old-version1-base transport=a.bin size=0 flags=0 "
                  "version= servers=\n",
                  {}},
                 {"a key that is no keyword reads the value as the file line", "x=b.drq;5;;\n", true,
                  "file <F>/b.drq name=b.drq display=b.drq path=old-version1-base transport=b.drq size=5 flags=0 "
                  "version= servers=\n",
                  {}},
                 {"keys compared by prefix", "versionX=1\nbgpreloadsleepy=7\nsourcemanifest=\ntransportmanifestz=\n",
                  true, "parameter bgpreloadsleep value=7\n", {}},
                 {"a version other than 1 fails without a message", "version=2\na;1;;\n", false, "", {}},
                 {"source URLs", "source=http://host\nsource=ftp://h/x/\nsource=HTTP://host//a//b/\n", true,
                  "server HTTP://host/ location=HTTP://host/ timeslots= schedule=0:00/100 maxretry=5 candeactivate=0\n"
                  "serverpath old-version1-base path=a//b/\n",
                  {}},
                 {"a name that climbs out", "ok;1;;\n../a;5;;\n", false,
                  "file <F>/ok name=ok display=ok path=old-version1-base transport=ok size=1 flags=0 version= "
                  "servers=\n",
                  {Text(k_fileManifest, "A file name leaves the data folder - ../a")}},
                 {"an absolute name", "/tmp/a;5;;\n", false, "",
                  {Text(k_fileManifest, "A file name leaves the data folder - /tmp/a")}},
                 {"a negative size", "a;-3;;\n", false, "", {Text(k_fileManifest, "A file size lies outside 0 to 2^34 - -3")}},
                 {"a size above 2^34", "a;2000000000000;;\n", false, "",
                  {Text(k_fileManifest, "A file size lies outside 0 to 2^34 - 2000000000000")}},
                 {"a file location outside the data folder", "source=file:///etc/\n", false, "",
                  {Text(k_fileManifest, "A file location lies outside the data folder - file:///etc/")}},
                 {"a file location that climbs out of the data folder", "source=file://" + Folder() + "/../x/\n",
                  false, "", {Text(k_fileManifest, "A file location lies outside the data folder - file://" + Folder() + "/../x/")}},
                 {"a file location below the data folder", "source=file://" + Folder() + "/srv/\n", true,
                  "server file:/// location=file:/// timeslots= schedule=0:00/100 maxretry=5 candeactivate=0\n"
                  "serverpath old-version1-base path=" + Folder().substr(1) + "/srv/\n",
                  {}},
             });
}

TEST_F(ManifestReadersTest, FileLinesOfSizeZeroMakeTheirFolders)
{
    // A size of 0 marks a folder. This reader makes it at once, together with the missing parent
    // Sub, unlike resolution, which makes the folder alone.
    std::string document = "Sub/Deeper;0;;\nplain;0;;\n";
    ReadContext context;
    ASSERT_TRUE(FileManifest::ReadDirectFileFromBuffer(document.c_str(), uint32_t(document.size()), context));
    struct stat status;
    EXPECT_EQ(stat((*this / "Sub/Deeper").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(stat((*this / "plain").c_str(), &status), 0);
    // The folder on disk keeps the case of the document, while the store's key is the path in
    // lower case.
    EXPECT_NE(Store().FindFileItem(Key("sub/deeper")), nullptr);
}

TEST_F(ManifestReadersTest, SourceManifestDocuments)
{
    const char* k_source = "SourceManifest::ReadDirectfile - ";
    RunTable(&SourceManifest::ReadDirectFileFromBuffer,
             {
                 {"server paths from URLs, their locations dropped",
                  "version=1\ngame;http://h/path/to/\nother;;;http://x//deep/\n", true,
                  "serverpath game path=path/to/\nserverpath other path=deep/\n", {}},
                 {"a source line", "source=http://h/base/\n", true,
                  "server http://h/ location=http://h/ timeslots= schedule=0:00/100 maxretry=5 candeactivate=0\n"
                  "serverpath old-version1-base path=base/\n",
                  {}},
                 {"lines that are no name and URL are ignored", "game;notaurl\nnoseparator\ngame;http://host\n", true,
                  "", {}},
                 {"a version other than 1", "version=3\ngame;http://h/p/\n", false, "", {}},
                 {"a file URL outside the data folder", "game;file:///etc/\n", false, "",
                  {Text(k_source, "A file location lies outside the data folder - file:///etc/")}},
             });
}

TEST_F(ManifestReadersTest, TransportManifestDocuments)
{
    // Fields are name, md5size and splitsize. As with file sizes, the last number counts when a
    // ';' follows it, so "a.drq;16384;1048576" yields splitsize 0.
    RunTable(&Transport::ReadDirectFileFromBuffer,
             {
                 {"three fields", "version=1\na.drq;16384;1048576;\n", true,
                  "transport a.drq md5size=16384 splitsize=1048576\n", {}},
                 {"a split size with no ';' after it is 0", "a.drq;16384;1048576", true,
                  "transport a.drq md5size=16384 splitsize=0\n", {}},
                 {"further fields are ignored", "a.drq;16384;65536;x;y;z\n", true,
                  "transport a.drq md5size=16384 splitsize=65536\n", {}},
                 {"a version other than 1", "version=2\n", false, "", {}},
             });
}

TEST_F(ManifestReadersTest, TransportItemsThatCannotBeFetched)
{
    struct Case
    {
        int32_t md5, split;
        const char* reason; // "" when usable
    };
    // A split size of 0 or below is accepted without the multiple check. 65536 is 4 times 16384
    // and passes; 20000 leaves 3616 and is refused. With an md5size of 0 that size is what is
    // reported, as no remainder can be taken by it.
    for (const Case& c : std::vector<Case>{
             {16384, 65536, ""},
             {16384, 0, ""},
             {16384, -5, ""},
             {0, 65536, "Transport - md5size is not above 0 - t: 0"},
             {-1, 0, "Transport - md5size is not above 0 - t: -1"},
             {16384, 20000, "Transport - splitsize is not a multiple of md5size - t: 20000, 16384"},
         })
    {
        SCOPED_TRACE(std::to_string(c.md5) + "/" + std::to_string(c.split));
        TransportItem item("t");
        item.m_md5Size = c.md5;
        item.m_splitSize = c.split;
        std::string reason;
        // An empty expected reason means usable, so one field gives both the result and the text,
        // and a usable item must leave the reason empty.
        EXPECT_EQ(CheckTransport(item, &reason), *c.reason == '\0');
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(ManifestReadersTest, InclusionIsBoundedAndNeverCircular)
{
    // d0 includes d1 ... d9: the entry document and 8 levels are read, the 9th is refused.
    for (int i = 0; i < 10; ++i)
        WriteTextFile(*this / ("d" + std::to_string(i)),
                      "parameter=p" + std::to_string(i) + "\nmanifest=d" + std::to_string(i + 1) + "\n");
    // The loop stops at d9, which names d10. With this file there, the absence of p9 and p10 comes
    // from the depth limit and not from a missing document.
    WriteTextFile(*this / "d10", "parameter=p10\n");
    ReadContext context;
    EXPECT_TRUE(Manifests::ReadDirectFile("d0", context));
    // Reading d8 stored p8 before its manifest line was refused, so p8 is the last one found. The
    // space after the number keeps p1 from being found in p10.
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(Dump().find("parameter p" + std::to_string(i) + " ") != std::string::npos, i <= 8) << i;
    // Both entries are for d8: the refused line, and the failed read of d8 itself. d7 goes on
    // after that failure, so the documents above add no entries and the whole read succeeds.
    EXPECT_EQ(Errors(), (std::vector<std::string>{Text(k_info, "Manifests included more than 8 deep - d9"),
                                                   "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}));

    struct Case
    {
        const char* name;
        std::map<std::string, std::string> files;
        bool result;
        std::vector<std::string> errors;
    };
    // Documents are compared as paths without regard to case, so ./E is recognised as e. The chain
    // holds the documents still being read: the second b is allowed because the first was finished
    // by then. A document that includes itself fails, because the refused line is its own.
    for (const Case& c : std::vector<Case>{
             {"a document that includes itself", {{"e", "parameter=a\nmanifest=e\n"}}, false,
              {Text(k_info, "A manifest includes a document that led to it - e"),
               "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
             {"the same document spelled otherwise", {{"e", "manifest=./E\n"}}, false,
              {Text(k_info, "A manifest includes a document that led to it - ./E"),
               "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
             // b fails, and an included document's failure does not fail the one that includes it.
             {"a cycle of two", {{"e", "manifest=b\n"}, {"b", "manifest=e\n"}}, true,
              {Text(k_info, "A manifest includes a document that led to it - e"),
               "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
             {"a file manifest that includes itself", {{"e", "version=1\nmanifest=e\n"}}, false,
              {Text(k_fileManifest, "A manifest includes a document that led to it - e"),
               "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}},
             {"the same document included twice, not circular", {{"e", "manifest=b\nmanifest=b\n"}, {"b", "parameter=b\n"}},
              true, {}},
         })
    {
        SCOPED_TRACE(c.name);
        DestroyManifestStore();
        SetErrorChain(nullptr);
        for (const auto& [name, text] : c.files)
            WriteTextFile(*this / name, text);
        ReadContext fresh;
        EXPECT_EQ(Manifests::ReadDirectFile("e", fresh), c.result);
        EXPECT_EQ(Errors(), c.errors);
        // This holds after a failure too: a document leaves the chain when its reading ends,
        // whatever the result. Otherwise a reused context would report cycles that are not there.
        EXPECT_TRUE(fresh.chain.empty());
    }
}

TEST_F(ManifestReadersTest, LocalDocumentsAndTheirFailures)
{
    WriteTextFile(*this / "empty", "");
    // src gives a.drq the path files/, which must win over base/ from the source line, so the
    // checks after the table can tell the two apart.
    WriteTextFile(*this / "entry", "version=1\nsourcemanifest=src\ntransportmanifest=tr\nsource=http://h/base/\n"
                                   "a.drq;100;;\n");
    WriteTextFile(*this / "src", "a.drq;http://h/files/\n");
    WriteTextFile(*this / "tr", "a.drq;16384;65536;\n");
    struct Case
    {
        const char* name;
        std::function<bool()> read;
        bool result;
        std::vector<std::string> errors;
    };
    ReadContext context;
    // A source or transport manifest that cannot be loaded fails the file manifest that names it,
    // so those cases expect two errors, the cause first. An entry document, by contrast, goes on
    // after a failed manifest line.
    for (const Case& c : std::vector<Case>{
             {"a missing entry document", [&] { return LoadManifests("missing"); }, false,
              {"Manifests::ReadDirectFile - LoadFile failed"}},
             {"an empty entry document", [&] { return LoadManifests("empty"); }, false,
              {"Manifests::ReadDirectFile - LoadFile failed"}},
             {"a missing file manifest", [&] { return FileManifest::ReadDirectFile("missing", context); }, false,
              {"FileManifest::ReadDirectFile - LoadFile failed"}},
             {"a missing source manifest", [&] { return SourceManifest::ReadDirectfile("missing", context); }, false,
              {"SourceManifest::ReadDirectfile - failed to load file"}},
             {"a missing transport manifest", [&] { return Transport::ReadDirectFile("missing", context); }, false,
              {"Transport::ReadDirectFile - failed to load file"}},
             {"a source manifest named by a file manifest is missing",
              [&] {
                  std::string text = "sourcemanifest=missing\n";
                  return FileManifest::ReadDirectFileFromBuffer(text.c_str(), uint32_t(text.size()), context);
              },
              false,
              {"SourceManifest::ReadDirectfile - failed to load file",
               Text(k_fileManifest, "SourceManifest::Initialize failed")}},
             {"a transport manifest named by a file manifest is missing",
              [&] {
                  std::string text = "transportmanifest=missing\n";
                  return FileManifest::ReadDirectFileFromBuffer(text.c_str(), uint32_t(text.size()), context);
              },
              false,
              {"Transport::ReadDirectFile - failed to load file", Text(k_fileManifest, "Transport::Initialize failed")}},
             {"a whole version-1 set", [&] { return LoadManifests("entry"); }, true, {}},
         })
    {
        SCOPED_TRACE(c.name);
        // Cleared before a case and not after it, so the store of the last case is still there for
        // the checks below; the whole set must stay last in the table.
        DestroyManifestStore();
        Store().SetLocalFolder(Folder());
        SetErrorChain(nullptr);
        EXPECT_EQ(c.read(), c.result);
        EXPECT_EQ(Errors(), c.errors);
    }
    // The last case: the file's path and transport come from its own server path and transport.
    const FileItem* file = Store().FindFileItem(Key("a.drq"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->m_path, "files/");
    ASSERT_NE(file->m_transport, nullptr);
    EXPECT_EQ(file->m_transport->m_splitSize, 65536);
    // The server comes from the source line of entry and the path from src; base/ plays no part.
    EXPECT_EQ(Store().GetFileDownloadURL(file->m_key), "http://h/files/a.drq");
}

TEST_F(ManifestReadersTest, Resolution)
{
    struct Case
    {
        const char* name;
        std::string document;
        bool resolved;
    };
    // A server path or timeslot that cannot be found is an error even at version 0, a transport
    // above version 1. A file without a size line has size 0 and is a folder, so its references
    // are not needed. In the first case the server path and transport stand after the file that
    // names them.
    for (const Case& c : std::vector<Case>{
             {"every reference found",
              "file=a\nsize=5\npath=sp\ntransportitem=tr\nserverpath=sp\npath=p/\ntransport=tr\nmd5size=1\n", true},
             {"a missing server path", "file=a\nsize=5\npath=nope\n", false},
             {"a missing transport at version 0 or 1", "file=a\nsize=5\ntransportitem=nope\n", true},
             {"a missing transport above version 1", "version=2\nfile=a\nsize=5\ntransportitem=nope\n", false},
             {"a folder item needs no references", "file=a\npath=nope\ntransportitem=nope\n", true},
             {"a missing timeslot", "server=s\ntimeslotid=nope\n", false},
         })
    {
        SCOPED_TRACE(c.name);
        DestroyManifestStore();
        ReadContext context;
        // A missing reference must not fail the reading itself; if it did, the result of the
        // resolution below would say nothing.
        ASSERT_TRUE(ManifestInfo::ReadDirectFileFromBuffer(c.document.c_str(), uint32_t(c.document.size()), context));
        EXPECT_EQ(ResolveManifestReferences(), c.resolved);
    }
    // The folder of a size-0 item is made by resolution, the folder alone.
    DestroyManifestStore();
    // Neither item has a size, so both are folders. No/Parent lacks its parent folder, which
    // resolution does not make, yet resolution still returns true.
    std::string document = "file=Made\nfile=No/Parent\n";
    ReadContext context;
    ASSERT_TRUE(ManifestInfo::ReadDirectFileFromBuffer(document.c_str(), uint32_t(document.size()), context));
    EXPECT_TRUE(ResolveManifestReferences());
    struct stat status;
    EXPECT_EQ(stat((*this / "Made").c_str(), &status), 0);
    // A result other than 0 means stat found nothing, so not even the parent was made.
    EXPECT_NE(stat((*this / "No").c_str(), &status), 0);
}

} // namespace
} // namespace Velmoran::Testing
