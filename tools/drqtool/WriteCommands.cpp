// drqtool's writing commands, all through the archive library's own writer:
//   create ARCHIVE [options] NAME=PATH ...   a new archive holding each PATH under NAME
//   add ARCHIVE [options] NAME=PATH ...      adds (or replaces) files in an existing archive
//   remove ARCHIVE NAME ...                  removes files
//   delete-marker ARCHIVE NAME ...           writes delete markers
// Options: --sector-shift N, --hash-size N, --method M, --format-version 0|1, --single-unit.
#include "tools/drqtool/Commands.h"

#include "archive/AddFiles.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "archive/Listfile.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Velmoran::Darqa::CompressionPair;

namespace DrqTool
{

namespace
{

using namespace Velmoran::Darqa;

// New files get both digests, so "(attributes)" carries the CRC-32 and the MD5 of each.
constexpr std::uint32_t k_checksumsCRCAndMD5 = k_checksumCRC32 | k_checksumMD5;
constexpr std::uint32_t k_copyChunk = 1 << 20;

// Reports a mistake in the command line.
int WriteUsage(const char* text)
{
    std::fprintf(stderr, "drqtool: %s\n", text);
    return k_exitUsage;
}

struct MethodName
{
    const char* name;
    std::vector<CompressionPair> pairs;
};

const MethodName k_methods[] = {
    {"none", {}},
    {"zlib", {{k_compressZlib, 0}}},
    {"bzip2", {{k_compressBzip2, 0}}},
    {"lzma", {{k_compressLzma, 0}}},
    {"sparse", {{k_compressSparse, 0}}},
    {"sparse-zlib", {{k_compressSparseZlib, 0}}},
    {"sparse-bzip2", {{k_compressSparseBzip2, 0}}},
    {"best", {{k_compressZlib, 0}, {k_compressBzip2, 0}, {k_compressLzma, 0}}},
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
        Velmoran::IOUnit::ReleaseQuietly(source);
        return Fail("%s: size unknown or above 4 GiB - 1", path.c_str());
    }
    Velmoran::IODarqaUnit* file = nullptr;
    Velmoran::SetErrorChain(nullptr);
    if (!KFileCreateFile(archive, name.c_str(), std::uint32_t(size), flags, &file))
    {
        Velmoran::IOUnit::ReleaseQuietly(source);
        // The library gives no reason when the name is taken; names are equal without regard to case.
        if (!(flags & k_createReplace) && KFileHasFile(archive, name.c_str(), 0, nullptr) != k_lookupNotFound)
        {
            return Fail("cannot create %s: the archive already holds a file of that name (names ignore case)",
                        name.c_str());
        }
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
    Velmoran::IOUnit::ReleaseQuietly(source);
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
    if (!KFileSetChecksumFlags(archive, k_checksumsCRCAndMD5))
    {
        return FailWithArchiveError("cannot set the checksums");
    }
    std::uint32_t flags = k_createCompressed | extraFlags | (options.singleUnit ? k_createSingleUnit : 0);
    // The files after the one being written are read and compressed meanwhile; a file the
    // library does not take that way, or whose read fails, comes back here in its turn.
    std::vector<FileToAdd> files;
    for (const auto& [name, path] : options.files)
    {
        files.push_back({.m_name = name.c_str(), .m_path = path.c_str()});
    }
    struct Direct
    {
        KFileArchiveHandle archive;
        const WriteOptions* options;
        std::uint32_t flags;
    } direct = {archive, &options, flags};
    auto addDirectly = [](void* context, std::size_t index)
    {
        const Direct& d = *static_cast<const Direct*>(context);
        const auto& [name, path] = d.options->files[index];
        return AddFile(d.archive, name, path, d.flags);
    };
    return AddFilesInOrder(archive, files.data(), files.size(), flags, {}, addDirectly, &direct);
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

// Every input is there and readable before anything is written.
int CheckInputs(const WriteOptions& options)
{
    for (const auto& [name, path] : options.files)
    {
        struct stat status;
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            ::access(path.c_str(), R_OK) != 0)
        {
            return Fail("cannot open %s (for %s)", path.c_str(), name.c_str());
        }
    }
    return 0;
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
        KFileCloseArchiveQuietly(archive);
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
    if (int status = CheckInputs(options))
    {
        return status;
    }
    // Built under a name of its own beside the target and renamed into place once complete, so
    // a failure leaves no partial archive and the target as it was. The name is created new: an
    // object already there (a link someone planted among them) is never written through.
    const char* path = argv[1];
    const std::string building = std::string(path) + ".partial-" + std::to_string(::getpid());
    Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(
        building.c_str(), Velmoran::File::k_modeRead | Velmoran::File::k_modeWrite |
                              Velmoran::File::k_modeNoLock | Velmoran::File::k_modeCreateTruncate |
                              Velmoran::File::k_modeExclusive);
    if (!unit)
    {
        struct stat status;
        if (::lstat(building.c_str(), &status) == 0)
        {
            return Fail("cannot create %s: %s is in the way", path, building.c_str());
        }
        return Fail("cannot create %s", path);
    }
    const KFileCreateParameters parameters = {
        .m_sectorSize = 512u << (options.sectorShift < 0 ? 3 : options.sectorShift),
        .m_unused = 0,
        .m_compressTables = 0,
        .m_formatVersion = options.formatVersion < 0 ? 1u : std::uint32_t(options.formatVersion),
        .m_hashSize = options.hashSize < 0 ? 0u : std::uint32_t(options.hashSize)};
    KFileArchiveHandle archive = nullptr;
    Velmoran::SetErrorChain(nullptr);
    bool created = KFileCreateArchive(unit, path, 0, 0, &archive, &parameters, 0);
    Velmoran::IOUnit::ReleaseQuietly(unit);
    int status =
        created ? CloseWritten(archive, AddFiles(archive, options, 0), path) : FailWithArchiveError(path);
    if (status == 0 && std::rename(building.c_str(), path) != 0)
    {
        status = Fail("cannot rename %s to %s", building.c_str(), path);
    }
    if (status != 0)
    {
        ::unlink(building.c_str());
    }
    return status;
}

int AddCommand(int argc, char** argv)
{
    WriteOptions options;
    if (int status = ParseWriteOptions(argc, argv, &options))
    {
        return status;
    }
    if (int status = CheckInputs(options))
    {
        return status;
    }
    KFileArchiveHandle archive = OpenForWriting(argv[1]);
    if (!archive)
    {
        return k_exitFailed;
    }
    // The layout of an existing archive stays as it is; asking for another one is a mistake.
    KFileArchiveInfo info{};
    if (!KFileGetArchiveInfo(archive, &info))
    {
        KFileCloseArchiveQuietly(archive);
        return FailWithArchiveError(argv[1]);
    }
    if ((options.sectorShift >= 0 && std::uint32_t(options.sectorShift) != info.m_sectorShift) ||
        (options.formatVersion >= 0 && std::uint32_t(options.formatVersion) != info.m_formatVersion))
    {
        KFileCloseArchiveQuietly(archive);
        return WriteUsage("--sector-shift and --format-version must match the archive's own");
    }
    int status = 0;
    Velmoran::SetErrorChain(nullptr);
    if (options.hashSize > 0 && !KFileResizeHashTable(archive, std::uint32_t(options.hashSize)))
    {
        status = Fail("cannot resize the hash table of %s to %lld slots: %s", argv[1], options.hashSize,
                      ArchiveErrorText().c_str());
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
