// What the connection layer told one user: every event with its handle and bytes, in order,
// and a wait for a condition on them. The recorder is the context of its connections; a
// consume limit lets a test leave bytes unconsumed.
//
// Threading: the callback runs on the network thread (or the connecting one); the readers wait
// on the recorder's own mutex.
#pragma once

#include "downloader/ConnectionInternal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace Velmoran::Testing
{

struct ConnEvent
{
    Downloader::ConnHandle handle;
    int event;
    std::string data;
    std::chrono::steady_clock::time_point time; // when the callback heard it
};

class ConnRecorder
{
public:
    static int Callback(Downloader::ConnHandle handle, const sockaddr_in*, int event, void* context,
                        const uint8_t* data, uint32_t* length)
    {
        auto* self = static_cast<ConnRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        ConnEvent entry{handle, event, {}, std::chrono::steady_clock::now()};
        if (event == Downloader::k_connEventData)
        {
            entry.data.assign(reinterpret_cast<const char*>(data), *length);
            if (!self->m_consume.empty())
            {
                *length = std::min(*length, self->m_consume.front());
                self->m_consume.erase(self->m_consume.begin());
            }
        }
        self->m_events.push_back(entry);
        self->m_changed.notify_all();
        return 0;
    }

    // The data events to come consume at most these counts, in order; later ones consume all.
    void ConsumeAtMost(std::vector<uint32_t> counts)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consume = std::move(counts);
    }

    // Waits (bounded only to end a hang) until the predicate holds on the events.
    bool WaitFor(const std::function<bool(const std::vector<ConnEvent>&)>& predicate, int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return predicate(m_events); });
    }

    // When the first such event was heard (the epoch when none was).
    std::chrono::steady_clock::time_point TimeOf(Downloader::ConnHandle handle, int event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const ConnEvent& entry : m_events)
            if (entry.handle == handle && entry.event == event)
                return entry.time;
        return {};
    }

    std::vector<ConnEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    int Count(Downloader::ConnHandle handle, int event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const ConnEvent& entry : m_events)
            count += entry.handle == handle && entry.event == event;
        return count;
    }

    // All bytes of the handle's data events, each event's offer taken whole.
    std::vector<std::string> Offers(Downloader::ConnHandle handle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> offers;
        for (const ConnEvent& entry : m_events)
            if (entry.handle == handle && entry.event == Downloader::k_connEventData)
                offers.push_back(entry.data);
        return offers;
    }

    static std::function<bool(const std::vector<ConnEvent>&)> Has(Downloader::ConnHandle handle, int event)
    {
        return [handle, event](const std::vector<ConnEvent>& events) {
            for (const ConnEvent& entry : events)
                if (entry.handle == handle && entry.event == event)
                    return true;
            return false;
        };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ConnEvent> m_events;
    std::vector<uint32_t> m_consume;
};

// Polls until the condition holds; bounded only to end a hang.
inline bool PollUntil(const std::function<bool()>& condition, int seconds = 30)
{
    for (int i = 0; i < seconds * 100; ++i)
    {
        if (condition())
            return true;
        usleep(10000);
    }
    return condition();
}

} // namespace Velmoran::Testing
