// Conditions of the installer file list: named flags that are set or not. The process-wide
// Conditions object holds the platform's own (set once at start-up from the machine and the
// product data), those that operations set during the run, and the run conditions the engine
// takes from the command line. ComparisonParser, a base of the file-list parser, evaluates the
// condition attributes of each "if" and keeps one bit per open "if": 1 where that level is false
// (or its "else" is current while the condition is true).
//
// Threading: no lock. Conditions is written on the main thread (start-up, the engine's start and
// finish) and by operations on the install thread, while no other thread parses a file list. A
// ComparisonParser belongs to the thread that parses.
#pragma once

#include "core/Bound.h"
#include "core/SharedString.h"
#include "core/Using.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <unordered_set>

class Conditions : public Velmoran::Using::ScopedUse
{
public:
    Conditions();
    Conditions(const Conditions&) = delete;
    Conditions& operator=(const Conditions&) = delete;

    // Set, or a run condition.
    bool IsSet(const std::string& name) const;
    // A nonzero value adds the name, zero removes it.
    void Set(const std::string& name, int value);
    void SetRunCondition(const std::string& name, int value);
    void ClearRunConditions();
    // The platform check of start-up: "MacOS", "PowerPC", "IsAdmin", and "EnoughRAM" and
    // "EnoughCPU" against the product data's requirements; it only ever adds names. Then hands
    // the object to PatchConditionsHook.
    void SetSystemConditions();

private:
    using NameSet = std::unordered_set<Velmoran::SharedString, Velmoran::SharedStringHash, Velmoran::SharedStringEqual>;

    NameSet m_conditions;
    NameSet m_runConditions;
};

// The run's conditions, bound by start-up to the instance the application owns (core/Bound.h);
// the type is written `class Conditions` where needed.
extern Velmoran::Bound<class Conditions> Conditions;

// Whether the user has administrator rights: always true on this platform.
bool InstallerIsAdmin();
// Receives the conditions after start-up's platform check and again in the engine's finish
// step; it does nothing.
void PatchConditionsHook(class Conditions& conditions);

class ComparisonParser
{
public:
    ComparisonParser() = default;
    ComparisonParser(const ComparisonParser&) = delete;
    ComparisonParser& operator=(const ComparisonParser&) = delete;

    // The element handlers; each takes the element's attribute array (null at an end) so the
    // file-list parser's element tables can reach them directly.
    //
    // Folds the condition attributes left to right from false and pushes the level. An unknown
    // attribute is an error and pushes nothing. So is a level that would push a false level
    // out of the 32 the stack holds: that "if" and every one inside it are refused, and their
    // ends and elses leave the stack alone.
    InstallerStatus StartIf(const char** attributes);
    InstallerStatus EndIf(const char** attributes);
    InstallerStatus StartElse(const char** attributes);
    InstallerStatus EndElse(const char** attributes);
    InstallerStatus StartThen(const char** attributes);
    InstallerStatus EndThen(const char** attributes);

    // True while any open level is false: no operation is created.
    bool IsSkipping() const { return m_comparisonStack != 0 || m_refusedLevels != 0; }
    uint32_t GetComparisonStack() const { return m_comparisonStack; }

    // At the end of a document that was read to its end every "if" has ended; an open level is
    // then a broken invariant. Not called after an XML error, which may leave levels open.
    void CheckBalanced() const;

    static constexpr uint32_t k_maximumLevels = 32;

private:
    uint32_t m_comparisonStack = 0;
    // Refused "if" elements still open; they are always the innermost.
    uint32_t m_refusedLevels = 0;
};
