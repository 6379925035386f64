// A gateway's answer to a port-mapping action: whatever its bytes, reading it ends without a
// fault, the kept values stay within their fields, and an answer carrying an error code never
// counts as a success. The input ends where a page that may not be read begins, so that a read
// past its end faults at once.
#include "downloader/UPnPPortMapperInternal.h"

#include "tests/support/GuardedBytes.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace D = Velmoran::Downloader;
    static Velmoran::Testing::GuardedBytes s_room(1 << 20);
    if (size > (1 << 20))
        return 0;
    const D::SoapAnswer answer(s_room.Place(data, size), size);
    D::PortMappingEntry entry;
    const int read = D::ReadPortMappingEntryAnswer(answer, entry);
    if (entry.internalClient.size() > 15 || entry.internalPort.size() > 5 || entry.enabled.size() > 5)
        __builtin_trap();
    if (answer.Has("errorCode") && (read == D::k_soapSuccess || D::ReadAddPortMappingAnswer(answer) == D::k_soapSuccess))
        __builtin_trap();
    return 0;
}
