// The streaming file layer: a file-stack layer that serves the files named in streaming
// manifests while they are not (or not yet wholly) on disk. Pushed once by InitializeStreaming
// above the layers that reach the disk, it answers existence, file information and folder
// listings of manifest files from the manifest store and passes every other path down
// unchanged. It is installed into core through the streaming hooks (core/Streaming.h), so code
// below it asks it whether streaming runs without including it.
//
// Threading: InitializeStreaming runs on one thread during start-up (it changes the process's
// working directory for its duration). The layer's handlers run on whatever thread calls the
// File API; the canonical path map has its own lock.
#pragma once

#include "core/FileStack.h"

#include <cstdint>
#include <string>

namespace Velmoran::Streaming
{

// The chunk size of the part storage.
inline constexpr int32_t k_streamingBlockSize = 16384;

// Starts streaming once: loads the manifests (null: none; an "http://" URL, any case, is
// fetched; else a local file), with relative names resolved against the data path when it
// names a folder, else against the manifest's folder, and pushes the layer. A call while
// streaming runs returns true and changes nothing. A failure leaves a text in the error chain
// (domain 20), restores the working directory and returns false.
[[nodiscard]] bool InitializeStreaming(const char* manifestPath, const char* storageFile,
                                       const char* nameSuffix, const char* dataPath, uint32_t flags);
[[nodiscard]] bool IsStreamingInitialized();
[[nodiscard]] int32_t GetStreamingBlockSize();
// The text put into part and storage file names ("" when none was given).
[[nodiscard]] const char* GetStreamingNameSuffix();

// The key of a path among manifest items and storage records: its absolute form with '/'
// separators, lower case; empty while streaming does not run or when the path cannot be made
// absolute. Absolute texts are remembered; relative ones are made absolute each time, since the
// working directory may change.
[[nodiscard]] std::string CanonicalPath(const char* path);

// Stops what streaming's start set up; the layer stays pushed and passes everything down.
// Nothing when streaming does not run.
void ShutdownStreaming();
// ShutdownStreaming, then the storage and the manifest store go. Run by the layer's Shutdown.
void ShutdownStreamingLayer();

extern const File::FileStackLayer s_streamingLayerTemplate;

} // namespace Velmoran::Streaming
