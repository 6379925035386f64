// The "archive" element: its start tag opens a DRQ archive for the operations it encloses and
// pushes it on one of the install state's eight channels, from which repacks read their inputs;
// its end tag pops it again. The archive is found relative to the disc or source folder, the
// target folder, the installer's folder or the application's resources (or taken whole), as it
// was before the current install pass; its signature can be checked and it can be narrowed to a
// view of one folder. Archives are opened in the preloading and executing passes only.
//
// Every opening pushes exactly one entry, with handle 0 when the archive is unusable (an absent
// optional archive, a failed open, view or signature check), so the matching end tag always pops
// its own entry, also inside a nonfatal block. An archive whose signature fails is never read.
//
// Threading: made on the parsing thread; the handlers run on the thread of the pass.
#pragma once

#include "core/ByteBuffer.h"
#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

namespace Velmoran
{
class IOUnit;
} // namespace Velmoran

// Where an archive's path is taken from.
enum ArchiveOrigin : uint32_t
{
    k_originSource = 0, // "disc" or "source": the install state's source path
    k_originTarget = 1,
    k_originInstaller = 2, // the installer's own folder
    k_originBundle = 3,    // the application bundle's resources
    k_originRoot = 4,      // the path taken whole
};

class OpenArchive final : public FileOperation
{
public:
    // "origin" (a keyword as written), "path", "channel" or "input", "signature"
    // ("modulus/exponent/text", little-endian key bytes in hexadecimal), "view", "optional".
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus Preload() override { return OpenAndPush(); }
    InstallerStatus Execute() override { return OpenAndPush(); }

    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetChannel(const char* value);
    InstallerStatus SetSignature(const char* value);
    InstallerStatus SetView(const char* value);
    InstallerStatus SetOptional(const char* value);

    // The key bytes of a hexadecimal text: half its length (an odd last digit is ignored), each
    // byte from two digits, high digit first; a character that is no hexadecimal digit counts 0.
    static void DecodeHexKey(const std::string& text, Velmoran::ByteBuffer& key);

    std::string m_path;
    std::string m_view;
    uint32_t m_origin = k_originSource;
    int32_t m_channel = 0;
    // Set by a "signature" attribute; cleared once the archive has been found authentic.
    bool m_checkSignature = false;
    bool m_optional = false;
    Velmoran::ByteBuffer m_keyModulus;
    Velmoran::ByteBuffer m_keyExponent;
    std::string m_signatureText;

private:
    InstallerStatus OpenAndPush();
    // Pushes the handle-0 entry of an archive that cannot be used and hands the result back.
    InstallerStatus PushUnusable(const InstallerStatus& result);
};

class CloseArchive final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    // Releases the held unit.
    ~CloseArchive() override;

    InstallerStatus Validate() override { return InstallerStatus(); }
    // While the streaming layer still has background requests waiting, the archive's file is kept
    // open past the pop (until the operation list goes), so those requests can go on reading it.
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;

private:
    Velmoran::IOUnit* m_heldUnit = nullptr;
};
