// Placeholder until compact tables land: archives keep their loaded hash and block tables.
#include "archive/Archive.h"

namespace Velmoran::Darqa
{

void BuildCompactBlockTable(Archive*) {}

void BuildCompactNameTable(Archive*) {}

void FreeCompactTables(Archive*) {}

std::int32_t FindCompactName(Archive*, std::uint64_t)
{
    return -1;
}

bool GetCompactBlock(Archive*, std::uint32_t, BlockInfo*)
{
    return false;
}

bool SetCompactBlock(Archive*, std::uint32_t, const BlockInfo&)
{
    return false;
}

} // namespace Velmoran::Darqa
