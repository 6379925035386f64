// The installer file list's reader: one pass over the XML document that turns every element into
// zero or more operations, appended in document order to an operation list. An element names an
// operation class (looked up in installer/engine/OperationRegistry.h) or acts at parse time:
// "if", "then", "else" and "dataset" decide whether operations are created at all, "replace"
// sets a symbol, "reuse_archive" opens an archive on the install state's global stack, and the
// deprecated "copy", "extract" and "move" are rewritten into the blocks that replaced them. A
// block element gives an operation at its start and one at its end. Nesting is not checked: the
// structure of the install is the order of the operations. Every handler's result is merged and
// the document is read to its end.
//
// Threading: built on the stack of the thread that parses (the main thread, while no install
// thread runs); it changes InstallerSymbols, the install state's counter and global stack.
#pragma once

#include "archive/KFile.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/DatasetParser.h"
#include "installer/services/XMLParser.h"

#include <algorithm>
#include <cstddef>
#include <string>

class OperationList;

// A class name as a template argument, so that one handler per class can fill the element table.
template <size_t N>
struct OperationClassName
{
    constexpr OperationClassName(const char (&name)[N]) { std::copy_n(name, N, m_text); }
    char m_text[N];
};

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser
{
public:
    // The list is not owned; it receives every operation created.
    explicit FileListParser(OperationList* operations) : m_operations(operations) {}

    // Creates the class's operation from the attributes (an empty array for none) unless a
    // condition or a dataset skips this place; an operation made is appended whatever the
    // status says.
    InstallerStatus CreateOp(const char* className, const char** attributes);

    InstallerStatus CreateSymbol(const char** attributes);
    InstallerStatus ReuseArchive(const char** attributes);
    InstallerStatus SynthesizeCopyOp(const char** attributes);
    InstallerStatus SynthesizeMoveOp(const char** attributes);
    InstallerStatus StartInstall(const char** attributes);
    InstallerStatus EndInstall(const char** attributes);

    template <OperationClassName Name>
    InstallerStatus CreateOpOf(const char** attributes)
    {
        return CreateOp(Name.m_text, attributes);
    }
    // The end of an element whose table entry creates nothing.
    InstallerStatus Ignore(const char**) { return InstallerStatus(); }

protected:
    InstallerStatus BeginParse() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndParse() override;

private:
    bool IsSkipping() const { return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping(); }

    OperationList* m_operations;
};

// Reverts InstallerSymbols to its permanent values, then reads the file list at the path into
// the list. The list is the caller's, and so is the decision what to do with the operations
// when the result is an error.
InstallerStatus ParseFileListFromFile(const std::string& path, OperationList& operations);
// The same for the file list stored under the name in the archive.
InstallerStatus ParseFileListFromArchive(KFileArchiveHandle archive, const std::string& name,
                                         OperationList& operations);
