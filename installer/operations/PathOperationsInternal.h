// The context elements of the file list: "base" sets the folder prefix under which repack inputs
// are named, "source" and "target" set the folders that relative paths inside them resolve
// against (taken from a named location), and "pass" starts the next install pass. Each start tag
// is an opening operation that stores its value in the install state in every pass that needs it,
// each end tag a closing one that clears it again, since the state is reset after every engine
// pass. Blocks of one kind do not nest: the state refuses the inner one with severity 3.
//
// Threading: made on the parsing thread; each pass's handlers run on the thread of that pass.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

// Where a "source" or "target" element points.
enum InstallLocation : uint32_t
{
    k_locationNone = 0, // not given: refused by Validate
    k_locationRoot = 1, // "" : paths inside are taken whole
    k_locationUser = 2, // the install folder
    k_locationUninstall = 3,
    k_locationDesktop = 4,
    k_locationStartMenu = 5,
    k_locationStartMenuUser = 6,
    k_locationMyDocumentsUser = 7,
    k_locationAppDataUser = 8,
    k_locationAppDataCommon = 9,
};

// The folder of a location, in internal form ("" for root and for a desktop that does not exist);
// false for a value outside the table. The folder becomes guarded (core/ContainedPath.h): no change
// below it goes through a link that leads out of it.
bool GetLocationFolder(uint32_t location, std::string& folder);

class OpenBasePath final : public FileOperation
{
public:
    // "path", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // The base path is needed only where inputs are read.
    InstallerStatus Preload() override { return SetBasePath(); }
    InstallerStatus Execute() override { return SetBasePath(); }

    InstallerStatus SetPath(const char* value);

    std::string m_path;

private:
    InstallerStatus SetBasePath();
};

class CloseBasePath final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override { return ClearBasePath(); }
    InstallerStatus Execute() override { return ClearBasePath(); }

private:
    InstallerStatus ClearBasePath();
};

class OpenSourceOrTargetPath : public FileOperation
{
public:
    // Location 0 is refused; otherwise the path is set, since later operations check their paths
    // in the same pass.
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override { return InternalExecute(); }
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }

    // Stores the folder as the source, respectively target, path of the install state.
    virtual InstallerStatus SetPath(const std::string& folder) = 0;

    // "location" and "destination": a location keyword, exactly as written (not expanded).
    InstallerStatus SetLocation(const char* value);

    uint32_t m_location = k_locationNone;

protected:
    // The shared attribute table of both classes.
    template <typename T>
    static InstallerStatus CreateOf(FileOperation*& operation, const char** attributes);

private:
    InstallerStatus InternalExecute();
};

class OpenSourcePath final : public OpenSourceOrTargetPath
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus SetPath(const std::string& folder) override;
};

class OpenTargetPath final : public OpenSourceOrTargetPath
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus SetPath(const std::string& folder) override;
};

class CloseSourceOrTargetPath : public FileOperation
{
public:
    InstallerStatus Validate() override { return ClearPath(); }
    InstallerStatus ConflictCheck() override { return ClearPath(); }
    InstallerStatus Preflight() override { return ClearPath(); }
    InstallerStatus Preload() override { return ClearPath(); }
    InstallerStatus Execute() override { return ClearPath(); }
    InstallerStatus Postflight() override { return ClearPath(); }

    virtual InstallerStatus ClearPath() = 0;
};

class CloseSourcePath final : public CloseSourceOrTargetPath
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus ClearPath() override;
};

class CloseTargetPath final : public CloseSourceOrTargetPath
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus ClearPath() override;
};

// Each "pass" (and each "install") counts the install pass up by one in every engine pass, so
// within every engine pass the operations after the first one run in install pass 1, and those
// before it in pass 0, which the conflict manager refuses for changes.
// The most passes a file list may have: the conflict model keeps an entry per pass up to the
// current one for every object a pass touches.
inline constexpr uint32_t k_passLimit = 1000;

class OpenPass final : public FileOperation
{
public:
    // Any attribute refuses the element and makes nothing.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // Refuses the pass after the last one allowed.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Count(); }
    InstallerStatus ConflictCheck() override { return Count(); }
    InstallerStatus Preflight() override { return Count(); }
    InstallerStatus Preload() override { return Count(); }
    InstallerStatus Execute() override { return Count(); }
    InstallerStatus Postflight() override { return Count(); }

private:
    InstallerStatus Count();
};
