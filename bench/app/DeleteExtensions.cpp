// The clean-up after a successful install, for timing against find -delete:
//   delete_extensions <folder>
#include "installer/services/FileUtilities.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: delete_extensions <folder>\n");
        return 2;
    }
    (void)DeleteFilesWithExtensions(argv[1], {"temp", "Temporary", "Trash"}, 6); // never fails, one walk
    return 0;
}
