#include "installer/app/HeadlessRun.h"
#include "installer/ui/UpdaterOnScreen.h"

namespace
{

// Before anything else, the program's own initialisers included (the repair index is read before
// main): a request to stop that comes at once must end the run as a stop, not with the signal's
// default. Started by the bundle's executable (BundleExecutable.cpp), the program finds the two
// held back, and any request sent while its libraries were loading pending: catching them also
// lets them through. Should it fail, the run's own start tries again.
__attribute__((constructor(101))) void CatchStopSignalsFirst()
{
    (void)Updater::CatchStopSignals();
}

} // namespace

int main(int argc, char** argv)
{
    return Updater::MainOnScreen(argc, argv);
}
