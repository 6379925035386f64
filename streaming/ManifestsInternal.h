// The readers of the four kinds of streaming manifest and the pass that ties their items
// together. The entry document ("manifest info") holds tagged items with attributes and may
// include further entry documents or switch to a version-1 file manifest; a file manifest names
// one file a line and refers to a source manifest (server paths) and a transport manifest (how
// each file is cut and checked). Documents are local files, read through the file stack, or
// fetched over plain http. Everything read goes into the process-wide ManifestStore.
//
// What a manifest may do is bounded: file names stay inside the data folder (they are relative
// and resolve against the working directory, which streaming's start makes that folder), a
// downloaded document names no local document and no file location, a file location lies
// below the data folder, inclusion is at most 8 levels deep and never circular, file sizes lie
// between 0 and 2^34 (a game file; the part storage's tables grow with the size), and a document,
// downloaded or local, is at most 16 MiB. Each breach fails its document with an error (domain
// 20) naming the reader and the value.
//
// Threading: the readers run on the thread that starts streaming, before the layer serves
// anything; downloads run synchronously on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::File::Manifests
{

// Largest document read, fetched over http or local.
inline constexpr uint32_t k_largestDocument = 16u << 20;
// Documents a chain of inclusions may hold beyond the entry document.
inline constexpr uint32_t k_deepestInclusion = 8;

// Where a document is being read from: the documents that led to it, and whether any of them
// came over http.
struct ReadContext
{
    std::vector<std::string> chain;
    bool remote = false;
    // The folder names resolve against, learnt on first use.
    std::string workingDirectory;
};

// Reads the entry document (none for null; an "http://" URL, any case, is fetched) into the
// store and resolves the references. True when both succeeded.
bool LoadManifests(const char* pathOrURL);
// The resolution pass on the process-wide store.
bool ResolveManifestReferences();

struct Manifests
{
    // A local entry document.
    static bool ReadDirectFile(const char* path, ReadContext& context);
};

struct ManifestInfo
{
    static bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context);
};

struct FileManifest
{
    static bool ReadDirectFile(const char* path, ReadContext& context);
    static bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context);
    // A downloaded file manifest, or with entryDocument a downloaded entry document.
    static bool ReadIndirectFile(const char* url, bool entryDocument, ReadContext& context);
};

struct SourceManifest
{
    static bool ReadDirectfile(const char* path, ReadContext& context);
    static bool ReadIndirectFile(const char* url, ReadContext& context);
    static bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context);
};

struct Transport
{
    static bool ReadDirectFile(const char* path, ReadContext& context);
    static bool ReadIndirectFile(const char* url, ReadContext& context);
    static bool ReadDirectFileFromBuffer(const char* buffer, uint32_t length, ReadContext& context);
};

} // namespace Velmoran::File::Manifests
