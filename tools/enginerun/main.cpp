#include "installer/app/HeadlessRun.h"
#include "tools/enginerun/EngineRun.h"

namespace
{

// Before anything else, the program's own initialisers included: a request to stop that comes at
// once must end the run as a stop, not with the signal's default. Should it fail, the run's own
// start tries again.
__attribute__((constructor(101))) void CatchStopSignalsFirst()
{
    (void)Updater::CatchStopSignals();
}

} // namespace

int main(int argc, char** argv)
{
    return EngineRun::Main(argc, argv);
}
