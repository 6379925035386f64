// A reader that turns an XML document into one canonical text of its elements, attributes and
// character data, so two documents can be compared for what an XML reader gets from them,
// whatever their escaping, quoting, empty-element tags or chunking of text. The uninstall
// updater's tests and its fuzzer compare an old file with its rewrite this way.
//
// Threading: one thread at a time.
#pragma once

#include "installer/services/XMLParser.h"
#include "tests/support/IOMemoryUnit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

class XMLEvents final : public XMLParser
{
public:
    // Attribute values of elements of this name are read as `replacement` (the updater writes
    // the current product name into every attribute of the root).
    XMLEvents(std::string replacedElement, std::string replacement)
        : m_replacedElement(std::move(replacedElement)), m_replacement(std::move(replacement))
    {
    }

    // The canonical text of the bytes; the parse's result in `status`.
    static std::string Of(const std::string& bytes, InstallerStatus& status,
                          const std::string& replacedElement = "", const std::string& replacement = "")
    {
        XMLEvents events(replacedElement, replacement);
        auto* unit =
            Velmoran::Testing::IOMemoryUnit::Create(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        unit->SetLogging(false);
        status = events.InternalLoad(unit, "document.xml");
        Velmoran::IOUnit::ReleaseQuietly(unit);
        return events.m_text;
    }

protected:
    InstallerStatus BeginParse() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        m_text += std::string("(") + name;
        for (const char** pair = attributes; pair && *pair; pair += 2)
        {
            m_text += std::string(" ") + pair[0] + "=[" +
                      (m_replacedElement == name ? m_replacement : pair[1]) + "]";
        }
        m_text += "\n";
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char* text, int length) override
    {
        m_text.append(text, static_cast<size_t>(length));
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char* name) override
    {
        m_text += std::string(")") + name + "\n";
        return InstallerStatus();
    }
    InstallerStatus EndParse() override { return InstallerStatus(); }

private:
    std::string m_replacedElement;
    std::string m_replacement;
    std::string m_text;
};

} // namespace Velmoran::Testing
