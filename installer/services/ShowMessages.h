#pragma once
// Every message list installer code wants the user to see goes through ShowMessages: normally the
// error sheet, which blocks the caller until the user picks a button; with the "errors" option
// (an unattended run) nothing is shown, the list is appended to the message-log file that option
// names and the caller gets the answer it named as default, so a scripted run never waits.
//
// Message-log file: CR LF lines, only ever appended to, one block per call:
//     (an empty line)
//     ====  Message Log Thu Dec 17 14:38:23 2026  ====
//     WARNING: <text as given>
//       ERROR: <text as given>
//     CLICKED: <the default answer's button>
//
// The file is opened afresh for each block and never through a link: it must be a regular file
// owned by the user and not writable by others (a missing one is created, exclusively);
// "/dev/stdout" and "/dev/stderr" write to descriptors 1 and 2. A block the log refuses goes to
// standard error.
//
// Threading: any thread. Appends from several threads are serialised, so every block stays whole.

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

// The answer: 1 for button 1, 2 for button 2 (`button2` null: the sheet has one). Titles and
// buttons come localized. `kind` has no effect.
int32_t ShowMessages(const std::vector<InstallerStatus>& messages, const std::string& title,
                     const std::string& button1, const char* button2, int32_t defaultAnswer,
                     int32_t kind = 0);
int32_t ShowMessage(const InstallerStatus& message, const std::string& title, const std::string& button1,
                    const char* button2, int32_t defaultAnswer, int32_t kind = 0);

// The warnings under "{ConflictWarning}" with Install and Cancel: true to go on. Cancel leaves
// things as they are, so it is what Escape and a stop of the run answer; the message log takes
// Install, the default answer of an unattended run.
bool AskToGoOn(const std::vector<InstallerStatus>& warnings);

// A result the caller goes on without, where nothing is there to show it to (a destructor, a step
// whose failure the run tolerates): a shown one goes to standard error as a warning line, never
// to the screen, so it changes neither what the user is asked nor how the run ends.
void LogUnusedResult(const InstallerStatus& status);

// Start-up: true when the "errors" option is empty or names a message log that can be used (one
// that is missing is created); otherwise says why on standard error and answers false, and the run
// must not start.
bool CheckMessageLogOption();

// The seven-character name a severity has in the message log ("  ERROR"); "UNKNOWN" outside 0-4.
const char* GetSeverityLogName(int32_t severity);
