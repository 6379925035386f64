// What the application services need of the libraries above them: the file operations' Ogg Vorbis
// decoder for the installer's own sounds, and the patch planner's title of the install log's
// entry. The application installs one table of them at start-up (installer/app/InstallerWiring.h);
// for every hook left null, and while none is installed, the services keep their stand-ins.
//
// Threading: installed whole, as core/HookTable.h says; the hooks are called from any thread that
// unpacks or writes the log.
#pragma once

#include "core/HookTable.h"
#include "core/Memory.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

using UnpackBuffer = Velmoran::AutoBuffer<uint8_t, 0x400000>;

struct ServiceHooks
{
    // Decodes an archived Ogg Vorbis stream into a WAVE file's bytes, stopping at `limit` bytes.
    // Null: an Ogg resource cannot be unpacked (an error, nothing written).
    InstallerStatus (*decodeOggWave)(const uint8_t* stream, uint32_t size, UnpackBuffer& output,
                                     uint32_t limit) = nullptr;
    // The install log entry's title as HTML, every text in it escaped; "" for the stand-in. Null:
    // the product name, escaped.
    std::string (*logEntryTitle)() = nullptr;
};

// Null takes the stand-ins back. The table is not copied.
inline void InstallServiceHooks(const ServiceHooks* hooks)
{
    Velmoran::ProcessHooks<ServiceHooks>().Install(hooks);
}
inline const Velmoran::HookTable<ServiceHooks>& GetServiceHooks()
{
    return Velmoran::ProcessHooks<ServiceHooks>();
}
