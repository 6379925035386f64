// The main of the tests that need the display: GLib's main context turns the main-thread queue
// for the whole program, so every test that turns the queue turns the toolkit's loop.
#include "platform/MainThreadQueue.h"
#include "platform/ui/gtk/GtkBackend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// NOLINTNEXTLINE(readability-identifier-naming): the name the C runtime calls.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
    if (!Velmoran::UI::StartGtkLoop())
    {
        std::fprintf(stderr, "The display \"%s\" cannot be opened (run under on_display.sh).\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    return RUN_ALL_TESTS();
}
