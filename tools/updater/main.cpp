#include "installer/app/HeadlessRun.h"

int main(int argc, char** argv)
{
    return Updater::Main(argc, argv);
}
