// Widens one folder's permissions as the install's finish step does, for timing against chmod -R:
//   widen_permissions <folder>
#include "installer/services/FolderPermissions.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: widen_permissions <folder>\n");
        return 2;
    }
    return WidenFolderPermissions(argv[1]) ? 0 : 1;
}
