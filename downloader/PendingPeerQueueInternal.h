// The peers a session has heard of and not yet connected to, in the order they are tried: one
// entry an address and port, at most a set number of them. A tracker may answer with any number
// of peers, the same one many times over, and connects drain the queue far more slowly than
// answers can fill it. Threading: none of its own; the session holds its connection lock around it.
#pragma once

#include "downloader/MetaInfoInternal.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::Downloader
{

class PendingPeerQueue
{
public:
    explicit PendingPeerQueue(size_t capacity) : m_nCapacity(capacity) {}

    // Past the new capacity the oldest go.
    void SetCapacity(size_t capacity);
    // Peers already queued are skipped; past the capacity the oldest go.
    void Append(const std::vector<PeerAddress>& peers);
    // Ahead of the others (a peer on this network); past the capacity the last queued goes.
    void Prepend(const PeerAddress& peer);
    bool Take(PeerAddress& peer);
    size_t Size() const { return m_queue.size(); }
    bool Empty() const { return m_queue.empty(); }

private:
    using Key = std::pair<std::string, uint32_t>;
    static Key KeyOf(const PeerAddress& peer) { return {peer.ip, peer.port}; }
    void DropFront();
    void DropBack();

    size_t m_nCapacity;
    std::deque<PeerAddress> m_queue;
    std::set<Key> m_keys;
};

} // namespace Velmoran::Downloader
