// Any preference file, loaded, flushed and loaded again, gives the same values. A first byte with
// its low bit set turns every '~' of the rest into "Current User\F\", so the fuzzer reaches
// records of the file it is read as without having to guess their prefix.
#include "installer/services/KRegCompat.h"
#include "installer/services/KRegCompatFormat.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

char s_folder[] = "/tmp/velmoran-fuzz-kreg-XXXXXX";

void RemoveFolder()
{
    rmdir(s_folder);
}

const std::string& PreferenceFile()
{
    static const std::string s_file = []
    {
        if (!mkdtemp(s_folder))
            std::abort();
        std::atexit(RemoveFolder);
        setenv("XDG_CONFIG_HOME", s_folder, 1);
        setenv("XDG_DATA_HOME", (std::string(s_folder) + "/data").c_str(), 1);
        return std::string(s_folder) + "/com.velmoran.F.prefs";
    }();
    return s_file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& file = PreferenceFile();
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && (text[0] & 1))
    {
        std::string expanded;
        for (size_t i = 1; i < text.size(); ++i)
            expanded += text[i] == '~' ? std::string("Current User\\F\\") : std::string(1, text[i]);
        text.swap(expanded);
    }
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0)
        std::abort();

    uint32_t value = 0;
    KRegLoadValue("F", "x", 1, &value);
    auto first = Velmoran::RegCompat::Snapshot();
    if (KRegFlush() != 1)
        std::abort();
    KRegLoadValue("F", "x", 1, &value);
    auto second = Velmoran::RegCompat::Snapshot();
    if (first != second)
        std::abort();
    KRegFlush();
    unlink(file.c_str());
    return 0;
}
