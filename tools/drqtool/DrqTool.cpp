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

// Drives both the dispatch in main and the usage texts, which print the rows in this order. A new
// subcommand needs a row here as well as its declaration in Commands.h.
const Command k_commands[] = {
    {"list", "ARCHIVE [--all]", ListCommand},
    {"cat", "ARCHIVE NAME", CatCommand},
    {"info", "ARCHIVE", InfoCommand},
    {"create",
     "ARCHIVE [--sector-shift N] [--hash-size N] [--method M] [--format-version 0|1] [--single-unit] "
     "NAME=PATH ...",
     CreateCommand},
    {"add", "ARCHIVE [same options as create] NAME=PATH ...", AddCommand},
    {"remove", "ARCHIVE NAME ...", RemoveCommand},
    {"delete-marker", "ARCHIVE NAME ...", DeleteMarkerCommand},
    {"sign", "ARCHIVE --private-key PEM [--text NAME]", SignCommand},
    {"verify", "ARCHIVE [--public-key PEM] [--text NAME]", VerifyCommand},
};

// Gives fixed words for a library error code. The five copy errors share one text, and a code
// without a case, zero included, gets the general one; ArchiveErrorText adds the number where the
// words alone would not tell them apart.
const char* ArchiveErrorWords(uint32_t code)
{
    switch (code)
    {
    case KFILE_ERROR_FILE_NOT_FOUND:
        return "no such file";
    case KFILE_ERROR_ACCESS_DENIED:
        return "access denied";
    case KFILE_ERROR_INVALID_HANDLE:
        return "not an open archive or file";
    case KFILE_ERROR_NOT_ENOUGH_MEMORY:
        return "out of memory";
    case KFILE_ERROR_HANDLE_EOF:
        return "the stored data is damaged or ends early";
    case KFILE_ERROR_INVALID_PARAMETER:
        return "invalid argument";
    case KFILE_ERROR_UNIT_FAILED:
        return "reading or writing the archive failed";
    case KFILE_ERROR_NOT_ARCHIVE:
        return "not an archive";
    case KFILE_ERROR_MEDIA_READ:
        return "the archive could not be read";
    case KFILE_ERROR_BAD_PATHNAME:
        return "the name is too long";
    case KFILE_ERROR_FILE_INVALID:
        return "the file is damaged or of an unknown kind";
    case KFILE_ERROR_NOT_AUTHENTICATED:
        return "the signature does not match";
    case KFILE_ERROR_BAD_COPY_RANGE:
    case KFILE_ERROR_CANNOT_CREATE_COPY_FILE:
    case KFILE_ERROR_COPY_READ_FAILED:
    case KFILE_ERROR_COPY_WRITE_FAILED:
    case KFILE_ERROR_COPY_CLOSE_FAILED:
        return "copying the file failed";
    default:
        return "the archive library refused it";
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

std::string ArchiveErrorText()
{
    const uint32_t code = KFileGetLastError();
    std::string text = ArchiveErrorWords(code);
    std::vector<Velmoran::ErrorEntry*> entries;
    // entries.front() may be read only once CollectErrors has returned true, so the order of these
    // tests matters. An entry with a null or empty message falls through to the number: a code 2
    // without text would end in " (error 2)".
    if (Velmoran::CollectErrors(Velmoran::GetErrorChain(), Velmoran::k_errorDomainArchive, entries) &&
        entries.front()->m_message && *entries.front()->m_message)
    {
        text += std::string(" (") + entries.front()->m_message + ")";
    }
    else if (code != 0)
    {
        text += " (error " + std::to_string(code) + ")";
    }
    return text;
}

int FailWithArchiveError(const char* subject)
{
    return Fail("%s: %s", subject, ArchiveErrorText().c_str());
}

// A name that is not in the table gets the usage of every subcommand instead of one line; the exit
// status is the same either way.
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
    // Both counts include the subcommand name, so argv[0] is there for Usage even when no argument
    // followed it.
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
    // The caller owns the handle from here and has to close it on every path.
    return archive;
}

} // namespace DrqTool

int main(int argc, char** argv)
{
    // Relative archive names on the command line are the user's, so they mean the working folder
    // alone: the library's own default would look beside the tool when the name is missing here.
    // "." stays right whatever the working folder's length, which the library bounds.
    if (!KFileSetBasePath("."))
    {
        return DrqTool::Fail("cannot resolve archive names against the working folder");
    }
    if (argc >= 2)
    {
        // A match returns from inside the loop, so the help and unknown-name handling below sees
        // only names that are not in the table.
        for (const DrqTool::Command& command : DrqTool::k_commands)
        {
            if (std::strcmp(command.name, argv[1]) == 0)
            {
                // Shifts the arguments so that the subcommand sees its own name first: "drqtool
                // cat A N" arrives with argc 4 and is passed on as 3 arguments, "cat", "A" and
                // "N".
                const int status = command.run(argc - 1, argv + 1);
                // Output may still sit in the buffer, and an error such as a full disk then shows
                // only when it is flushed. Without this call before ferror, a command could report
                // success for output that was never written. Such an error replaces the command's
                // own status.
                std::fflush(stdout);
                return std::ferror(stdout) ? DrqTool::Fail("writing the output failed") : status;
            }
        }
        // Help that was asked for goes to standard output with status 0; the same text after a
        // mistake goes to standard error with status 2.
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)
        {
            DrqTool::PrintAllUsages(stdout);
            return 0;
        }
        // The status Fail returns is dropped on purpose of the exit below: an unknown subcommand
        // is wrong usage (2), not a failed command (1).
        DrqTool::Fail("unknown subcommand \"%s\"", argv[1]);
    }
    DrqTool::PrintAllUsages(stderr);
    return DrqTool::k_exitUsage;
}
