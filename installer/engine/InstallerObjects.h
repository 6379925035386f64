// The instances behind the run's process-wide names: the engine, the conflict manager, the
// install state, the install log, the conditions, the progress bar, the operations' texts and the
// six symbol tables.
// While a set lives, every name stands for its instance in the set; when it ends, each name goes
// back to what it stood for before. The application owns one set for its run; a test makes a
// fresh set for each engine it runs, so nothing is put back by hand between two runs.
//
// Threading: made and ended on the main thread while no other thread of a run uses the names.
#pragma once

#include "core/Bound.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerProgressBar.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationTexts.h"
#include "installer/services/InstallLog.h"
#include "installer/services/SymbolTable.h"

#include <cstdint>

class InstallerObjects
{
public:
    // How long the set lives: a run's set within a process that goes on frees everything at its
    // end; the application's, which lives to the process's end, leaves to that end what only it
    // would free anyway: the conflict manager's model.
    enum class Lifetime : uint8_t
    {
        run,
        process,
    };
    explicit InstallerObjects(Lifetime lifetime = Lifetime::run)
    {
        if (lifetime == Lifetime::process)
            m_conflicts.Get().LeaveModelToProcessEnd();
    }
    InstallerObjects(const InstallerObjects&) = delete;
    InstallerObjects& operator=(const InstallerObjects&) = delete;

    class InstallerEngine& Engine() { return m_engine.Get(); }
    class ConflictManager& Conflicts() { return m_conflicts.Get(); }
    class InstallerState& State() { return m_state.Get(); }
    class InstallLog& Log() { return m_log.Get(); }
    class Conditions& RunConditions() { return m_conditions.Get(); }

private:
    // Bound in this order and let go in the reverse one: the engine, which uses all the others,
    // ends first.
    Velmoran::BoundInstance<InstallerTomeSymbolTable> m_symbols{InstallerSymbols};
    Velmoran::BoundInstance<class InstallerProductDefs> m_productDefs{InstallerProductDefs};
    Velmoran::BoundInstance<class InstallerLocalization> m_localization{InstallerLocalization};
    Velmoran::BoundInstance<class InstallerProductData> m_productData{InstallerProductData};
    Velmoran::BoundInstance<class PageLocalization> m_pageLocalization{PageLocalization};
    Velmoran::BoundInstance<class PageVisuals> m_pageVisuals{PageVisuals};
    Velmoran::BoundInstance<class InstallLog> m_log{InstallLog};
    Velmoran::BoundInstance<class Conditions> m_conditions{Conditions};
    Velmoran::BoundInstance<class InstallerState> m_state{InstallerState};
    Velmoran::BoundInstance<class InstallerProgressBar> m_progressBar{InstallerProgressBar};
    Velmoran::BoundInstance<class ConflictManager> m_conflicts{ConflictManager};
    // Before the engine, whose operations hold its texts.
    Velmoran::BoundInstance<class OperationTexts> m_operationTexts{OperationTexts};
    Velmoran::BoundInstance<class InstallerEngine> m_engine{InstallerEngine};
};
