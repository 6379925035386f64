/*
 * Checks the metainfo parser, the encoder of the info dictionary, the expansion of server lists
 * and the decoder of compact peers, all on input built in memory. SingleFile and FileList write
 * the entries of an info dictionary, Document wraps them into a whole document, and Parse hands
 * its bytes to the reader. The entries are written in key order, so the same text also serves as
 * the output expected from EncodeInfo. The builders check nothing, which lets the refusal tests
 * give them bad paths, lengths and piece counts.
 */
#include "downloader/MetaInfoInternal.h"

#include "downloader/BencodeInternal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;
using D::EncodeInteger;
using D::EncodeString;

// Twenty bytes for each piece, the size of a SHA-1 digest. No test here hashes file data against
// them, so a filler will do.
std::string Pieces(size_t count)
{
    return std::string(count * 20, 'p');
}

// A metainfo document: `top` holds the top-level entries other than "info", already encoded and
// in key order around "info"; `info` holds the info dictionary's encoded entries.
std::string Document(const std::string& info, const std::string& before = "", const std::string& after = "")
{
    return "d" + before + EncodeString("info") + std::string("d") + info + "e" + after + "e";
}

// The entries without the enclosing "d" and "e", so that a test can append more keys.
// SingleFile("x", 1, 16, 1) gives 6:lengthi1e4:name1:x12:piece lengthi16e6:pieces20: and then
// twenty p's.
std::string SingleFile(const std::string& name, int64_t length, int64_t pieceLength, size_t pieces)
{
    return EncodeString("length") + EncodeInteger(length) + EncodeString("name") + EncodeString(name) +
           EncodeString("piece length") + EncodeInteger(pieceLength) + EncodeString("pieces") + EncodeString(Pieces(pieces));
}

// The list form: each file is a dictionary of its length and its path, one string per component.
// An empty component list is written as "le", which a refusal case below relies on.
std::string FileList(const std::vector<std::pair<std::vector<std::string>, int64_t>>& files, const std::string& name,
                     int64_t pieceLength, size_t pieces)
{
    std::string text = EncodeString("files") + "l";
    for (const auto& [components, length] : files)
    {
        text += std::string("d") + EncodeString("length") + EncodeInteger(length) + EncodeString("path") + "l";
        for (const auto& component : components)
            text += EncodeString(component);
        // The first "e" ends the path list, the second the file's dictionary.
        text += "ee";
    }
    text += 'e';
    return text + EncodeString("name") + EncodeString(name) + EncodeString("piece length") +
           EncodeInteger(pieceLength) + EncodeString("pieces") + EncodeString(Pieces(pieces));
}

// The size is passed along with the bytes, so a NUL inside a name reaches the parser instead of
// ending the text.
int Parse(const std::string& document, D::MetaInfo& info, D::MetaInfoReport* report = nullptr)
{
    return D::ParseMetaInfo(reinterpret_cast<const uint8_t*>(document.data()), static_cast<uint32_t>(document.size()),
                            info, report);
}

TEST(MetaInfoTest, ReadsTheTopLevelKeysAndTheInfoDictionary)
{
    const std::string top = EncodeString("announce") + EncodeString("http://t/a|http://u/a") +
                            EncodeString("chunk length") + EncodeInteger(0) + EncodeString("disable p2p") +
                            EncodeString("yes") + EncodeString("ignore root") + EncodeInteger(7);
    const std::string after = EncodeString("launch target") + EncodeString("first") + EncodeString("mac launch target") +
                              EncodeString("second") + EncodeString("server list") + "l" + "d" + EncodeString("begin") +
                              EncodeInteger(2) + EncodeString("end") + EncodeInteger(5) + EncodeString("url") +
                              EncodeString("http://s/p") + "e" + "d" + EncodeString("url") + EncodeString("http://skipped/") +
                              "e" + "e";
    // The first byte is not looked at: the document decodes from its second byte.
    std::string document = Document(SingleFile("file.bin", 30, 16, 2) + EncodeString("chunk length") + EncodeInteger(4), top, after);
    document[0] = 'X';
    D::MetaInfo info;
    D::MetaInfoReport report;
    ASSERT_EQ(Parse(document, info, &report), 1) << report.refusal;
    EXPECT_EQ(info.announce, "http://t/a|http://u/a");
    // Both launch keys are present, and the value of "mac launch target" is the one kept.
    EXPECT_EQ(info.launchTarget, "second");
    // "disable p2p" held the string "yes", not an integer, and reads as 0; the 7 of "ignore root"
    // reads as 1.
    EXPECT_EQ(info.disableP2P, 0);
    EXPECT_EQ(info.ignoreRoot, 1);
    EXPECT_EQ(info.chunkLength, 16); // the top-level 0 gives the piece length; info's own is not read
    // 30 bytes in pieces of 16 make one full piece and one of 14.
    EXPECT_EQ(info.pieceCount, 2u);
    EXPECT_EQ(info.totalLength, 30);
    ASSERT_EQ(info.files.size(), 1u);
    EXPECT_EQ(info.files[0].path, "file.bin");
    // The list has two entries, but the second, with a url and neither "begin" nor "end", gives no
    // server.
    ASSERT_EQ(info.servers.size(), 1u);
    EXPECT_EQ(info.servers[0].host, "s");
    EXPECT_EQ(info.servers[0].path, "p");
    EXPECT_EQ(info.servers[0].rangeBegin, 2);
    EXPECT_EQ(info.servers[0].rangeEnd, 5);
    // Nothing in the document sets these two; -1 keeps unset apart from a given 0.
    EXPECT_EQ(info.choosePath, -1);
    EXPECT_EQ(info.autolaunch, -1);
    // The report's offsets are half-open and span the dictionary with its own "d" and "e", exactly
    // as it was written, including the "chunk length" that the encoding below leaves out.
    EXPECT_EQ(std::string(document, report.infoBegin, report.infoEnd - report.infoBegin),
              std::string("d") + SingleFile("file.bin", 30, 16, 2) + EncodeString("chunk length") + EncodeInteger(4) + "e");

    // The encoding drops every key but its own.
    EXPECT_EQ(D::EncodeInfo(info), std::string("d") + SingleFile("file.bin", 30, 16, 2) + "e");
}

TEST(MetaInfoTest, MultiFileFormsAndTheirEncoding)
{
    const std::string info = FileList({{{"dir", "a.txt"}, 10}, {{"empty"}, 0}, {{"dir", "sub", "b"}, 5}}, "root", 8, 2);
    D::MetaInfo record;
    D::MetaInfoReport report;
    ASSERT_EQ(Parse(Document(info), record, &report), 1) << report.refusal;
    ASSERT_EQ(record.files.size(), 3u);
    EXPECT_EQ(record.files[2].path, "dir/sub/b");
    // The files add up to 15 bytes, yet this field stays 0 for the list form, while the
    // single-file document above gives 30. Code that needs the sum here has to add up the files.
    EXPECT_EQ(record.totalLength, 0);
    EXPECT_EQ(D::EncodeInfo(record), std::string("d") + info + "e");

    // A single file of length 0 is written back in the list form.
    D::MetaInfo empty;
    // Such a document does not come back byte for byte, so a hash of the encoding differs from one
    // of the original bytes. The name appears twice in the result, as the name and as the only
    // path component.
    ASSERT_EQ(Parse(Document(SingleFile("nothing", 0, 16, 0)), empty, &report), 1) << report.refusal;
    EXPECT_EQ(D::EncodeInfo(empty), std::string("d") + FileList({{{"nothing"}, 0}}, "nothing", 16, 0) + "e");

    // A leading empty component vanishes in the join; an inner one is refused.
    D::MetaInfo leading;
    ASSERT_EQ(Parse(Document(FileList({{{"", "x"}, 1}}, "root", 16, 1)), leading, &report), 1) << report.refusal;
    EXPECT_EQ(leading.files[0].path, "x");
}

TEST(MetaInfoTest, RefusesWhatWouldLeaveTheFolderOrBreakThePieceArithmetic)
{
    struct Case
    {
        const char* what;
        std::string info;
    };
    // Several rows are right in all but one respect, so that no other check can refuse them. The
    // lengths -1 and 17 add up to 16, an exact fit for one piece, so the sign of each file has to
    // be checked. 33 bytes are one more than two pieces of 16 hold. A.txt and a.txt are different
    // strings but would be one file where case is ignored.
    const std::vector<Case> cases = {
        {"../x", FileList({{{"..", "x"}, 1}}, "root", 16, 1)},
        {"/x", FileList({{{"/x"}, 1}}, "root", 16, 1)},
        {"a/../../x", FileList({{{"a", "..", "..", "x"}, 1}}, "root", 16, 1)},
        {"a\\..\\x", FileList({{{"a\\..\\x"}, 1}}, "root", 16, 1)},
        {"a component with /", FileList({{{"a/b"}, 1}}, "root", 16, 1)},
        {"NUL", FileList({{{std::string("a\0b", 3)}, 1}}, "root", 16, 1)},
        {"a, '', b", FileList({{{"a", "", "b"}, 1}}, "root", 16, 1)},
        {"ends in an empty component", FileList({{{"a", ""}, 1}}, "root", 16, 1)},
        {"no components", FileList({{{}, 1}}, "root", 16, 1)},
        {". component", FileList({{{".", "x"}, 1}}, "root", 16, 1)},
        {"name ..", FileList({{{"x"}, 1}}, "..", 16, 1)},
        {"name with /", SingleFile("a/b", 1, 16, 1)},
        {"empty single-file name", SingleFile("", 1, 16, 1)},
        {"A.txt with a.txt", FileList({{{"A.txt"}, 1}, {{"a.txt"}, 1}}, "root", 16, 1)},
        {"one path twice", FileList({{{"d", "f"}, 1}, {{"d", "f"}, 1}}, "root", 16, 1)},
        {"piece length 0", SingleFile("x", 0, 0, 0)},
        {"piece length above 2^28", SingleFile("x", 1, (int64_t{1} << 28) + 1, 1)},
        {"a negative length", FileList({{{"a"}, -1}, {{"b"}, 17}}, "root", 16, 1)},
        {"100 pieces for 10 bytes", SingleFile("x", 10, 16, 100)},
        {"too few pieces", SingleFile("x", 33, 16, 2)},
        {"total above 2^62", FileList({{{"a"}, int64_t{1} << 61}, {{"b"}, (int64_t{1} << 61) + 1}}, "root", 1 << 28, 1)},
        {"files not a list", EncodeString("files") + EncodeInteger(1) + EncodeString("name") + EncodeString("n")},
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.what);
        D::MetaInfo info;
        // Made anew for each row, so a refusal text cannot be left over from the row before.
        D::MetaInfoReport report;
        EXPECT_EQ(Parse(Document(testCase.info), info, &report), 0);
        EXPECT_FALSE(report.refusal.empty());
    }
    // These fail outside the file entries: no bytes, a dictionary cut off, one without "info", an
    // "info" that is an integer, and a good "info" beside a top-level "chunk length" of -1.
    const std::vector<std::string> refusedDocuments = {
        "", "d", "de", "d4:infoi1ee", Document(SingleFile("x", 1, 16, 1), "", EncodeString("chunk length") + EncodeInteger(-1)),
    };
    for (const auto& document : refusedDocuments)
    {
        SCOPED_TRACE(document);
        D::MetaInfo info;
        EXPECT_EQ(Parse(document, info), 0);
    }
    // What stays valid at the edges: nothing at all, and an exact fit.
    for (const auto& info : {SingleFile("x", 0, 16, 0), SingleFile("x", 32, 16, 2), SingleFile("x", 17, 16, 2)})
    {
        // 17 bytes need a second piece for the last byte, so rounding the count down would wrongly
        // refuse them.
        D::MetaInfo record;
        D::MetaInfoReport report;
        EXPECT_EQ(Parse(Document(info), record, &report), 1) << report.refusal;
    }
}

TEST(MetaInfoTest, ExpandsServerLists)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> urls;
    };
    // A reversed range gives no URL at all, while text that does not qualify for expansion, such
    // as the ftp row, comes back unchanged. A port after the bracket is dropped, and [4-5-9]
    // yields only its first number. The row ending in 2147483647 reaches the largest signed 32-bit
    // value, where a counter of that type stepped once more would overflow. An empty field between
    // two bars stays as an empty string.
    const std::vector<Case> cases = {
        {"http://10.0.0.[1-3,7]/d/", {"http://10.0.0.1/d/", "http://10.0.0.2/d/", "http://10.0.0.3/d/", "http://10.0.0.7/d/"}},
        {"http://10.0.0.[5-3]/d/", {}},
        {"http://10.0.0.[1-2]:80/d/", {"http://10.0.0.1/d/", "http://10.0.0.2/d/"}},
        {"http://a1.[1-2]/", {"http://a1.1/", "http://a1.2/"}},
        {"http://ab.[1-2]/", {"http://ab.[1-2]/"}},
        {"ftp://10.0.0.[1-2]/", {"ftp://10.0.0.[1-2]/"}},
        {"http://10.0.0.[4-5-9]/x", {"http://10.0.0.4/x"}},
        {"http://10.0.0.[2147483646-2147483647]/", {"http://10.0.0.2147483646/", "http://10.0.0.2147483647/"}},
        {"http://h/a||http://g/", {"http://h/a", "", "http://g/"}},
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(D::ExpandUrlList(testCase.text), testCase.urls);
    }
    // The cap holds for all fields together.
    EXPECT_EQ(D::ExpandUrlList("http://1.[1-2000000000]/").size(), D::k_maximumExpandedUrls);
    // The fields ask for 200 + 200 + 1 = 401 URLs between them.
    EXPECT_EQ(D::ExpandUrlList("http://1.[1-200]/|http://2.[1-200]/|x").size(), D::k_maximumExpandedUrls);

    // "direct download" goes through the same expansion, so one string becomes two servers.
    D::MetaInfo info;
    const std::string top = EncodeString("direct download") + EncodeString("http://10.0.0.[1-2]/d/");
    ASSERT_EQ(Parse(Document(SingleFile("x", 1, 16, 1), top), info), 1);
    ASSERT_EQ(info.servers.size(), 2u);
    // The scheme keeps its "://" and the path loses its leading slash, so whoever joins the parts
    // again has to put that slash back.
    EXPECT_EQ(info.servers[1].scheme, "http://");
    EXPECT_EQ(info.servers[1].host, "10.0.0.2");
    EXPECT_EQ(info.servers[1].path, "d/");
    // The key carries no range, unlike a "server list" entry, and the end reads -1.
    EXPECT_EQ(info.servers[1].rangeEnd, -1);
}

TEST(MetaInfoTest, DecodesCompactPeers)
{
    // Six bytes per peer: four of address, then the port with its high byte first. 0x1A 0xE1 is 26
    // * 256 + 225 = 6881.
    const uint8_t bytes[] = {127, 0, 0, 1, 0x1A, 0xE1, 10, 1, 2, 3, 0, 80};
    std::vector<D::PeerAddress> peers;
    EXPECT_EQ(D::DecodeCompactPeers(bytes, 12, peers), 1);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].ip, "127.0.0.1");
    EXPECT_EQ(peers[0].port, 6881u);
    EXPECT_EQ(peers[1].ip, "10.1.2.3");
    EXPECT_EQ(peers[1].port, 80u);
    // 7 is not a multiple of 6, so the input is refused although it begins with a whole peer.
    EXPECT_EQ(D::DecodeCompactPeers(bytes, 7, peers), 0);
    EXPECT_EQ(D::DecodeCompactPeers(bytes, 0, peers), 1);
    // Neither the refused input nor the empty one changed the vector: the decoder does not clear
    // it, so a caller who reuses one keeps the earlier peers.
    EXPECT_EQ(peers.size(), 2u);
}

} // namespace
} // namespace Velmoran::Testing
