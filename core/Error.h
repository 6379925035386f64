// The per-thread error record of core code (a last error code and a chain of error entries),
// and the assertion handler that ends the process on a broken invariant.
// A thread's record and chain are reached only by that thread, so no lock is taken; the
// recording switch is a process-wide word set on the main thread at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmoran
{

// One entry of a thread's error chain; the chain owns the entry and its text.
struct ErrorEntry
{
    ErrorEntry* m_previous;
    int32_t m_depth;
    char* m_message;
    uint32_t m_code;
    uint32_t m_domain;
};

// Error domains: which facility raised an entry.
constexpr uint32_t k_errorDomainFile = 1;
constexpr uint32_t k_errorDomainArchive = 4;
constexpr uint32_t k_errorDomainStreamingStorage = 20;
constexpr uint32_t k_errorDomainStreamingDownload = 21;

struct ThreadErrorRecord
{
    int32_t m_lastErrorCode;
    ErrorEntry* m_chainHead;

    // A new zero-filled record.
    static void* Create(void* unused);
    // Frees the record and its whole chain; run by the thread-local slot when a thread ends.
    static void Destroy(void* record);
};

// The calling thread's record, created on first use; null only when the system refuses a
// thread-local key.
ThreadErrorRecord* GetThreadErrorRecord();

int32_t GetLastErrorCode();
// How failing code writes the calling thread's last error code.
void SetLastErrorCode(int32_t code);

// Newest entry of the calling thread's chain, null when empty; the entries stay owned by it.
ErrorEntry* GetErrorChain();
// Frees the current chain unless chain is its head, then makes chain the head (null empties it).
void SetErrorChain(ErrorEntry* chain);

// Pushes an entry (a null message records an empty text) while recording is on. A chain keeps
// its newest 16 entries and its head keeps its address. Does not touch the last error code.
void SetError(uint32_t code, const char* message, uint32_t domain);

// Appends every entry of the domain from chain through the older links, newest first; true
// when any was appended. The pointers stay owned by the chain.
bool CollectErrors(ErrorEntry* chain, uint32_t domain, std::vector<ErrorEntry*>& list);

void SetErrorTextEnabled(bool enabled);
bool IsErrorTextEnabled();

// Frees chain and every older entry.
void FreeErrorChain(ErrorEntry* chain);

namespace Debug
{

// Receives each assertion line after it went to standard error, to append it to "Assert.log"
// in the "Errors" folder beside the application. Set by the file layer once it exists.
using AssertLogWriter = void (*)(const char* line);
void SetAssertLogWriter(AssertLogWriter writer);

// Writes "date time  file(line) : Assertion failed: expression  "message"" to standard error
// and the assertion log, traps into an attached debugger and aborts.
[[noreturn]] void AssertionFailed(const char* expression, const char* message, const char* file,
                                  int32_t line);
[[noreturn]] void AssertionFailed(const char* expression, const char* file, int32_t line);

// Copies at most 511 characters of path with every '\' turned into '/' into buffer, cut to
// size - 1 and always terminated (empty for a null path); writes nothing for a null or empty
// buffer. Returns buffer.
char* NormalizeSourcePath(const char* path, char* buffer, size_t size);

} // namespace Debug
} // namespace Velmoran

#define VELMORAN_ASSERT(expression)                                                                          \
    ((expression) ? static_cast<void>(0)                                                                     \
                  : ::Velmoran::Debug::AssertionFailed(#expression, __FILE__, __LINE__))
#define VELMORAN_ASSERT_MSG(expression, message)                                                             \
    ((expression) ? static_cast<void>(0)                                                                     \
                  : ::Velmoran::Debug::AssertionFailed(#expression, (message), __FILE__, __LINE__))
