// Operations for the tests of the passes: each slot answers a scripted result (success when none
// is given) after running an optional action, and every call is written to a shared journal as
// "<name>.<slot>", so a test sees which operations a pass reached and in which order.
#pragma once

#include "installer/engine/FileOperation.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class ScriptedOperation final : public FileOperation
{
public:
    using Action = std::function<void()>;

    ScriptedOperation(std::string name, std::vector<std::string>* journal) : m_name(std::move(name)), m_journal(journal)
    {
    }

    // The result of a slot ("Validate", "Execute", ...), and what it does before answering.
    ScriptedOperation* Answer(const std::string& slot, InstallerStatus result)
    {
        m_results[slot] = std::move(result);
        return this;
    }
    ScriptedOperation* Do(const std::string& slot, Action action)
    {
        m_actions[slot] = std::move(action);
        return this;
    }

    InstallerStatus Validate() override { return Call("Validate"); }
    // What the sizing slot reports.
    ScriptedOperation* Sizes(float duration, uint32_t diskSpace)
    {
        m_duration = duration;
        m_size = diskSpace;
        return this;
    }

    InstallerStatus CalculateDiskSpaceAndInstallDuration() override
    {
        m_installDuration = m_duration;
        m_diskSpace = m_size;
        return Call("Size");
    }
    // What the operation says it has left for Postflight.
    ScriptedOperation* Role(PostflightRole role)
    {
        m_role = role;
        return this;
    }
    PostflightRole GetPostflightRole() const override { return m_role; }

    InstallerStatus ConflictCheck() override { return Call("ConflictCheck"); }
    InstallerStatus Preflight() override { return Call("Preflight"); }
    InstallerStatus Preload() override { return Call("Preload"); }
    InstallerStatus Execute() override { return Call("Execute"); }
    InstallerStatus Postflight() override { return Call("Postflight"); }

private:
    InstallerStatus Call(const std::string& slot)
    {
        if (m_journal)
        {
            m_journal->push_back(m_name + "." + slot);
        }
        if (auto action = m_actions.find(slot); action != m_actions.end())
        {
            action->second();
        }
        auto result = m_results.find(slot);
        return result == m_results.end() ? InstallerStatus() : result->second;
    }

    std::string m_name;
    std::vector<std::string>* m_journal;
    std::map<std::string, InstallerStatus> m_results;
    std::map<std::string, Action> m_actions;
    float m_duration = 0.0f;
    uint32_t m_size = 0;
    PostflightRole m_role = PostflightRole::k_work;
};
