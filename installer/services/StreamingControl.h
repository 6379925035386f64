// The installer's calls into the streaming file layer: its start on the installer's own manifest
// or the game's, and the read-ahead cache every start-up sets up. The patch planner's switch puts
// the install into streaming mode: the streaming flag of the start-up record then says whether the
// game's files are served while they download.
//
// Threading: main thread only, during start-up and shutdown (EnableStreaming also on the thread
// of the patch planner).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The streaming flag becomes whether streaming runs after the call; true when it does. False for
// a path that is not a file and for a manifest that cannot be loaded. Once streaming runs (on the
// installer's own manifest, say) the call keeps it as it is and answers true.
bool EnableStreaming(const std::string& manifestPath);

// The streaming file layer's start on a manifest, with the folder its data lies in ("" for the
// manifest's own). False when the manifest cannot be loaded: start-up then stops, and a game that
// must be streamed is never installed as if its files were on disk.
bool InitializeStreaming(const std::string& manifestPath, const std::string& dataFolder);

// The read-ahead cache of streamed files: false for sizes other than those of a first call.
bool InitializePrereadCache(uint32_t blockSize, uint64_t totalSize);
void ShutdownPrereadCache();

// The downloader session of the installer's own data when the install begins: started the first
// time, resumed afterwards. A session that cannot be added, configured or started is destroyed and
// forgotten, and the install goes on without it. Nothing without a session. Install thread.
void StartStreamingDownloader();
// When the install ends: the session stops downloading pieces and keeps uploading. Install thread.
void PauseStreamingDownloader();

// Why the calling thread's streamed reads failed: the texts of the fetches (and of bytes that
// could not be stored) its error chain holds, oldest first, each text once; empty when none
// failed. Any thread.
std::vector<std::string> StreamedReadFailures();

// The text start-up reports when streaming cannot start.
inline constexpr const char* k_streamingStartFailed =
    "Unable to initialize streaming. Please check your Internet connection. If this problem persists, "
    "please contact Velmoran Technical Support.";
