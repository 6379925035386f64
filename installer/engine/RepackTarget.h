// Where a repack block writes its outputs (a plain file, a resource fork, a file inside an
// archive). The install state holds the current target of a "repack_into" block and gives it
// back through ReleaseTarget when the block ends or the pass is reset; the file operations
// library derives the kinds of target from this base.
//
// Threading: used by the thread that runs the current pass; no lock.
#pragma once

#include "installer/engine/InstallerStatus.h"

class RepackTarget
{
public:
    RepackTarget() = default;
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // Ends the target's life: it finishes what it writes and deletes itself, whatever the result.
    virtual InstallerStatus ReleaseTarget() = 0;

protected:
    virtual ~RepackTarget() = default;
};
