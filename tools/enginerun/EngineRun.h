// enginerun: the install engine from the command line, without a screen. It reads the updater's
// options, opens the patch archive named by "patchlist" (beside the "path" executable) as the
// internal archive, loads its product definitions, localization and product data, starts the
// engine with the "conditions" option and turns the headless main loop until a quit is accepted.
// SIGINT and SIGTERM ask to quit, as the application's Quit would: refused while the install
// thread runs, which the request stops instead.
//
// Threading: the calling thread becomes the main thread; the engine starts its own threads.
#pragma once

#include "installer/app/HeadlessRun.h"

namespace EngineRun
{

// The exit statuses of the updater.
using Updater::k_exitCancelled;
using Updater::k_exitCouldNotStart;
using Updater::k_exitFailedAfterCommit;
using Updater::k_exitRolledBack;
using Updater::k_exitSucceeded;

// The whole run over the arguments (argv[0] is the program); answers the exit status. Runs once
// per process: the engine and its tables are the process's own.
int Main(int argc, const char* const* argv);

} // namespace EngineRun
