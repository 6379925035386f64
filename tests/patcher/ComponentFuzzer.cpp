// Outside text as the planner meets it: version texts, component descriptions and bundle
// property lists, each read from the same input.
#include "installer/patcher/ComponentXML.h"
#include "installer/services/Version.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const VersionNumber version = VersionNumber::FromString(text.c_str());
    if (version.IsValid() && VersionNumber::FromString(version.ToString()).ToString() != version.ToString())
        __builtin_trap();

    ComponentRecordList records;
    ParseComponentXML(records, "/fuzz", text);
    for (const ComponentRecord& record : records)
    {
        if (record.product.ToString().size() > 4 || record.name.ToString().size() > 4)
            __builtin_trap();
    }

    VersionNumber bundle(0, 0, 0, 0);
    ReadPropertyListVersion(text, &bundle);
    return 0;
}
