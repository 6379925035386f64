// Operations that talk to the user and to the engine rather than change files: "flunk", "warn"
// and "log" report a fixed text as an error, a warning or a message of the validating pass;
// "progress" puts a line on the progress sheet when the execute pass reaches it; "nonfatal"
// encloses operations whose execute errors the engine downgrades to messages; and the end of an
// install reserves the install log's file with the conflict manager and reports the final line.
//
// Threading: made on the parsing thread; Validate and ConflictCheck run on the main thread,
// Execute and Postflight on the install thread. The progress text reaches the sheet by a post to
// the main thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <string>

// The text of a "flunk", "warn" or "log" element with its severity, fixed at parse time, so
// every pass sees the same result. Without a "message" attribute it reports nothing.
class Message : public FileOperation
{
public:
    InstallerStatus Validate() override { return m_result; }
    InstallerStatus Execute() override { return InstallerStatus(); }

    // "message", expanded; stored with the class's severity.
    virtual InstallerStatus SetMessage(const char* text) = 0;

    InstallerStatus m_result;

protected:
    // The table that all three classes share.
    template <typename T>
    static InstallerStatus CreateOf(FileOperation*& operation, const char** attributes);
    InstallerStatus StoreMessage(int32_t severity, const char* text);
};

class Flunk final : public Message
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus SetMessage(const char* text) override { return StoreMessage(k_severityError, text); }
};

class Warn final : public Message
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus SetMessage(const char* text) override { return StoreMessage(k_severityWarning, text); }
};

class Log final : public Message
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus SetMessage(const char* text) override { return StoreMessage(k_severityMessage, text); }
};

class ProgressMessage final : public FileOperation
{
public:
    // "message", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // Queues the text for the progress sheet and goes on at once; nothing goes to the install log.
    InstallerStatus Execute() override;

    InstallerStatus SetMessage(const char* text);

    std::string m_message;
};

// Only the execute pass changes the nonfatal depth, so errors of every other pass stay errors
// inside a block. Blocks nest by counting.
class BeginNonfatal final : public FileOperation
{
public:
    // Any attribute refuses the element and makes nothing.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

class EndNonfatal final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

class FinishInstall final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // Registers the install log's folder and file in install pass 1 (whatever pass encloses the
    // end), so they are made with the first pass and recorded for uninstall; registers nothing
    // when no log is kept. Optional registrations: a problem is a warning, never a refusal.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // "{InstallSuccessful}" as a message.
    InstallerStatus Postflight() override;
};
