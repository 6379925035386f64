// A gateway's description comes from any device on the LAN: whatever its bytes, reading it ends
// without a fault and every device text stays within its bound. The input ends where a page that
// may not be read begins, so that a read past its end faults at once.
#include "downloader/UPnPPortMapperInternal.h"

#include "tests/support/GuardedBytes.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace D = Velmoran::Downloader;
    if (size > D::k_upnpDescriptionMax)
        return 0;
    static Velmoran::Testing::GuardedBytes s_room(D::k_upnpDescriptionMax);
    D::GatewayDescription description;
    D::ParseGatewayDescription(s_room.Place(data, size), size, description);
    const D::GatewayDeviceTexts& texts = description.texts;
    for (const std::string* text : {&texts.deviceType, &texts.friendlyName, &texts.manufacturer,
                                    &texts.manufacturerUrl, &texts.modelName, &texts.modelNumber})
        if (text->size() > D::k_upnpDeviceTextMax)
            __builtin_trap();
    return 0;
}
