// What a downloader handle holds: the parameters the caller's session was made with and the
// session. Only the API and its tests see it.
#pragma once

#include "downloader/DownloaderApi.h"
#include "downloader/SessionParametersInternal.h"
#include "downloader/VLDownloadSessionInternal.h"

namespace Velmoran::Downloader
{

struct DownloaderHandle
{
    SessionParameters parameters;
    CVLDownloadSession* session = nullptr;
};

} // namespace Velmoran::Downloader
