// The progress sheet as installer code on any thread reaches it: the bar and the message line
// travel as typed events (platform/ui/UserInterface.h) through the main thread's queue to the
// user-interface backend, and each function returns without waiting, except Show and Hide, which
// return once the sheet is up or gone, and WaitForOK, which returns once OK was pressed. The sheet
// counts as an open sheet from Show to Hide.
//
// Threading: callable from any thread; calls from one thread reach the sheet in order.
#pragma once

#include <cstdint>
#include <string>

// Moves the sheet's bar to the fraction; a fraction of 0 or below (a transfer report's -1) leaves
// the bar alone. The status text and the secondary value travel with the event to the backend.
void ProgressSheetUpdateBar(double fraction, const std::string& text, double secondary);
// Disables the sheet's Stop button.
void ProgressSheetDisableStop();
// Shows the message on the sheet's message line. The detail and the flag travel with the event to
// the backend.
void ProgressSheetSetMessage(const std::string& message, const std::string& detail, int32_t flag);
// Shows the sheet with the page (native path, "" for none).
void ProgressSheetShow(const std::string& releaseNotesPath);
void ProgressSheetHide();
// Shows the OK button and blocks until the user pressed it.
void ProgressSheetWaitForOK();

// The streaming rate meter's callback: the first, local and downloaded byte counters and the rate
// (bytes a second) become a transfer text such as "5.0 MB / 200 MB - 2.0 KB/s" and the download
// fraction, handed to ProgressSheetUpdateBar with the bar value -1 (the bar stays where the
// install put it).
void ProgressSheetReportTransfer(int64_t first, int64_t local, int64_t downloaded, uint32_t rate);
// The transfer text of `done` of `total` bytes at the rate.
std::string FormatTransferText(int64_t done, int64_t total, uint32_t rate);
