#pragma once
// The bridges through which installer code reaches the user's sheets. They turn installer values
// into the user-interface seam's requests (platform/ui/UserInterface.h), which the backend shows
// on the main thread.
//
// Threading: callable from any thread; the caller blocks until the user has answered. On the main
// thread a question runs inline while the main loop keeps turning.

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

// Receives a sheet's answer on the main thread: 1 for button 1, else 2.
using SheetAnswerFunction = void (*)(int32_t answer);
// Receives the destination sheet's answer on the main thread: the chosen path and the folder to
// append, or a null path when the user cancelled.
using PathSheetAnswerFunction = void (*)(const char* path, const char* folder);

// Shows the messages in the error sheet with one button, or two when `button2` is not null, and
// returns the one the user chose: 1 or 2. `dismissAnswer` is the button that leaves things as they
// are (ErrorSheetRequest::dismissAnswer).
int32_t InstallerShowErrorSheet(const std::vector<InstallerStatus>& messages, const std::string& title,
                                const std::string& button1, const char* button2, int32_t dismissAnswer = 1);

// Asks the user to insert the disc whose volume name is `volumeName` (without regard to case; ""
// takes any disc) and that holds `fileToCheck` ("" skips that test), showing `displayName`. Returns
// the mounted volume's path in internal form, ending with '\', or "" when the user cancelled.
std::string InstallerRequestCD(const std::string& volumeName, const std::string& fileToCheck,
                               const std::string& displayName);

// Main thread. Shows the agreement page (internal or native path) and returns at once; the answer
// function carries the flow on. The title has no place on this platform's sheet.
void InstallerShowRtfSheet(const std::string& pagePath, const std::string& title, const std::string& button1,
                           const std::string& button2, SheetAnswerFunction answer, bool scrollToEnd);
// Main thread. Shows the page at `url` with one button, "{OK}", that closes it; returns at once.
void InstallerShowWebSheet(const std::string& url);
// Main thread. Shows the destination sheet and returns at once.
void InstallerShowPathSheet(const std::string& defaultParent, const std::string& productName,
                            const std::string& appendFolder, uint64_t installSize, bool canCreateShortcut,
                            int32_t folderRequirement, PathSheetAnswerFunction answer);
// The parent folder the destination sheet offers first, internal form, ending with '\': the
// product data's "MacOS_BaseInstallLocation" when that folder is writable, else "$HOME/Games/"
// when it is writable or, while it does not exist, its nearest existing folder is, else the home
// folder. Found on the first call (on the main thread, before any install thread) and kept.
std::string InstallerGetBaseInstallLocation();
// The same answer found anew, for tests.
std::string FindBaseInstallLocation();
