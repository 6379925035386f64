// The registry-compatibility store: values in the Windows manner (a root, a key path whose
// components are separated by '\', a value name; a 32-bit integer, a string or a block of bytes)
// kept from run to run in plain-text preference files, one per root and first key component.
// Every value lives in one process-wide cache: the first lookup of a value reads its whole file,
// saves and deletes change only the cache, and KRegFlush, called once at termination, rewrites the
// files the run has read or saved into and forgets the cache. Nothing reaches the disk before it.
// A preference file that is a symbolic link, or that another user owns or may write, is never
// read: one line on standard error says so when it is first met, and the run goes on as if it were
// absent (the flush replaces it, never writing through it). Files are written with mode 0600 and
// folders made with 0700, whatever the umask.
// Key and value names are compared without regard to letter case. Every function returns 1 for
// success and 0 for failure; a null argument the function needs is an assertion.
//
// Threading: every function may be called from any thread; one recursive lock serialises them.
#pragma once

#include <cstdint>

namespace Velmoran
{

// Root flags, tested in this order: the online service's root, the machine's, else the user's.
inline constexpr uint32_t k_regRootUser = 1;
inline constexpr uint32_t k_regRootOnline = 2;
inline constexpr uint32_t k_regRootLocalMachine = 4;

// Longest full path (root name, key path and value name) and preference-file path; longer ones
// are refused, never cut.
inline constexpr uint32_t k_regPathLimit = 1023;

} // namespace Velmoran

// Loads: 0 when a name is empty, the value is missing or holds another type.
int KRegLoadValue(const char* keyname, const char* valuename, uint32_t rootFlags, uint32_t* value);
// Copies at most buffersize - 1 characters, always terminated; 1 also when the string was cut.
int KRegLoadString(const char* keyname, const char* valuename, uint32_t rootFlags, char* buffer,
                   uint32_t buffersize);
// With a buffer and a size above 0 copies min(value size, size) bytes and reports that count;
// otherwise reports the value's full size. The count pointer may be null.
int KRegLoadData(const char* keyname, const char* valuename, uint32_t rootFlags, void* buffer,
                 uint32_t buffersize, uint32_t* count);
// A binary value holding an alias record (platform/AliasRecord.h): the path it resolves to. 0 when
// there is no such value, it resolves to nothing, or the path does not fit the buffer.
int KRegLoadAliasPath(const char* keyname, const char* valuename, uint32_t rootFlags, char* buffer,
                      uint32_t buffersize);

// Saves replace the value whatever its type; the options are accepted and have no effect.
int KRegSaveValue(const char* keyname, const char* valuename, uint32_t rootFlags, uint32_t value,
                  uint32_t options);
int KRegSaveString(const char* keyname, const char* valuename, uint32_t rootFlags, const char* string,
                   uint32_t options);
int KRegSaveData(const char* keyname, const char* valuename, uint32_t rootFlags, const void* bytes,
                 uint32_t count, uint32_t options);

// Deletes work on the cache only: a value whose file this run has not read stays on disk.
int KRegDeleteValue(const char* keyname, const char* valuename, uint32_t rootFlags);
// Every cached value of the key and of all its subkeys.
int KRegDeleteKey(const char* keyname, uint32_t rootFlags);

// Writes every preference file the cache holds values of, each replaced whole (a crash or a full
// disk leaves the old file), removes those left without a value, and empties the cache. A file
// that existed but could not be read is read once more first; when that fails too it is left as
// it is and the loss of this run's changes is said on standard error. 0 when any file could not
// be written or removed; the cache is emptied all the same.
int KRegFlush();
