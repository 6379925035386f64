// The archive tests' names for the shared test helpers, and RunTool: a program bounded by
// `timeout`, with its standard input and output redirected to files.
#pragma once

#include "tests/support/TestFiles.h"

#include <string>
#include <vector>

namespace Velmoran::Testing
{

using Velmoran::Testing::Bytes;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteBytes;

// Returns the exit status, -1 when the program could not be started or did not exit normally.
inline int RunTool(const std::vector<std::string>& arguments, const std::string& inputPath = "/dev/null",
                   const std::string& outputPath = "/dev/null", int seconds = 60)
{
    return Velmoran::Testing::RunProgram(arguments, {.input = inputPath, .output = outputPath, .seconds = seconds})
        .status;
}

} // namespace Velmoran::Testing
