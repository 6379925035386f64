// Outside metainfo documents: whatever the bytes, a document the reader accepts names only paths
// inside the download folder, has piece arithmetic that holds, and its info dictionary written
// back reads again into the same files and the same encoding.
#include "downloader/MetaInfoInternal.h"

#include "core/Path.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace D = Velmoran::Downloader;
    if (size > (1u << 20))
        return 0;
    D::MetaInfo info;
    if (!D::ParseMetaInfo(data, static_cast<uint32_t>(size), info))
        return 0;
    int64_t total = 0;
    for (const auto& file : info.files)
    {
        if (file.length < 0 || !Velmoran::File::IsContainedName(file.path.data(), file.path.size()))
            __builtin_trap();
        total += file.length;
    }
    if (info.pieceLength < 1 || total > int64_t{info.pieceCount} * info.pieceLength)
        __builtin_trap();
    const std::string encoded = "d4:info" + D::EncodeInfo(info) + "e";
    D::MetaInfo again;
    if (!D::ParseMetaInfo(reinterpret_cast<const uint8_t*>(encoded.data()), static_cast<uint32_t>(encoded.size()), again))
        __builtin_trap();
    if (D::EncodeInfo(again) != D::EncodeInfo(info) || again.files.size() != info.files.size())
        __builtin_trap();
    for (size_t i = 0; i < info.files.size(); ++i)
        if (again.files[i].path != info.files[i].path || again.files[i].length != info.files[i].length)
            __builtin_trap();
    return 0;
}
