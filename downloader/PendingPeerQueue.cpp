/*
 * Keeps m_queue and m_keys in step: a queued peer has its key in the set, which finds duplicates
 * without a walk through the queue.
 */
#include "downloader/PendingPeerQueueInternal.h"

namespace Velmoran::Downloader
{

void PendingPeerQueue::SetCapacity(size_t capacity)
{
    m_nCapacity = capacity;
    while (m_queue.size() > m_nCapacity)
        DropFront();
}

void PendingPeerQueue::Append(const std::vector<PeerAddress>& peers)
{
    for (const PeerAddress& peer : peers)
    {
        if (m_nCapacity == 0 || !m_keys.insert(KeyOf(peer)).second)
            continue;
        m_queue.push_back(peer);
        if (m_queue.size() > m_nCapacity)
            DropFront();
    }
}

void PendingPeerQueue::Prepend(const PeerAddress& peer)
{
    // The test for 0 also keeps DropBack below from running on an empty queue.
    if (m_nCapacity == 0 || !m_keys.insert(KeyOf(peer)).second)
        return;
    if (m_queue.size() >= m_nCapacity)
        DropBack();
    m_queue.push_front(peer);
}

bool PendingPeerQueue::Take(PeerAddress& peer)
{
    if (m_queue.empty())
        return false;
    peer = std::move(m_queue.front());
    m_queue.pop_front();
    // The key is built from peer because the front entry was moved from and is gone by now.
    m_keys.erase(KeyOf(peer));
    return true;
}

void PendingPeerQueue::DropFront()
{
    m_keys.erase(KeyOf(m_queue.front()));
    m_queue.pop_front();
}

void PendingPeerQueue::DropBack()
{
    m_keys.erase(KeyOf(m_queue.back()));
    m_queue.pop_back();
}

} // namespace Velmoran::Downloader
