// A small file-list reader for the tests of conditions and datasets: "if", "then", "else" and
// "dataset" go to the parser bases as the installer's file-list parser hands them on, and each
// "op" element records its id when operations may be created at its place.
#pragma once

#include "installer/engine/Conditions.h"
#include "installer/engine/DatasetParser.h"
#include "installer/services/XMLParser.h"
#include "tests/support/IOMemoryUnit.h"

#include <cstring>
#include <string>
#include <vector>

class ConditionalListParser : public XMLParser, public ComparisonParser, public DatasetParser
{
public:
    std::vector<std::string> m_created;
    bool m_ended = false;

    InstallerStatus Load(const std::string& text)
    {
        auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::vector<uint8_t>(text.begin(), text.end()));
        InstallerStatus status = InternalLoad(unit, "list.xml");
        Velmoran::IOUnit::ReleaseQuietly(unit);
        return status;
    }

private:
    InstallerStatus BeginParse() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        const std::string element = name;
        if (element == "if")
            return StartIf(attributes);
        if (element == "then")
            return StartThen(attributes);
        if (element == "else")
            return StartElse(attributes);
        if (element == "dataset")
            return StartDataset(attributes);
        if (element == "op" && !ComparisonParser::IsSkipping() && !DatasetParser::IsSkipping())
            m_created.push_back(attributes[0] && std::strcmp(attributes[0], "id") == 0 ? attributes[1] : "");
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char* name) override
    {
        const std::string element = name;
        if (element == "if")
            return EndIf(nullptr);
        if (element == "then")
            return EndThen(nullptr);
        if (element == "else")
            return EndElse(nullptr);
        if (element == "dataset")
            return EndDataset(nullptr);
        return InstallerStatus();
    }
    InstallerStatus EndParse() override
    {
        ComparisonParser::CheckBalanced();
        DatasetParser::CheckBalanced();
        m_ended = true;
        return InstallerStatus();
    }
};
