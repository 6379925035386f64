/*
 * Reads manifest documents from local files or over HTTP and records the servers, server paths,
 * files and transport items they describe in the store returned by GetManifestStore().
 * LoadManifests takes one entry document; ReadLocal or ReadRemote fetches it whole, then a buffer
 * reader walks it line by line, and lines naming further documents go through the same two
 * functions. One ReadContext travels down this recursion with the chain of open documents and
 * whether a downloaded one is among them, which decides what may be included. A failed read
 * returns false but leaves items already stored in place. References are resolved only after the
 * entry read succeeds.
 */
#include "streaming/ManifestsInternal.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/URL.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/StreamingInternal.h"
#include "streaming/StreamingLayer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace Velmoran::File::Manifests
{

namespace
{

// Joins the parts as "CheckedReader - A file name leaves the data folder - ../x"; an empty value
// drops the last part together with its separator. The error code is 0 for all of these, so only
// the text tells them apart.
void Fail(const char* reader, const char* what, const std::string& value = {})
{
    std::string text = std::string(reader) + " - " + what;
    if (!value.empty())
        text += " - " + value;
    SetError(0, text.c_str(), k_errorDomainStreamingStorage);
}

// Testing the length first rejects a text shorter than the prefix without comparing. The version-1
// readers match their keys with this, so a key like "version2" counts as "version" there.
bool BeginsNoCase(const std::string& text, const char* prefix)
{
    uint32_t length = String::Length(prefix);
    return text.size() >= length && String::EqualNoCaseN(text.c_str(), prefix, length);
}

// Decides between the remote and the local path throughout: a text with any other beginning is
// handled as a local file name.
bool IsHttp(const std::string& text)
{
    return BeginsNoCase(text, "http://");
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The name made absolute against the working directory; empty when that fails.
std::string AbsolutePath(const std::string& name)
{
    char absolute[1024];
    if (!File::MakeAbsolutePath(name.c_str(), absolute, sizeof absolute, false))
        return {};
    char native[1024];
    // Both buffers belong to this call, so the result has to become a std::string before it
    // returns.
    return String::CopyToNativePath(absolute, native, sizeof native);
}

// One line of a document: the text before the first '=' and after the last one.
struct Line
{
    bool hasKey = false;
    std::string key;
    std::string value;
};

// k_noLineBreak arises only for callers that insist on terminated lines; for the others a last
// line without a break is an ordinary k_line.
enum class LineResult
{
    k_line,
    k_end,
    k_noLineBreak,
};

// Takes one line at position and moves position past it. A null byte ends the document just as
// length does. On k_end and k_noLineBreak both position and line keep their former values, so a
// caller must test the result before using line.
LineResult NextLine(const char* buffer, uint32_t length, uint32_t& position, bool needsLineBreak, Line& line)
{
    if (position >= length || buffer[position] == '\0')
        return LineResult::k_end;
    uint32_t end = position;
    while (end < length && buffer[end] != '\0' && buffer[end] != '\r' && buffer[end] != '\n')
        ++end;
    std::string text(buffer + position, end - position);
    if (end >= length || buffer[end] == '\0')
    {
        if (needsLineBreak)
            return LineResult::k_noLineBreak;
    }
    // The whole run of line breaks is consumed, which covers "\r\n" and also swallows blank lines
    // between two lines. Only breaks at the very start of a buffer yield an empty line.
    while (end < length && (buffer[end] == '\r' || buffer[end] == '\n'))
        ++end;
    position = end;
    size_t first = text.find('=');
    line.hasKey = first != std::string::npos;
    line.key = line.hasKey ? text.substr(0, first) : std::string();
    // Searching from the right means "a=b=c" gives key "a" and value "c", the middle part being
    // dropped. A line without '=' has no key and is all value, which is how plain file lines
    // arrive.
    line.value = line.hasKey ? text.substr(text.rfind('=') + 1) : text;
    return LineResult::k_line;
}

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    // Without this test a text made only of blanks would call substr with npos, which throws.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Fields separated by runs of ';'. The first `needingSeparator` fields count only when a ';'
// follows them; with lastMayEnd the next one counts also at the end of the text.
std::vector<std::string> Fields(const std::string& text, size_t needingSeparator, bool lastMayEnd)
{
    // With needingSeparator 3 and lastMayEnd, "a.dat;120;2;1" gives four fields: three closed by
    // ';' and the final "1". "a.dat;120" gives only "a.dat", because "120" is second and has no
    // ';' after it.
    std::vector<std::string> fields;
    size_t position = 0;
    while (position <= text.size())
    {
        size_t semicolon = text.find(';', position);
        if (semicolon == std::string::npos)
        {
            // An unterminated rest counts only as the field directly after the required ones;
            // anywhere else it is dropped. The position test is always true here unless the text
            // is empty, since the skip below stops at a character.
            if (lastMayEnd && fields.size() == needingSeparator && position < text.size())
                fields.push_back(text.substr(position));
            break;
        }
        fields.push_back(text.substr(position, semicolon - position));
        // Skipping the run means an empty field in the middle cannot be expressed: "a;;5;" reads
        // as "a" and "5", so later fields move forward. A leading ';' does give an empty first
        // field, which the callers skip.
        position = text.find_first_not_of(';', semicolon);
        if (position == std::string::npos)
            break;
    }
    return fields;
}

// The document's identity in a chain of inclusions.
std::string Identity(const std::string& pathOrURL)
{
    // URLs are compared by their lowercased text alone. Local names are first made absolute and
    // normalized, so "data/x/../m.txt" and "data/M.txt" count as the same document.
    if (IsHttp(pathOrURL))
        return Lower(pathOrURL);
    std::string absolute = AbsolutePath(pathOrURL);
    // When no absolute path can be formed the name itself serves as the identity, so the check for
    // cycles still has something to compare.
    return Lower(std::filesystem::path(absolute.empty() ? pathOrURL : absolute).lexically_normal().string());
}

// Refuses a document the chain may not include; the error names the reader and the value.
bool MayInclude(const char* reader, const std::string& value, const ReadContext& context)
{
    // The remote flag stays set for everything below a downloaded document, so a local file cannot
    // be reached through a chain of remote ones either.
    if (context.remote && !IsHttp(value))
    {
        Fail(reader, "A downloaded manifest names a local document", value);
        return false;
    }
    std::string identity = Identity(value);
    // The chain holds only documents still being read, not all those seen. Two neighbouring lines
    // may therefore include the same document; only a document that leads back to itself is
    // refused.
    if (std::find(context.chain.begin(), context.chain.end(), identity) != context.chain.end())
    {
        Fail(reader, "A manifest includes a document that led to it", value);
        return false;
    }
    // The chain already contains the document doing the including, so its size here is the number
    // of documents open above the new one. Without this limit, endless chains of differing URLs
    // would keep recursing.
    if (context.chain.size() > k_deepestInclusion)
    {
        Fail(reader, "Manifests included more than 8 deep", value);
        return false;
    }
    return true;
}

// Holds the document in the context's chain while it is read.
class ChainEntry
{
public:
    // The former remote flag is saved before the body changes it. Entries must end in the reverse
    // order of their creation, which scoping them to ReadLocal and ReadRemote ensures, because the
    // destructor removes whatever is last in the chain. The context must outlive the entry.
    ChainEntry(ReadContext& context, const std::string& pathOrURL) : m_context(context), m_remote(context.remote)
    {
        m_context.chain.push_back(Identity(pathOrURL));
        if (IsHttp(pathOrURL))
            m_context.remote = true;
    }
    ~ChainEntry()
    {
        m_context.chain.pop_back();
        m_context.remote = m_remote;
    }
    // A copy would remove a second chain element on destruction.
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    ReadContext& m_context;
    bool m_remote;
};

// A "source" URL: "http://" or "file://" with a '/' after the host. The location is the text
// up to that '/' and one '/'; the path is what follows the run of '/'.
bool SplitSourceURL(const std::string& url, std::string& location, std::string& path)
{
    if (!IsHttp(url) && !BeginsNoCase(url, "file://"))
        return false;
    size_t slash = url.find('/', 7);
    if (slash == std::string::npos)
        return false;
    location = url.substr(0, slash) + "/";
    size_t rest = url.find_first_not_of('/', slash);
    path = rest == std::string::npos ? std::string() : url.substr(rest);
    return true;
}

// A file location must come from a local document and lie below the data folder.
bool MayUseLocation(const char* reader, const std::string& url, const std::string& location,
                    const std::string& path, const ReadContext& context)
{
    if (!BeginsNoCase(location, "file://"))
        return true;
    if (context.remote)
    {
        Fail(reader, "A downloaded manifest names a file location", url);
        return false;
    }
    std::string folder = GetManifestStore().LocalFolder();
    std::string local = location.substr(7) + path;
    // The closing '/' keeps a sibling such as "/srv/database" from passing as part of "/srv/data".
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    // With no data folder set, every file location is refused. Otherwise the name must begin with
    // the folder, compared with case, and what follows must pass the containment check, since a
    // matching beginning alone would let "/srv/data/../x" through.
    bool below = !folder.empty() && local.size() >= folder.size() && local.compare(0, folder.size(), folder) == 0 &&
                 (local.size() == folder.size() || File::IsContainedName(local.c_str() + folder.size()));
    if (!below)
    {
        Fail(reader, "A file location lies outside the data folder", url);
        return false;
    }
    return true;
}

// A version-1 "source" line: a server at the location, and its path as the base server path.
bool AddSource(const char* reader, const std::string& url, const ReadContext& context)
{
    std::string location, path;
    // A URL that cannot be split is skipped and counts as success; only a location that may not be
    // used fails the document.
    if (!SplitSourceURL(url, location, path))
        return true;
    if (!MayUseLocation(reader, url, location, path, context))
        return false;
    auto server = std::make_unique<ServerItem>(location);
    server->m_location = location;
    ManifestStore& store = GetManifestStore();
    store.AddServer(std::move(server));
    // Version-1 file items carry this same path name in m_path, which is what ties them to the
    // path of the "source" line.
    store.AddServerPath(k_version1BasePath, path);
    return true;
}

bool CheckName(const char* reader, const std::string& name)
{
    if (File::IsContainedName(name.c_str()))
        return true;
    Fail(reader, "A file name leaves the data folder", name);
    return false;
}

bool CheckSize(const char* reader, int64_t size, const std::string& text)
{
    // The number is checked after conversion, while text is passed along only so that the error
    // can show what the document said.
    if (size >= 0 && size <= k_largestFileSize)
        return true;
    Fail(reader, "A file size lies outside 0 to 2^34", text);
    return false;
}

// The file's local path (its name against the working directory, which the context learns once
// per read: asking the system for it per file would dominate a large manifest's load) and key.
void SetFilePaths(FileItem& file, ReadContext& context)
{
    // Only a successful lookup is remembered; after a failure the next file asks again.
    if (context.workingDirectory.empty())
    {
        char folder[1024];
        if (File::GetWorkingDirectory(folder, sizeof folder))
            context.workingDirectory = folder;
    }
    char joined[1024];
    // On failure the item keeps its former path and key, so callers have to allow for an empty
    // m_localPath.
    if (context.workingDirectory.empty() ||
        !File::JoinPath(joined, sizeof joined, context.workingDirectory.c_str(), file.Name().c_str()))
        return;
    file.m_localPath = AbsolutePath(joined);
    // The key is computed from the path just stored, so these two assignments must stay in this
    // order.
    file.m_key = Streaming::KeyOfAbsolutePath(file.m_localPath);
}

// Reads a local file whole; true for a file that is not empty. A file larger than a document may
// be is refused before it is read (*tooLarge set): its items would cost many times its size.
bool LoadDocument(const char* path, std::string& text, bool* tooLarge)
{
    *tooLarge = false;
    File::FileInfo info{};
    // If the file information cannot be obtained the code goes on, leaving LoadFile to decide
    // whether the file is readable.
    if (path && File::GetFileInfo(path, &info) && info.size > k_largestDocument)
    {
        *tooLarge = true;
        return false;
    }
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    if (!path || !LoadFile(path, &buffer, &size))
        return false;
    // It may have grown since it was looked at.
    *tooLarge = size > k_largestDocument;
    if (!*tooLarge)
        text.assign(reinterpret_cast<const char*>(buffer), size);
    // The loaded buffer is this function's to release, and it does so for refused documents too;
    // the text is a copy.
    Memory::Free(buffer);
    return size > 0 && !*tooLarge;
}

// Collects one downloaded document, refusing it as soon as it grows past the limit.
class DocumentDownload : public URL::DownloadCallback
{
public:
    // Download reads the completion code and the text right after DownloadURL returns, which
    // relies on the transfer being synchronous.
    bool IsSynchronous() override { return true; }
    bool WantsDataAsItArrives() override { return true; }
    uint32_t GetTimeout() override { return m_timeout; }
    bool OnData(const void* data, uint32_t count) override
    {
        // The sum is tested before appending, so m_text does not grow beyond the limit. The flag
        // lets Download tell this refusal from a network failure and stop without retrying.
        if (m_text.size() + count > k_largestDocument)
        {
            m_tooLarge = true;
            return false;
        }
        m_text.append(static_cast<const char*>(data), count);
        return true;
    }
    void OnComplete(int32_t code) override { m_code = code; }

    std::string m_text;
    uint32_t m_timeout = 3000;
    int32_t m_code = 0;
    bool m_tooLarge = false;
};

// The texts a reader records when its document cannot be downloaded.
struct DownloadTexts
{
    const char* reader;
    const char* noError;
    const char* failed;
    const char* last; // null: none
};

constexpr DownloadTexts k_fileManifestTexts = {"FileManifest::ReadIndirectFile",
                                               "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
                                               "FileManifest::ReadIndirectFile - DownloadURL failed - %s", nullptr};
constexpr DownloadTexts k_sourceTexts = {"SourceManifest::ReadIndirectFile",
                                         "SourceManifest::ReadIndirectFile - DownloadURL failed",
                                         "SourceManifest::ReadIndirectFile - DownloadURL failed - %s",
                                         "Failed to load source manifest."};
constexpr DownloadTexts k_transportTexts = {"Transport::ReadIndirectFile",
                                            "Transport::ReadIndirectFile - DownloadURL failed",
                                            "Transport::ReadIndirectFile - DownloadURL failed - %s",
                                            "Failed to load transport manifest."};

bool Download(const char* url, const DownloadTexts& texts, std::string& text)
{
    DocumentDownload download;
    // Makes up to five attempts. The timeout doubles only after an attempt that timed out, so five
    // timeouts in a row use 3000, 6000, 12000, 24000 and 48000; other failures repeat with the
    // same value.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        if (attempt > 0)
        {
            // Partial data from the failed attempt has to go, or the next one would append the
            // document to it. The old completion code is still needed here, so it is reset only
            // afterwards.
            download.m_text.clear();
            if (download.m_code == URL::k_completeTimedOut)
                download.m_timeout *= 2;
        }
        download.m_code = 0;
        bool accepted = DownloadURL(url, &download);
        if (download.m_tooLarge)
        {
            Fail(texts.reader, "The document is larger than 16 MiB", url);
            return false;
        }
        if (accepted && download.m_code == URL::k_completeSuccess)
        {
            text = std::move(download.m_text);
            return true;
        }
    }
    // An accepted call with a success code would have returned above, so this case means the last
    // call was not accepted and left no error code to report.
    if (download.m_code == URL::k_completeSuccess)
        SetError(0, texts.noError, k_errorDomainStreamingStorage);
    else
    {
        char message[2048];
        String::Format(message, sizeof message, texts.failed, url);
        SetError(static_cast<uint32_t>(download.m_code), message, k_errorDomainStreamingStorage);
        if (texts.last)
            SetError(0, texts.last, k_errorDomainStreamingStorage);
    }
    return false;
}

using BufferReader = bool (*)(const char*, uint32_t, ReadContext&);

// Reads a local document with the buffer reader; loadFailed names a missing or empty file, and
// parseFailed (null: none) a document its reader refused.
bool ReadLocal(const char* path, BufferReader reader, ReadContext& context, const char* loadFailed,
               const char* parseFailed)
{
    std::string text;
    bool tooLarge = false;
    // A null path also ends here and is reported with loadFailed.
    if (!LoadDocument(path, text, &tooLarge))
    {
        if (tooLarge)
        {
            // The reader's name is cut from the front of loadFailed: "Manifests::ReadDirectFile -
            // LoadFile failed" yields "Manifests::ReadDirectFile". New loadFailed texts should
            // keep the " - " separator for this to work.
            const std::string failed(loadFailed);
            Fail(failed.substr(0, failed.find(" - ")).c_str(), "The document is larger than 16 MiB", path);
        }
        else
            SetError(0, loadFailed, k_errorDomainStreamingStorage);
        return false;
    }
    // The document joins the chain before its reader runs, so that any inclusion of itself is
    // noticed, and leaves it on every return.
    ChainEntry entry(context, path);
    if (reader(text.c_str(), static_cast<uint32_t>(text.size()), context))
        return true;
    if (parseFailed)
        SetError(0, parseFailed, k_errorDomainStreamingStorage);
    return false;
}

bool ReadRemote(const char* url, BufferReader reader, ReadContext& context, const DownloadTexts& texts)
{
    std::string text;
    // Download records its own errors, whereas a null URL fails without one.
    if (!url || !Download(url, texts, text))
        return false;
    ChainEntry entry(context, url);
    return reader(text.c_str(), static_cast<uint32_t>(text.size()), context);
}

// "version" lines of the file, source and transport manifests: the value must read 1.
bool IsVersionOne(const Line& line)
{
    // std::atoi stops at the first character that is not a digit, so "1.5" passes as 1 and a text
    // without a leading number gives 0 and is refused.
    return std::atoi(line.value.c_str()) == 1;
}

} // namespace

bool Manifests::ReadDirectFile(const char* path, ReadContext& context)
{
    return ReadLocal(path, &ManifestInfo::ReadDirectFileFromBuffer, context, "Manifests::ReadDirectFile - LoadFile failed",
                     "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
}

// Each line is tried in a fixed order: version, inclusion, attribute of the current item, then
// start of a new item. An attribute thus takes precedence over an item of the same key. Unlike the
// version-1 readers, this one needs a line break after every line and trims keys and values.
bool ManifestInfo::ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context)
{
    constexpr const char* k_reader = "ManifestInfo::ReadDirectFileFromBuffer";
    ManifestStore& store = GetManifestStore();
    // The current item reaches the store once it is complete (or the document ends or fails),
    // so no other thread ever sees it half-read.
    std::unique_ptr<ManifestItem> current;
    // Stores the current item, if there is one, and hands the result through, so exits can return
    // it directly. After the move current is null, and a second call stores nothing.
    auto finish = [&](bool result) {
        if (current)
            store.Insert(std::move(current));
        return result;
    };
    uint32_t position = 0;
    Line line;
    for (;;)
    {
        LineResult next = NextLine(buffer, length, position, true, line);
        if (next == LineResult::k_end)
            return finish(true);
        if (next == LineResult::k_noLineBreak)
        {
            Fail(k_reader, "GetItemTag failed");
            return finish(false);
        }
        std::string key = Trim(line.key);
        std::string value = Trim(line.value);
        if (line.hasKey && String::EqualNoCase(key.c_str(), "version"))
        {
            int32_t version = std::atoi(value.c_str());
            store.SetVersion(version);
            if (version == 1)
            {
                // From a version-1 line onwards the rest of the buffer belongs to the older
                // format. It is passed on within the same chain entry, as it is still the same
                // document.
                finish(true);
                return FileManifest::ReadDirectFileFromBuffer(buffer + position, length - position, context);
            }
            continue;
        }
        if (line.hasKey && String::EqualNoCase(key.c_str(), "manifest"))
        {
            // An included document's own failure does not fail this one; a forbidden one does.
            if (!MayInclude(k_reader, value, context))
                return finish(false);
            // The current item stays open across an inclusion: the included document's items are
            // stored first, and attributes on later lines still go to the item begun before it.
            if (IsHttp(value))
                FileManifest::ReadIndirectFile(value.c_str(), true, context);
            else
                Manifests::ReadDirectFile(value.c_str(), context);
            continue;
        }
        if (line.hasKey && current && current->SetAttribute(key.c_str(), value.c_str()))
        {
            auto* file = dynamic_cast<FileItem*>(current.get());
            // The size can be checked only once SetAttribute has converted it. Resetting the item
            // instead of calling finish keeps a file with a refused size out of the store.
            if (file && String::EqualNoCase(key.c_str(), "size") && !CheckSize(k_reader, file->m_size, value))
            {
                current.reset();
                return false;
            }
            continue;
        }
        std::unique_ptr<ManifestItem> item = line.hasKey ? ManifestStore::CreateItem(key.c_str(), value.c_str()) : nullptr;
        if (!item)
        {
            Fail(k_reader, "Tag Parsing failed");
            return finish(false);
        }
        // A new item's line is the sign that the previous one is complete.
        finish(true);
        current = std::move(item);
        if (auto* file = dynamic_cast<FileItem*>(current.get()))
        {
            // The name must pass before any local path is derived from it, and a refused item is
            // discarded without being stored.
            if (!CheckName(k_reader, value))
            {
                current.reset();
                return false;
            }
            SetFilePaths(*file, context);
        }
    }
}

bool FileManifest::ReadDirectFile(const char* path, ReadContext& context)
{
    return ReadLocal(path, &FileManifest::ReadDirectFileFromBuffer, context,
                     "FileManifest::ReadDirectFile - LoadFile failed",
                     "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed");
}

bool FileManifest::ReadIndirectFile(const char* url, bool entryDocument, ReadContext& context)
{
    // An entry document may be in either format, so it starts in the general reader, which
    // switches on a version-1 line; other documents go directly to the version-1 reader.
    return ReadRemote(url, entryDocument ? &ManifestInfo::ReadDirectFileFromBuffer : &FileManifest::ReadDirectFileFromBuffer,
                      context, k_fileManifestTexts);
}

bool FileManifest::ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context)
{
    constexpr const char* k_reader = "FileManifest::ReadDirectFileFromBuffer";
    ManifestStore& store = GetManifestStore();
    uint32_t position = 0;
    Line line;
    // Line breaks are not required here, so the loop stops only at the end of the document.
    while (NextLine(buffer, length, position, false, line) == LineResult::k_line)
    {
        const std::string& key = line.key;
        const std::string& value = line.value;
        if (line.hasKey && BeginsNoCase(key, "version"))
        {
            if (!IsVersionOne(line))
                return false;
            continue;
        }
        if (line.hasKey && BeginsNoCase(key, "manifest"))
        {
            if (!MayInclude(k_reader, value, context))
                return false;
            // An inclusion replaces the rest of this document: its result is returned at once and
            // later lines are not read.
            return IsHttp(value) ? ReadIndirectFile(value.c_str(), false, context) : ReadDirectFile(value.c_str(), context);
        }
        // This test must precede the one for "source", since "sourcemanifest" begins with that
        // word too and would be taken for a server line.
        if (line.hasKey && (BeginsNoCase(key, "sourcemanifest") || BeginsNoCase(key, "transportmanifest")))
        {
            if (value.empty())
                continue;
            if (!MayInclude(k_reader, value, context))
                return false;
            bool source = BeginsNoCase(key, "sourcemanifest");
            bool read = source ? (IsHttp(value) ? SourceManifest::ReadIndirectFile(value.c_str(), context)
                                                : SourceManifest::ReadDirectfile(value.c_str(), context))
                               : (IsHttp(value) ? Transport::ReadIndirectFile(value.c_str(), context)
                                                : Transport::ReadDirectFile(value.c_str(), context));
            // Unlike an inclusion in the general reader, a source or transport manifest that
            // cannot be read fails the document naming it.
            if (!read)
            {
                Fail(k_reader, source ? "SourceManifest::Initialize failed" : "Transport::Initialize failed");
                return false;
            }
            continue;
        }
        if (line.hasKey && BeginsNoCase(key, "source"))
        {
            if (!AddSource(k_reader, value, context))
                return false;
            continue;
        }
        if (line.hasKey && BeginsNoCase(key, k_parameterPreloadSleep))
        {
            store.AddParameter(k_parameterPreloadSleep, value);
            continue;
        }
        // A file line: name; size; file version; flags.
        std::vector<std::string> fields = Fields(value, 3, true);
        if (fields.empty() || fields[0].empty())
            continue;
        const std::string& name = fields[0];
        if (!CheckName(k_reader, name))
            return false;
        auto file = std::make_unique<FileItem>(name);
        file->m_displayName = name;
        file->m_transportItemName = name;
        file->m_path = k_version1BasePath;
        // A missing or non-numeric size becomes 0, and so does the size in "a.dat;120", whose
        // second field lacks its ';'.
        file->m_size = fields.size() > 1 ? std::atoll(fields[1].c_str()) : 0;
        if (!CheckSize(k_reader, file->m_size, fields.size() > 1 ? fields[1] : std::string()))
            return false;
        file->m_fileVersion = fields.size() > 2 ? fields[2] : std::string();
        file->m_flags = fields.size() > 3 ? static_cast<uint32_t>(std::atol(fields[3].c_str())) : 0;
        SetFilePaths(*file, context);
        // An entry of size 0 is treated as a directory and created right away, unless no local
        // path could be formed or the directory exists.
        if (file->m_size == 0 && !file->m_localPath.empty() && !File::IsDirectory(file->m_localPath.c_str()))
            (void)File::CreateDirectory(file->m_localPath.c_str(), true); // made again at its first use
        store.AddFileItem(std::move(file));
    }
    return true;
}

bool SourceManifest::ReadDirectfile(const char* path, ReadContext& context)
{
    return ReadLocal(path, &SourceManifest::ReadDirectFileFromBuffer, context,
                     "SourceManifest::ReadDirectfile - failed to load file", nullptr);
}

bool SourceManifest::ReadIndirectFile(const char* url, ReadContext& context)
{
    return ReadRemote(url, &SourceManifest::ReadDirectFileFromBuffer, context, k_sourceTexts);
}

bool SourceManifest::ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context)
{
    constexpr const char* k_reader = "SourceManifest::ReadDirectfile";
    uint32_t position = 0;
    Line line;
    while (NextLine(buffer, length, position, false, line) == LineResult::k_line)
    {
        if (line.hasKey && BeginsNoCase(line.key, "version"))
        {
            if (!IsVersionOne(line))
                return false;
            continue;
        }
        if (line.hasKey && BeginsNoCase(line.key, "source"))
        {
            if (!AddSource(k_reader, line.value, context))
                return false;
            continue;
        }
        // name;URL: the URL's path becomes the server path of that name.
        size_t semicolon = line.value.find(';');
        if (semicolon == std::string::npos)
            continue;
        std::string name = line.value.substr(0, semicolon);
        size_t urlStart = line.value.find_first_not_of(';', semicolon);
        std::string url = urlStart == std::string::npos ? std::string() : line.value.substr(urlStart);
        std::string location, path;
        // Lines without a name or a usable URL are passed over, not treated as errors.
        if (name.empty() || !SplitSourceURL(url, location, path))
            continue;
        if (!MayUseLocation(k_reader, url, location, path, context))
            return false;
        GetManifestStore().AddServerPath(name, path);
    }
    return true;
}

bool Transport::ReadDirectFile(const char* path, ReadContext& context)
{
    return ReadLocal(path, &Transport::ReadDirectFileFromBuffer, context, "Transport::ReadDirectFile - failed to load file",
                     nullptr);
}

bool Transport::ReadIndirectFile(const char* url, ReadContext& context)
{
    return ReadRemote(url, &Transport::ReadDirectFileFromBuffer, context, k_transportTexts);
}

// The context is unnamed because this kind of document includes no others and names no locations.
bool Transport::ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext&)
{
    uint32_t position = 0;
    Line line;
    while (NextLine(buffer, length, position, false, line) == LineResult::k_line)
    {
        if (line.hasKey && BeginsNoCase(line.key, "version"))
        {
            if (!IsVersionOne(line))
                return false;
            continue;
        }
        // name; md5 block size; split size; anything further is ignored.
        std::vector<std::string> fields = Fields(line.value, 3, false);
        if (fields.empty() || fields[0].empty())
            continue;
        GetManifestStore().AddTransportItem(fields[0], fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0,
                                            fields.size() > 2 ? std::atoi(fields[2].c_str()) : 0);
    }
    return true;
}

bool ResolveManifestReferences()
{
    return GetManifestStore().Resolve();
}

bool LoadManifests(const char* pathOrURL)
{
    // Having no manifest to load counts as success.
    if (!pathOrURL)
        return true;
    ManifestStore& store = GetManifestStore();
    // A folder set earlier is kept. The default has to be in place before reading, because file
    // locations are checked against it and an empty folder refuses them all.
    if (store.LocalFolder().empty())
    {
        char folder[1024];
        if (File::GetWorkingDirectory(folder, sizeof folder))
        {
            char native[1024];
            store.SetLocalFolder(String::CopyToNativePath(folder, native, sizeof native));
        }
    }
    // A fresh context for each load starts with an empty chain and looks up the working directory
    // anew.
    ReadContext context;
    std::string value = pathOrURL;
    bool read = IsHttp(value) ? FileManifest::ReadIndirectFile(pathOrURL, true, context)
                              : Manifests::ReadDirectFile(pathOrURL, context);
    // Resolving waits until the entire tree of documents has been read, and is skipped when the
    // entry document failed.
    return read && ResolveManifestReferences();
}

} // namespace Velmoran::File::Manifests
