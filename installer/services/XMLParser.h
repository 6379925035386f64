// The installer's one way of reading XML: an expat parser fed from an I/O unit in 128 KiB
// chunks, whose callbacks become the subclass's five operations. Every operation returns an
// InstallerStatus; the parser keeps the worst by the merge rule and never stops expat for a
// handler's result, so a document is read to its end unless expat reports an XML error. A
// handler that throws (memory that ran out, say) stops the parse, and the load throws that
// exception once expat has returned: none unwinds through expat's C frames.
// External entities are never loaded and expat's entity-amplification limit stays on.
//
// Threading: one thread at a time; no lock.
#pragma once

#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <exception>
#include <string>

namespace Velmoran
{
class IOUnit;
}

struct XML_ParserStruct;

class XMLParser
{
public:
    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Opens the file (InstallerFile::Open), merges the result and, below severity 3, parses it
    // under its path.
    InstallerStatus LoadXMLFromFile(const std::string& path);
    // The same over the archived file (archive 0: every open archive).
    InstallerStatus LoadXMLFromDRQFile(KFileArchiveHandle archive, const std::string& name);
    // The name looked up among the archive's InstallCD folders (FindInstallCDFile). Not found:
    // with `optional` success and nothing parsed, else the name is opened as given.
    InstallerStatus LoadXMLFromArchive(KFileArchiveHandle archive, const std::string& name, bool optional);
    // The parse itself over the unit's size query and positioned reads; the name is used in
    // messages only. m_status keeps accumulating across loads.
    InstallerStatus InternalLoad(Velmoran::IOUnit* unit, const std::string& name);

    // The number of bytes of each chunk handed to expat.
    static constexpr uint32_t k_chunkSize = 131072;

protected:
    virtual InstallerStatus BeginParse() = 0;
    // The attributes as expat gives them: name, value, ..., null.
    virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
    // Not terminated.
    virtual InstallerStatus CharacterData(const char* text, int length) = 0;
    virtual InstallerStatus EndElement(const char* name) = 0;
    virtual InstallerStatus EndParse() = 0;

    // Expat's line of the event being handled (1 for the first line).
    uint32_t GetCurrentLineNumber() const;

    InstallerStatus m_status;

private:
    static void OnStartElement(void* user, const char* name, const char** attributes);
    static void OnEndElement(void* user, const char* name);
    static void OnCharacterData(void* user, const char* text, int length);
    template <typename Handler>
    static void Guarded(void* user, Handler handler) noexcept;

    XML_ParserStruct* m_parser;
    // What a handler threw, until the load throws it again.
    std::exception_ptr m_thrown;
};
