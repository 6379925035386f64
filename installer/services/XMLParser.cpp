/*
 * Drives expat over an I/O unit and turns its C callbacks into calls on a subclass. A load opens
 * its source, then InternalLoad resets the parser, calls BeginParse, feeds the chunks and calls
 * EndParse, merging the statuses of these calls and of the handlers into m_status. The static
 * callbacks reach the object through expat's user data and run inside Guarded, which parks an
 * exception in m_thrown for InternalLoad. EndParse is reached only after the final chunk has
 * parsed without an error.
 */
#include "installer/services/XMLParser.h"

#include "core/Error.h"
#include "core/IOUnit.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/StringUtilities.h"

#include <expat.h>

#include <exception>
#include <new>
#include <utility>

XMLParser::XMLParser() : m_parser(XML_ParserCreate(nullptr))
{
    if (!m_parser)
    {
        throw std::bad_alloc();
    }
}

XMLParser::~XMLParser()
{
    XML_ParserFree(m_parser);
}

InstallerStatus XMLParser::LoadXMLFromFile(const std::string& path)
{
    InstallerFile file;
    m_status.Merge(file.Open(path));
    // Tests the merged status, not this open alone: an error kept from an earlier load ends this
    // one before parsing.
    if (m_status.IsError())
    {
        return m_status;
    }
    return InternalLoad(file.GetUnit(), path);
}

InstallerStatus XMLParser::LoadXMLFromDRQFile(KFileArchiveHandle archive, const std::string& name)
{
    DRQFile file;
    m_status.Merge(file.Open(name.c_str(), archive));
    if (m_status.IsError())
    {
        return m_status;
    }
    return InternalLoad(file.GetUnit(), name);
}

InstallerStatus XMLParser::LoadXMLFromArchive(KFileArchiveHandle archive, const std::string& name, bool optional)
{
    std::string path = FindInstallCDFile(archive, name);
    if (path.empty())
    {
        if (optional)
        {
            return InstallerStatus();
        }
        path = name;
    }
    DRQFile file;
    // Assigned, not merged: unlike the other two loads, this one drops what earlier loads left in
    // m_status.
    m_status = file.Open(path.c_str(), archive);
    if (m_status.IsError())
    {
        return m_status;
    }
    // InternalLoad returns its own failures without putting them in m_status, so they are merged
    // here.
    m_status.Merge(InternalLoad(file.GetUnit(), path));
    return m_status;
}

InstallerStatus XMLParser::InternalLoad(Velmoran::IOUnit* unit, const std::string& name)
{
    const std::string nativeName = ToNativePath(name);
    int64_t size = 0;
    if (!unit->GetSize(&size) || size < 0)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, nativeName.c_str()));
    }

    // The reset makes the parser usable again after a finished, failed or stopped parse. It also
    // clears the user data and the handlers, so they are set again for each load.
    XML_ParserReset(m_parser, nullptr);
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(m_parser, OnCharacterData);
    // No handler for external entities is installed, so none is ever fetched; parameter
    // entities stay unparsed as well.
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);

    m_status.Merge(BeginParse());

    int64_t offset = 0;
    while (true)
    {
        const int64_t left = size - offset;
        // A size of 300000 gives chunks of 131072, 131072 and 37856, the last one final. Exactly
        // 131072 is a single final chunk, so length is 0 only for an empty unit.
        const bool final = left <= int64_t(k_chunkSize);
        const uint32_t length = final ? uint32_t(left) : k_chunkSize;
        XML_Status parsed;
        if (length == 0)
        {
            // Expat answers the end of an empty document with an error, which is reported below.
            parsed = XML_Parse(m_parser, nullptr, 0, XML_TRUE);
        }
        else
        {
            void* buffer = XML_GetBuffer(m_parser, int(length));
            if (!buffer)
            {
                throw std::bad_alloc();
            }
            if (!unit->Read(buffer, offset, length, nullptr))
            {
                return InstallerStatus(k_severityError,
                                       FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                                       "(XMLParser::InternalLoad)",
                                                       0, nativeName.c_str(), GetPathRoot(name).c_str()));
            }
            parsed = XML_ParseBuffer(m_parser, int(length), final ? XML_TRUE : XML_FALSE);
        }
        // Back in our own frames: what a handler threw goes on from here.
        if (m_thrown)
        {
            // This comes before the status test because a stopped parse also returns
            // XML_STATUS_ERROR. The exchange empties m_thrown; left set, it would make Guarded
            // skip the callbacks of the next load.
            std::rethrow_exception(std::exchange(m_thrown, nullptr));
        }
        if (parsed == XML_STATUS_ERROR)
        {
            return InstallerStatus(
                k_severityError,
                FormatLocalized("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                XML_ErrorString(XML_GetErrorCode(m_parser)),
                                unsigned(XML_GetCurrentLineNumber(m_parser)), nativeName.c_str()));
        }
        if (final)
        {
            break;
        }
        offset += length;
    }
    m_status.Merge(EndParse());
    return m_status;
}

uint32_t XMLParser::GetCurrentLineNumber() const
{
    return uint32_t(XML_GetCurrentLineNumber(m_parser));
}

template <typename Handler>
void XMLParser::Guarded(void* user, Handler handler) noexcept
{
    auto* parser = static_cast<XMLParser*>(user);
    // An exception must not unwind through expat's frames: it is kept, the parse is stopped,
    // and InternalLoad throws it again once expat has returned.
    if (parser->m_thrown)
    {
        // Expat may still deliver a callback after XML_StopParser, such as the end of an empty
        // element; the first exception is kept.
        return;
    }
    try
    {
        handler(*parser);
    }
    catch (...)
    {
        parser->m_thrown = std::current_exception();
        XML_StopParser(parser->m_parser, XML_FALSE);
    }
}

void XMLParser::OnStartElement(void* user, const char* name, const char** attributes)
{
    Guarded(user, [&](XMLParser& parser) { parser.m_status.Merge(parser.StartElement(name, attributes)); });
}

void XMLParser::OnEndElement(void* user, const char* name)
{
    Guarded(user, [&](XMLParser& parser) { parser.m_status.Merge(parser.EndElement(name)); });
}

// Expat may split one run of text over several calls, so a subclass that needs the whole text must
// join the pieces.
void XMLParser::OnCharacterData(void* user, const char* text, int length)
{
    Guarded(user, [&](XMLParser& parser) { parser.m_status.Merge(parser.CharacterData(text, length)); });
}
