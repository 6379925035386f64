// A process short of descriptors for the length of a scope: the open-file limit is lowered so
// that only `spare` more can be taken (the lowest free descriptor and those after it), and put
// back when the object ends. For tests of what a failure for want of descriptors says.
// Threading: the limit is the process's; descriptors other threads open meanwhile count too.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace Velmoran::Testing
{

class DescriptorShortage
{
public:
    explicit DescriptorShortage(int spare = 0)
    {
        m_saved = getrlimit(RLIMIT_NOFILE, &m_limit) == 0;
        const int next = dup(0);
        if (!m_saved || next < 0)
            return;
        close(next);
        rlimit lowered = m_limit;
        lowered.rlim_cur = static_cast<rlim_t>(next + spare);
        m_lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorShortage() { End(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    // False when the limit could not be lowered.
    bool IsShort() const { return m_lowered; }
    // The limit back before the scope ends.
    void End()
    {
        if (m_lowered)
            (void)setrlimit(RLIMIT_NOFILE, &m_limit); // the limit read at the start: it was in force
        m_lowered = false;
    }

private:
    rlimit m_limit{};
    bool m_saved = false;
    bool m_lowered = false;
};

} // namespace Velmoran::Testing
