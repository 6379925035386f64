/*
 * Stores named conditions and evaluates the "if" elements of the installer file list against them.
 * Conditions keeps two sets, ordinary and run conditions, and IsSet looks in both. For each "if",
 * StartIf folds the attributes through ConditionFold and pushes the inverted result as the lowest
 * bit of m_comparisonStack; "else" flips that bit and EndIf drops it. A nonzero stack therefore
 * means that some open level is false. Conditions has to be bound and filled before parsing,
 * because the fold asks it at each "if".
 */
#include "installer/engine/Conditions.h"

#include "core/Error.h"
#include "core/String.h"
#include "core/System.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/SymbolTable.h"

#include <cstdlib>

// The variable hides the class name, but lookup before "::" ignores variables, so the member
// definitions below need no "class".
Velmoran::Bound<class Conditions> Conditions;

Conditions::Conditions() : ScopedUse("Conditions")
{
    Velmoran::Using::AddDependency("Conditions", "Velmoran::Memory");
}

bool Conditions::IsSet(const std::string& name) const
{
    const Velmoran::SharedString key = Velmoran::SharedString::Borrow(name);
    return m_conditions.count(key) != 0 || m_runConditions.count(key) != 0;
}

// Only zero or nonzero counts, and adding a name twice changes nothing. Zero removes the name from
// this set alone: IsSet stays true while a run condition has the same name.
void Conditions::Set(const std::string& name, int value)
{
    if (value != 0)
    {
        m_conditions.insert(Velmoran::SharedString(name.c_str()));
    }
    else
    {
        m_conditions.erase(Velmoran::SharedString::Borrow(name));
    }
}

void Conditions::SetRunCondition(const std::string& name, int value)
{
    if (value != 0)
    {
        m_runConditions.insert(Velmoran::SharedString(name.c_str()));
    }
    else
    {
        m_runConditions.erase(Velmoran::SharedString::Borrow(name));
    }
}

void Conditions::ClearRunConditions()
{
    m_runConditions.clear();
}

void Conditions::SetSystemConditions()
{
    Set("MacOS", 1);
    if (InstallerIsAdmin())
    {
        Set("IsAdmin", 1);
    }
    // The platform's own figure goes first. A text that does not start with a number reads as 0
    // and falls back to the general figure; if that is 0 too, every machine has enough.
    int requiredRAM = std::atoi(InstallerProductData->Substitute("{MacOS_SuggestedRAM}").c_str());
    if (requiredRAM == 0)
    {
        requiredRAM = std::atoi(InstallerProductData->Substitute("{SuggestedRAM}").c_str());
    }
    // Negative requirements read as huge unsigned ones, which no machine meets.
    if ((Velmoran::System::GetPhysicalMemory() >> 20) >= uint64_t(uint32_t(requiredRAM)))
    {
        Set("EnoughRAM", 1);
    }
    const int requiredMHz = std::atoi(InstallerProductData->Substitute("{PowerPC_SuggestedMHz}").c_str());
    Set("PowerPC", 1);
    // The 20 MHz allowance lets a 1.98 GHz processor count as 2000 MHz.
    if ((Velmoran::System::GetCPUFrequency() + 20000000) / 1000000 >= uint64_t(uint32_t(requiredMHz)))
    {
        Set("EnoughCPU", 1);
    }
    // Comes last so that the hook receives the finished set.
    PatchConditionsHook(*this);
}

bool InstallerIsAdmin()
{
    return true;
}

void PatchConditionsHook(class Conditions&)
{
}

namespace
{

// The fold of an "if" element's condition attributes, in document order, no precedence.
struct ConditionFold
{
    // Starting from false means an "and" attribute in first place cannot make the fold true, and
    // an "if" without conditions is false. With only A set, true_condition=A gives true,
    // and_true_condition=B turns it false, and or_false_condition=C turns it true again.
    bool m_value = false;

    InstallerStatus OrTrue(const char* name)
    {
        m_value = m_value || Conditions->IsSet(name);
        return InstallerStatus();
    }
    InstallerStatus OrFalse(const char* name)
    {
        m_value = m_value || !Conditions->IsSet(name);
        return InstallerStatus();
    }
    InstallerStatus AndTrue(const char* name)
    {
        m_value = m_value && Conditions->IsSet(name);
        return InstallerStatus();
    }
    InstallerStatus AndFalse(const char* name)
    {
        m_value = m_value && !Conditions->IsSet(name);
        return InstallerStatus();
    }
};

// XML forbids repeating an attribute name within an element, so the numbered names let one "if"
// test several conditions. The digit does not affect the order of evaluation. The table is built
// once, on first use.
const AttributeParser<ConditionFold>& ConditionAttributes()
{
    static const AttributeParser<ConditionFold> s_attributes = []
    {
        using F = ConditionFold;
        return AttributeParser<F>({
            {"true_condition", &F::OrTrue},          {"false_condition", &F::OrFalse},
            {"or_true_condition", &F::OrTrue},       {"or_false_condition", &F::OrFalse},
            {"and_true_condition", &F::AndTrue},     {"and_false_condition", &F::AndFalse},
            {"or_true_condition1", &F::OrTrue},      {"or_false_condition1", &F::OrFalse},
            {"and_true_condition1", &F::AndTrue},    {"and_false_condition1", &F::AndFalse},
            {"or_true_condition2", &F::OrTrue},      {"or_false_condition2", &F::OrFalse},
            {"and_true_condition2", &F::AndTrue},    {"and_false_condition2", &F::AndFalse},
            {"or_true_condition3", &F::OrTrue},      {"or_false_condition3", &F::OrFalse},
            {"and_true_condition3", &F::AndTrue},    {"and_false_condition3", &F::AndFalse},
            {"or_true_condition4", &F::OrTrue},      {"or_false_condition4", &F::OrFalse},
            {"and_true_condition4", &F::AndTrue},    {"and_false_condition4", &F::AndFalse},
            {"or_true_condition5", &F::OrTrue},      {"or_false_condition5", &F::OrFalse},
            {"and_true_condition5", &F::AndTrue},    {"and_false_condition5", &F::AndFalse},
            {"or_true_condition6", &F::OrTrue},      {"or_false_condition6", &F::OrFalse},
            {"and_true_condition6", &F::AndTrue},    {"and_false_condition6", &F::AndFalse},
            {"or_true_condition7", &F::OrTrue},      {"or_false_condition7", &F::OrFalse},
            {"and_true_condition7", &F::AndTrue},    {"and_false_condition7", &F::AndFalse},
            {"or_true_condition8", &F::OrTrue},      {"or_false_condition8", &F::OrFalse},
            {"and_true_condition8", &F::AndTrue},    {"and_false_condition8", &F::AndFalse},
            {"or_true_condition9", &F::OrTrue},      {"or_false_condition9", &F::OrFalse},
            {"and_true_condition9", &F::AndTrue},    {"and_false_condition9", &F::AndFalse},
        });
    }();
    return s_attributes;
}

} // namespace

InstallerStatus ComparisonParser::StartIf(const char** attributes)
{
    ConditionFold fold;
    InstallerStatus status = ConditionAttributes().Parse(fold, attributes);
    // Inside a refused level every "if" is refused too, so each end finds its own start.
    if (m_refusedLevels != 0 || (status.m_severity < k_severityError && (m_comparisonStack & 0x80000000u) != 0))
    {
        ++m_refusedLevels;
        status.Merge(InstallerStatus(k_severityError,
                                     FormatToString("Conditions are nested more than %u levels deep. "
                                                    "(ComparisonParser::StartIf)",
                                                    k_maximumLevels)));
        return status;
    }
    // Nothing was pushed, so EndIf must not be called for this element: it would drop the
    // enclosing level's bit.
    if (status.m_severity >= k_severityError)
    {
        return status;
    }
    // A false "if" gives 1 and a true one inside it gives binary 10; its "else" makes that 11, the
    // end of the "else" 10 again, and the two EndIf calls 1 and then 0.
    m_comparisonStack = (m_comparisonStack << 1) | (fold.m_value ? 0u : 1u);
    return status;
}

InstallerStatus ComparisonParser::EndIf(const char**)
{
    // Refused levels are the innermost, so they end before any level on the stack.
    if (m_refusedLevels != 0)
    {
        --m_refusedLevels;
    }
    else
    {
        m_comparisonStack >>= 1;
    }
    return InstallerStatus();
}

// Flips only the innermost level; inside a false outer level the stack stays nonzero, so skipping
// goes on.
InstallerStatus ComparisonParser::StartElse(const char**)
{
    if (m_refusedLevels == 0)
    {
        m_comparisonStack ^= 1u;
    }
    return InstallerStatus();
}

// A second flip undoes the first, so the bit again stands for the condition itself.
InstallerStatus ComparisonParser::EndElse(const char** attributes)
{
    return StartElse(attributes);
}

// The bit pushed by StartIf already describes this branch, so "then" has nothing to change.
InstallerStatus ComparisonParser::StartThen(const char**)
{
    return InstallerStatus();
}

InstallerStatus ComparisonParser::EndThen(const char**)
{
    return InstallerStatus();
}

void ComparisonParser::CheckBalanced() const
{
    char value[32];
    Velmoran::String::Format(value, sizeof value, "m_comparisonStack = %d", int(m_comparisonStack));
    VELMORAN_ASSERT_MSG(m_comparisonStack == 0, value);
}
