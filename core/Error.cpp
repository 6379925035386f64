/*
 * Keeps failure details per thread and ends the process when an assertion breaks. A thread's
 * zero-filled record is made on first use through a thread-local slot, and the getters and setters
 * reach it through GetThreadErrorRecord and tolerate a null result. SetError pushes entries that
 * own their text, and the record's Destroy frees whatever chain is left. Process-wide state is
 * limited to the slot key, the recording switch and the log writer that AssertionFailed calls.
 */
#include "core/Error.h"

#include "core/Memory.h"
#include "core/String.h"
#include "core/ThreadLocalStorage.h"
#include "core/Time.h"
#include "platform/Debugger.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Velmoran
{

namespace
{

// Compared with a depth that starts at 0, so depths 0 to 15 make 16 entries.
constexpr int32_t k_maximumChainDepth = 15;

ThreadLocalStorage::Key s_errorRecordSlot;
std::atomic<bool> s_errorTextEnabled{true};
std::atomic<Debug::AssertLogWriter> s_assertLogWriter{nullptr};

char* CopyText(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(Memory::Allocate(uint32_t(length + 1)));
    std::memcpy(copy, text, length + 1);
    return copy;
}

// Frees one entry and its text without touching its neighbours; the caller must clear any link
// that still points here.
void FreeEntry(ErrorEntry* entry)
{
    Memory::Free(entry->m_message);
    Memory::Free(entry);
}

} // namespace

void* ThreadErrorRecord::Create(void*)
{
    return Memory::Allocate(sizeof(ThreadErrorRecord), Memory::k_zeroFill, __FILE__, __LINE__,
                            "ThreadErrorRecord::Create");
}

void ThreadErrorRecord::Destroy(void* value)
{
    ThreadErrorRecord* record = static_cast<ThreadErrorRecord*>(value);
    if (!record)
    {
        return;
    }
    FreeErrorChain(record->m_chainHead);
    record->m_chainHead = nullptr;
    Memory::Free(record);
}

ThreadErrorRecord* GetThreadErrorRecord()
{
    return static_cast<ThreadErrorRecord*>(ThreadLocalStorage::GetOrCreate(
        s_errorRecordSlot, ThreadErrorRecord::Create, nullptr, ThreadErrorRecord::Destroy));
}

int32_t GetLastErrorCode()
{
    ThreadErrorRecord* record = GetThreadErrorRecord();
    return record ? record->m_lastErrorCode : 0;
}

void SetLastErrorCode(int32_t code)
{
    if (ThreadErrorRecord* record = GetThreadErrorRecord())
    {
        record->m_lastErrorCode = code;
    }
}

ErrorEntry* GetErrorChain()
{
    ThreadErrorRecord* record = GetThreadErrorRecord();
    return record ? record->m_chainHead : nullptr;
}

// A chain other than the current head must not share entries with the current chain, because that
// whole chain is freed before the new head is stored.
void SetErrorChain(ErrorEntry* chain)
{
    ThreadErrorRecord* record = GetThreadErrorRecord();
    if (!record)
    {
        return;
    }
    if (chain != record->m_chainHead)
    {
        FreeErrorChain(record->m_chainHead);
    }
    record->m_chainHead = chain;
}

void SetError(uint32_t code, const char* message, uint32_t domain)
{
    if (!s_errorTextEnabled.load(std::memory_order_relaxed))
    {
        return;
    }
    ThreadErrorRecord* record = GetThreadErrorRecord();
    if (!record)
    {
        return;
    }
    ErrorEntry* head = record->m_chainHead;
    ErrorEntry* entry = static_cast<ErrorEntry*>(Memory::Allocate(sizeof(ErrorEntry)));
    entry->m_previous = head;
    // Depth counts pushes, not the present length. It keeps growing after old entries are dropped:
    // the 20th push onto an empty chain has depth 19 while 16 entries remain.
    entry->m_depth = head ? head->m_depth + 1 : 0;
    entry->m_message = CopyText(message ? message : "");
    entry->m_code = code;
    entry->m_domain = domain;
    if (head)
    {
        // Whoever holds the head pointer must see the newest entry: the new entry moves into
        // the head's storage and the former head into the new block.
        std::swap(*head, *entry);
        // The new entry linked to head before the swap, so after it head links to itself. This
        // points it at the block that now holds the former head.
        head->m_previous = entry;
    }
    else
    {
        head = entry;
    }
    // The 17th push has depth 16 and is the first to trim. One entry goes per push, and the walk
    // stops at the second oldest so that its link can be cleared.
    if (head->m_depth > k_maximumChainDepth && head->m_previous)
    {
        ErrorEntry* beforeOldest = head;
        while (beforeOldest->m_previous->m_previous)
        {
            beforeOldest = beforeOldest->m_previous;
        }
        FreeEntry(beforeOldest->m_previous);
        beforeOldest->m_previous = nullptr;
    }
    record->m_chainHead = head;
}

// The list is not cleared first. A collected pointer to the head shows a newer entry after the
// next recorded SetError, since the head's storage is reused.
bool CollectErrors(ErrorEntry* chain, uint32_t domain, std::vector<ErrorEntry*>& list)
{
    bool found = false;
    for (ErrorEntry* entry = chain; entry; entry = entry->m_previous)
    {
        if (entry->m_domain == domain)
        {
            list.push_back(entry);
            found = true;
        }
    }
    return found;
}

void SetErrorTextEnabled(bool enabled)
{
    // Relaxed order is enough because no other data is published through the flag.
    s_errorTextEnabled.store(enabled, std::memory_order_relaxed);
}

bool IsErrorTextEnabled()
{
    return s_errorTextEnabled.load(std::memory_order_relaxed);
}

void FreeErrorChain(ErrorEntry* chain)
{
    while (chain)
    {
        ErrorEntry* previous = chain->m_previous;
        FreeEntry(chain);
        chain = previous;
    }
}

namespace Debug
{

void SetAssertLogWriter(AssertLogWriter writer)
{
    s_assertLogWriter.store(writer);
}

char* NormalizeSourcePath(const char* path, char* buffer, size_t size)
{
    if (!buffer || size == 0)
    {
        return buffer;
    }
    constexpr size_t k_maximumCharacters = 511;
    // Leaves a byte for the terminator: size 256 gives a limit of 255, size 1024 gives 511.
    size_t limit = size - 1 < k_maximumCharacters ? size - 1 : k_maximumCharacters;
    size_t i = 0;
    for (; path && i < limit && path[i]; ++i)
    {
        buffer[i] = path[i] == '\\' ? '/' : path[i];
    }
    buffer[i] = 0;
    return buffer;
}

void AssertionFailed(const char* expression, const char* message, const char* file, int32_t line)
{
    Time::Calendar calendar;
    Time::ToCalendar(Time::GetCurrentTime(), calendar);

    char source[256];
    NormalizeSourcePath(file, source, sizeof source);
    char text[2048];
    String::Format(text, sizeof text,
                   "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", calendar.year,
                   calendar.month, calendar.day, calendar.hour, calendar.minute, calendar.second, source,
                   static_cast<int>(line), expression ? expression : "", message ? message : "");
    // Written and flushed before the writer runs, so the line is already out if the writer itself
    // fails.
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (AssertLogWriter writer = s_assertLogWriter.load())
    {
        writer(text);
    }
    Platform::Debugger();
    std::abort();
}

void AssertionFailed(const char* expression, const char* file, int32_t line)
{
    AssertionFailed(expression, "", file, line);
}

} // namespace Debug
} // namespace Velmoran
