// A gateway's answer to a port-mapping action: whatever its bytes, reading it ends without a
// fault, the kept values stay within their fields, and an answer carrying an error code never
// counts as a success.
#include "downloader/UPnPPortMapperInternal.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace D = Velmoran::Downloader;
    const D::SoapAnswer answer(reinterpret_cast<const char*>(data), size);
    D::PortMappingEntry entry;
    const int read = D::ReadPortMappingEntryAnswer(answer, entry);
    if (entry.internalClient.size() > 15 || entry.internalPort.size() > 5 || entry.enabled.size() > 5)
        __builtin_trap();
    if (answer.Has("errorCode") && (read == D::k_soapSuccess || D::ReadAddPortMappingAnswer(answer) == D::k_soapSuccess))
        __builtin_trap();
    return 0;
}
