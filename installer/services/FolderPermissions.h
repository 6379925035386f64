#pragma once
// After a successful install the installed folder must be usable by the other members of its
// group: CheckFolderPermissions tells whether its mode already allows that, and
// WidenFolderPermissions adds group read, write and search and others' read to the folder and to
// everything below it. Paths are native file-system paths.
//
// Threading: no state; safe from any thread, though two widenings of one tree at once race as
// any two chmod runs would.

#include <cstdint>

// The mode bits looked at and added.
inline constexpr uint32_t k_permissionReadSideMask = 050;  // group read, group search
inline constexpr uint32_t k_permissionWriteSideMask = 024; // group write, others read
inline constexpr uint32_t k_permissionWideningBits = 074;  // group read, write, search; others read

// True when the path (a link is followed) can be examined and its mode holds at least one bit of
// each test mask. The mode argument is not looked at.
bool CheckFolderPermissions(const char* path, uint32_t mode);

// Does nothing and returns true when the folder passes the check. Otherwise ORs the widening bits
// into the mode of the folder (a link given as the path is followed) and of every object below
// it, never following a link below it: links are left as they are, and so are objects of another
// owner. A refused change does not stop the walk; the result is false when any change was
// refused or any part of the tree could not be read, and for a path that cannot be examined.
bool WidenFolderPermissions(const char* path);
