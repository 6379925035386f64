#pragma once
// Times as the C library's ctime writes them, without its line feed ("Thu Dec 17 14:38:23 2026"):
// the message log's block headers and the install log's header. ctime shares one buffer among all
// threads and follows the process's locale; these do neither.
//
// Threading: safe from any thread.

#include <ctime>
#include <string>

// The local time of `when` in ctime's 24-character form (English day and month names, the day of
// the month padded with a blank); "" when the time cannot be converted.
std::string CTimeText(time_t when);
// The same for now.
std::string CurrentCTimeText();
