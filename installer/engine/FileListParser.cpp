/*
 * Maps the start and end of each XML element to a handler through two static tables, and turns
 * most elements into operations on the caller's list. CreateOp is the common path: it honours the
 * skip state of the condition and dataset parsers, finds the class in the registry and appends
 * what the class's creator makes. The handlers for install and the deprecated elements call it
 * several times, so one element can yield a whole block. Symbols are shared state: replace
 * elements change them during the parse and deprecated elements substitute them into their values,
 * so element order matters.
 */
#include "installer/engine/FileListParser.h"

#include "archive/KFile.h"
#include "core/Path.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationList.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <cstdlib>
#include <deque>
#include <vector>

namespace
{

using ElementTable = AttributeParser<FileListParser, const char**>;

// Stands in for a null attribute pointer, so a creator can walk to the terminating null without
// testing the array itself.
const char* k_noAttributes[] = {nullptr};

// An attribute array built by the parser (name, value, ..., null) that owns its texts.
class AttributeArray
{
public:
    // An empty value leaves the attribute out altogether, so the operation finds it absent rather
    // than present with empty text.
    void AddIfNotEmpty(const char* name, const std::string& value)
    {
        if (value.empty())
        {
            return;
        }
        m_texts.emplace_back(name);
        m_texts.push_back(value);
    }
    // Pointers are collected only here, once the texts are complete: type=file and conflict=warn
    // give five entries, the last one null. The array belongs to this object, so it must not be
    // used after the object is gone or after another call.
    const char** Get()
    {
        m_pointers.clear();
        for (const std::string& text : m_texts)
        {
            m_pointers.push_back(text.c_str());
        }
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    // Names and values alternate. Appending to a deque doesn't move the strings already in it, so
    // pointers to their text survive growth even when a short text is stored inside the string
    // object.
    std::deque<std::string> m_texts;
    std::vector<const char*> m_pointers;
};

// A new element needs an entry here and one in EndTable. "install" opens its single pass itself,
// while "multipass_install" only begins the install and leaves the passes to the "pass" elements
// inside it.
const ElementTable& StartTable()
{
    using P = FileListParser;
    static const ElementTable s_table{
        {"if", &ComparisonParser::StartIf},
        {"then", &ComparisonParser::StartThen},
        {"else", &ComparisonParser::StartElse},
        {"dataset", &DatasetParser::StartDataset},
        {"replace", &P::CreateSymbol},
        {"reuse_archive", &P::ReuseArchive},
        {"copy", &P::SynthesizeCopyOp},
        {"extract", &P::SynthesizeCopyOp},
        {"move", &P::SynthesizeMoveOp},
        {"install", &P::StartInstall},
        {"multipass_install", &P::CreateOpOf<"BeginInstall">},
        {"pass", &P::CreateOpOf<"OpenPass">},
        {"disc", &P::CreateOpOf<"RequestCD">},
        {"base", &P::CreateOpOf<"OpenBasePath">},
        {"target", &P::CreateOpOf<"OpenTargetPath">},
        {"source", &P::CreateOpOf<"OpenSourcePath">},
        {"archive", &P::CreateOpOf<"OpenArchive">},
        {"repack_into", &P::CreateOpOf<"OpenRepackTarget">},
        {"nonfatal", &P::CreateOpOf<"BeginNonfatal">},
        {"repack", &P::CreateOpOf<"Repack">},
        {"create_shortcut", &P::CreateOpOf<"CreateShortcut">},
        {"registry_key", &P::CreateOpOf<"CreateRegistryKey">},
        {"remove_registry_key", &P::CreateOpOf<"RemoveRegistryKey">},
        {"install_directx", &P::CreateOpOf<"InstallDirectX">},
        {"add_remove_programs", &P::CreateOpOf<"CreateAddRemoveProgramsEntry">},
        {"update_add_remove_programs_version", &P::CreateOpOf<"UpdateAddRemoveProgramsVersion">},
        {"must_exist", &P::CreateOpOf<"MustExist">},
        {"create_folder", &P::CreateOpOf<"CreateFolder">},
        {"flunk", &P::CreateOpOf<"Flunk">},
        {"warn", &P::CreateOpOf<"Warn">},
        {"log", &P::CreateOpOf<"Log">},
        {"progress", &P::CreateOpOf<"ProgressMessage">},
        {"delete", &P::CreateOpOf<"DeleteFile">},
        {"launch_on_shutdown", &P::CreateOpOf<"LaunchOnShutdown">},
        {"pad_install_size", &P::CreateOpOf<"PadInstallSize">},
        {"create_uninstall_data", &P::CreateOpOf<"CreateUninstallData">},
        {"update_uninstall_data", &P::CreateOpOf<"UpdateUninstallData">},
        {"register_games_explorer", &P::CreateOpOf<"RegisterInGamesExplorer">},
        {"play_task", &P::CreateOpOf<"GamesExplorerPlayTask">},
        {"support_task", &P::CreateOpOf<"GamesExplorerSupportTask">},
        {"windows_firewall_add_app", &P::CreateOpOf<"WindowsFirewallAddApp">},
    };
    return s_table;
}

// Has an entry for each name in StartTable. Block elements create their closing operation here;
// elements that are complete at their start map to Ignore. "pass" is among the latter, so its end
// leaves no operation in the list.
const ElementTable& EndTable()
{
    using P = FileListParser;
    static const ElementTable s_table{
        {"if", &ComparisonParser::EndIf},
        {"then", &ComparisonParser::EndThen},
        {"else", &ComparisonParser::EndElse},
        {"dataset", &DatasetParser::EndDataset},
        {"install", &P::EndInstall},
        {"multipass_install", &P::CreateOpOf<"FinishInstall">},
        {"disc", &P::CreateOpOf<"CloseCD">},
        {"base", &P::CreateOpOf<"CloseBasePath">},
        {"target", &P::CreateOpOf<"CloseTargetPath">},
        {"source", &P::CreateOpOf<"CloseSourcePath">},
        {"archive", &P::CreateOpOf<"CloseArchive">},
        {"repack_into", &P::CreateOpOf<"CloseRepackTarget">},
        {"nonfatal", &P::CreateOpOf<"EndNonfatal">},
        {"replace", &P::Ignore},
        {"reuse_archive", &P::Ignore},
        {"copy", &P::Ignore},
        {"extract", &P::Ignore},
        {"move", &P::Ignore},
        {"pass", &P::Ignore},
        {"repack", &P::Ignore},
        {"create_shortcut", &P::Ignore},
        {"registry_key", &P::Ignore},
        {"remove_registry_key", &P::Ignore},
        {"install_directx", &P::Ignore},
        {"add_remove_programs", &P::Ignore},
        {"update_add_remove_programs_version", &P::Ignore},
        {"must_exist", &P::Ignore},
        {"create_folder", &P::Ignore},
        {"flunk", &P::Ignore},
        {"warn", &P::Ignore},
        {"log", &P::Ignore},
        {"progress", &P::Ignore},
        {"delete", &P::Ignore},
        {"launch_on_shutdown", &P::Ignore},
        {"pad_install_size", &P::Ignore},
        {"create_uninstall_data", &P::Ignore},
        {"update_uninstall_data", &P::Ignore},
        {"register_games_explorer", &P::Ignore},
        {"play_task", &P::Ignore},
        {"support_task", &P::Ignore},
        {"windows_firewall_add_app", &P::Ignore},
    };
    return s_table;
}

// The values of a deprecated element: each attribute's name maps to one slot; unknown names
// fail at once with the element's own message.
InstallerStatus ReadDeprecatedValues(const KeywordTable& names, const char** attributes, std::string* values,
                                     const char* unknownMessage)
{
    // Attributes come as name, value, name, value, then null, hence the step of two; a null array
    // counts as empty.
    for (const char** pair = attributes; pair && *pair; pair += 2)
    {
        uint32_t slot = 0;
        if (!names.Lookup(pair[0], slot))
        {
            return InstallerStatus(k_severityError, FormatLocalized(unknownMessage, pair[0]));
        }
        // Symbols are substituted at parse time, so a value sees just the replace elements that
        // came before it. When two names share a slot, the later attribute wins.
        values[slot] = InstallerSymbols->Substitute(pair[1] ? pair[1] : "");
    }
    return InstallerStatus();
}

} // namespace

InstallerStatus FileListParser::StartElement(const char* name, const char** attributes)
{
    return StartTable().Parse(*this, name, attributes);
}

InstallerStatus FileListParser::EndElement(const char* name)
{
    // End tags carry no attributes. Handlers in EndTable must therefore accept null; CreateOp
    // swaps it for the empty array.
    return EndTable().Parse(*this, name, nullptr);
}

InstallerStatus FileListParser::EndParse()
{
    // Both bases have a function of this name, so the calls must be qualified to be unambiguous.
    ComparisonParser::CheckBalanced();
    DatasetParser::CheckBalanced();
    return InstallerStatus();
}

InstallerStatus FileListParser::CreateOp(const char* className, const char** attributes)
{
    // Comes before the class lookup, so an unavailable class inside a skipped part is not
    // reported.
    if (IsSkipping())
    {
        return InstallerStatus();
    }
    const OperationCreator* create = FindOperationClass(className);
    if (create == nullptr)
    {
        return InstallerStatus(k_severityError, FormatLocalized("Operation class %s is not available. "
                                                                "{ContactTechSupport} (FileListParser::CreateOp)",
                                                                className));
    }
    FileOperation* operation = nullptr;
    // The creator answers in two ways: the operation through its first argument and the status as
    // its result. They are judged separately, since an operation can come with a warning or an
    // error.
    InstallerStatus status = (*create)(operation, attributes ? attributes : k_noAttributes);
    if (operation != nullptr)
    {
        m_operations->Add(operation);
        return status;
    }
    // A creator that made nothing has to give a reason. If its status holds nothing to show, this
    // error with the line number takes its place, so the lost operation doesn't go unnoticed.
    if (!status.IsShown())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("Unknown XML parse error on line %u. {ContactTechSupport} "
                                               "(FileListParser::CreateOp)",
                                               GetCurrentLineNumber()));
    }
    return status;
}

InstallerStatus FileListParser::CreateSymbol(const char** attributes)
{
    // A replace inside a skipped part leaves the symbol alone, which lets conditions choose
    // between several values for one symbol.
    if (IsSkipping())
    {
        return InstallerStatus();
    }
    // Collects both attributes first, because they may come in either order and the symbol is set
    // only when both are known.
    struct Replacement
    {
        std::string m_symbol;
        std::string m_with;
        InstallerStatus SetSymbol(const char* value)
        {
            m_symbol = value;
            return InstallerStatus();
        }
        InstallerStatus SetWith(const char* value)
        {
            m_with = value;
            return InstallerStatus();
        }
    };
    static const AttributeParser<Replacement> s_table{{"symbol", &Replacement::SetSymbol},
                                                      {"with", &Replacement::SetWith}};
    Replacement replacement;
    InstallerStatus status = s_table.Parse(replacement, attributes);
    if (status.IsError())
    {
        return status;
    }
    // Only the symbol's name is required; without a "with" attribute the symbol is set to empty
    // text.
    if (replacement.m_symbol.empty())
    {
        return InstallerStatus(k_severityError, FormatLocalized("A replace tag is missing its symbol. "
                                                                "{ContactTechSupport} (FileListParser::CreateSymbol)\n"));
    }
    InstallerSymbols->SetSymbol(replacement.m_symbol, replacement.m_with);
    return status;
}

InstallerStatus FileListParser::ReuseArchive(const char** attributes)
{
    if (IsSkipping())
    {
        return InstallerStatus();
    }
    struct Reuse
    {
        std::string m_path;
        InstallerStatus SetPath(const char* value)
        {
            m_path = value;
            return InstallerStatus();
        }
    };
    static const AttributeParser<Reuse> s_table{{"path", &Reuse::SetPath}};
    Reuse reuse;
    InstallerStatus status = s_table.Parse(reuse, attributes);
    if (status.IsError())
    {
        return status;
    }
    if (reuse.m_path.empty())
    {
        return InstallerStatus(k_severityError, FormatLocalized("A reuse archive tag is missing its path. "
                                                                "{ContactTechSupport} (FileListParser::ReuseArchive)\n"));
    }
    // Tests the path as the file list gives it, before the install folder is put in front of it.
    if (!Velmoran::File::IsContainedName(reuse.m_path.c_str(), reuse.m_path.size()))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("The archive path \"%s\" leaves the game folder. {ContactTechSupport} "
                            "(FileListParser::ReuseArchive)",
                            ToNativePath(reuse.m_path).c_str()));
    }
    // The separator is added only where the folder lacks one, so the two parts join with a single
    // backslash.
    const std::string path = AppendIfMissing(InstallerSymbols->Substitute("{OriginalInstallPath}"), '\\') + reuse.m_path;
    // Each archive gets the next number: with the counter at 0 the first has priority 6 and the
    // second 7. The counter moves on before the open is tried, so an archive that is not there
    // still uses up its number.
    const uint32_t priority = InstallerState->m_archivePriority + 6;
    ++InstallerState->m_archivePriority;
    KFileArchiveHandle handle = nullptr;
    // A list may name archives that this installation does not have: a failed open is no error.
    if (KFileOpenArchive(path.c_str(), priority, 0, &handle))
    {
        // From here the handle is reached through the install state's stack; this function doesn't
        // close it.
        InstallerState->PushGlobalArchive(handle);
    }
    return status;
}

InstallerStatus FileListParser::SynthesizeCopyOp(const char** attributes)
{
    InstallerStatus result(k_severityWarning,
                           FormatLocalized("The <copy> and <extract> tags are deprecated. (Used on line %d of the "
                                           "installer file list.) {ContactTechSupport} "
                                           "(FileListParser::SynthesizeCopyOp)",
                                           int(GetCurrentLineNumber())));
    // The deprecation warning is built before this test, so it is returned for skipped elements
    // too.
    if (IsSkipping())
    {
        return result;
    }
    enum : uint32_t
    {
        // The enumerators index the values array and the last one gives its size, so a new value
        // must go before k_valueCount.
        k_input,
        k_to,
        k_size,
        k_typeAndCreator,
        k_conflict,
        k_uninstall,
        k_valueCount
    };
    // "from" and "input0" are two spellings of the same input and fill one slot.
    static const KeywordTable s_names{{"from", k_input},
                                      {"input0", k_input},
                                      {"to", k_to},
                                      {"size", k_size},
                                      {"type_and_creator", k_typeAndCreator},
                                      {"conflict", k_conflict},
                                      {"uninstall", k_uninstall}};
    std::string values[k_valueCount];
    InstallerStatus read = ReadDeprecatedValues(
        s_names, attributes, values,
        "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeCopyOp)");
    // An unknown attribute ends the element before any operation is created, so no half-built
    // block enters the list. Only this error is returned, without the deprecation warning.
    if (read.IsError())
    {
        return read;
    }
    // A value of "abcd" becomes the option text "type_and_creator/abcd"; without a value the text
    // stays empty and AddIfNotEmpty drops the attribute below.
    const std::string options =
        values[k_typeAndCreator].empty() ? std::string()
                                         : FormatToString("type_and_creator/%s", values[k_typeAndCreator].c_str());
    // The old element's attributes are split by the operation that now takes them: conflict,
    // uninstall and options go to the target, input, destination and size to the Repack inside it.
    AttributeArray target;
    target.AddIfNotEmpty("type", "file");
    target.AddIfNotEmpty("conflict", values[k_conflict]);
    target.AddIfNotEmpty("uninstall", values[k_uninstall]);
    target.AddIfNotEmpty("options", options);
    AttributeArray repack;
    repack.AddIfNotEmpty("input0", values[k_input]);
    repack.AddIfNotEmpty("to", values[k_to]);
    repack.AddIfNotEmpty("size", values[k_size]);

    // The list's order is the structure of the install, so the Repack has to stand between the
    // opening and the closing. Results are merged rather than tested, so the closing is requested
    // even if an earlier step failed.
    result.Merge(CreateOp("OpenRepackTarget", target.Get()));
    result.Merge(CreateOp("Repack", repack.Get()));
    result.Merge(CreateOp("CloseRepackTarget", k_noAttributes));
    return result;
}

InstallerStatus FileListParser::SynthesizeMoveOp(const char** attributes)
{
    InstallerStatus result(k_severityWarning,
                           FormatLocalized("The <move> tag is deprecated. (Used on line %d of the installer file "
                                           "list.) {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                                           int(GetCurrentLineNumber())));
    if (IsSkipping())
    {
        return result;
    }
    enum : uint32_t
    {
        k_from,
        k_to,
        k_optional,
        k_valueCount
    };
    static const KeywordTable s_names{{"from", k_from}, {"to", k_to}, {"optional", k_optional}};
    std::string values[k_valueCount];
    InstallerStatus read = ReadDeprecatedValues(
        s_names, attributes, values,
        "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeMoveOp)");
    if (read.IsError())
    {
        return read;
    }
    // Text that doesn't start with a number counts as 0, so "1" makes the move optional while
    // "yes" or a missing attribute doesn't. DeleteFile gets the text itself, not this flag.
    const bool optional = std::atoi(values[k_optional].c_str()) != 0;
    AttributeArray remove;
    remove.AddIfNotEmpty("type", "file");
    remove.AddIfNotEmpty("path", values[k_from]);
    remove.AddIfNotEmpty("optional", values[k_optional]);
    remove.AddIfNotEmpty("__use_source_path__", "1");
    AttributeArray target;
    target.AddIfNotEmpty("type", "file");
    AttributeArray repack;
    repack.AddIfNotEmpty("input0", values[k_from]);
    repack.AddIfNotEmpty("to", values[k_to]);
    // The move element accepts no size attribute, so Repack is given this fixed text.
    repack.AddIfNotEmpty("size", "1?");

    result.Merge(CreateOp("DeleteFile", remove.Get()));
    result.Merge(CreateOp("OpenRepackTarget", target.Get()));
    // The nonfatal pair encloses the Repack alone and lies inside the target block. With
    // optional="1" the list gets DeleteFile, OpenRepackTarget, BeginNonfatal, Repack, EndNonfatal,
    // CloseRepackTarget; without it the two nonfatal operations are missing.
    if (optional)
    {
        result.Merge(CreateOp("BeginNonfatal", k_noAttributes));
    }
    result.Merge(CreateOp("Repack", repack.Get()));
    // Must test the same flag as the opening above, or the pair would be left unbalanced.
    if (optional)
    {
        result.Merge(CreateOp("EndNonfatal", k_noAttributes));
    }
    result.Merge(CreateOp("CloseRepackTarget", k_noAttributes));
    return result;
}

InstallerStatus FileListParser::StartInstall(const char** attributes)
{
    // Both operations get the element's full attribute array, so each class is also handed the
    // attributes meant for the other.
    InstallerStatus result = CreateOp("BeginInstall", attributes);
    result.Merge(CreateOp("OpenPass", attributes));
    return result;
}

InstallerStatus FileListParser::EndInstall(const char**)
{
    InstallerStatus result;
    // The uninstall data is added only under this condition; elsewhere the element's end creates
    // FinishInstall alone.
    if (Conditions->IsSet("Win32"))
    {
        AttributeArray location;
        location.AddIfNotEmpty("location", "uninstall");
        // The target path block gives the data file its folder, so it must open before the data
        // operation and close after it.
        result.Merge(CreateOp("OpenTargetPath", location.Get()));
        AttributeArray path;
        path.AddIfNotEmpty("path", "Uninstall.xml");
        // A product that defines this symbol updates existing uninstall data, any other creates
        // it; both get the same path attribute.
        result.Merge(CreateOp(InstallerProductData->HasSymbol("BaseUninstallRegistryKey") ? "UpdateUninstallData"
                                                                                           : "CreateUninstallData",
                              path.Get()));
        result.Merge(CreateOp("CloseTargetPath", k_noAttributes));
    }
    // Comes last, so that the uninstall block still belongs to the install it finishes.
    result.Merge(CreateOp("FinishInstall", k_noAttributes));
    return result;
}

InstallerStatus ParseFileListFromFile(const std::string& path, OperationList& operations)
{
    // Without this, symbols set by the replace elements of a list parsed earlier would carry over
    // into this one.
    InstallerSymbols->RevertToPermanentSymbols();
    // The parser lives only for this call; the operations stay behind in the caller's list, also
    // when loading returns an error.
    FileListParser parser(&operations);
    return parser.LoadXMLFromFile(path);
}

InstallerStatus ParseFileListFromArchive(KFileArchiveHandle archive, const std::string& name,
                                         OperationList& operations)
{
    // Has to come before loading for the same reason as with a file on disk: the handlers change
    // and read the symbols while the document is being read.
    InstallerSymbols->RevertToPermanentSymbols();
    FileListParser parser(&operations);
    return parser.LoadXMLFromDRQFile(archive, name);
}
