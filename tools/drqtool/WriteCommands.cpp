// drqtool's writing commands, all through the archive library's own writer:
//   create ARCHIVE [options] NAME=PATH ...   a new archive holding each PATH under NAME
//   add ARCHIVE [options] NAME=PATH ...      adds (or replaces) files in an existing archive
//   remove ARCHIVE NAME ...                  removes files
//   delete-marker ARCHIVE NAME ...           writes delete markers
// Options: --sector-shift N, --hash-size N, --method M, --format-version 0|1, --single-unit.
#include "tools/drqtool/Commands.h"

#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "archive/Listfile.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Velmoran::Darqa::CompressionPair;

namespace DrqTool
{

namespace
{

constexpr std::uint32_t k_createReplace = 0x1;
constexpr std::uint32_t k_blockSingleUnit = 0x01000000;
// New files get both digests, so "(attributes)" carries the CRC-32 and the MD5 of each.
constexpr std::uint32_t k_checksumsCRCAndMD5 = 5;
constexpr std::uint32_t k_copyChunk = 1 << 20;

// Reports a mistake in the command line; exit status 2.
int WriteUsage(const char* text)
{
    std::fprintf(stderr, "drqtool: %s\n", text);
    return 2;
}

struct MethodName
{
    const char* name;
    std::vector<CompressionPair> pairs;
};

const MethodName k_methods[] = {
    {"none", {}},
    {"zlib", {{0x02, 0}}},
    {"bzip2", {{0x10, 0}}},
    {"lzma", {{0x12, 0}}},
    {"sparse", {{0x20, 0}}},
    {"sparse-zlib", {{0x22, 0}}},
    {"sparse-bzip2", {{0x30, 0}}},
    {"best", {{0x02, 0}, {0x10, 0}, {0x12, 0}}},
};

struct WriteOptions
{
    int sectorShift = -1; // -1: not given
    long long hashSize = -1;
    int formatVersion = -1;
    const std::vector<CompressionPair>* methods = nullptr;
    bool singleUnit = false;
    std::vector<std::pair<std::string, std::string>> files; // NAME, PATH
};

bool ParseNumber(const char* text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (!*text || *end || value < low || value > high)
    {
        return false;
    }
    *out = value;
    return true;
}

// create and add: ARCHIVE, then options and NAME=PATH pairs. 0 when parsed, else the exit
// status of a usage error (already reported).
int ParseWriteOptions(int argc, char** argv, WriteOptions* options)
{
    if (argc < 2)
    {
        return Usage(argv[0]);
    }
    for (int i = 2; i < argc; ++i)
    {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        long long value = 0;
        if (argument == "--single-unit")
        {
            options->singleUnit = true;
        }
        else if (argument == "--sector-shift")
        {
            if (!hasValue || !ParseNumber(argv[++i], 0, 22, &value))
                return WriteUsage("--sector-shift takes a number from 0 to 22");
            options->sectorShift = int(value);
        }
        else if (argument == "--hash-size")
        {
            if (!hasValue || !ParseNumber(argv[++i], 4, 1LL << 24, &value) || (value & (value - 1)) != 0)
                return WriteUsage("--hash-size takes a power of two from 4 to 2^24");
            options->hashSize = value;
        }
        else if (argument == "--format-version")
        {
            if (!hasValue || !ParseNumber(argv[++i], 0, 1, &value))
                return WriteUsage("--format-version takes 0 or 1");
            options->formatVersion = int(value);
        }
        else if (argument == "--method")
        {
            if (!hasValue)
                return WriteUsage("--method takes a method name");
            std::string name = argv[++i];
            options->methods = nullptr;
            for (const MethodName& method : k_methods)
            {
                if (name == method.name)
                    options->methods = &method.pairs;
            }
            if (!options->methods)
                return WriteUsage(
                    "unknown method (none, zlib, bzip2, lzma, sparse, sparse-zlib, sparse-bzip2, best)");
        }
        else if (argument.rfind("--", 0) == 0)
        {
            return WriteUsage(("unknown option " + argument).c_str());
        }
        else
        {
            std::size_t equals = argument.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == argument.size())
                return WriteUsage(("expected NAME=PATH, got " + argument).c_str());
            options->files.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
        }
    }
    // The library refuses these names too; refusing them here, before the archive is opened or
    // created, keeps it from being touched at all.
    for (const auto& entry : options->files)
    {
        if (Velmoran::Darqa::IsSpecialName(entry.first.c_str()))
        {
            return Fail("cannot create %s: the name is reserved", entry.first.c_str());
        }
    }
    return 0;
}

// Copies one file from disk into the archive under name.
int AddFile(KFileArchiveHandle archive, const std::string& name, const std::string& path, std::uint32_t flags)
{
    Velmoran::IOUnit* source =
        Velmoran::IOFileUnit::Create(path.c_str(), Velmoran::File::k_modeReadExistingNoLock);
    if (!source)
    {
        return Fail("cannot open %s", path.c_str());
    }
    std::int64_t size = 0;
    if (!source->GetSize(&size) || size < 0 || size > 0xFFFFFFFFLL)
    {
        Velmoran::IOUnit::Release(source);
        return Fail("%s: size unknown or above 4 GiB - 1", path.c_str());
    }
    Velmoran::IODarqaUnit* file = nullptr;
    if (!KFileCreateFile(archive, name.c_str(), std::uint32_t(size), flags, &file))
    {
        Velmoran::IOUnit::Release(source);
        return FailWithArchiveError(("cannot create " + name).c_str());
    }
    std::vector<std::uint8_t> buffer(std::size_t(std::min<std::int64_t>(size, k_copyChunk)));
    bool ok = true;
    for (std::int64_t offset = 0; ok && offset < size;)
    {
        std::uint32_t chunk = std::uint32_t(std::min<std::int64_t>(size - offset, k_copyChunk));
        ok =
            source->Read(buffer.data(), offset, chunk, nullptr) && KFileWriteFile(file, buffer.data(), chunk);
        offset += chunk;
    }
    Velmoran::IOUnit::Release(source);
    bool released = Velmoran::IOUnit::Release(file);
    if (!ok || !released)
    {
        return Fail("writing %s from %s failed", name.c_str(), path.c_str());
    }
    return 0;
}

// Applies the per-file options to an archive open for writing and adds every file.
int AddFiles(KFileArchiveHandle archive, const WriteOptions& options, std::uint32_t extraFlags)
{
    if (options.methods &&
        !KFileSetCompressionMethods(archive, std::uint32_t(options.methods->size()), options.methods->data()))
    {
        return FailWithArchiveError("cannot set the compression methods");
    }
    KFileSetChecksumFlags(archive, k_checksumsCRCAndMD5);
    std::uint32_t flags = k_createCompressed | extraFlags | (options.singleUnit ? k_blockSingleUnit : 0);
    for (const auto& [name, path] : options.files)
    {
        if (int status = AddFile(archive, name, path, flags))
        {
            return status;
        }
    }
    return 0;
}

// Closing the last handle writes the tables; a failed rewrite makes the close fail.
int CloseWritten(KFileArchiveHandle archive, int status, const char* path)
{
    if (!KFileCloseArchive(archive) && status == 0)
    {
        return Fail("writing the tables of %s failed", path);
    }
    return status;
}

KFileArchiveHandle OpenForWriting(const char* path)
{
    KFileArchiveHandle archive = nullptr;
    if (!KFileOpenArchive(path, 0, k_openForWriting, &archive))
    {
        FailWithArchiveError(path);
        return nullptr;
    }
    bool isFile = false;
    KFileIsArchiveFile(archive, &isFile);
    if (!isFile)
    {
        Fail("%s is not an archive file", path);
        KFileCloseArchive(archive);
        return nullptr;
    }
    return archive;
}

// remove and delete-marker: ARCHIVE NAME ..., one change per name, stopping at the first that
// fails (change returns an exit status).
template <typename Change>
int ChangeEachName(int argc, char** argv, Change change)
{
    if (argc < 3)
    {
        return Usage(argv[0]);
    }
    KFileArchiveHandle archive = OpenForWriting(argv[1]);
    if (!archive)
    {
        return k_exitFailed;
    }
    int status = 0;
    for (int i = 2; i < argc && status == 0; ++i)
    {
        status = change(archive, argv[i]);
    }
    return CloseWritten(archive, status, argv[1]);
}

} // namespace

int CreateCommand(int argc, char** argv)
{
    WriteOptions options;
    if (int status = ParseWriteOptions(argc, argv, &options))
    {
        return status;
    }
    const char* path = argv[1];
    Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(
        path, Velmoran::File::k_modeRead | Velmoran::File::k_modeWrite | Velmoran::File::k_modeNoLock |
                  Velmoran::File::k_modeCreateTruncate);
    if (!unit)
    {
        return Fail("cannot create %s", path);
    }
    KFileCreateParameters parameters = {512u << (options.sectorShift < 0 ? 3 : options.sectorShift), 0, 0};
    KFileArchiveHandle archive = nullptr;
    bool created = KFileCreateArchive(unit, path, 0, 0, &archive, &parameters, 0);
    Velmoran::IOUnit::Release(unit);
    if (!created)
    {
        return FailWithArchiveError(path);
    }
    if (options.formatVersion == 0)
    {
        archive->m_header.m_version = 0;
        archive->m_header.m_headerSize = Velmoran::Darqa::k_archiveHeaderSizeV0;
    }
    if (options.hashSize > 0)
    {
        Velmoran::Darqa::ResetArchiveTables(archive, std::uint32_t(options.hashSize));
    }
    return CloseWritten(archive, AddFiles(archive, options, 0), path);
}

int AddCommand(int argc, char** argv)
{
    WriteOptions options;
    if (int status = ParseWriteOptions(argc, argv, &options))
    {
        return status;
    }
    KFileArchiveHandle archive = OpenForWriting(argv[1]);
    if (!archive)
    {
        return 1;
    }
    // The layout of an existing archive stays as it is; asking for another one is a mistake.
    if ((options.sectorShift >= 0 && options.sectorShift != archive->m_header.m_sectorShift) ||
        (options.formatVersion >= 0 && options.formatVersion != archive->m_header.m_version))
    {
        KFileCloseArchive(archive);
        return WriteUsage("--sector-shift and --format-version must match the archive's own");
    }
    int status = 0;
    if (options.hashSize > 0)
    {
        Velmoran::Darqa::LoadArchiveTables(archive);
        if (!Velmoran::Darqa::ResizeHashTable(archive, std::uint32_t(options.hashSize)))
        {
            status = Fail("cannot resize the hash table of %s to %lld slots", argv[1], options.hashSize);
        }
    }
    if (status == 0)
    {
        status = AddFiles(archive, options, k_createReplace);
    }
    return CloseWritten(archive, status, argv[1]);
}

int RemoveCommand(int argc, char** argv)
{
    auto removeName = [](KFileArchiveHandle archive, const char* name)
    {
        if (KFileRemoveFile(archive, name, 0) != 0)
        {
            return 0;
        }
        return FailWithArchiveError((std::string("cannot remove ") + name).c_str());
    };
    return ChangeEachName(argc, argv, removeName);
}

int DeleteMarkerCommand(int argc, char** argv)
{
    auto mark = [](KFileArchiveHandle archive, const char* name)
    {
        if (KFileCreateDeleteMarker(archive, name))
        {
            return 0;
        }
        return FailWithArchiveError((std::string("cannot write a delete marker for ") + name).c_str());
    };
    return ChangeEachName(argc, argv, mark);
}

} // namespace DrqTool
