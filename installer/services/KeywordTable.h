// Name tables of installer code, built once from a list in the code and never changed after:
// KeywordTable maps a name to a number (keyword values such as "normal" or "recursive");
// AttributeParser maps a name to a member function of a handling class and parses a whole expat
// attribute array through it. The file-list parser dispatches its elements the same way, with
// the attribute array as the handlers' argument. Names are compared exactly (case-sensitive).
//
// Threading: immutable after construction, so any thread may read a table; tables are built as
// function-local statics, whose construction the language guards.
#pragma once

#include "core/Error.h"
#include "core/SharedString.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

class KeywordTable
{
public:
    // The pairs in order; a name listed twice keeps its first value.
    KeywordTable(std::initializer_list<std::pair<const char*, uint32_t>> pairs = {});

    // Inserts the pair; a name already present keeps its first value.
    void Add(const char* name, uint32_t value);
    // True and the value when the name is present; the out value is untouched otherwise.
    bool Lookup(const char* name, uint32_t& value) const;

private:
    std::unordered_map<Velmoran::SharedString, uint32_t, Velmoran::SharedStringHash, Velmoran::SharedStringEqual>
        m_map;
};

// The handlers of T take the attribute's value (for element tables, whatever the caller hands
// on: Argument) and may be members of a base of T, also virtual ones.
template <typename T, typename Argument = const char*>
class AttributeParser
{
public:
    using Handler = InstallerStatus (T::*)(Argument);
    static constexpr uint32_t k_maximumAttributes = 1024;

    // A table holds at most 1023 handlers; the lists are fixed in the code, so more is a broken
    // invariant. A name listed twice keeps its first handler.
    AttributeParser(std::initializer_list<std::pair<const char*, Handler>> handlers)
    {
        uint32_t index = 0;
        for (const auto& [name, handler] : handlers)
        {
            if (index + 1 >= k_maximumAttributes)
            {
                char value[k_assertValueSize];
                FormatAssertValue(value, "index = %d", int(index + 1));
                Velmoran::Debug::AssertionFailed("index < k_maximumAttributes", value, __FILE__, __LINE__);
            }
            m_handlers.push_back(handler);
            m_keywords.Add(name, index++);
        }
    }
    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    // The handler's result; an unknown name is severity 3 (also for an element table, whose
    // names are element names).
    InstallerStatus Parse(T& object, const char* name, Argument value) const
    {
        uint32_t index = 0;
        if (!m_keywords.Lookup(name, index))
        {
            return InstallerStatus(k_severityError,
                                   FormatToString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name));
        }
        // A call through a member pointer carries a branch for virtual handlers that reads a
        // table pointer from the object; GCC flags that branch for small classes without one,
        // where it is never taken.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        return (object.*m_handlers[index])(value);
#pragma GCC diagnostic pop
    }

    // Every pair of the array (name, value, ..., null) in order, the results merged; pairs after
    // an error are still handled.
    InstallerStatus Parse(T& object, const char** attributes) const
    {
        InstallerStatus status;
        for (const char** pair = attributes; pair && *pair; pair += 2)
        {
            status.Merge(Parse(object, pair[0], pair[1]));
        }
        return status;
    }

private:
    KeywordTable m_keywords;
    std::vector<Handler> m_handlers;
};
