// A gateway's description comes from any device on the LAN: whatever its bytes, reading it ends
// without a fault and every device text stays within its bound.
#include "downloader/UPnPPortMapperInternal.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > Velmoran::Downloader::k_upnpDescriptionMax)
        return 0;
    Velmoran::Downloader::GatewayDescription description;
    Velmoran::Downloader::ParseGatewayDescription(reinterpret_cast<const char*>(data), size, description);
    const Velmoran::Downloader::GatewayDeviceTexts& texts = description.texts;
    for (const std::string* text : {&texts.deviceType, &texts.friendlyName, &texts.manufacturer,
                                    &texts.manufacturerUrl, &texts.modelName, &texts.modelNumber})
        if (text->size() > Velmoran::Downloader::k_upnpDeviceTextMax)
            __builtin_trap();
    return 0;
}
