/*
 * Turns the installer's questions into requests for the user-interface layer and the user's
 * replies back into installer values. The error and disc questions hand their answer back as the
 * return value, while the agreement and destination sheets report later through a function the
 * caller passes. The destination sheet also calls back into the installer to judge a folder. The
 * rest picks the parent folder to offer, trying the product data first and the home folder last.
 */
#include "installer/services/InstallerSheets.h"

#include "core/File.h"
#include "installer/services/DestinationCheck.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerPlatform.h"
#include "installer/services/InterfaceText.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/Volumes.h"
#include "platform/ui/UserInterface.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

int32_t InstallerShowErrorSheet(const std::vector<InstallerStatus>& messages, const std::string& title,
                                const std::string& button1, const char* button2, int32_t dismissAnswer)
{
    // A null button2 means one button; an empty string still makes a second. With one button the
    // caller's dismissAnswer is ignored, so closing the sheet cannot report a button that was not
    // there.
    Velmoran::UI::ErrorSheetRequest request{
        .messages = {},
        .title = title,
        .button1 = button1,
        .button2 = button2 != nullptr ? std::optional<std::string>(button2) : std::nullopt,
        .dismissAnswer = button2 != nullptr ? dismissAnswer : 1};
    for (const InstallerStatus& message : messages)
        request.messages.push_back({.severity = message.m_severity, .text = message.m_message});
    return Velmoran::UI::ShowErrorSheet(request);
}

std::string InstallerRequestCD(const std::string& volumeName, const std::string& fileToCheck,
                               const std::string& displayName)
{
    Velmoran::UI::DiscDialogRequest request{.volumeName = volumeName,
                                            .requiredFile = fileToCheck,
                                            .displayName = displayName,
                                            .text = FormatLocalized("{PleaseInsertCD%s}", displayName.c_str()),
                                            .cancelButton = FormatLocalized("{Cancel}"),
                                            .title = FormatLocalized("{Installer}"),
                                            .findVolume = [volumeName, fileToCheck]
                                            {
                                                return ToInternalPath(Velmoran::Platform::FindMountedVolume(
                                                    volumeName, ToNativePath(fileToCheck)));
                                            },
                                            .ejectOthers = [] { Velmoran::Platform::EjectOpticalVolumes(); }};
    return Velmoran::UI::RequestDisc(request);
}

void InstallerShowRtfSheet(const std::string& pagePath, const std::string& title, const std::string& button1,
                           const std::string& button2, SheetAnswerFunction answer, bool scrollToEnd)
{
    // Values other than 1 are folded into 2, so the answer function has two cases to handle. The
    // lambda copies the function pointer because this call returns before the user has answered.
    Velmoran::UI::ShowAgreementSheet({.pagePath = ToNativePath(pagePath),
                                      .title = title,
                                      .button1 = StripMnemonic(button1),
                                      .button2 = StripMnemonic(button2),
                                      .scrollToEnd = scrollToEnd,
                                      .scrollHint = FormatLocalized("{ScrollToEnd}"),
                                      .confirmHint = FormatLocalized("{ConfirmAgreement}")},
                                     [answer](int32_t value) { answer(value == 1 ? 1 : 2); });
}

void InstallerShowWebSheet(const std::string& url)
{
    Velmoran::UI::ShowWebSheet({.url = url, .closeButton = StripMnemonic(FormatLocalized("{OK}"))}, {});
}

void InstallerShowPathSheet(const std::string& defaultParent, const std::string& productName,
                            const std::string& appendFolder, uint64_t installSize, bool canCreateShortcut,
                            int32_t folderRequirement, PathSheetAnswerFunction answer)
{
    const std::string append = ToNativePath(appendFolder);
    // Both pointers given to the answer function point into the sheet's own answer object, so a
    // function that needs the path or the folder later must copy it before returning.
    Velmoran::UI::ShowDestinationSheet(
        {.defaultFolder = defaultParent,
         .productName = productName,
         .appendFolder = appendFolder,
         .installSize = installSize,
         .canCreateShortcut = canCreateShortcut,
         .folderRequirement = folderRequirement,
         .installSizeText = FormatSize(installSize, 1),
         .installSizeLabel = FormatLocalized("{MacOS_InstallationSize}"),
         .freeSpaceLabel = FormatLocalized("{MacOS_AvailableDiskSpace}"),
         .cancelButton = FormatLocalized("{Cancel}"),
         .installButton = FormatLocalized("{Install}"),
         .selectFolderButton = FormatLocalized("{SelectFolder}"),
         .chooseButton = FormatLocalized("{Choose}"),
         .describeFolder =
             [append, installSize, folderRequirement](const std::string& folder)
         {
             // The result goes back as data for the sheet to display, and the free space is worked
             // out even when the check fails.
             const InstallerStatus check = ValidFolder({.m_basePath = folder,
                                                        .m_appendFolder = append,
                                                        .m_installSize = installSize,
                                                        .m_folderRequirement = folderRequirement});
             return Velmoran::UI::DestinationFolderState{.freeSpace = FormatSize(FreeSpaceForFolder(folder), 1),
                                                         .severity = check.m_severity,
                                                         .message = check.m_message};
         }},
        [answer](const Velmoran::UI::DestinationAnswer& chosen)
        {
            // Cancelled, the engine still hears the folder it would have appended.
            answer(chosen.path ? chosen.path->c_str() : nullptr, chosen.appendFolder.c_str());
        });
}

namespace
{

// HOME wins unless it is unset or empty, then the password database; with neither the result is
// "". Returning a std::string copies the text, which matters because a later getpwuid call may
// overwrite its storage.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    const passwd* user = getpwuid(getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

// A folder that is not there yet counts as writable when its nearest existing folder is: the
// install makes the rest.
bool CanBeMadeWritable(std::string folder)
{
    folder = StripTrailingSeparators(ToNativePath(folder));
    while (!folder.empty() && Velmoran::File::ExistsNoFollow(folder.c_str(), nullptr) == 0)
    {
        // Drops the last name and tries the parent: if "/Users/a/Games" is not there, the last
        // separator is at 8 and "/Users/a" comes next. For "/Games" the separator is at 0, so the
        // text becomes empty and the loop ends.
        const size_t separator = folder.rfind('/');
        folder.resize(separator == std::string::npos ? 0 : separator);
    }
    const std::string existing = folder.empty() ? "/" : folder;
    // The walk stops at whatever exists, which may be a plain file. No folder can be made below
    // one, so a directory is required as well.
    return Velmoran::File::IsDirectory(existing.c_str()) && InstallerIsFolderWritable(existing);
}

} // namespace

std::string FindBaseInstallLocation()
{
    constexpr const char* k_symbol = "MacOS_BaseInstallLocation";
    if (InstallerProductData->HasSymbol(k_symbol))
    {
        const std::string candidate = InstallerProductData->Substitute(std::string("{") + k_symbol + "}");
        // An empty or unwritable folder is passed over without a message. Unlike the Games folder
        // below, this one gets no walk up to an existing parent.
        if (!candidate.empty() && InstallerIsFolderWritable(candidate))
            return AppendIfMissing(ToInternalPath(candidate), '\\');
    }
    const std::string home = HomeFolder();
    const std::string games = AppendIfMissing(ToInternalPath(home), '\\') + "Games\\";
    // With no home known, Games would have nothing to sit under, so it is not offered. Nothing is
    // created here.
    if (!home.empty() && CanBeMadeWritable(games))
        return games;
    return AppendIfMissing(ToInternalPath(home), '\\');
}

std::string InstallerGetBaseInstallLocation()
{
    // A local static is initialised once even when threads race for the first call.
    // InstallerProductData must be ready by then; later changes to it, to HOME or to folder rights
    // are not noticed.
    static const std::string s_location = FindBaseInstallLocation();
    return s_location;
}
