// Processor and memory information: the processor count sizes the archive library's worker
// pool, frequency and memory set the installer's hardware conditions, and the processor summary
// feeds the machine identifier. Caches are filled without a lock; concurrent first calls store
// the same values.
#pragma once

#include <cstdint>
#include <optional>

namespace Velmoran::System
{

// Feature bits of GetCPUFeatures.
constexpr uint32_t k_featureMMX = 0x2;
constexpr uint32_t k_featureSSE = 0x4;
constexpr uint32_t k_featureSSE2 = 0x10;
constexpr uint32_t k_featureAltiVec = 0x20;
constexpr uint32_t k_featureSSE3 = 0x80;
constexpr uint32_t k_featureSSE4 = 0x100;

struct ProcessorInfo
{
    uint32_t m_kind; // always 3 once filled
    uint32_t m_features;
    uint32_t m_physicalCount;
    uint32_t m_logicalCount;
};

// Physical cores, else logical processors; cached once non-zero; 0 when neither is known.
uint32_t GetCPUCount();
// Replaces the cached processor count (0 forgets it, so the next call asks the system again),
// so tests can exercise work splits for other machine sizes.
void SetCPUCountForTesting(uint32_t count);

// Hertz, 0 when unknown. Not cached.
uint64_t GetCPUFrequency();
// Bytes, 0 when unknown. Not cached.
uint64_t GetPhysicalMemory();
// Make the two answers above fixed values, so tests can exercise the hardware conditions for
// other machines; std::nullopt asks the system again.
void SetCPUFrequencyForTesting(std::optional<uint64_t> hertz);
void SetPhysicalMemoryForTesting(std::optional<uint64_t> bytes);
// The k_feature bits, computed on the first call.
uint32_t GetCPUFeatures();
// Fills the four words once and copies them out; always true.
bool GetProcessorInfo(ProcessorInfo* info);

} // namespace Velmoran::System

namespace Velmoran
{

// The repair list named on the command line; only the pointer is kept (the caller's text must
// outlive its use) and nothing in the core reads it yet.
void SetRepairListPath(const char* path);
const char* GetRepairListPath();

} // namespace Velmoran
