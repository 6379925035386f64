/*
 * Answers a query for one machine value by matching the name against a fixed set and running the
 * probe behind it, which asks the kernel's files, the C library or the compiler's processor check.
 * The core count, frequency and memory probes report "not known" as 0 and the feature probe as -1,
 * and the dispatcher turns either into ENOENT through Unknown. Other results go through Answer32
 * or Answer64 into Answer, which checks the caller's buffer. Nothing is cached: each query probes
 * again, and the functions share no state.
 */
#include "platform/SystemControl.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <set>
#include <unistd.h>
#include <utility>

namespace Velmoran::Platform
{

namespace
{

bool ReadNumberFile(const char* path, long long& number)
{
    FILE* file = std::fopen(path, "r");
    if (!file)
    {
        return false;
    }
    // The conversion stops at the first character that is not part of the number, so the newline
    // ending such a file does no harm.
    const bool read = std::fscanf(file, "%lld", &number) == 1;
    std::fclose(file);
    return read;
}

uint64_t AffinityProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask counts only processors this thread may use: pinned to 2 of 8, it gives 2. If the
    // call fails, for instance because the kernel's mask is larger than cpu_set_t, the online
    // count stands in.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
    {
        return uint64_t(CPU_COUNT(&set));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? uint64_t(online) : 0;
}

// Distinct (package, core) pairs among the online processors; 0 when the topology is hidden.
uint64_t PhysicalCoreCount()
{
    FILE* online = std::fopen("/sys/devices/system/cpu/online", "r");
    if (!online)
    {
        return 0;
    }
    char list[4096] = {};
    const bool read = std::fgets(list, sizeof list, online) != nullptr;
    std::fclose(online);
    if (!read)
    {
        return 0;
    }
    std::set<std::pair<long long, long long>> cores;
    // strtok_r: the query may run on several threads at once, and strtok shares one position.
    char* rest = nullptr;
    // A list such as "0-3,8" is cut into "0-3" and "8"; the newline is a separator too, so the
    // last range doesn't carry it.
    for (char* range = strtok_r(list, ",\n", &rest); range; range = strtok_r(nullptr, ",\n", &rest))
    {
        char* end = nullptr;
        const long first = std::strtol(range, &end, 10);
        // strtol leaves end at the first character after the number: "0-3" gives 0 and 3, while
        // "8" has no dash and becomes the range 8 to 8.
        const long last = *end == '-' ? std::strtol(end + 1, nullptr, 10) : first;
        for (long cpu = first; cpu <= last; ++cpu)
        {
            char path[128];
            long long package = 0;
            long long core = 0;
            std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/topology/physical_package_id",
                          cpu);
            if (!ReadNumberFile(path, package))
            {
                // Leaving out one processor could make the count too low, so a single unreadable
                // id gives up the whole answer.
                return 0;
            }
            std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/topology/core_id", cpu);
            if (!ReadNumberFile(path, core))
            {
                return 0;
            }
            // Core ids can repeat from one package to the next, hence the pair. Hardware threads
            // of one core share a pair, which the set keeps once: (0,0), (0,1), (0,0), (0,1) count
            // as 2.
            cores.insert({package, core});
        }
    }
    return cores.size();
}

uint64_t ProcessorFrequency()
{
    long long kilohertz = 0;
    if (ReadNumberFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", kilohertz) && kilohertz > 0)
    {
        // The file is in kilohertz: 3600000 becomes 3600000000 hertz.
        return uint64_t(kilohertz) * 1000;
    }
    FILE* info = std::fopen("/proc/cpuinfo", "r");
    if (!info)
    {
        return 0;
    }
    char line[512];
    double megahertz = 0;
    while (std::fgets(line, sizeof line, info))
    {
        if (std::strncmp(line, "cpu MHz", 7) == 0)
        {
            if (const char* colon = std::strchr(line, ':'))
            {
                megahertz = std::strtod(colon + 1, nullptr);
            }
            break;
        }
    }
    std::fclose(info);
    // The cast truncates, so adding 0.5 first rounds to the nearest hertz.
    return megahertz > 0 ? uint64_t(megahertz * 1e6 + 0.5) : 0;
}

uint64_t PhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // Both factors are widened before multiplying, so the product isn't limited to the range of
    // long. sysconf gives -1 on failure, which the tests turn into 0.
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

// -1 when this processor family has no such flag.
int FeatureFlag(const char* feature)
{
#if defined(__x86_64__) || defined(__i386__)
    if (std::strcmp(feature, "mmx") == 0)
        return __builtin_cpu_supports("mmx") ? 1 : 0;
    if (std::strcmp(feature, "sse") == 0)
        return __builtin_cpu_supports("sse") ? 1 : 0;
    if (std::strcmp(feature, "sse2") == 0)
        return __builtin_cpu_supports("sse2") ? 1 : 0;
    if (std::strcmp(feature, "sse3") == 0)
        return __builtin_cpu_supports("sse3") ? 1 : 0;
    if (std::strcmp(feature, "sse4") == 0)
        return __builtin_cpu_supports("sse4.1") ? 1 : 0;
#elif defined(__powerpc__) || defined(__powerpc64__)
    if (std::strcmp(feature, "altivec") == 0)
        return __builtin_cpu_supports("altivec") ? 1 : 0;
#endif
    (void)feature;
    return -1;
}

int Answer(void* value, size_t* length, const void* source, size_t size)
{
    // *length is the buffer's capacity on entry and the bytes written on return; a refused call
    // changes neither it nor the buffer.
    if (!length || *length < size || !value)
    {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(value, source, size);
    *length = size;
    return 0;
}

int Answer32(void* value, size_t* length, uint64_t number)
{
    const uint32_t word = uint32_t(number);
    return Answer(value, length, &word, sizeof word);
}

int Answer64(void* value, size_t* length, uint64_t number)
{
    return Answer(value, length, &number, sizeof number);
}

int Unknown()
{
    errno = ENOENT;
    return -1;
}

} // namespace

int SystemControlByName(const char* name, void* value, size_t* length)
{
    if (!name)
    {
        return Unknown();
    }
    if (std::strcmp(name, "hw.ncpu") == 0)
    {
        return Answer32(value, length, AffinityProcessorCount());
    }
    if (std::strcmp(name, "hw.physicalcpu") == 0)
    {
        const uint64_t cores = PhysicalCoreCount();
        return cores ? Answer32(value, length, cores) : Unknown();
    }
    if (std::strcmp(name, "hw.cpufrequency") == 0)
    {
        const uint64_t hertz = ProcessorFrequency();
        return hertz ? Answer64(value, length, hertz) : Unknown();
    }
    if (std::strcmp(name, "hw.memsize") == 0)
    {
        const uint64_t bytes = PhysicalMemory();
        return bytes ? Answer64(value, length, bytes) : Unknown();
    }
    constexpr char k_optionalPrefix[] = "hw.optional.";
    if (std::strncmp(name, k_optionalPrefix, sizeof k_optionalPrefix - 1) == 0)
    {
        // sizeof counts the terminating null, so the prefix is 12 characters long and
        // "hw.optional.sse2" leaves "sse2".
        const int flag = FeatureFlag(name + sizeof k_optionalPrefix - 1);
        // A flag of 0 is a valid answer, a known feature that is absent; only -1 makes the name
        // unknown.
        return flag >= 0 ? Answer32(value, length, uint64_t(flag)) : Unknown();
    }
    return Unknown();
}

} // namespace Velmoran::Platform
