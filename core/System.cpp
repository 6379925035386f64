/*
 * Answers questions about the processor and memory by querying named system values, with zero
 * standing for a failed query. Processor counts and feature bits stay in atomics after the first
 * useful answer, while frequency and memory size are queried on each call unless a test override
 * is set. The processor summary is built once from the cached values and then copied out.
 */
#include "core/System.h"

#include "core/Lock.h"
#include "platform/SystemControl.h"

#include <atomic>

namespace Velmoran::System
{

namespace
{

std::atomic<uint32_t> s_cpuCount{0};
std::atomic<uint32_t> s_logicalCount{0};
// All bits set means not yet computed, since zero is a valid answer for a processor with none of
// the features. The known bits together make 0x1B6, so no result can equal the marker.
std::atomic<uint32_t> s_features{0xFFFFFFFFu};
ProcessorInfo s_processorInfo{};
OnceState s_processorInfoOnce;

// A test override: the value, valid while the flag is set.
struct Override
{
    std::atomic<bool> m_set{false};
    std::atomic<uint64_t> m_value{0};

    // The value is stored before the flag, so a reader that sees the flag newly set also finds its
    // value. An empty optional clears the flag and sends the getter back to the system.
    void Store(std::optional<uint64_t> value)
    {
        m_value.store(value.value_or(0));
        m_set.store(value.has_value());
    }
};

Override s_cpuFrequencyOverride;
Override s_physicalMemoryOverride;

uint32_t Query32(const char* name)
{
    uint32_t value = 0;
    size_t length = sizeof value;
    if (Platform::SystemControlByName(name, &value, &length) != 0)
    {
        return 0;
    }
    return value;
}

uint64_t Query64(const char* name)
{
    uint64_t value = 0;
    size_t length = sizeof value;
    if (Platform::SystemControlByName(name, &value, &length) != 0)
    {
        return 0;
    }
    return value;
}

uint32_t LogicalCount()
{
    if (s_logicalCount.load() == 0)
    {
        s_logicalCount.store(Query32("hw.ncpu"));
    }
    return s_logicalCount.load();
}

void FillProcessorInfo(void*)
{
    s_processorInfo.m_features = GetCPUFeatures();
    s_processorInfo.m_physicalCount = GetCPUCount();
    s_processorInfo.m_logicalCount = LogicalCount();
    s_processorInfo.m_kind = 3;
}

} // namespace

uint32_t GetCPUCount()
{
    if (s_cpuCount.load() == 0)
    {
        s_cpuCount.store(Query32("hw.physicalcpu"));
        // If the fallback fails too, the cache stays 0 and the next call repeats both queries.
        if (s_cpuCount.load() == 0)
        {
            s_cpuCount.store(Query32("hw.ncpu"));
        }
    }
    return s_cpuCount.load();
}

void SetCPUCountForTesting(uint32_t count)
{
    s_cpuCount.store(count);
}

uint64_t GetCPUFrequency()
{
    if (s_cpuFrequencyOverride.m_set.load())
    {
        return s_cpuFrequencyOverride.m_value.load();
    }
    return Query64("hw.cpufrequency");
}

uint64_t GetPhysicalMemory()
{
    if (s_physicalMemoryOverride.m_set.load())
    {
        return s_physicalMemoryOverride.m_value.load();
    }
    return Query64("hw.memsize");
}

void SetCPUFrequencyForTesting(std::optional<uint64_t> hertz)
{
    s_cpuFrequencyOverride.Store(hertz);
}

void SetPhysicalMemoryForTesting(std::optional<uint64_t> bytes)
{
    s_physicalMemoryOverride.Store(bytes);
}

uint32_t GetCPUFeatures()
{
    if (s_features.load() == 0xFFFFFFFFu)
    {
        struct Flag
        {
            const char* name;
            uint32_t bit;
        };
        static constexpr Flag k_flags[] = {
            {"hw.optional.mmx", k_featureMMX},   {"hw.optional.sse", k_featureSSE},
            {"hw.optional.sse2", k_featureSSE2}, {"hw.optional.sse3", k_featureSSE3},
            {"hw.optional.sse4", k_featureSSE4}, {"hw.optional.altivec", k_featureAltiVec},
        };
        uint32_t features = 0;
        for (const Flag& flag : k_flags)
        {
            // A failed query reads as an absent feature. With only SSE and SSE2 present the result
            // is 0x4 | 0x10 = 0x14.
            if (Query32(flag.name) != 0)
            {
                features |= flag.bit;
            }
        }
        s_features.store(features);
    }
    return s_features.load();
}

bool GetProcessorInfo(ProcessorInfo* info)
{
    // The summary is frozen here: a later SetCPUCountForTesting changes GetCPUCount but not these
    // words.
    CallOnce(s_processorInfoOnce, FillProcessorInfo, nullptr);
    if (info)
    {
        *info = s_processorInfo;
    }
    return true;
}

} // namespace Velmoran::System

namespace Velmoran
{

namespace
{
std::atomic<const char*> s_repairListPath{nullptr};
} // namespace

void SetRepairListPath(const char* path)
{
    s_repairListPath.store(path);
}

const char* GetRepairListPath()
{
    return s_repairListPath.load();
}

} // namespace Velmoran
