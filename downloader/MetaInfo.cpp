/*
 * Reads a bencoded metainfo document into a MetaInfo and checks it before use, with helpers for
 * URL lists and packed peer addresses. LoadResponse reads the file and passes its bytes to
 * ParseMetaInfo, which copies the fields first and then lets CheckNames and CheckGeometry judge
 * the result. A refusal travels up as 0, its reason in the optional report. The report also
 * carries the byte range of the raw info value, against which LoadResponse compares what
 * EncodeInfo rebuilds from the parsed fields.
 */
#include "downloader/MetaInfoInternal.h"

#include "core/File.h"
#include "core/Log.h"
#include "core/Path.h"
#include "downloader/BencodeInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

namespace Velmoran::Downloader
{
namespace
{

// Returns 0 so that a check can end with "return Refuse(...)"; without a report the reason is
// dropped.
int Refuse(MetaInfoReport* report, std::string reason)
{
    if (report)
        report->refusal = std::move(reason);
    return 0;
}

// A name read from the file that becomes a path below the download folder: one plain component.
bool IsPlainComponent(const std::string& component)
{
    // The explicit count of 3 is needed: built from the bare literal, the string would end at the
    // zero byte and that byte would not be searched for. Only exact dot names are refused, so
    // "..a" passes.
    return !component.empty() && component != "." && component != ".." &&
           component.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Where the raw "info" value stands in the top-level dictionary, found by walking its entries.
void FindRawInfo(const uint8_t* buffer, uint32_t length, MetaInfoReport& report)
{
    // Starts behind the 'd' that opens the dictionary; ParseMetaInfo has already decoded the same
    // bytes as one.
    uint32_t position = 1;
    while (position < length && buffer[position] != 'e')
    {
        const BencodeValue key = DecodeString(buffer, position, length);
        if (key.Kind() != BencodeValue::k_string)
            return;
        // Taken between key and value, so the range covers the value alone and its end is
        // exclusive: in "d4:infodee" the value "de" gives begin 7 and end 9.
        const uint32_t begin = position;
        if (DecodeValue(buffer, position, length).Kind() == BencodeValue::k_invalid)
            return;
        if (key.String() == "info")
        {
            report.infoBegin = begin;
            report.infoEnd = position;
        }
    }
}

int CheckGeometry(const MetaInfo& info, MetaInfoReport* report)
{
    if (info.pieceLength < 1 || info.pieceLength > k_maximumPieceLength)
        return Refuse(report, "the piece length is not between 1 and 2^28");
    if (info.chunkLength < 0)
        return Refuse(report, "the chunk length is negative");
    int64_t total = 0;
    for (const auto& file : info.files)
    {
        if (file.length < 0)
            return Refuse(report, "the length of \"" + file.path + "\" is negative");
        // Compared by subtraction because total + file.length could overflow. The total never
        // passes the limit, so the right side is never negative.
        if (file.length > k_maximumTotalLength - total)
            return Refuse(report, "the total length is above 2^62");
        total += file.length;
    }
    // (count - 1) * length < total <= count * length, in 64 bits: count <= 2^32 and length <= 2^28.
    const int64_t count = info.pieceCount;
    // The last piece may be short but not empty: with a piece length of 4 and a total of 10, only
    // a count of 3 fits, as 8 < 10 <= 12. A total of 0 needs a count of 0.
    if (!(total <= count * info.pieceLength && (count == 0 || (count - 1) * info.pieceLength < total)))
        return Refuse(report, "the piece count does not match the total length");
    return 1;
}

int CheckNames(const MetaInfo& info, bool singleFile, MetaInfoReport* report)
{
    if (!IsPlainComponent(info.name) || !Velmoran::File::IsContainedName(info.name.data(), info.name.size()))
        return Refuse(report, "the name \"" + PrintableString(info.name, false) + "\" is not a plain file name");
    // The only file of this form has the name itself as its path, which has just been checked.
    if (singleFile)
        return 1;
    std::set<std::string> seen;
    for (const auto& file : info.files)
    {
        const std::string shown = PrintableString(file.path, false);
        for (const auto& component : SplitString(file.path, '/'))
            if (!IsPlainComponent(component))
                return Refuse(report, "the path \"" + shown + "\" has an empty, \".\", \"..\" or unsafe component");
        if (!Velmoran::File::IsContainedName(file.path.data(), file.path.size()))
            return Refuse(report, "the path \"" + shown + "\" leaves the download folder");
        std::string key = file.path;
        // Compared in lower case: "Data/A" and "data/a" would be one file on a file system that
        // ignores case, and each would overwrite the other.
        ToLowerString(key);
        if (!seen.insert(key).second)
            return Refuse(report, "two files reach the path \"" + shown + "\"");
    }
    return 1;
}

} // namespace

// Expects a fresh info: servers and files are appended, and fields whose key is absent mostly keep
// their value. After a refusal info stays partly filled, so callers must go by the return value.
int ParseMetaInfo(const uint8_t* buffer, uint32_t length, MetaInfo& info, MetaInfoReport* report)
{
    uint32_t position = 0;
    const BencodeValue top = DecodeDictionary(buffer, position, length);
    if (top.Kind() == BencodeValue::k_invalid)
        return Refuse(report, "the document is not bencoded");
    if (report)
        FindRawInfo(buffer, length, *report);
    // Guards the plain fields, so that an absent key leaves the default of MetaInfo in place.
    const auto has = [&top](const char* key) { return top.GetDictionary()->contains(key); };
    const auto text = [&](const char* key, std::string& field) {
        if (has(key))
            field = top[key].String();
    };
    const auto number = [&](const char* key, int32_t& field) {
        if (has(key))
            field = static_cast<int32_t>(top[key].Integer());
    };
    text("announce", info.announce);
    number("creation date", info.creationDate);
    text("launch target", info.launchTarget);
    // Writes the same field as the key before it, so this one wins where the document has both.
    text("mac launch target", info.launchTarget);
    number("autolaunch", info.autolaunch);
    text("download label", info.downloadLabel);
    text("done label", info.doneLabel);
    number("show eula", info.showEula);
    number("choose path", info.choosePath);
    const auto addServer = [&info](const std::string& url, int32_t begin, int32_t end) {
        DirectServer server;
        server.url = url;
        server.rangeBegin = begin;
        server.rangeEnd = end;
        SplitURL(url, server.scheme, server.host, server.path);
        info.servers.push_back(std::move(server));
    };
    if (has("direct download"))
    {
        info.directDownload = top["direct download"].String();
        // These servers come without a range of their own and get 0 and -1. They stand ahead of
        // those of "server list", which are appended later.
        for (const auto& url : ExpandUrlList(info.directDownload))
            addServer(url, 0, -1);
    }
    text("notes url", info.notesUrl);
    text("locale", info.locale);
    if (has("disable p2p"))
        info.disableP2P = top["disable p2p"].Integer() != 0;
    if (has("ignore root"))
        info.ignoreRoot = top["ignore root"].Integer() != 0;
    if (const auto* list = top["server list"].GetList())
        for (const auto& element : *list)
        {
            const auto* entry = element.GetDictionary();
            // An entry lacking one of the three values, or with one of the wrong type, is skipped;
            // it does not refuse the document.
            if (!entry || element["begin"].Kind() != BencodeValue::k_integer ||
                element["end"].Kind() != BencodeValue::k_integer || element["url"].Kind() != BencodeValue::k_string)
                continue;
            addServer(element["url"].String(), static_cast<int32_t>(element["begin"].Integer()),
                      static_cast<int32_t>(element["end"].Integer()));
        }
    number("download type", info.downloadType);
    info.alignmentLength = top["alignment length"].Integer();

    const BencodeValue& infoValue = top["info"];
    if (infoValue.Kind() != BencodeValue::k_dictionary)
        return Refuse(report, "there is no \"info\" dictionary");
    info.name = infoValue["name"].String();
    info.pieces = infoValue["pieces"].String();
    info.pieceLength = infoValue["piece length"].Integer();
    // Read from the top level, not from "info", so it has no part in the info hash. 0 is replaced
    // by the piece length, which makes a chunk one piece.
    info.chunkLength = top["chunk length"].Integer();
    if (info.chunkLength == 0)
        info.chunkLength = info.pieceLength;
    // Each piece has one 20-byte SHA-1 digest in the string: 60 bytes mean 3 pieces.
    info.pieceCount = static_cast<uint32_t>(info.pieces.size() / 20);

    const bool singleFile = !infoValue.GetDictionary()->contains("files");
    if (singleFile)
    {
        info.totalLength = infoValue["length"].Integer();
        // The single file is entered as a list of one, so that CheckGeometry can sum the files in
        // both forms.
        info.files.push_back({info.name, info.totalLength});
    }
    else
    {
        const auto* files = infoValue["files"].GetList();
        if (!files)
            return Refuse(report, "\"files\" is not a list");
        for (const auto& element : *files)
        {
            const auto* components = element["path"].GetList();
            if (!element.GetDictionary() || !components)
                return Refuse(report, "an entry of \"files\" has no \"path\" list");
            FileEntry entry;
            entry.length = element["length"].Integer();
            // Components are checked before they are joined: afterwards a single component "a/b"
            // could not be told from the two components "a" and "b". A list of "", "a", "b"
            // becomes "a/b", while "a", "" is refused.
            for (const auto& component : *components)
            {
                // A leading empty component vanishes in the join; every other one must be plain.
                if (!(entry.path.empty() && component.String().empty()) && !IsPlainComponent(component.String()))
                    return Refuse(report, "a component of the path \"" + PrintableString(entry.path, false) +
                                              "\" is empty, \".\", \"..\" or holds '/', '\\' or a zero byte");
                if (!entry.path.empty())
                    entry.path += '/';
                entry.path += component.String();
            }
            // A list without components never enters the loop above, so it is refused here.
            if (components->empty() || (!entry.path.empty() && entry.path.back() == '/'))
                return Refuse(report, "the path \"" + PrintableString(entry.path, false) + "\" ends in an empty component");
            info.files.push_back(std::move(entry));
        }
    }
    if (!CheckNames(info, singleFile, report))
        return 0;
    return CheckGeometry(info, report);
}

// The result is meant for hashing, so every byte counts: keys stand in the ascending order
// bencoding asks for. Only the keys written here take part; a further key in the file's own info
// makes the two hashes in LoadResponse differ.
std::string EncodeInfo(const MetaInfo& info)
{
    std::string out = "d";
    // ParseMetaInfo sets the total length only for the form with a single file, which is how the
    // two forms are told apart here.
    if (info.totalLength != 0)
    {
        out += EncodeString("length") + EncodeInteger(info.totalLength);
        out += EncodeString("name") + EncodeString(info.name);
    }
    else
    {
        out += EncodeString("files") + "l";
        for (const auto& file : info.files)
        {
            out += 'd';
            out += EncodeString("length") + EncodeInteger(file.length) + EncodeString("path") + "l";
            for (const auto& component : SplitString(file.path, '/'))
                out += EncodeString(component);
            // Closes the path list, then the file's dictionary: length 5 and path "a/b" give
            // "d6:lengthi5e4:pathl1:a1:bee".
            out += "ee";
        }
        out += 'e';
        out += EncodeString("name") + EncodeString(info.name);
    }
    out += EncodeString("piece length") + EncodeInteger(info.pieceLength);
    out += EncodeString("pieces") + EncodeString(info.pieces);
    return out + "e";
}

std::vector<std::string> ExpandUrlList(const std::string& text)
{
    std::vector<std::string> urls;
    const auto isAddressCharacter = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
    for (const auto& field : SplitString(text, '|'))
    {
        if (urls.size() >= k_maximumExpandedUrls)
            break;
        const size_t slash = field.find('/', 8);
        const size_t open = field.find('[', 8);
        const size_t close = field.find(']', 8);
        // The order of the tests matters: field[8] is read only once the size allows it, and the
        // iterator at open is formed only once the bracket is known to exist.
        const bool expands = field.starts_with("http://") && field.size() > 8 && isAddressCharacter(field[8]) &&
                             slash != std::string::npos && open != std::string::npos && close != std::string::npos &&
                             open <= close && close < slash &&
                             std::all_of(field.begin() + 8, field.begin() + static_cast<std::ptrdiff_t>(open), isAddressCharacter);
        if (!expands)
        {
            urls.push_back(field);
            continue;
        }
        const std::string prefix = field.substr(0, open);
        const std::string suffix = field.substr(slash);
        for (const auto& range : SplitString(field.substr(open + 1, close - open - 1), ','))
        {
            const auto bounds = SplitString(range, '-');
            // A range without exactly two bounds stands for its first number alone, and a reversed
            // one such as "5-2" yields nothing. The 64-bit counter can step past a last bound of
            // 2147483647, where an int would overflow.
            const int64_t first = std::atoi(bounds[0].c_str());
            const int64_t last = bounds.size() == 2 ? std::atoi(bounds[1].c_str()) : first;
            // The limit is tested here as well as for each field, since a single range can span
            // more numbers than the whole list may hold.
            for (int64_t number = first; number <= last && urls.size() < k_maximumExpandedUrls; ++number)
                urls.push_back(prefix + std::to_string(number) + suffix);
        }
    }
    return urls;
}

int DecodeCompactPeers(const uint8_t* bytes, uint32_t count, std::vector<PeerAddress>& peers)
{
    if (count % 6 != 0)
        return 0;
    for (uint32_t i = 0; i < count; i += 6)
    {
        PeerAddress peer;
        peer.ip = std::to_string(bytes[i]) + "." + std::to_string(bytes[i + 1]) + "." + std::to_string(bytes[i + 2]) +
                  "." + std::to_string(bytes[i + 3]);
        peer.port = bytes[i + 4] * 256u + bytes[i + 5];
        peers.push_back(std::move(peer));
    }
    return 1;
}

int LoadResponse(const std::string& path, MetaInfo& info)
{
    // Cleared before anything can fail, so no values of an earlier load remain, and ParseMetaInfo
    // gets the fresh info it needs.
    info = MetaInfo{};
    if (path.empty())
        return 0;
    Velmoran::File::FileHandle* handle = nullptr;
    if (!Velmoran::File::Open(path.c_str(), 0x1001, &handle))
        return 0;
    Velmoran::File::FileInfo fileInfo{};
    std::vector<uint8_t> buffer;
    // The outcome is kept in two flags instead of returning from inside, so that every path after
    // a successful open reaches the one close below.
    bool read = false;
    bool tooLarge = false;
    if (Velmoran::File::GetHandleFileInfo(handle, &fileInfo))
    {
        // Tested before the size is narrowed to 32 bits, which would otherwise turn a huge file
        // into a small one.
        if (fileInfo.size < 0 || static_cast<uint64_t>(fileInfo.size) > k_maximumMetaInfoFileSize)
            tooLarge = true;
        else
        {
            const auto size = static_cast<uint32_t>(fileInfo.size);
            // One zero byte more than the file holds; it stays behind the data and is not counted
            // in the length given to the parser.
            buffer.assign(size + 1, 0);
            read = Velmoran::File::ReadExactly(handle, buffer.data(), size);
        }
    }
    Velmoran::File::CloseQuietly(handle);
    if (tooLarge)
    {
        WriteDownloaderLogLine("Metainfo " + path + " refused: the file is larger than 256 MiB");
        return 0;
    }
    if (!read)
        return 0;
    const auto size = static_cast<uint32_t>(buffer.size() - 1);
    MetaInfoReport report;
    if (!ParseMetaInfo(buffer.data(), size, info, &report))
    {
        WriteDownloaderLogLine("Metainfo " + path + " refused: " + report.refusal);
        return 0;
    }
    // An empty range means the walk did not reach the info value; there is then nothing to
    // compare.
    if (report.infoEnd > report.infoBegin)
    {
        const std::string encoded = EncodeInfo(info);
        const SHA1Hash ours = SHA1OfString(encoded);
        uint8_t raw[20];
        SHA1OfBuffer(raw, buffer.data() + report.infoBegin, report.infoEnd - report.infoBegin);
        // A difference is only logged and the load still succeeds. It shows that EncodeInfo did
        // not reproduce the file's own bytes, for instance because its info holds a key that is
        // not parsed.
        if (std::memcmp(ours.data(), raw, sizeof raw) != 0)
            WriteDownloaderLogLine("Metainfo " + path + ": info hash " + BytesToHex(ours.data(), ours.size()) +
                                   " of the encoded info differs from " + BytesToHex(raw, sizeof raw) +
                                   " of the file's own info bytes");
    }
    return 1;
}

} // namespace Velmoran::Downloader
