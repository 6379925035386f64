// Drives a block cache unit over an in-memory unit and a plain byte vector side by side, and
// reports the first difference: in a read's result, its bytes, the size, or (after a flush) the
// bytes that reached the unit below. Shared by the differential test and the fuzz target.
#pragma once

#include "core/IOBlockCacheUnit.h"
#include "tests/support/IOMemoryUnit.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

class BlockCacheModel
{
public:
    BlockCacheModel(const IOAlignUnitSettings& settings, std::vector<uint8_t> initial) : m_settings(settings)
    {
        m_below = IOMemoryUnit::Create(initial);
        m_below->SetLogging(false);
        IOUnit::Acquire(m_below); // kept to inspect what reached the unit below
        m_unit = IOAlignUnit::Create(nullptr, settings, m_below);
        m_model = std::move(initial);
        if (!settings.m_exact)
        {
            size_t block = std::max<uint32_t>(settings.m_blockSize, 1);
            m_model.resize((m_model.size() + block - 1) / block * block);
        }
    }
    ~BlockCacheModel()
    {
        IOUnit::ReleaseQuietly(m_unit);
        IOUnit::ReleaseQuietly(m_below);
    }
    BlockCacheModel(const BlockCacheModel&) = delete;
    BlockCacheModel& operator=(const BlockCacheModel&) = delete;

    bool Read(int64_t offset, uint32_t size, bool withCount)
    {
        std::vector<uint8_t> got(size + 1, 0xEE);
        uint32_t count = 0xFFFFFFFF;
        bool ok = m_unit->Read(got.data(), offset, size, withCount ? &count : nullptr);
        int64_t length = int64_t(m_model.size());
        // An empty read with a count succeeds anywhere from the first block on.
        bool expectOk =
            offset >= 0 && ((withCount && size == 0) ||
                            (offset <= length && (withCount || offset + int64_t(size) <= length)));
        if (ok != expectOk)
        {
            return Diverged("read", offset, size, ok ? "succeeded" : "failed");
        }
        if (!ok)
        {
            return true;
        }
        int64_t expectCount = size == 0 ? 0 : std::min<int64_t>(size, length - offset);
        if (withCount && count != uint32_t(expectCount))
        {
            return Diverged("read", offset, size, "wrong count");
        }
        if (expectCount > 0 && !std::equal(got.begin(), got.begin() + expectCount, m_model.begin() + offset))
        {
            return Diverged("read", offset, size, "wrong bytes");
        }
        return true;
    }

    bool Write(int64_t offset, uint32_t size, uint8_t seed)
    {
        std::vector<uint8_t> data(size);
        for (uint32_t i = 0; i < size; ++i)
        {
            data[i] = uint8_t(seed + i * 7);
        }
        if (!m_unit->Write(data.data(), offset, size))
        {
            return Diverged("write", offset, size, "failed");
        }
        if (size > 0)
        {
            if (m_model.size() < size_t(offset) + size)
            {
                m_model.resize(size_t(offset) + size);
            }
            std::copy(data.begin(), data.end(), m_model.begin() + offset);
        }
        return CheckSize("write");
    }

    bool SetSize(int64_t size)
    {
        if (!m_unit->SetSize(size))
        {
            return Diverged("set size", size, 0, "failed");
        }
        m_model.resize(size_t(size));
        return CheckSize("set size");
    }

    // After a flush the unit below holds exactly the model's bytes; past the shorter of the two
    // only zeros may stand (a cache of whole blocks writes whole blocks, and reports zeros for
    // the part of its rounded size that lies beyond the data below).
    bool Flush()
    {
        if (!m_unit->Flush())
        {
            return Diverged("flush", 0, 0, "failed");
        }
        const std::vector<uint8_t>& below = m_below->Bytes();
        size_t common = std::min(below.size(), m_model.size());
        bool same = std::equal(below.begin(), below.begin() + common, m_model.begin());
        bool zeros = std::all_of(below.begin() + common, below.end(), [](uint8_t b) { return b == 0; }) &&
                     std::all_of(m_model.begin() + common, m_model.end(), [](uint8_t b) { return b == 0; });
        if (!same || !zeros || (m_settings.m_exact && below.size() != m_model.size()))
        {
            return Diverged("flush", 0, 0, "contents below differ");
        }
        return true;
    }

    const std::string& Failure() const { return m_failure; }
    size_t ModelSize() const { return m_model.size(); }

private:
    bool CheckSize(const char* after)
    {
        int64_t size = -1;
        if (!m_unit->GetSize(&size) || size != int64_t(m_model.size()))
        {
            return Diverged(after, size, 0, "size differs");
        }
        return true;
    }
    bool Diverged(const char* operation, int64_t offset, int64_t size, const char* what)
    {
        char text[160];
        std::snprintf(text, sizeof text, "%s(%lld, %lld) %s; model size %zu", operation, (long long)offset,
                      (long long)size, what, m_model.size());
        m_failure = text;
        return false;
    }

    IOAlignUnitSettings m_settings;
    IOMemoryUnit* m_below;
    IOUnit* m_unit;
    std::vector<uint8_t> m_model;
    std::string m_failure;
};

} // namespace Velmoran::Testing
