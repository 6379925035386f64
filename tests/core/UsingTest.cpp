/*
 * Checks the registry that decides from use counts and dependencies when a module's shutdown
 * function runs. The fixture registers modules with functions that append their name to a shared
 * list, so the tests can compare the order of shutdowns with the order of releases. A module's
 * count covers its own uses and the modules that depend on it; when the last one goes, the module
 * shuts down and then lets go of what it uses. The tests at the end use registries of their own or
 * the one of the process, for name hashing, name copying and registration before main.
 */
#include "core/Using.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran;
using Using::Registry;

// Shared by the recording functions, which take no argument and so have no other place to write
// to. SetUp clears it, because it outlives the single test.
std::vector<std::string> s_shutdowns;

// One distinct shutdown function per module name, recording the order of the calls.
constexpr const char* k_names[] = {
    "Velmoran::Memory",
    "Velmoran::File",
    "Velmoran::Darqa",
    "Velmoran::ThreadLocalStorage",
    "Velmoran::Thread",
    "Velmoran::Log",
    "Velmoran::Net::Conn",
    "Velmoran::Using::GlobalUse",
    "Conditions",
    "SymbolTable",
    "Velmoran::Debug",
    "A",
    "B",
    "C",
};
// The program's own modules: the first eleven names.
const std::vector<const char*> k_programModules(std::begin(k_names), std::begin(k_names) + 11);

template <int I>
void RecordShutdown()
{
    s_shutdowns.emplace_back(k_names[I]);
}

// Builds a table that runs parallel to k_names: entry 3, for instance, is RecordShutdown<3>, which
// records "Velmoran::ThreadLocalStorage".
template <int... I>
constexpr auto MakeRecorders(std::integer_sequence<int, I...>)
{
    return std::array<Using::ShutdownFunction, sizeof...(I)>{&RecordShutdown<I>...};
}
const auto k_recorders = MakeRecorders(std::make_integer_sequence<int, std::size(k_names)>{});

// Compares the text and not the pointer. A name missing from k_names gives a null function, so new
// names must be added there first.
Using::ShutdownFunction RecorderFor(const char* name)
{
    for (size_t i = 0; i < std::size(k_names); ++i)
        if (std::string(k_names[i]) == name)
            return k_recorders[i];
    return nullptr;
}

class UsingTest : public testing::Test
{
protected:
    void SetUp() override { s_shutdowns.clear(); }

    // A registration as the facilities make it: one use and a recording shutdown.
    void Register(const char* name, std::initializer_list<const char*> uses = {})
    {
        m_registry.AddUse(name);
        m_registry.SetShutdown(name, RecorderFor(name));
        for (const char* used : uses)
            m_registry.AddDependency(name, used);
    }

    // An unknown module gives -1000, which cannot be confused with a count of zero or one slightly
    // below it.
    int UseCount(const char* name) const
    {
        const Using::Module* module = m_registry.Lookup(name);
        return module ? module->useCount : -1000;
    }

    // False also when either name is missing, so a true answer proves that both shutdowns ran.
    bool ShutDownBefore(const std::string& first, const std::string& second) const
    {
        auto a = std::find(s_shutdowns.begin(), s_shutdowns.end(), first);
        auto b = std::find(s_shutdowns.begin(), s_shutdowns.end(), second);
        return a != s_shutdowns.end() && b != s_shutdowns.end() && a < b;
    }

    Registry m_registry;
};

TEST_F(UsingTest, ADuplicateDependencyCountsOnce)
{
    Register("A");
    Register("B");
    m_registry.AddDependency("A", "B");
    m_registry.AddDependency("A", "B");
    // One use from its own registration and one from A; the repeated dependency adds nothing.
    EXPECT_EQ(UseCount("B"), 2);
    EXPECT_EQ(m_registry.Lookup("A")->dependencyCount, 1);

    m_registry.ReleaseUse("B");
    EXPECT_TRUE(s_shutdowns.empty()) << "A still uses B";
    // A falls from 1 to 0 and shuts down, which drops B from 1 to 0 and shuts it down next.
    m_registry.ReleaseUse("A");
    EXPECT_EQ(s_shutdowns, (std::vector<std::string>{"A", "B"}));
}

TEST_F(UsingTest, ReleasingTheLastUseShutsDownTheModuleAndThenWhatItUses)
{
    // A uses B, B uses C; A's shutdown is the do-nothing default.
    m_registry.AddUse("A");
    Register("B", {"C"});
    // Sets a shutdown without adding a use, so C is held by B alone.
    m_registry.SetShutdown("C", RecorderFor("C"));
    m_registry.AddDependency("A", "B");
    m_registry.ReleaseUse("B"); // B is now held by A only
    EXPECT_TRUE(s_shutdowns.empty());

    m_registry.ReleaseUse("A");
    // A is gone as well but leaves no entry, because it never got a recording function.
    EXPECT_EQ(s_shutdowns, (std::vector<std::string>{"B", "C"}));

    // Each shutdown runs once, however far the count falls.
    m_registry.ReleaseUse("B");
    m_registry.ReleaseUse("C");
    EXPECT_EQ(s_shutdowns.size(), 2u);
    EXPECT_EQ(m_registry.Lookup("B")->shutdown, nullptr);
}

TEST_F(UsingTest, AUserOnlyModuleGoesAtTheNextSweep)
{
    Register("B");
    m_registry.AddDependency("A", "B"); // A is never given a use of its own
    m_registry.SetShutdown("A", RecorderFor("A"));
    EXPECT_EQ(UseCount("A"), 0);
    EXPECT_EQ(UseCount("B"), 2);

    Register("C");
    // C's release also finds A standing at zero and shuts it down first, which takes B from 2 to
    // 1.
    m_registry.ReleaseUse("C"); // any release sweeps
    EXPECT_EQ(s_shutdowns, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(UseCount("B"), 1);
}

TEST_F(UsingTest, TheProgramsModulesShutDownAfterAllOfTheirUsers)
{
    // Holders in the order the program constructs them; they are released in reverse, as
    // static destruction does at exit.
    struct Holder
    {
        const char* name;
        std::vector<const char*> uses;
    };
    // Memory stands last and is therefore released first, yet it must shut down last: its count
    // goes from 9 to 8, and the eight modules that use it still hold it. Debug has no holder of
    // its own and lives only through Net::Conn.
    const std::vector<Holder> holders = {
        {"Velmoran::File", {"Velmoran::Memory"}},
        {"Conditions", {"Velmoran::Memory"}},
        {"Velmoran::Using::GlobalUse", {"Velmoran::File", "Velmoran::Memory"}},
        {"SymbolTable", {"Velmoran::Memory"}},
        {"Velmoran::Darqa", {"Velmoran::Memory", "Velmoran::File", "Velmoran::ThreadLocalStorage"}},
        {"Velmoran::Thread", {"Velmoran::Memory"}},
        {"Velmoran::ThreadLocalStorage", {"Velmoran::Memory", "Velmoran::Thread"}},
        {"Velmoran::Log", {"Velmoran::File"}},
        {"Velmoran::Net::Conn", {"Velmoran::Memory", "Velmoran::File", "Velmoran::Debug"}},
        {"Velmoran::Memory", {}},
    };
    // Functions are set before any use is counted, so Debug has one too although no holder
    // registers it.
    for (const char* name : k_programModules)
        m_registry.SetShutdown(name, RecorderFor(name));
    for (const Holder& holder : holders)
    {
        m_registry.AddUse(holder.name);
        for (const char* used : holder.uses)
            m_registry.AddDependency(holder.name, used);
    }

    for (auto holder = holders.rbegin(); holder != holders.rend(); ++holder)
    {
        // Marks where this release begins in the list, so that only the shutdowns it causes are
        // compared.
        size_t before = s_shutdowns.size();
        m_registry.ReleaseUse(holder->name);
        if (std::string(holder->name) == "Velmoran::Darqa")
        {
            // The archive library's registration is the last holder of its chain: it goes,
            // then thread-local storage, then threads, all within this one release.
            std::vector<std::string> cascade(s_shutdowns.begin() + before, s_shutdowns.end());
            EXPECT_EQ(cascade, (std::vector<std::string>{"Velmoran::Darqa", "Velmoran::ThreadLocalStorage",
                                                         "Velmoran::Thread"}));
        }
    }

    // Ten holders and Debug make the eleven modules, none missing and none run twice.
    EXPECT_EQ(s_shutdowns.size(), k_programModules.size());
    for (const Holder& holder : holders)
    {
        EXPECT_EQ(std::count(s_shutdowns.begin(), s_shutdowns.end(), holder.name), 1) << holder.name;
        for (const char* used : holder.uses)
            EXPECT_TRUE(ShutDownBefore(holder.name, used)) << holder.name << " must go before " << used;
    }
    EXPECT_TRUE(ShutDownBefore("Velmoran::Log", "Velmoran::File"));
    EXPECT_TRUE(ShutDownBefore("Velmoran::Darqa", "Velmoran::ThreadLocalStorage"));
    EXPECT_TRUE(ShutDownBefore("Velmoran::ThreadLocalStorage", "Velmoran::Thread"));
    EXPECT_EQ(s_shutdowns.back(), "Velmoran::Memory");
}

TEST(UsingHash, NameHashStartsFromThePrime)
{
    EXPECT_EQ(Using::HashName(""), 16777619u);
    // The character is mixed in by XOR before the multiplication, and the product wraps at 32
    // bits.
    uint32_t expected = (16777619u ^ 'a') * 16777619u;
    EXPECT_EQ(Using::HashName("a"), expected);
}

TEST(UsingCapacity, NamesAreCopiedIntoThePool)
{
    Registry registry;
    std::string name = "Transient";
    registry.AddUse(name.c_str());
    const Using::Module* module = registry.Lookup("Transient");
    ASSERT_NE(module, nullptr);
    // If the registry had kept the caller's pointer, this change could show through in the
    // module's name.
    name = "Overwritten";
    EXPECT_STREQ(module->name, "Transient");
    EXPECT_EQ(registry.Lookup("Overwritten"), nullptr);
}

// Registered during static initialisation, in whatever order relative to the registry's
// own translation unit.
int s_earlyShutdowns = 0;
// Objects in one source file are initialised in the order they are defined, so the module is
// registered before its user and the dependency between them.
Using::Register s_early("Test::Early", [] { ++s_earlyShutdowns; });
Using::ScopedUse s_earlyUser("Test::EarlyUser");
// The comma turns the call into an initialiser, which is what makes it run before main.
const bool s_earlyDependency = (Using::AddDependency("Test::EarlyUser", "Test::Early"), true);

TEST(UsingProcess, RegistrationsBeforeMainAreKept)
{
    ASSERT_TRUE(s_earlyDependency);
    const Using::Module* early = Using::ProcessRegistry().Lookup("Test::Early");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->useCount, 2); // its registration and its user
    EXPECT_NE(early->shutdown, nullptr);
    EXPECT_EQ(s_earlyShutdowns, 0);
    EXPECT_EQ(Using::ProcessRegistry().Lookup("Test::EarlyUser")->dependencyCount, 1);
}

} // namespace
