// The subcommands of drqtool and the helpers they share. Each subcommand is one function in a
// file of its own, listed in the table of DrqTool.cpp. A subcommand gets its own arguments
// (argv[0] is its name) and returns the exit status: 0 done, 1 failed, 2 wrong usage.
//
// Threading: the tool runs on one thread; the archive library reads and compresses the files
// a write command adds on threads of its own (archive/AddFiles.h).
#pragma once

#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"

#include <cstdint>
#include <string>

namespace DrqTool
{

using CommandFunction = int (*)(int argc, char** argv);

struct Command
{
    const char* name;
    const char* usage; // the arguments after the name
    CommandFunction run;
};

constexpr int k_exitFailed = 1;
constexpr int k_exitUsage = 2;

int ListCommand(int argc, char** argv);
int CatCommand(int argc, char** argv);
int InfoCommand(int argc, char** argv);
int CreateCommand(int argc, char** argv);
int AddCommand(int argc, char** argv);
int RemoveCommand(int argc, char** argv);
int DeleteMarkerCommand(int argc, char** argv);
int SignCommand(int argc, char** argv);
int VerifyCommand(int argc, char** argv);

// "drqtool: " and the formatted text on standard error; returns k_exitFailed.
int Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What the archive library's last error means, in words, followed by its newest error text of
// this thread (in parentheses) when it recorded one. Callers empty the thread's error chain
// before the failing call so no older text is shown.
std::string ArchiveErrorText();
// "drqtool: SUBJECT: " and ArchiveErrorText(); returns k_exitFailed.
int FailWithArchiveError(const char* subject);
// Prints the usage line of the named subcommand; returns k_exitUsage.
int Usage(const char* name);

// The start every subcommand over one archive shares: checks that it got argc arguments (its
// name included) and opens argv[1] for reading. Null, with *status set to the exit status and
// the reason reported, when either fails.
KFileArchiveHandle StartArchiveCommand(int argc, char** argv, int wanted, int* status);

} // namespace DrqTool
