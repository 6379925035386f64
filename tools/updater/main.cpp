#include "installer/app/HeadlessRun.h"
#include "installer/ui/UpdaterOnScreen.h"

#include <cstdio>

namespace
{

// Before anything else, the program's own initialisers included (the repair index is read before
// main): a request to stop that comes at once must end the run as a stop, not with the signal's
// default. Should it fail, the run's own start tries again.
__attribute__((constructor(101))) void CatchStopSignalsFirst()
{
    (void)Updater::CatchStopSignals();
}

constexpr const char* k_usage =
    "Usage: OrhUpdater [--path=]PATCH.DRQ [--errors=FILE] [options]\n"
    "Plans the patch for the game beside the patch archive, applies it and quits.\n"
    "\n"
    "  --path=FILE           the patch archive (a lone argument names it too)\n"
    "  --errors=FILE         the messages go to FILE (made when missing), each with its default answer,\n"
    "                        instead of standard error; /dev/stdout and /dev/stderr name the streams\n"
    "  --nondestructive=1    every change is undone at the end of the run\n"
    "  --hiddenProcessing=1  a launching process follows the run hidden over a local channel:\n"
    "  --hiddenPort=P        the updater connects to 127.0.0.1 on port P\n"
    "  -h, --help            prints this and exits\n"
    "\n"
    "VELMORAN_UI=gtk or VELMORAN_UI=headless forces the window or the headless run.\n"
    "Exit status: 0 patched; 1 failed, every change undone; 2 stopped, non-destructive or handed over to\n"
    "a newer installer; 3 could not start; 4 failed after the new files were put in place.\n";

} // namespace

int main(int argc, char** argv)
{
    if (Updater::AsksForUsage(argc, argv))
    {
        std::fputs(k_usage, stdout);
        return Updater::k_exitSucceeded;
    }
    return Updater::MainOnScreen(argc, argv);
}
