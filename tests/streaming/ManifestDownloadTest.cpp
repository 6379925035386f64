// Manifests fetched over http from nginx on loopback: a whole set read into the store, the texts of
// each reader when a document is missing, the size limit, what a downloaded document may not name,
// and a file fetched by curl from the URL the store builds.

#include "streaming/ManifestsInternal.h"
#include "tests/streaming/ManifestFixture.h"
#include "tests/support/TestServers.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

using namespace File::Manifests;

// Loads manifest documents from a real nginx on loopback, and in one test from local files, and
// checks what reaches the store and the error chain. SetUp starts the server first, because both
// URL and Serve need its port. A test then puts documents below m_root with Serve, loads them
// through URL, and compares dumps and errors with exact texts. Requests counts what reached the
// server, which tells a retried document from one refused at once.
class ManifestDownloadTest : public ManifestFixture
{
protected:
    // A fatal failure here keeps googletest from running the test body, so no test goes on without
    // a server. The message is the error log in m_work.
    void SetUp() override { ASSERT_TRUE(m_server.StartNginx(m_root.Path(), m_work.Path())) << ReadTextFile(m_work / "error.log"); }

    std::string URL(const std::string& path) const { return m_server.URL("/" + path); }
    // The document with "PORT" replaced by the server's port.
    void Serve(const std::string& name, std::string text)
    {
        for (size_t at; (at = text.find("PORT")) != std::string::npos;)
            text.replace(at, 4, std::to_string(m_server.Port()));
        MakeFolders(m_root / std::filesystem::path(name).parent_path().string());
        WriteTextFile(m_root / name, text);
    }
    // Access-log lines of requests for the path, once there are at least `expected` of them: nginx
    // writes a request's line after its answer, so the last one may still be on its way (the wait
    // only ends a hang).
    size_t Requests(const std::string& path, size_t expected) const
    {
        size_t count = 0;
        // At most 1000 rounds of 10 ms, so about ten seconds pass before a count that stays too
        // low is returned and fails the caller's comparison.
        for (int i = 0; i < 1000; ++i)
        {
            std::vector<std::string> lines = m_server.AccessLog();
            // With position 0, rfind matches at the start of the line or nowhere. The space after
            // the path keeps a request for a longer name with the same beginning from counting.
            count = size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.rfind("GET /" + path + " ", 0) == 0;
            }));
            if (count >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return count;
    }

    // Members are destroyed in reverse order, so the server object goes before the two folders it
    // was started on; keep it declared last.
    TempDir m_root;
    TempDir m_work;
    ServerProcess m_server;
};

TEST_F(ManifestDownloadTest, AWholeSetOfDocuments)
{
    // Without a version line the entry is read as items with attributes. Its file names the server
    // path "extra" before that path is defined, which works because references are resolved after
    // reading.
    Serve("entry.mfil", "server=mirror\nlocation=http://127.0.0.1:PORT/mirror/\nmaxretry=2\ncandeactivate=1\n"
                        "manifest=http://127.0.0.1:PORT/more/second.mfil\n"
                        "file=Data/Extra.drq\nname=Extra.drq\nsize=42\npath=extra\nvalidserver=mirror\n"
                        "serverpath=extra\npath=extras/\nparameter=istrial\nvalue=1\n");
    // After version=1 a file line is name;size;version;flags. The source URL is split into a
    // server and the path base/, stored as old-version1-base for files that have no path of their
    // own.
    Serve("more/second.mfil", "version=1\nsourcemanifest=http://127.0.0.1:PORT/more/source.txt\n"
                              "transportmanifest=http://127.0.0.1:PORT/more/transport.txt\n"
                              "source=http://127.0.0.1:PORT/base/\nbgpreloadsleep=50\n"
                              "Data/Game.drq;1048576;1.2.0.3;2\nData/Art.drq;65536;;0\nData/Movies;0;;\n");
    Serve("more/source.txt", "version=1\nData/Game.drq;http://127.0.0.1:PORT/game/files/\n");
    Serve("more/transport.txt", "version=1\nData/Game.drq;16384;262144;\nData/Art.drq;16384;0;\n");
    ASSERT_TRUE(LoadManifests(URL("entry.mfil").c_str())) << ::testing::PrintToString(Errors());
    std::string dump = Dump();
    std::string host = "127.0.0.1:" + std::to_string(m_server.Port());
    for (size_t at; (at = dump.find(host)) != std::string::npos;)
        dump.replace(at, host.size(), "127.0.0.1:PORT");
    // Resolution has put path texts in place of names: extra became extras/, and Data/Game.drq got
    // its own game/files/. Data/Movies has size 0 and is a folder, so its path and transport still
    // show the unresolved names.
    EXPECT_EQ(dump,
              "version 1\n"
              "server http://127.0.0.1:PORT/ location=http://127.0.0.1:PORT/ timeslots= schedule=0:00/100 maxretry=5 "
              "candeactivate=0\n"
              "server mirror location=http://127.0.0.1:PORT/mirror/ timeslots= schedule=0:00/100 maxretry=2 "
              "candeactivate=1\n"
              "serverpath Data/Game.drq path=game/files/\n"
              "serverpath extra path=extras/\n"
              "serverpath old-version1-base path=base/\n"
              "parameter bgpreloadsleep value=50\n"
              "parameter istrial value=1\n"
              "transport Data/Art.drq md5size=16384 splitsize=0\n"
              "transport Data/Game.drq md5size=16384 splitsize=262144\n"
              "file <F>/data/art.drq name=Data/Art.drq display=Data/Art.drq path=base/ transport=Data/Art.drq(resolved) "
              "size=65536 flags=0 version= servers=\n"
              "file <F>/data/extra.drq name=Data/Extra.drq display=Extra.drq path=extras/ transport= size=42 flags=0 "
              "version= servers=mirror\n"
              "file <F>/data/game.drq name=Data/Game.drq display=Data/Game.drq path=game/files/ "
              "transport=Data/Game.drq(resolved) size=1048576 flags=2 version=1.2.0.3 servers=\n"
              "file <F>/data/movies name=Data/Movies display=Data/Movies path=old-version1-base transport=Data/Movies "
              "size=0 flags=0 version= servers=\n");
    // Joins the location of the file's validserver, the resolved path and Extra.drq; the Data/ of
    // the file's key does not appear.
    EXPECT_EQ(Store().GetFileDownloadURL(Key("Data/Extra.drq")), URL("mirror/extras/Extra.drq"));
    EXPECT_TRUE(std::filesystem::is_directory(*this / "Data/Movies"));
    for (const char* path : {"entry.mfil", "more/second.mfil", "more/source.txt", "more/transport.txt"})
        EXPECT_EQ(Requests(path, 1), 1u) << path;
}

TEST_F(ManifestDownloadTest, MissingDocumentsAfterFiveRequests)
{
    struct Case
    {
        const char* name;
        std::function<bool(const std::string& url)> read;
        std::vector<std::string> texts; // with %s for the URL
    };
    ReadContext context;
    for (const Case& c : std::vector<Case>{
             {"entry document", [](const std::string& url) { return LoadManifests(url.c_str()); },
              {"FileManifest::ReadIndirectFile - DownloadURL failed - %s"}},
             {"file manifest",
              [&](const std::string& url) { return FileManifest::ReadIndirectFile(url.c_str(), false, context); },
              {"FileManifest::ReadIndirectFile - DownloadURL failed - %s"}},
             {"source manifest", [&](const std::string& url) { return SourceManifest::ReadIndirectFile(url.c_str(), context); },
              {"SourceManifest::ReadIndirectFile - DownloadURL failed - %s", "Failed to load source manifest."}},
             {"transport manifest", [&](const std::string& url) { return Transport::ReadIndirectFile(url.c_str(), context); },
              {"Transport::ReadIndirectFile - DownloadURL failed - %s", "Failed to load transport manifest."}},
             {"transport manifest named by a file manifest",
              [&](const std::string& url) {
                  std::string text = "transportmanifest=" + url + "\n";
                  return FileManifest::ReadDirectFileFromBuffer(text.c_str(), uint32_t(text.size()), context);
              },
              {"Transport::ReadIndirectFile - DownloadURL failed - %s", "Failed to load transport manifest.",
               "FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed"}},
         })
    {
        SCOPED_TRACE(c.name);
        SetErrorChain(nullptr);
        // Each case gets a path of its own, so the requests counted below are its alone; hashing
        // turns a name with spaces into digits that need no escaping.
        std::string path = std::string("missing-") + std::to_string(std::hash<std::string>{}(c.name));
        std::string url = URL(path);
        EXPECT_FALSE(c.read(url));
        std::vector<std::string> expected;
        for (std::string text : c.texts)
        {
            if (size_t at = text.find("%s"); at != std::string::npos)
                text.replace(at, 2, url);
            expected.push_back(text);
        }
        EXPECT_EQ(Errors(), expected);
        EXPECT_EQ(Requests(path, 5), 5u);
        // With a single text the download's own entry is at the head of the chain, with code 3.
        // Where a caller added its entry on top, the head has code 0; 99 stands for an empty
        // chain.
        EXPECT_EQ(GetErrorChain() ? GetErrorChain()->m_code : 99u, c.texts.size() == 1 ? 3u : 0u);
    }
}

TEST_F(ManifestDownloadTest, DocumentsOver16MiBAreRefused)
{
    Serve("big.mfil", std::string(20 << 20, 'x'));
    // The parameter line is 12 bytes, and 16777216 - 12 line breaks fill the document up to
    // exactly 16 MiB.
    Serve("limit.mfil", "parameter=p\n" + std::string((16 << 20) - 12, '\n'));
    EXPECT_FALSE(LoadManifests(URL("big.mfil").c_str()));
    EXPECT_EQ(Errors(), std::vector<std::string>{"FileManifest::ReadIndirectFile - The document is larger than 16 MiB - " +
                                                 URL("big.mfil")});
    // One request: an oversized document is refused without the retries a missing one gets.
    EXPECT_EQ(Requests("big.mfil", 1), 1u);
    // Exactly 16 MiB is read.
    SetErrorChain(nullptr);
    EXPECT_TRUE(LoadManifests(URL("limit.mfil").c_str())) << ::testing::PrintToString(Errors());
    EXPECT_EQ(Dump(), "version 0\nparameter p value=\n");
}

// A local document is bounded as a downloaded one is: a file manifest of many lines would cost
// many times its size in items.
TEST_F(ManifestDownloadTest, LocalDocumentsOver16MiBAreRefused)
{
    const std::string big = m_work / "big.mfil";
    const std::string limit = m_work / "limit.mfil";
    // 10 bytes and 16777216 - 9 line breaks make 16777217, one byte over the limit.
    WriteTextFile(big, "version=1\n" + std::string((16 << 20) - 9, '\n'));
    WriteTextFile(limit, "parameter=p\n" + std::string((16 << 20) - 12, '\n'));
    EXPECT_FALSE(LoadManifests(big.c_str()));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Manifests::ReadDirectFile - The document is larger than 16 MiB - " + big});
    SetErrorChain(nullptr);
    EXPECT_TRUE(LoadManifests(limit.c_str())) << ::testing::PrintToString(Errors());
    EXPECT_EQ(Dump(), "version 0\nparameter p value=\n");
}

TEST_F(ManifestDownloadTest, WhatADownloadedDocumentMayNotName)
{
    // The file exists in the data folder, so the refusals below cannot come from a missing
    // document.
    WriteTextFile(*this / "local.mfil", "parameter=local\n");
    struct Case
    {
        const char* name;
        std::string document;
        std::string error;
    };
    // The text before the dash tells which reader refused: without a version line it is
    // ManifestInfo, after version=1 it is FileManifest. The last case serves a document under the
    // very URL it names.
    for (const Case& c : std::vector<Case>{
             {"a local entry document", "manifest=local.mfil\n",
              "ManifestInfo::ReadDirectFileFromBuffer - A downloaded manifest names a local document - local.mfil"},
             {"a local file manifest", "version=1\nmanifest=local.mfil\n",
              "FileManifest::ReadDirectFileFromBuffer - A downloaded manifest names a local document - local.mfil"},
             {"a local source manifest", "version=1\nsourcemanifest=local.mfil\n",
              "FileManifest::ReadDirectFileFromBuffer - A downloaded manifest names a local document - local.mfil"},
             {"a local transport manifest", "version=1\ntransportmanifest=/etc/passwd\n",
              "FileManifest::ReadDirectFileFromBuffer - A downloaded manifest names a local document - /etc/passwd"},
             {"a file location", "version=1\nsource=file:///tmp/\n",
              "FileManifest::ReadDirectFileFromBuffer - A downloaded manifest names a file location - file:///tmp/"},
             {"a document that led to it", "manifest=http://127.0.0.1:PORT/doc.mfil\n",
              "ManifestInfo::ReadDirectFileFromBuffer - A manifest includes a document that led to it - "
              "http://127.0.0.1:PORT/doc.mfil"},
         })
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new store, so items of an earlier document cannot affect it.
        DestroyManifestStore();
        Store().SetLocalFolder(Folder());
        SetErrorChain(nullptr);
        Serve("doc.mfil", c.document);
        std::string error = c.error;
        if (size_t at = error.find("PORT"); at != std::string::npos)
            error.replace(at, 4, std::to_string(m_server.Port()));
        EXPECT_FALSE(LoadManifests(URL("doc.mfil").c_str()));
        EXPECT_EQ(Errors(), std::vector<std::string>{error});
        EXPECT_EQ(Store().GetParameter("local"), "");
    }
    // A downloaded document's own source manifest may name file servers no more than it may.
    Serve("src.txt", "game;file:///etc/\n");
    Serve("doc.mfil", "version=1\nsourcemanifest=http://127.0.0.1:PORT/src.txt\n");
    SetErrorChain(nullptr);
    EXPECT_FALSE(LoadManifests(URL("doc.mfil").c_str()));
    // The source manifest's own address is allowed, so the refusal comes from the file URL inside
    // it. The oldest entry holds that cause.
    EXPECT_EQ(Errors().front(), "SourceManifest::ReadDirectfile - A downloaded manifest names a file location - file:///etc/");
}

TEST_F(ManifestDownloadTest, CurlFetchesTheURLTheStoreBuilds)
{
    // These contents are 18 bytes, the size given in the entry document.
    Serve("game data/#1/a b#1.drq", "the bytes of a b#1");
    Serve("entry.mfil", "server=s\nlocation=http://127.0.0.1:PORT/\nserverpath=sp\npath=game data/#1/\n"
                        "file=a b#1.drq\nname=a b#1.drq\nsize=18\npath=sp\n");
    ASSERT_TRUE(LoadManifests(URL("entry.mfil").c_str())) << ::testing::PrintToString(Errors());
    std::string url = Store().GetFileDownloadURL(Key("a b#1.drq"));
    // Spaces become %20 and '#' becomes %23, while the slashes stay. A bare '#' would start a
    // fragment, which a client does not send, so the server would be asked for a shorter path.
    EXPECT_EQ(url, URL("game%20data/%231/a%20b%231.drq"));
    // With -f curl exits with an error on an HTTP error status, so status 0 means the document was
    // served and not an error page.
    ProgramResult fetched = RunProgram({"curl", "-s", "-f", url});
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output, "the bytes of a b#1");
}

} // namespace
} // namespace Velmoran::Testing
