/*
 * Checks how conflict resolution text becomes a strategy plus an optional custom message, and what
 * that pair then decides for one file. Each table row is parsed into a fresh object, and the same
 * object is then asked about replacing the file, so the second result depends on the state Parse
 * leaves behind. Unrecognized text is followed through as well, because the object must still give
 * a decision after the error.
 */
#include "installer/engine/ConflictResolution.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The localization table is empty in tests, so a template key shows as "<key>".
const std::string k_contact = "<ContactTechSupport>";

struct Case
{
    const char* text;
    int32_t parseSeverity;
    // Expected after Parse even when it reports an error; the failing rows all end up as warn.
    uint32_t strategy;
    const char* customMessage;
    uint32_t readOnly;
    InstallerStatus replaced; // ReplaceFile of \x\a.txt
};

} // namespace

TEST(ConflictResolution, ParseAndTheFileDecision)
{
    const InstallerStatus readOnly(3, "<File/x/a.txtIsReadOnly>");
    const InstallerStatus alreadyInstalled(3, "<Velmoran UpdaterAlreadyInstalled>");
    const InstallerStatus overlay(3, "Folder-overlay isn't a valid file conflict resolution strategy. " + k_contact +
                                         " (ConflictResolution::ReplaceFile)");
    // Read-only overrides replace and warn, even with a custom message, while already_installed
    // and overlay_folders give their own error either way. Names are case-sensitive, and the
    // message ends at the second slash: "warn/{Mine}/dropped" keeps "{Mine}".
    const Case cases[] = {
        {"replace", 0, k_conflictReplace, "", 0, InstallerStatus()},
        {"replace", 0, k_conflictReplace, "", 1, readOnly},
        {"replace/{Ignored}", 0, k_conflictReplace, "{Ignored}", 1, readOnly},
        {"warn", 0, k_conflictWarn, "", 0, InstallerStatus(2, "<File/x/a.txtWillBeOverwritten>")},
        {"warn/{Mine}", 0, k_conflictWarn, "{Mine}", 0, InstallerStatus(2, "{Mine}")},
        {"warn/{Mine}/dropped", 0, k_conflictWarn, "{Mine}", 0, InstallerStatus(2, "{Mine}")},
        {"warn/{Mine}", 0, k_conflictWarn, "{Mine}", 1, readOnly},
        {"already_installed", 0, k_conflictAlreadyInstalled, "", 0, alreadyInstalled},
        {"already_installed/Have it", 0, k_conflictAlreadyInstalled, "Have it", 1, InstallerStatus(3, "Have it")},
        {"overlay_folders", 0, k_conflictOverlayFolders, "", 0, overlay},
        {"overlay_folders", 0, k_conflictOverlayFolders, "", 1, overlay},
        {"Replace", 3, k_conflictWarn, "", 0, InstallerStatus(2, "<File/x/a.txtWillBeOverwritten>")},
        {"", 3, k_conflictWarn, "", 0, InstallerStatus(2, "<File/x/a.txtWillBeOverwritten>")},
        {"bogus/kept", 3, k_conflictWarn, "kept", 0, InstallerStatus(2, "kept")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.text + "\" read-only " + std::to_string(c.readOnly));
        ConflictResolution resolution(k_conflictReplace);
        // Rows expecting an empty message fail if Parse leaves this old value in place.
        resolution.m_customMessage = "stale";
        InstallerStatus parsed = resolution.Parse(c.text);
        EXPECT_EQ(parsed.m_severity, c.parseSeverity);
        if (c.parseSeverity == 3)
        {
            // The error quotes the whole input, so "bogus/kept" appears in full although "kept" is
            // also stored as the message.
            EXPECT_EQ(parsed.m_message, std::string("Unrecognized conflict resolution \"") + c.text + "\". " + k_contact +
                                            " (ConflictResolution::Parse)");
        }
        else
        {
            EXPECT_EQ(parsed.m_message, "");
        }
        EXPECT_EQ(resolution.m_strategy, c.strategy);
        EXPECT_EQ(resolution.m_customMessage, c.customMessage);
        // The path goes in with backslashes but appears in the expected messages as /x/a.txt.
        EXPECT_EQ(resolution.ReplaceFile("\\x\\a.txt", c.readOnly), c.replaced);
    }
    EXPECT_EQ(k_conflictResolutionReplace.m_strategy, k_conflictReplace);
    EXPECT_EQ(k_conflictResolutionReplace.m_customMessage, "");
}
