// The engine's hold on the channel to a launching process. The channel itself lives in the
// application library above this one: the application installs the function that makes it, and
// the engine owns the object it gets, connects it at start-up and reports through it.
//
// Threading: as the channel's own: Connect once on the main thread; the sends from any thread.
#pragma once

#include <cstdint>
#include <memory>

class LauncherLink
{
public:
    LauncherLink() = default;
    LauncherLink(const LauncherLink&) = delete;
    LauncherLink& operator=(const LauncherLink&) = delete;
    // Closes the connection.
    virtual ~LauncherLink() = default;

    // Connects and says hello; true when the launcher accepted.
    virtual bool Connect(int32_t clientId, void* context) = 0;
    virtual bool SendProgress(int32_t done, int32_t total) = 0;
    virtual bool SendMessage(const char* text, int32_t code, int32_t flag) = 0;
    // True when the launcher acknowledged the completed install.
    virtual bool ReportComplete() = 0;
};

// Makes an unconnected link to the launcher listening on the loopback port (EngineHooks.h).
using LauncherLinkFactory = std::unique_ptr<LauncherLink> (*)(uint16_t port);
