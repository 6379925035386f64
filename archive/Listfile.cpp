/*
 * Cuts name lists into single names in two ways that share no state. The tokenizer overwrites line
 * ends in a loaded buffer, so BeginListfileTokenizer has to run first and the buffer must outlive
 * the names. The line reader gathers characters in m_name across Feed calls and hands a name over
 * only when its line end arrives.
 */
#include "archive/Listfile.h"

#include "core/String.h"

namespace Velmoran::Darqa
{

void BeginListfileTokenizer(ListfileTokenizer* state, char* buffer, std::uint32_t size)
{
    *state = ListfileTokenizer{buffer, buffer ? size : 0, 0, 0};
}

const char* NextListfileName(ListfileTokenizer* state)
{
    while (state->position < state->size)
    {
        char* start = state->buffer + state->position;
        std::uint32_t end = state->position;
        while (end < state->size && state->buffer[end] != '\r' && state->buffer[end] != '\n')
            ++end;
        if (end == state->size)
        {
            // No line end: the last line may have been cut short, so it names nothing.
            state->position = state->size;
            break;
        }
        const bool carriageReturn = state->buffer[end] == '\r';
        state->buffer[end] = '\0';
        state->position = end + 1;
        if (carriageReturn && state->position < state->size && state->buffer[state->position] == '\n')
            ++state->position;
        return start;
    }
    // Past the second name the default case puts the count back to 2, so further calls keep
    // returning null.
    switch (state->trailer++)
    {
    case 0:
        return k_listfileName;
    case 1:
        return k_attributesName;
    default:
        state->trailer = 2;
        return nullptr;
    }
}

bool ListfileLineReader::Feed(const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    for (std::size_t i = 0; i < size && !m_stopped; ++i)
    {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
        {
            if (m_tooLong)
                continue;
            // With the limit of 1023, character 1024 is the first refused: it marks the line for
            // skipping or, without a long-line callback, stops the reader.
            if (m_name.size() < k_listfileNameLimit)
                m_name += c;
            else if (m_longLine)
                m_tooLong = true;
            else
                m_stopped = true;
            continue;
        }
        if (m_tooLong)
        {
            m_tooLong = false;
            m_longLine(m_context, m_name);
            m_name.clear();
            continue;
        }
        // CR LF needs no case of its own: the LF finds the name already cleared, even when it
        // opens the next piece.
        if (m_name.empty())
            continue;
        if (!m_callback(m_context, m_name))
            m_stopped = true;
        m_name.clear();
    }
    return !m_stopped;
}

bool IsSpecialName(const char* name)
{
    for (const char* special : k_specialNames)
    {
        if (String::EqualNoCase(name, special))
        {
            return true;
        }
    }
    return false;
}

} // namespace Velmoran::Darqa
