#include "installer/engine/InstallerEngine.h"

#include "installer/engine/InstallerState.h"
#include "installer/engine/ProgressBridge.h"

class InstallerEngine InstallerEngine;

void InstallerEngine::Cancel()
{
    ProgressSheetDisableStop();
    m_cancelled = true;
}

void InstallerEngine::Reset()
{
    m_operationList.DeleteAll();
    InstallerState.Reset();
}
