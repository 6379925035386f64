// A process-wide name for an object that the application owns: the name stays (the code that
// uses it reads `Name->Method()`), the instance behind it is whichever one was bound last.
// Start-up binds each name to an instance of its own (BoundInstance), so two runs in one process
// (two engines in a test, one after the other) each see a fresh set, and nothing has to be put
// back by hand between them. A name that nobody has bound stands for an instance made on first
// use, so code run outside a bound run (a tool, a test of one class) behaves as before.
//
// Threading: binding happens on the main thread while no other thread of the run uses the name;
// any thread may read it. The instance's own rule applies to what is done with it.
#pragma once

#include <atomic>

namespace Velmoran
{

template <class T>
class Bound
{
public:
    constexpr Bound() = default;
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    T* operator->() const { return &Get(); }
    T& operator*() const { return Get(); }
    // So that the name can be handed on as the object (LoadTable(InstallerLocalization, ...)).
    operator T&() const { return Get(); }
    T& Get() const
    {
        T* bound = m_bound.load(std::memory_order_acquire);
        return bound != nullptr ? *bound : Unbound();
    }

    // Binds the name to the instance (null: back to the one made on first use) and returns the
    // instance it was bound to before.
    T* Bind(T* instance) { return m_bound.exchange(instance, std::memory_order_acq_rel); }

private:
    static T& Unbound()
    {
        static T s_instance;
        return s_instance;
    }

    std::atomic<T*> m_bound{nullptr};
};

// An instance that the name stands for while this object lives; the earlier binding comes back
// when it ends.
template <class T>
class BoundInstance
{
public:
    explicit BoundInstance(Bound<T>& name) : m_name(name), m_previous(name.Bind(&m_instance)) {}
    ~BoundInstance() { m_name.Bind(m_previous); }
    BoundInstance(const BoundInstance&) = delete;
    BoundInstance& operator=(const BoundInstance&) = delete;

    T& Get() { return m_instance; }

private:
    Bound<T>& m_name;
    T m_instance;
    T* m_previous;
};

} // namespace Velmoran
