/*
 * Turns the installer's error lists and disc requests into the user interface's request structures
 * and returns the answer it gives. Localized texts and path forms are settled here, on the
 * installer's side.
 */
#include "installer/engine/InstallerSheets.h"

#include "installer/engine/StringUtilities.h"
#include "installer/engine/SymbolTable.h"
#include "platform/Volumes.h"
#include "platform/ui/UserInterface.h"

int32_t InstallerShowErrorSheet(const std::vector<InstallerStatus>& messages, const std::string& title,
                                const std::string& button1, const char* button2)
{
    // A null second button becomes an empty optional, which stays distinct from a button with an
    // empty text.
    Velmoran::UI::ErrorSheetRequest request{
        .messages = {},
        .title = title,
        .button1 = button1,
        .button2 = button2 != nullptr ? std::optional<std::string>(button2) : std::nullopt};
    for (const InstallerStatus& message : messages)
        request.messages.push_back({.severity = message.m_severity, .text = message.m_message});
    return Velmoran::UI::ShowErrorSheet(request);
}

std::string InstallerRequestCD(const std::string& volumeName, const std::string& fileToCheck,
                               const std::string& displayName)
{
    Velmoran::UI::DiscDialogRequest request{
        .volumeName = volumeName,
        .requiredFile = fileToCheck,
        .displayName = displayName,
        .text = FormatLocalized("{PleaseInsertCD%s}", displayName.c_str()),
        .cancelButton = FormatLocalized("{Cancel}"),
        .title = FormatLocalized("{Installer}"),
        .findVolume = [volumeName, fileToCheck]
        {
            // The search takes a native path, while the answer goes back in internal form with a
            // closing backslash. An empty result is returned as it is, so that "not found" stays
            // recognisable. The closure owns copies of both names and does not depend on the
            // caller's strings.
            std::string volume = Velmoran::Platform::FindMountedVolume(volumeName, ToNativePath(fileToCheck));
            return volume.empty() ? volume : AppendIfMissing(ToInternalPath(volume), '\\');
        }};
    return Velmoran::UI::RequestDisc(request);
}
