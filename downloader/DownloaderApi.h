// The downloader as the installer drives it: plain functions over an opaque handle per download.
// A handle holds the download's parameters and its session; the one download manager of the
// process runs every added session on a thread of its own and relays completion and the stop.
//
// Threading: the caller uses a handle from one thread at a time (the installer's main and install
// threads take turns). Options, pause and resume store words that the session thread reads on
// its next step; Stop only sets flags and signals, the manager thread does the work.
#pragma once

#include "core/Event.h"
#include "downloader/DownloaderTypes.h"

#include <cstdint>
#include <string>

namespace Velmoran::Downloader
{

struct DownloaderHandle;

// Options of DownloaderSetOption. Every value but k_optionMetaCarrier's is the first 32-bit word
// the value pointer names; k_optionMetaCarrier's is a NUL-terminated path ("" for none).
inline constexpr int32_t k_optionStreamingMode = 0;
inline constexpr int32_t k_optionActive = 1;
inline constexpr int32_t k_optionPieceDownloading = 2; // 1 downloads, 0 pauses
inline constexpr int32_t k_optionUnused = 3;
inline constexpr int32_t k_optionResumeData = 4;
inline constexpr int32_t k_optionMetaCarrier = 5;

using SessionCompletionCallback = void (*)(DownloaderHandle* handle, void* userData);
using SessionFinishedCallback = void (*)(DownloaderHandle* handle, int32_t result, void* userData);
// The folder callbacks get the download's name in the buffer and put the chosen path there;
// 0 refuses.
using FolderCallback = int32_t (*)(char* path, uint32_t size);

// Starts the connection layer, turns the per-session log files off and fills the server table.
// 1 started; 0 when the connection layer cannot start (no session can then be created).
[[nodiscard]] int32_t DownloaderInit();
// Stops the connection layer. The manager goes with the last handle.
void DownloaderShutdown();
// Null when not initialised, the path names no plain file or the metainfo does not load.
[[nodiscard]] DownloaderHandle* DownloaderCreateSession(const char* metaInfoPath, const char* saveFolder);
// 1 accepted, 0 refused: a null handle, or a session that has reported its first status.
[[nodiscard]] int32_t DownloaderSetOption(DownloaderHandle* handle, int32_t option, const void* value);
[[nodiscard]] int32_t DownloaderConfigure(FolderCallback multiFileFolder, FolderCallback singleFileFolder,
                                          int32_t autoStop, REvent* allComplete, REvent* stopped,
                                          ManagerCallback allCompleteCallback,
                                          ManagerCallback stoppedCallback, void* userData);
[[nodiscard]] int32_t DownloaderAddSession(DownloaderHandle* handle, REvent* completion,
                                           SessionCompletionCallback completionCallback, REvent* finished,
                                           SessionFinishedCallback finishedCallback, void* userData);
// 1 when at least one session was started.
[[nodiscard]] int32_t DownloaderStart();
// True while the session has made no download session object yet; false from then until the
// handle is destroyed, a download that ended by itself included.
[[nodiscard]] int32_t DownloaderIsIdle(DownloaderHandle* handle);
// Keep active 1: piece downloading stops, the session stays connected and keeps uploading and
// announcing. 0: the session goes inactive and closes its port. Only an active session pauses.
void DownloaderPause(DownloaderHandle* handle, int32_t keepActive);
// Only an inactive session resumes, so a pause that kept it active stays paused.
void DownloaderResume(DownloaderHandle* handle);
// Returns at once; the stopped event and callback follow once every session has stopped.
void DownloaderStop();
// A session whose thread was started is stopped first, with the manager, and waited for. Null
// does nothing.
void DownloaderDestroySession(DownloaderHandle* handle);

// What the caller can read back: the session's last status (1 when it has a session) and, once
// its thread has ended, the run's result with its error code and detail (1 then), and the line
// that says what went wrong (empty when nothing did, or nothing more is known than the code).
[[nodiscard]] int32_t DownloaderGetStatus(DownloaderHandle* handle, DownloadStatus* status);
[[nodiscard]] int32_t DownloaderGetResult(DownloaderHandle* handle, int32_t* result, int32_t* errorCode,
                                          int64_t* errorDetail, std::string* errorText = nullptr);

// For tests and developer tools only: sets a numeric field of the session's parameters by its
// name before the start. 0 for an unknown name or a session already started.
[[nodiscard]] int32_t DownloaderSetParameterForTesting(DownloaderHandle* handle, const char* name,
                                                       int64_t value);

} // namespace Velmoran::Downloader
