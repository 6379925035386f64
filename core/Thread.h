// Named, reference-counted threads over POSIX threads, with a start handshake so that the
// entry function never runs before its creator holds the record. Every function may be called
// from any thread; a record is shared by its creator and the thread itself and freed by
// whichever of the two releases it last.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Velmoran
{

using ThreadEntry = uint32_t (*)(void* argument);

struct ThreadRecord
{
    pthread_t m_handle{};
    void* m_argument{nullptr};
    ThreadEntry m_entry{nullptr};
    // 0 created and waiting to start, 1 allowed to run, -1 the entry function has returned.
    std::atomic<int32_t> m_state{0};
    std::atomic<int32_t> m_referenceCount{0};
    uint32_t m_result{0};
    // The POSIX thread still needs a join or a detach (false for the main thread's record and
    // after a successful Join).
    bool m_hasHandle{false};

    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
};

namespace Thread
{

// The stack of a thread whose work is shallow (a pool job, a file-layer request, a wait). Each
// thread's stack is address space the process holds for its whole life, counted against a capped
// one as the heap is; the system's default of 8 MiB is far more than such work touches. Sanitizer
// builds grow every frame several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t k_shallowStackSize = size_t(2) << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t k_shallowStackSize = size_t(2) << 20;
#else
inline constexpr size_t k_shallowStackSize = size_t(256) << 10;
#endif
#else
inline constexpr size_t k_shallowStackSize = size_t(256) << 10;
#endif

// Starts the facility once: the key-table lock, the self slot and the main thread's record.
// Called before main by the module's registration; the operations below also call it first.
void Initialize();

// Frees the main thread's record and clears its self slot.
void Shutdown();

// Creates a thread running entry(argument). On success *record holds one reference for the
// caller (drop it with Release); on failure *record is null. A positive stack size is applied.
bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, const char* name = nullptr,
            size_t stackSize = 0);
// The same with the start flags some callers pass; they are accepted and ignored.
bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, const char* name, uint32_t startFlags,
            size_t stackSize);
bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, size_t stackSize, uint32_t startFlags,
            const char* name);

// Create with the default stack size, keeping no reference.
bool CreateDetached(ThreadEntry entry, void* argument, const char* name = nullptr);

// Drops one reference; the last one detaches the thread (unless it was joined) and frees the
// record.
void Release(ThreadRecord* record);

// Waits for the thread's entry function to end. True at once when it has; otherwise the result
// of pthread_join. Does not drop a reference.
bool Join(ThreadRecord* record);

// The calling thread's record: the main thread's record on the main thread, null on threads
// created by other means.
ThreadRecord* GetCurrent();

// Sleeps for at least the time given, through interruptions by signals.
void Sleep(uint32_t milliseconds);

} // namespace Thread
} // namespace Velmoran
