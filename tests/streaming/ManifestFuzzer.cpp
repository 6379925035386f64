// One manifest reader (chosen at build time by VELMORAN_MANIFEST_READER) on arbitrary text, then
// the resolution pass, in an empty data folder made the working directory. The fault layer sees
// every request first: a read outside the folder is refused (an included local document may be
// named anywhere), and a folder made or a file opened for writing outside it ends the run. The
// folder is emptied after each input.
#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/ManifestsInternal.h"
#include "streaming/StreamingInternal.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

using namespace Velmoran;
using namespace Velmoran::File::Manifests;

std::string* s_folder;

// True when the absolute form of the path lies in the data folder.
bool Inside(const char* path)
{
    char absolute[1024];
    if (!path || !File::MakeAbsolutePath(path, absolute, sizeof absolute, false))
        return false;
    char native[1024];
    std::string text = String::CopyToNativePath(absolute, native, sizeof native);
    return text.size() > s_folder->size() && text.compare(0, s_folder->size(), *s_folder) == 0 &&
           File::IsContainedName(text.c_str() + s_folder->size());
}

bool Guard(const File::FileStackRequest& request, int32_t* code)
{
    const bool opens = request.operation == File::k_opOpen;
    const bool changes = request.operation == File::k_opCreateDirectory ||
                         (opens && (request.mode & File::k_modeWrite) != 0);
    if (!opens && !changes)
        return false;
    if (Inside(request.path))
        return false;
    if (changes)
        std::abort(); // a manifest made something outside its folder
    *code = File::k_codeOpenRefused;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Velmoran::Testing::TempDir s_dataFolder;
    s_folder = new std::string(s_dataFolder.Path() + "/");
    if (!File::SetWorkingDirectory(s_dataFolder.Path().c_str()))
        std::abort();
    // Documents named over http go to a proxy on loopback that refuses every connection.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    Streaming::CreateCanonicalPathMap();
    Testing::FaultInjectingFileLayer::Install();
    Testing::FaultInjectingFileLayer::SetHook(&Guard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DestroyManifestStore();
    GetManifestStore().SetLocalFolder(s_folder->substr(0, s_folder->size() - 1));
    ReadContext context;
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    VELMORAN_MANIFEST_READER(text, length, context);
    ResolveManifestReferences();
    SetErrorChain(nullptr);
    // Folders a run made would make the next run's case-insensitive lookups ever slower.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(*s_folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
