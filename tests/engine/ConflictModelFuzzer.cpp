// Differential fuzzing of the conflict manager against a dense reference (ConflictDifferential.h):
// random starting trees and registrations over many passes; every disagreement aborts with what
// disagreed.
#include "tests/engine/ConflictDifferential.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string disagreement = VelmoranTest::ConflictDifferential::Run(data, size);
    if (!disagreement.empty())
    {
        std::fprintf(stderr, "%s\n", disagreement.c_str());
        std::abort();
    }
    return 0;
}
