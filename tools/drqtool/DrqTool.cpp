// drqtool SUBCOMMAND ARGUMENTS...: the table of subcommands and what they share.
#include "tools/drqtool/Commands.h"

#include "core/Error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace DrqTool
{

namespace
{

const Command k_commands[] = {
    {"list", "ARCHIVE", ListCommand},
    {"cat", "ARCHIVE NAME", CatCommand},
    {"info", "ARCHIVE", InfoCommand},
    {"create",
     "ARCHIVE [--sector-shift N] [--hash-size N] [--method M] [--format-version 0|1] [--single-unit] "
     "NAME=PATH ...",
     CreateCommand},
    {"add", "ARCHIVE [same options as create] NAME=PATH ...", AddCommand},
    {"remove", "ARCHIVE NAME ...", RemoveCommand},
    {"delete-marker", "ARCHIVE NAME ...", DeleteMarkerCommand},
    {"sign", "ARCHIVE --private-key PEM", SignCommand},
    {"verify", "ARCHIVE [--public-key PEM]", VerifyCommand},
};

const char* ArchiveErrorName(uint32_t code)
{
    switch (code)
    {
    case KFILE_ERROR_FILE_NOT_FOUND:
        return "KFILE_ERROR_FILE_NOT_FOUND";
    case KFILE_ERROR_INVALID_HANDLE:
        return "KFILE_ERROR_INVALID_HANDLE";
    case KFILE_ERROR_INVALID_PARAMETER:
        return "KFILE_ERROR_INVALID_PARAMETER";
    case KFILE_ERROR_NOT_ARCHIVE:
        return "KFILE_ERROR_NOT_ARCHIVE";
    case KFILE_ERROR_BAD_PATHNAME:
        return "KFILE_ERROR_BAD_PATHNAME";
    case KFILE_ERROR_FILE_INVALID:
        return "KFILE_ERROR_FILE_INVALID";
    case KFILE_ERROR_NOT_AUTHENTICATED:
        return "KFILE_ERROR_NOT_AUTHENTICATED";
    default:
        return "archive error";
    }
}

void PrintAllUsages(std::FILE* out)
{
    std::fprintf(out, "usage:\n");
    for (const Command& command : k_commands)
    {
        std::fprintf(out, "  drqtool %s %s\n", command.name, command.usage);
    }
}

} // namespace

int Fail(const char* format, ...)
{
    std::fputs("drqtool: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    return k_exitFailed;
}

int FailWithArchiveError(const char* subject)
{
    std::vector<Velmoran::ErrorEntry*> entries;
    if (Velmoran::CollectErrors(Velmoran::GetErrorChain(), Velmoran::k_errorDomainArchive, entries) &&
        entries.front()->m_message && *entries.front()->m_message)
    {
        return Fail("%s: %s", subject, entries.front()->m_message);
    }
    const uint32_t code = KFileGetLastError();
    return Fail("%s: %s (%u)", subject, ArchiveErrorName(code), code);
}

int Usage(const char* name)
{
    for (const Command& command : k_commands)
    {
        if (std::strcmp(command.name, name) == 0)
        {
            std::fprintf(stderr, "usage: drqtool %s %s\n", command.name, command.usage);
            return k_exitUsage;
        }
    }
    PrintAllUsages(stderr);
    return k_exitUsage;
}

KFileArchiveHandle StartArchiveCommand(int argc, char** argv, int wanted, int* status)
{
    if (argc != wanted)
    {
        *status = Usage(argv[0]);
        return nullptr;
    }
    KFileArchiveHandle archive = nullptr;
    Velmoran::SetErrorChain(nullptr);
    if (!KFileOpenArchive(argv[1], 0, 0, &archive))
    {
        *status = FailWithArchiveError(argv[1]);
        return nullptr;
    }
    *status = 0;
    return archive;
}

} // namespace DrqTool

int main(int argc, char** argv)
{
    if (argc >= 2)
    {
        for (const DrqTool::Command& command : DrqTool::k_commands)
        {
            if (std::strcmp(command.name, argv[1]) == 0)
            {
                const int status = command.run(argc - 1, argv + 1);
                std::fflush(stdout);
                return std::ferror(stdout) ? DrqTool::Fail("writing the output failed") : status;
            }
        }
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)
        {
            DrqTool::PrintAllUsages(stdout);
            return 0;
        }
        DrqTool::Fail("unknown subcommand \"%s\"", argv[1]);
    }
    DrqTool::PrintAllUsages(stderr);
    return DrqTool::k_exitUsage;
}
