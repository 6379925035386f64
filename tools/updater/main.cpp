#include "installer/ui/UpdaterOnScreen.h"

int main(int argc, char** argv)
{
    return Updater::MainOnScreen(argc, argv);
}
