/*
 * Keeps a 32-byte record in one extended attribute of a file. The accessors convert its big-endian
 * fields, the getters and setters move the record whole, by path or by descriptor, and
 * SetTypeAndCreator and SetFinderFlags combine the two as read, change, write. Both getters clear
 * the record first and let AnswerRead decide which failures still count as an empty record.
 */
#include "platform/FinderInfo.h"

#include "platform/ByteOrder.h"
#include "platform/TreeChanges.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

namespace Velmoran::Platform
{

uint32_t FinderInfo::Type() const
{
    return LoadBig32(bytes);
}
uint32_t FinderInfo::Creator() const
{
    return LoadBig32(bytes + 4);
}
uint16_t FinderInfo::Flags() const
{
    return LoadBig16(bytes + 8);
}
void FinderInfo::SetType(uint32_t type)
{
    // The first character lands first: 0x54455854, "TEXT", is stored as 54 45 58 54.
    StoreBig32(bytes, type);
}
void FinderInfo::SetCreator(uint32_t creator)
{
    StoreBig32(bytes + 4, creator);
}
void FinderInfo::SetFlags(uint16_t flags)
{
    StoreBig16(bytes + 8, flags);
}

namespace
{

// No record yet, or a volume without attributes: the Mac reports zeros for both.
bool AnswerRead(ssize_t got, FinderInfo* out)
{
    // A shorter attribute is accepted too; the bytes it does not fill stay zero from the caller's
    // clearing.
    if (got >= 0)
        return true;
    // Other errors are real failures, among them ERANGE for an attribute longer than 32 bytes.
    if (errno != ENODATA && errno != ENOTSUP)
        return false;
    std::memset(out->bytes, 0, sizeof out->bytes);
    return true;
}

} // namespace

bool GetFinderInfo(const char* path, FinderInfo* out)
{
    std::memset(out->bytes, 0, sizeof out->bytes);
    if (!path)
    {
        errno = EINVAL;
        return false;
    }
    return AnswerRead(getxattr(path, k_finderInfoAttribute, out->bytes, sizeof out->bytes), out);
}

bool GetFinderInfoOfDescriptor(int descriptor, FinderInfo* out)
{
    std::memset(out->bytes, 0, sizeof out->bytes);
    return AnswerRead(fgetxattr(descriptor, k_finderInfoAttribute, out->bytes, sizeof out->bytes), out);
}

bool SetFinderInfo(const char* path, const FinderInfo& info)
{
    if (!path)
    {
        errno = EINVAL;
        return false;
    }
    NoteTreeChange("setxattr", path);
    // Flags of 0 let the call create the attribute or replace an existing one.
    return setxattr(path, k_finderInfoAttribute, info.bytes, sizeof info.bytes, 0) == 0;
}

bool SetFinderInfoOfDescriptor(int descriptor, const FinderInfo& info)
{
    return fsetxattr(descriptor, k_finderInfoAttribute, info.bytes, sizeof info.bytes, 0) == 0;
}

bool SetTypeAndCreator(const char* path, uint32_t type, uint32_t creator)
{
    FinderInfo info;
    // Reading first preserves the other 24 bytes, Finder flags included. Stopping on a failed read
    // keeps zeros from being written over a record that could not be read.
    if (!GetFinderInfo(path, &info))
        return false;
    info.SetType(type);
    info.SetCreator(creator);
    return SetFinderInfo(path, info);
}

bool SetFinderFlags(const char* path, uint16_t flags)
{
    FinderInfo info;
    if (!GetFinderInfo(path, &info))
        return false;
    // Only bytes 8 and 9 change; type, creator and the rest go back as read.
    info.SetFlags(flags);
    return SetFinderInfo(path, info);
}

} // namespace Velmoran::Platform
