// Stand-in for the Finder information the Mac keeps with every file (type, creator, Finder
// flags): one 32-byte user extended attribute in the File Manager's byte layout (big-endian,
// type at 0, creator at 4, flags at 8). Paths are native paths as spelled on disk.
//
// Threading: no state; calls on one file from several threads need their callers' ordering.
#pragma once

#include <cstdint>

namespace Velmoran::Platform
{

constexpr const char* k_finderInfoAttribute = "user.velmoran.FinderInfo";

struct FinderInfo
{
    uint8_t bytes[32];

    uint32_t Type() const;
    uint32_t Creator() const;
    uint16_t Flags() const;
    void SetType(uint32_t type);
    void SetCreator(uint32_t creator);
    void SetFlags(uint16_t flags);
};

// The file's record; all zero when it has none. False (errno set) when the file cannot be read.
bool GetFinderInfo(const char* path, FinderInfo* out);

// Stores the whole record. False (errno set) when the file or its volume refuses extended
// attributes; the file's data is never touched, so callers treat that as a warning.
bool SetFinderInfo(const char* path, const FinderInfo& info);
// The same on an open descriptor of the file itself, for callers that reach it without following
// its path again.
bool GetFinderInfoOfDescriptor(int descriptor, FinderInfo* out);
bool SetFinderInfoOfDescriptor(int descriptor, const FinderInfo& info);

// Read-modify-write of the record's type and creator, or of its Finder flags.
bool SetTypeAndCreator(const char* path, uint32_t type, uint32_t creator);
bool SetFinderFlags(const char* path, uint16_t flags);

} // namespace Velmoran::Platform
