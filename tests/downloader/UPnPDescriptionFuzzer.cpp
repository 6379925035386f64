// A gateway's description comes from any device on the LAN: whatever its bytes, reading it ends
// without a fault and every device text stays within its bound. The input ends where a page that
// may not be read begins, so that a read past its end faults at once instead of reading the heap.
#include "downloader/UPnPPortMapperInternal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

char* GuardedEnd()
{
    static char* s_end = [] {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t room = (Velmoran::Downloader::k_upnpDescriptionMax + page - 1) / page * page;
        void* mapped = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED || mprotect(static_cast<char*>(mapped) + room, page, PROT_NONE) != 0)
            __builtin_trap();
        return static_cast<char*>(mapped) + room;
    }();
    return s_end;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > Velmoran::Downloader::k_upnpDescriptionMax)
        return 0;
    char* const document = GuardedEnd() - size;
    if (size > 0)
        std::memcpy(document, data, size);
    Velmoran::Downloader::GatewayDescription description;
    Velmoran::Downloader::ParseGatewayDescription(document, size, description);
    const Velmoran::Downloader::GatewayDeviceTexts& texts = description.texts;
    for (const std::string* text : {&texts.deviceType, &texts.friendlyName, &texts.manufacturer,
                                    &texts.manufacturerUrl, &texts.modelName, &texts.modelNumber})
        if (text->size() > Velmoran::Downloader::k_upnpDeviceTextMax)
            __builtin_trap();
    return 0;
}
