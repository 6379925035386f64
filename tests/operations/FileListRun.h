// A file list run through the real parser and the engine's passes, for the tests of the element
// classes: the list is written to a file, parsed into an operation list with the classes
// registered (RegisterOperationClasses, or Probe::Install), and the passes run in the engine's
// order. Probe is a test class that the tests put in
// place of an element's class to see the install state each pass gives it, to register a file
// with the conflict manager, or to fail its execute step.
//
// Threading: a run belongs to the test's main thread.
#pragma once

#include "installer/engine/ConflictManager.h"
#include "installer/engine/FileListParser.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationList.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/engine/UninstallInfo.h"
#include "installer/operations/OperationClasses.h"
#include "installer/services/InstallLog.h"
#include "tests/support/TestFiles.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace VelmoranTest
{

// Sets environment variables for the length of a test and puts back what was there before.
class EnvironmentOverride
{
public:
    EnvironmentOverride() = default;
    ~EnvironmentOverride()
    {
        for (auto saved = m_saved.rbegin(); saved != m_saved.rend(); ++saved)
        {
            if (saved->second)
                setenv(saved->first.c_str(), saved->second->c_str(), 1);
            else
                unsetenv(saved->first.c_str());
        }
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

    // A null value removes the variable.
    void Set(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The class name of every operation in the list, in order.
inline std::vector<std::string> ClassNames(const OperationList& list)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < list.GetCount(); ++i)
    {
        const FileOperation& operation = *list.GetOperation(i);
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(typeid(operation).name(), nullptr, nullptr, &status), &std::free);
        names.emplace_back(status == 0 ? name.get() : typeid(operation).name());
    }
    return names;
}

// The element that a probe stands in for: "pad_install_size", whose own class none of the tests
// that use probes needs. Probe::Install puts the probe in the place of the real class for the
// test program; RegisterOperationClasses puts the real class back.
inline constexpr const char* k_probeElement = "pad_install_size";
inline constexpr const char* k_probeClass = "PadInstallSize";

// What a probe saw: one line per slot it ran, "<name>.<slot> pass=<install pass> source=<source
// path> base=<base path> target=<target path>".
using ProbeJournal = std::vector<std::string>;

class Probe final : public FileOperation
{
public:
    explicit Probe(ProbeJournal* journal) : m_journal(journal) {}

    InstallerStatus Validate() override { return Note("Validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Note("Size"); }
    InstallerStatus ConflictCheck() override
    {
        InstallerStatus result = Note("ConflictCheck");
        if (!m_register.empty())
        {
            result.Merge(ConflictManager->AddFile(InstallerState->m_installPass, m_register,
                                                 k_uninstallInfoNormal, k_conflictResolutionReplace, false));
        }
        return result;
    }
    InstallerStatus Preflight() override { return Note("Preflight"); }
    InstallerStatus Preload() override { return Note("Preload"); }
    InstallerStatus Execute() override
    {
        InstallerStatus result = Note("Execute");
        if (!m_fail.empty())
        {
            result = InstallerStatus(k_severityError, m_fail);
        }
        return result;
    }
    InstallerStatus Postflight() override { return Note("Postflight"); }

    // Registered as the probe element's class: "name", "register" (a path AddFile registers in the
    // conflict check) and "fail" (the error its execute step returns).
    // Registers this library's classes too.
    static void Install(ProbeJournal& journal)
    {
        RegisterOperationClasses();
        RegisterOperationClass(k_probeClass,
                               [&journal](FileOperation*& operation, const char** attributes)
                               {
                                   auto* probe = new Probe(&journal);
                                   operation = probe;
                                   for (const char** pair = attributes; pair && *pair; pair += 2)
                                   {
                                       const std::string name = pair[0];
                                       (name == "name"       ? probe->m_name
                                        : name == "register" ? probe->m_register
                                                             : probe->m_fail) = pair[1];
                                   }
                                   return InstallerStatus();
                               });
    }

    std::string m_name = "probe";
    std::string m_register;
    std::string m_fail;

private:
    InstallerStatus Note(const char* slot)
    {
        m_journal->push_back(m_name + "." + slot + " pass=" + std::to_string(InstallerState->m_installPass) +
                             " source=" + InstallerState->m_string[InstallerState::k_sourcePath] +
                             " base=" + InstallerState->m_string[InstallerState::k_basePath] +
                             " target=" + InstallerState->m_string[InstallerState::k_targetPath]);
        return InstallerStatus();
    }

    ProbeJournal* m_journal;
};

class FileListRun
{
public:
    FileListRun() = default;
    FileListRun(const FileListRun&) = delete;
    FileListRun& operator=(const FileListRun&) = delete;

    // Parses the text as the file list; the operations made join the list whatever the result.
    InstallerStatus Parse(const std::string& text)
    {
        const std::string path = m_folder / "InstallerFileList.xml";
        Velmoran::Testing::WriteTextFile(path, text);
        return ParseFileListFromFile(path, m_list);
    }

    // One engine pass by name ("Validate", "Size", "ConflictCheck", "Preflight", "Preload",
    // "Execute", "Postflight"); its results of severity 2 and more join m_results.
    bool RunPass(const std::string& pass)
    {
        if (pass == "Validate")
            return m_list.Validate(m_results);
        if (pass == "Size")
            return m_list.CalculateDiskSpaceAndInstallDuration(m_results);
        if (pass == "ConflictCheck")
            return m_list.ConflictCheck(m_results);
        if (pass == "Preflight")
            return m_list.Preflight(m_results);
        if (pass == "Preload")
            return m_list.Preload(m_results);
        if (pass == "Execute")
            return m_list.Execute(m_results);
        return m_list.Postflight(m_results);
    }

    // Every pass in the engine's order; stops at the first pass that stops.
    bool RunAllPasses()
    {
        for (const char* pass : k_passes)
        {
            if (!RunPass(pass))
                return false;
        }
        return true;
    }

    // The engine's road after the conflict check: the conflict manager creates the objects, the
    // install passes run, the conflicts are resolved (the commit point), then the postflight
    // pass. A stop before the commit point undoes what was created. The manager's results join
    // m_results too.
    bool RunInstallPasses()
    {
        bool done = ConflictManager->CreateObjects(m_results) && RunPass("Preflight") && RunPass("Preload") &&
                    RunPass("Execute") && ConflictManager->ResolveConflicts(m_results);
        if (!done)
        {
            ConflictManager->UncreateObjects(m_results);
            return false;
        }
        return RunPass("Postflight");
    }

    // The three passes before the install, then RunInstallPasses.
    bool RunInstall()
    {
        return RunPass("Validate") && RunPass("Size") && RunPass("ConflictCheck") && RunInstallPasses();
    }

    static constexpr const char* k_passes[] = {"Validate", "Size",    "ConflictCheck", "Preflight",
                                               "Preload",  "Execute", "Postflight"};

    Velmoran::Testing::TempDir m_folder;
    // Stopped by the engine's Cancel, as the engine's own list is.
    OperationList m_list{InstallerEngine->GetCancelState()};
    ResultList m_results;
};

} // namespace VelmoranTest
