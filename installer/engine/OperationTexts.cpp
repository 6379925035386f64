/*
 * Stores each path as a small record: a pointer to the folder's shared text, then the file name.
 * Keep splits the path after its last separator and looks the folder up, so paths below one folder
 * share its address. Reading back joins the two parts, and comparisons work on them without
 * building a string.
 */
#include "installer/engine/OperationTexts.h"

#include "core/Path.h"

#include <cstring>

Velmoran::Bound<class OperationTexts> OperationTexts;

namespace
{

// Where the text's last component begins: its folder is what comes before, separator included.
size_t NameStart(std::string_view text)
{
    // Without a separator the result is 0 and the whole text is the name; with one at the end the
    // name is empty.
    size_t start = text.size();
    while (start > 0 && !Velmoran::String::IsPathSeparator(text[start - 1]))
        --start;
    return start;
}

} // namespace

std::string_view OperationText::Folder() const
{
    const char* folder = nullptr;
    // Copied bytewise because a record is only 2-aligned, which may be too little for reading a
    // pointer directly.
    std::memcpy(&folder, m_kept, sizeof folder);
    return folder ? std::string_view(folder) : std::string_view();
}

const char* OperationText::Name() const
{
    return m_kept + sizeof(const char*);
}

std::string OperationText::Text() const
{
    if (IsEmpty())
        return std::string();
    const std::string_view folder = Folder();
    const std::string_view name = Name();
    std::string text;
    text.reserve(folder.size() + name.size());
    text.append(folder);
    text.append(name);
    return text;
}

bool OperationText::Is(std::string_view text) const
{
    if (IsEmpty())
        return text.empty();
    const std::string_view folder = Folder();
    return text.starts_with(folder) && text.substr(folder.size()) == Name();
}

bool OperationText::operator==(const OperationText& other) const
{
    // Settles the empty cases first, as Folder and Name would read through a null handle.
    if (IsEmpty() || other.IsEmpty())
        return IsEmpty() == other.IsEmpty();
    // A folder's text is kept once, so equal folders are one address.
    return Folder().data() == other.Folder().data() && std::strcmp(Name(), other.Name()) == 0;
}

const char* OperationTexts::KeepFolder(std::string_view folder)
{
    if (folder.empty())
        return nullptr;
    // The paths of a list come folder by folder.
    if (folder != m_lastFolder)
    {
        const auto found = m_folders.find(folder);
        // The set must hold the view returned by the store, not the argument, whose characters
        // belong to the caller.
        m_lastFolder = found != m_folders.end() ? *found : *m_folders.insert(m_store.Keep(folder)).first;
    }
    return m_lastFolder.data();
}

OperationText OperationTexts::Keep(std::string_view text)
{
    if (text.empty())
        return OperationText();
    const size_t nameStart = NameStart(text);
    const char* folder = KeepFolder(text.substr(0, nameStart));
    const std::string_view name = text.substr(nameStart);
    // With 8-byte pointers a five-letter name takes 8 + 5 + 1 = 14 bytes. The alignment of 2 keeps
    // the low bit of Word clear.
    char* kept = m_store.Reserve(sizeof folder + name.size() + 1, 2);
    std::memcpy(kept, &folder, sizeof folder);
    std::memcpy(kept + sizeof folder, name.data(), name.size());
    kept[sizeof folder + name.size()] = '\0';
    return OperationText(kept);
}
