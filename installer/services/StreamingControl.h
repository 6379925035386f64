// The installer's switch that puts the install into streaming mode: the patch planner calls it
// with the game's manifest, and the streaming flag of the start-up record then says whether the
// game's files are served while they download. Until the streaming file layer is built into the
// program no streaming can start, so a manifest is found but the flag stays off.
//
// Threading: main thread only, during start-up.
#pragma once

#include <cstdint>
#include <string>

// The streaming flag becomes whether streaming of the manifest started; true when it did. False
// for a path that is not a file, and for every manifest while this build has no streaming layer.
bool EnableStreaming(const std::string& manifestPath);

// The streaming file layer's start on a manifest, with the folder its data lies in ("" for the
// manifest's own). The layer is not part of this build, so nothing starts: start-up then stops,
// and a game that must be streamed is never installed as if its files were on disk.
bool InitializeStreaming(const std::string& manifestPath, const std::string& dataFolder);

// The read-ahead cache of streamed files. Without the streaming layer there is nothing to read
// ahead: starting it always succeeds and stopping it has nothing to wait for.
bool InitializePrereadCache(uint32_t blockSize, uint64_t totalSize);
void ShutdownPrereadCache();

// The text start-up reports when streaming cannot start.
inline constexpr const char* k_streamingStartFailed =
    "Unable to initialize streaming. Please check your Internet connection. If this problem persists, "
    "please contact Velmoran Technical Support.";
