/*
 * Turns component descriptions into records with a single streaming pass of expat. The bundle
 * reader and the archive reader each work out a file name, load the whole text and hand it to
 * ParseComponentXML. Its three handlers share one ParseContext: the start of an element pushes it
 * on a stack, character data fills the innermost one, and the end takes its value and pops it.
 * Records are appended to the caller's list, which is not emptied here, so a caller that wants a
 * fresh list clears it first.
 */
#include "installer/patcher/ComponentXMLInternal.h"

#include "archive/IODRQFileUnit.h"
#include "core/Path.h"

#include <expat.h>

#include <exception>
#include <memory>

using namespace Velmoran;

namespace
{

struct OpenElement
{
    std::string name;
    std::string text;
};

// Lives on the stack of ParseComponentXML for one parse. The list and path pointers borrow the
// caller's objects and own nothing.
struct ParseContext
{
    ComponentRecordList* records;
    const std::string* path;
    ComponentCode product;
    ComponentCode name;
    std::string version;
    std::vector<OpenElement> stack;
    XML_ParserStruct* parser = nullptr;
    // What a handler threw, thrown again once expat has returned: none unwinds through its frames.
    std::exception_ptr thrown;
};

// A handler's body, whose exception stops the parse instead of leaving through expat.
template <typename Body>
void Guarded(void* data, Body body) noexcept
{
    auto* context = static_cast<ParseContext*>(data);
    // Expat may still deliver a few callbacks after a stop. Ignoring them keeps the first
    // exception and leaves the context as it was when that was thrown.
    if (context->thrown)
        return;
    try
    {
        body(*context);
    }
    catch (...)
    {
        context->thrown = std::current_exception();
        // XML_FALSE makes the stop final instead of resumable, so XML_Parse returns with an error
        // status.
        XML_StopParser(context->parser, XML_FALSE);
    }
}

bool IsValueElement(const std::string& name)
{
    return name == "product" || name == "name" || name == "version";
}

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Blank text has to leave here, because substr with npos as its start would throw.
    if (first == std::string::npos)
        return {};
    // For " 1.2\n" the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters
    // remain: "1.2".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char**)
{
    Guarded(data,
            [&](ParseContext& context)
            {
                if (std::string(name) == "component")
                {
                    // Without this reset a component that lacks, say, a version would be recorded
                    // with the version of the one before it.
                    context.product = ComponentCode();
                    context.name = ComponentCode();
                    context.version.clear();
                }
                context.stack.push_back({name, {}});
            });
}

// Expat hands a value over in pieces (at line breaks, around entity references), so the pieces
// are gathered and the value taken at the element's end.
void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
{
    Guarded(data,
            [&](ParseContext& context)
            {
                // Only the innermost open element gathers text, so "1.<b>2</b>3" inside a version
                // yields "1.3". The text has no terminating zero, hence the append by length.
                if (!context.stack.empty() && IsValueElement(context.stack.back().name))
                    context.stack.back().text.append(text, static_cast<size_t>(length));
            });
}

void XMLCALL EndElement(void* data, const XML_Char* name)
{
    Guarded(data,
            [&](ParseContext& context)
            {
                if (context.stack.empty())
                    return;
                // This refers into the stack, so the pop has to stay the last step of the handler.
                const OpenElement& element = context.stack.back();
                if (element.name == "product")
                    context.product = ComponentCode::FromString(Trimmed(element.text));
                else if (element.name == "name")
                    context.name = ComponentCode::FromString(Trimmed(element.text));
                else if (element.name == "version")
                    context.version = Trimmed(element.text);
                if (std::string(name) == "component")
                    context.records->push_back({context.product, context.name, *context.path, context.version});
                context.stack.pop_back();
            });
}

// These deleters release the C-style handles on every way out, exceptions included. A unique_ptr
// doesn't call its deleter for a null pointer, so none of them has to check for one.
struct ParserDeleter
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

struct LoadedFile
{
    void operator()(IODarqaUnit* unit) const { IOUnit::ReleaseQuietly(unit); }
};

struct OpenArchive
{
    void operator()(Darqa::Archive* archive) const { KFileCloseArchiveQuietly(archive); }
};

} // namespace

bool ParseComponentXML(ComponentRecordList& records, const std::string& path, const std::string& text)
{
    ParseContext context{
        .records = &records, .path = &path, .product = {}, .name = {}, .version = {}, .stack = {},
        .parser = nullptr, .thrown = {}};
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser || text.size() > k_bundleFileLimit)
        return false;
    context.parser = parser.get();
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(parser.get(), StartElement, EndElement);
    XML_SetCharacterDataHandler(parser.get(), CharacterData);
    // The whole text goes in as one final piece. Empty text therefore fails, since a document
    // needs a root element.
    const bool parsed = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // Comes before the result is used: a stopped parse also reports failure, and an exception such
    // as a failed allocation would otherwise pass for malformed XML.
    if (context.thrown)
        std::rethrow_exception(context.thrown);
    return parsed;
}

bool ReadBundleComponentXML(const std::string& bundlePath, ComponentRecordList& records)
{
    char contents[1025];
    char resources[1025];
    char file[1025];
    // Each join reads the buffer filled by the one before, so the first failure ends the chain.
    if (!File::JoinPath(contents, sizeof contents, bundlePath.c_str(), "Contents") ||
        !File::JoinPath(resources, sizeof resources, contents, "Resources") ||
        !File::JoinPath(file, sizeof file, resources, k_componentFileName))
        return false;
    std::string text;
    if (!ReadBundleFile(file, text))
        return false;
    return ParseComponentXML(records, file, text);
}

bool SplitArchivePath(const std::string& path, std::string& archive, std::string& inner)
{
    if (path.empty())
        return false;
    const size_t mark = path.find('#');
    // With no '#', mark is npos and substr takes the whole path. "a#b#c" splits into "a" and
    // "b#c", as later marks belong to the inner folder.
    archive = path.substr(0, mark);
    inner = mark == std::string::npos ? std::string() : path.substr(mark + 1);
    return true;
}

std::string LoadArchivedText(KFileArchiveHandle archive, const char* name)
{
    IODarqaUnit* opened = nullptr;
    if (!KFileOpenFile(archive, name, 0, &opened))
        return {};
    std::unique_ptr<IODarqaUnit, LoadedFile> file(opened);
    int64_t size = 0;
    // The range check comes before the casts below, so a negative or oversized length never
    // becomes a buffer size.
    if (!file->GetSize(&size) || size < 0 || size > static_cast<int64_t>(k_bundleFileLimit))
        return {};
    std::string text(static_cast<size_t>(size), '\0');
    uint32_t count = 0;
    // An empty file skips the read, and a short read counts as a failure so that cut-off text is
    // not parsed.
    if (!text.empty() &&
        (!KFileReadFile(file.get(), text.data(), static_cast<uint32_t>(text.size()), &count) ||
         count != text.size()))
        return {};
    // The text ends at its first zero byte, as a C string would.
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

bool ReadArchiveComponentXML(const std::string& locatorPath, ComponentRecordList& records)
{
    std::string archivePath;
    std::string inner;
    if (!SplitArchivePath(locatorPath, archivePath, inner))
        return false;
    char name[1025];
    if (inner.empty())
        String::Copy(name, k_componentFileName, sizeof name);
    else if (!File::JoinPath(name, sizeof name, inner.c_str(), k_componentFileName))
        return false;
    KFileArchiveHandle opened = nullptr;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &opened))
        return false;
    std::unique_ptr<Darqa::Archive, OpenArchive> archive(opened);
    // The text is a copy and its file is already released when parsing starts; the archive closes
    // after that, on return. A failed load arrives as "" and is turned into false by the parser.
    return ParseComponentXML(records, locatorPath, LoadArchivedText(archive.get(), name));
}
