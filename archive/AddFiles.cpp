#include "archive/AddFiles.h"

#include "archive/ArchiveWriteInternal.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Velmoran::Darqa
{

namespace
{

constexpr std::uint32_t k_mostThreads = 8;

enum class SlotState
{
    k_waiting, // not prepared yet
    k_ready,   // prepared: the writer creates it from its stored bytes
    k_direct,  // the caller's road adds it
};

struct Slot
{
    SlotState m_state = SlotState::k_waiting;
    std::uint64_t m_budget = 0; // plain bytes it holds of the read-ahead
    PreparedFile m_prepared;
};

// What the writer and the preparing threads share. Files are let into the read-ahead in their
// order, so a file is never kept waiting for room that only files after it hold.
class AddFilesRun
{
public:
    AddFilesRun(const FileToAdd* files, std::size_t count, std::uint32_t flags, const AddFilesSettings& settings,
                StoredLayout layout)
        : m_files(files), m_flags(flags), m_bytesAhead(std::max<std::uint64_t>(settings.m_bytesAhead, 1)),
          m_largestAhead(settings.m_largestAhead), m_layout(std::move(layout)), m_slots(count)
    {
    }

    void Prepare()
    {
        for (;;)
        {
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop || m_next == m_slots.size())
                {
                    return;
                }
                index = m_next++;
            }
            IOUnit* source = IOFileUnit::Create(m_files[index].m_path, File::k_modeReadExistingNoLock);
            std::int64_t size = 0;
            bool ahead = source && source->GetSize(&size) && size > 0 && size <= std::int64_t(m_largestAhead);
            if (!ahead)
            {
                IOUnit::ReleaseQuietly(source);
            }
            if (!Admit(index, ahead ? std::uint64_t(size) : 0))
            {
                IOUnit::ReleaseQuietly(source);
                return;
            }
            bool prepared = false;
            PreparedFile file;
            if (ahead)
            {
                // Its own buffer each time: a buffer kept by the thread would hold room the
                // read-ahead no longer counts.
                PreparedBytes plain(static_cast<std::size_t>(size));
                prepared = source->Read(plain.data(), 0, std::uint32_t(size), nullptr) &&
                           PrepareFile(m_layout, m_flags, plain.data(), std::uint32_t(size), &file);
                IOUnit::ReleaseQuietly(source);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            Slot& slot = m_slots[index];
            slot.m_state = prepared ? SlotState::k_ready : SlotState::k_direct;
            slot.m_prepared = std::move(file);
            m_changed.notify_all();
        }
    }

    // The writer's part, on the caller's thread.
    int Write(KFileArchiveHandle archive, AddFileDirectly addDirectly, void* context)
    {
        int status = 0;
        for (std::size_t index = 0; index < m_slots.size() && status == 0; ++index)
        {
            Slot& slot = m_slots[index];
            SlotState state;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return slot.m_state != SlotState::k_waiting; });
                state = slot.m_state;
            }
            // Once ready, a slot is the writer's alone until it gives the slot's room back.
            bool created = state == SlotState::k_ready &&
                           CreatePreparedFile(archive, m_files[index].m_name, slot.m_prepared);
            if (!created)
            {
                status = addDirectly(context, index);
            }
            PreparedFile done = std::move(slot.m_prepared);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ahead -= slot.m_budget;
            slot.m_budget = 0;
            m_changed.notify_all();
        }
        Stop();
        return status;
    }

    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }

private:
    // Waits for the file's turn and, for a file read ahead, for room; false when the run stops.
    bool Admit(std::size_t index, std::uint64_t size)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock,
                       [&]
                       {
                           return m_stop || (m_admitted == index && (m_ahead == 0 || m_ahead + size <= m_bytesAhead));
                       });
        if (m_stop)
        {
            return false;
        }
        m_ahead += size;
        m_slots[index].m_budget = size;
        ++m_admitted;
        m_changed.notify_all();
        return true;
    }

    const FileToAdd* m_files;
    std::uint32_t m_flags;
    std::uint64_t m_bytesAhead;
    std::uint32_t m_largestAhead;
    StoredLayout m_layout;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Slot> m_slots;
    std::size_t m_next = 0;     // the next file a thread takes
    std::size_t m_admitted = 0; // files let in so far, in order
    std::uint64_t m_ahead = 0;
    bool m_stop = false;
};

} // namespace

int AddFilesInOrder(KFileArchiveHandle archive, const FileToAdd* files, std::size_t count, std::uint32_t flags,
                    const AddFilesSettings& settings, AddFileDirectly addDirectly, void* context)
{
    StoredLayout layout;
    std::uint32_t threads = settings.m_threads
                                ? settings.m_threads
                                : std::min(k_mostThreads, std::max(1u, std::thread::hardware_concurrency()));
    threads = std::uint32_t(std::min<std::size_t>(threads, count));
    if (threads == 0 || !GetStoredLayout(archive, &layout))
    {
        for (std::size_t index = 0; index < count; ++index)
        {
            if (int status = addDirectly(context, index))
            {
                return status;
            }
        }
        return 0;
    }
    AddFilesRun run(files, count, flags, settings, std::move(layout));
    std::vector<std::thread> preparing;
    preparing.reserve(threads);
    for (std::uint32_t t = 0; t < threads; ++t)
    {
        try
        {
            preparing.emplace_back([&run] { run.Prepare(); });
        }
        catch (const std::system_error&)
        {
            break; // fewer threads then; at least one is needed
        }
    }
    int status = 0;
    if (preparing.empty())
    {
        for (std::size_t index = 0; index < count && status == 0; ++index)
        {
            status = addDirectly(context, index);
        }
    }
    else
    {
        status = run.Write(archive, addDirectly, context);
    }
    for (std::thread& thread : preparing)
    {
        thread.join();
    }
    return status;
}

} // namespace Velmoran::Darqa
