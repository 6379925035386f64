/*
 * Opens an archive for the operations between a start and an end tag, and pops it again at the
 * end. The setters store the attributes, Validate checks path and channel, and then Preload or
 * Execute runs OpenAndPush, which builds the path, opens the file, checks the signature, narrows
 * to a view and pushes the handle on the channel's stack. Failures on that way leave through
 * PushUnusable, so the stack grows by one entry whatever happens, and CloseArchive can pop without
 * knowing how the opening went. The priority counter and the archive stacks are shared through
 * InstallerState.
 */
#include "installer/operations/ArchiveOperationsInternal.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/operations/RepackTargetOperationsInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"

namespace
{
// The streaming layer's queue of background downloads.
constexpr int32_t k_backgroundQueue = 5;

// Upper and lower case give the same value: 'b' and 'B' are both 11. Nothing reports a character
// that is no digit, so a mistyped key shows up later as a failed signature check.
uint8_t HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint8_t(c - 'A' + 10);
    return 0;
}
} // namespace

InstallerStatus OpenArchive::Create(FileOperation*& operation, const char** attributes)
{
    // "input" and "channel" share one setter, so the two spellings mean the same.
    static const AttributeParser<OpenArchive> s_attributes = {
        {"origin", &OpenArchive::SetOrigin},   {"path", &OpenArchive::SetPath},
        {"channel", &OpenArchive::SetChannel}, {"signature", &OpenArchive::SetSignature},
        {"view", &OpenArchive::SetView},       {"optional", &OpenArchive::SetOptional},
        {"input", &OpenArchive::SetChannel},
    };
    return CreateOperation<OpenArchive>(operation, attributes, s_attributes);
}

InstallerStatus OpenArchive::SetOrigin(const char* value)
{
    static const KeywordTable s_origins = {{"disc", k_originSource},   {"source", k_originSource},
                                           {"target", k_originTarget}, {"installer", k_originInstaller},
                                           {"bundle", k_originBundle}, {"root", k_originRoot}};
    const char* word = value ? value : "";
    // The keyword's value goes straight into m_origin; without an "origin" attribute the field
    // keeps its default, k_originSource.
    if (!s_origins.Lookup(word, m_origin))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)",
                            word));
    }
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetChannel(const char* value)
{
    m_channel = ExpandNumberAttribute(value);
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetSignature(const char* value)
{
    // Set before the value is looked at, so even an empty "signature" attribute asks for the
    // check.
    m_checkSignature = true;
    const std::string fields = ExpandAttribute(value);
    // The exponent decides whether the element brings its own key. With "0a1b/03/abc" the modulus
    // becomes the bytes 0a 1b, the exponent 03 and the text "abc"; with no second field all three
    // stay empty.
    const std::string exponent = GetDelimitedField(fields.c_str(), '/', 1);
    // Without a key of its own the archive library checks with the publisher's key.
    if (!exponent.empty())
    {
        DecodeHexKey(GetDelimitedField(fields.c_str(), '/', 0), m_keyModulus);
        DecodeHexKey(exponent, m_keyExponent);
        m_signatureText = GetDelimitedField(fields.c_str(), '/', 2);
    }
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetView(const char* value)
{
    m_view = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetOptional(const char* value)
{
    m_optional = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

void OpenArchive::DecodeHexKey(const std::string& text, Velmoran::ByteBuffer& key)
{
    // Halving rounds down, which keeps the index 2 * i + 1 inside the text: "1aF" has three
    // characters and gives the single byte 0x1a.
    key.Resize(uint32_t(text.size() / 2));
    for (uint32_t i = 0; i < key.Size(); ++i)
    {
        key[i] = uint8_t(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    }
}

InstallerStatus OpenArchive::Validate()
{
    if (m_path.empty())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
    }
    // The cast lets one comparison refuse both ends: a channel of -1 becomes 4294967295, far above
    // the count.
    if (uint32_t(m_channel) >= InstallerState::k_channelCount)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)",
                            int(m_channel)));
    }
    return InstallerStatus();
}

// Keeps the stack balanced for the end tag: the null entry takes the place of the archive, and the
// caller can return the result in the same statement. The result may be an error, a warning or,
// for an optional archive, success.
InstallerStatus OpenArchive::PushUnusable(const InstallerStatus& result)
{
    InstallerState->PushArchive(uint32_t(m_channel), nullptr);
    return result;
}

InstallerStatus OpenArchive::OpenAndPush()
{
    std::string base;
    // For k_originRoot the base stays empty and the path is used as it was given.
    switch (m_origin)
    {
    case k_originSource:
        base = InstallerState->m_string[InstallerState::k_sourcePath];
        break;
    case k_originTarget:
        base = InstallerState->m_string[InstallerState::k_targetPath];
        break;
    case k_originInstaller:
        base = GetBootstrapFolder();
        break;
    case k_originBundle:
    {
        char bundle[1024] = "";
        GetApplicationBundlePath(bundle, sizeof bundle);
        base = FormatToString("%s\\Contents\\Resources\\", ToInternalPath(bundle).c_str());
        break;
    }
    default:
        break;
    }

    // Only an archive of origin "root" is named whole; any other stays inside its folder.
    std::string full = m_path;
    if (m_origin != k_originRoot)
    {
        // The name is checked before it is joined, and also when the base is empty; in that last
        // case the path stays relative.
        InstallerStatus placed = CheckContainedName(m_path, "OpenArchive::Execute");
        if (!placed.IsError() && !base.empty())
        {
            placed = JoinPaths(base, m_path, full);
        }
        if (placed.IsError())
        {
            return PushUnusable(placed);
        }
    }
    // The conflict manager knows absolute paths only; a relative one is read as it is.
    const std::string resolved = Velmoran::File::GetRootChars(full.c_str()) > 0
                                     ? ConflictManager->GetPathBeforePass(InstallerState->m_installPass, full)
                                     : full;
    // The native form is for the messages; the file itself is opened by the internal path.
    const std::string native = ToNativePath(resolved);

    // This code stands when no file unit can be made, so that failure is reported as a missing
    // file.
    uint32_t code = KFILE_ERROR_FILE_NOT_FOUND;
    KFileArchiveHandle archive = nullptr;
    if (Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(resolved.c_str(), 0x1005))
    {
        // Counted up before the open, so an archive opened later gets a higher number than the
        // ones before it, and a view gets one higher than its archive.
        ++InstallerState->m_archivePriority;
        if (!KFileOpenArchiveFromIOUnit(unit, resolved.c_str(), InstallerState->m_archivePriority, 0,
                                        &archive))
        {
            archive = nullptr;
            // Read before the unit is released, since a later call could replace the last error.
            code = KFileGetLastError();
        }
        Velmoran::IOUnit::ReleaseQuietly(unit);
    }
    if (!archive)
    {
        // "optional" covers any failure to open, not just a missing file. A failed signature or
        // view further down is still reported.
        if (m_optional)
        {
            return PushUnusable(InstallerStatus());
        }
        // The low 16 bits choose the message, while the default case prints the whole code.
        switch (code & 0xFFFF)
        {
        case KFILE_ERROR_FILE_NOT_FOUND:
            return PushUnusable(InstallerStatus(
                k_severityError,
                FormatLocalized("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)",
                                native.c_str())));
        case KFILE_ERROR_MEDIA_READ:
            return PushUnusable(InstallerStatus(
                k_severityError,
                FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)",
                                int(KFILE_ERROR_MEDIA_READ), native.c_str(), GetPathRoot(base).c_str())));
        default:
            // Code 0 too: an archive that did not open is never a success.
            return PushUnusable(InstallerStatus(
                k_severityError,
                FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)", int(code),
                                native.c_str())));
        }
    }

    InstallerStatus result;
    if (m_checkSignature)
    {
        // Starts as not checked, so a call that returns true without giving a verdict does not
        // pass as authentic.
        uint32_t verdict = k_authenticationNotChecked;
        const bool authentic = KFileAuthenticateArchiveEx(
            archive, &verdict, m_keyModulus.Data(), m_keyModulus.Size(), m_keyExponent.Data(),
            m_keyExponent.Size(), m_signatureText.empty() ? nullptr : m_signatureText.c_str());
        if (!authentic || verdict != k_authenticationPassed)
        {
            // Nothing of an archive that is not authentic is read, even when the install goes on.
            KFileCloseArchiveQuietly(archive);
            // The startup option softens the severity to a warning but changes nothing else: the
            // archive is closed and the entry pushed is null, so the operations inside find no
            // archive to read.
            const bool weak = GetStartupOptions().weakSignatureCheck;
            return PushUnusable(
                InstallerStatus(weak ? k_severityWarning : k_severityError,
                                FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", native.c_str())));
        }
        m_checkSignature = false;
    }
    if (!m_view.empty())
    {
        ++InstallerState->m_archivePriority;
        KFileArchiveHandle view = nullptr;
        const bool opened =
            KFileOpenArchiveView(archive, m_view.c_str(), InstallerState->m_archivePriority, &view);
        // Taken before the archive is closed, because closing could replace the last error.
        const uint32_t viewCode = KFileGetLastError();
        // The view keeps the archive open.
        KFileCloseArchiveQuietly(archive);
        if (!opened)
        {
            return PushUnusable(InstallerStatus(
                k_severityError,
                FormatLocalized(
                    "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/KFileOpenArchiveView)",
                    int(viewCode & 0xFFFF), native.c_str())));
        }
        // From here the view stands for the archive, and its handle is the one the channel gets.
        archive = view;
    }
    InstallerState->PushArchive(uint32_t(m_channel), archive);
    return result;
}

InstallerStatus CloseArchive::Create(FileOperation*& operation, const char** attributes)
{
    return CreateClosingOperation<CloseArchive>(operation, attributes);
}

CloseArchive::~CloseArchive()
{
    if (m_heldUnit)
    {
        Velmoran::IOUnit::ReleaseQuietly(m_heldUnit);
    }
}

InstallerStatus CloseArchive::Preload()
{
    // An entry with a null handle has no file to hold, so it skips this block and is simply
    // popped.
    ArchiveStackEntry* top = InstallerState->GetTopArchive();
    // The test of m_heldUnit keeps a second run from overwriting the pointer and losing the
    // reference already held.
    if (top && top->m_handle && Velmoran::GetStreamingQueueLength(k_backgroundQueue) > 0 && !m_heldUnit)
    {
        Velmoran::IOUnit* unit = nullptr;
        if (!KFileGetArchiveIOUnit(top->m_handle, &unit))
        {
            return ErrorResult("KFileGetArchiveIOUnit failed. (CloseArchive::Preload)");
        }
        // The reference has to be taken before Execute pops the entry, since the pop may end the
        // archive's own hold on its file. The destructor gives it back.
        Velmoran::IOUnit::Acquire(unit);
        m_heldUnit = unit;
    }
    return Execute();
}

InstallerStatus CloseArchive::Execute()
{
    // The pop's own result is the result of the end tag.
    return InstallerState->PopArchive();
}
