/*
 * Splits a byte range into words and lines by moving one shared position forward, so ReadWord and
 * ReadLine can be mixed and each continues where the other stopped.
 */
#include "installer/services/LineReader.h"

#include "core/Error.h"

InstallerStatus LineReader::Attach(const void* buffer, uint32_t size)
{
    VELMORAN_ASSERT(m_buffer == NULL);
    m_buffer = static_cast<const uint8_t*>(buffer);
    m_size = size;
    m_position = 0;
    return InstallerStatus();
}

std::string LineReader::ReadWord()
{
    const uint32_t start = m_position;
    while (m_position < m_size)
    {
        const uint8_t c = m_buffer[m_position];
        if (c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
        {
            break;
        }
        ++m_position;
    }
    std::string word(reinterpret_cast<const char*>(m_buffer) + start, m_position - start);
    // Line ends stay unread here: at one, ReadWord returns an empty word without moving, so only
    // ReadLine gets past it.
    while (m_position < m_size && (m_buffer[m_position] == ' ' || m_buffer[m_position] == '\t' ||
                                   m_buffer[m_position] == 0))
    {
        ++m_position;
    }
    return word;
}

std::string LineReader::ReadLine()
{
    const uint32_t start = m_position;
    while (m_position < m_size && m_buffer[m_position] != '\r' && m_buffer[m_position] != '\n')
    {
        ++m_position;
    }
    std::string line(reinterpret_cast<const char*>(m_buffer) + start, m_position - start);
    // The position never exceeds the size, so the subtraction cannot wrap. With "ab\r\ncd" the
    // scan stops at 2 and reading resumes at 4.
    if (m_size - m_position >= 2 && m_buffer[m_position] == '\r' && m_buffer[m_position + 1] == '\n')
    {
        m_position += 2;
    }
    else if (m_position < m_size)
    {
        ++m_position;
    }
    return line;
}
