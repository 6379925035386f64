#include "tools/enginerun/EngineRun.h"

int main(int argc, char** argv)
{
    return EngineRun::Main(argc, argv);
}
