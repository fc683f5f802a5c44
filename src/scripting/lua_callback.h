#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <typeinfo>

struct lua_State;

namespace vnlua {
class Bind;
}

namespace vnlua::cb {

// One callable entry taking a lua_State and returning the number of Lua
// results: a member function bound to its object, or a free function. The
// entry is stored in place, so a value never allocates; the value points at
// its own storage, which is why copies are made by copy construction and
// never by copying bytes.
class Callback1
{
public:
    using Free = int (*)(lua_State *);

    class Base
    {
    public:
        virtual ~Base() = default;
        virtual int call(lua_State *L) const = 0;
        virtual bool equals(const Base &other) const = 0;
        virtual bool less(const Base &other) const = 0;
        virtual void *object() const = 0;
        // Copies this entry into storage; a member entry is bound to object
        // when one is given (null when object is not of its class).
        virtual Base *copyTo(void *storage, Bind *object) const = 0;
    };

    template <class T> class ChildMethod final : public Base
    {
    public:
        using Method = int (T::*)(lua_State *);
        ChildMethod(T *object, Method method)
            : m_object(object)
            , m_method(method)
        {}
        int call(lua_State *L) const override { return (m_object->*m_method)(L); }
        bool equals(const Base &other) const override
        {
            auto *same = dynamic_cast<const ChildMethod *>(&other);
            return same && same->m_object == m_object && same->m_method == m_method;
        }
        bool less(const Base &other) const override
        {
            auto *same = dynamic_cast<const ChildMethod *>(&other);
            if (!same)
                return static_cast<void *>(m_object) < other.object();
            if (m_object != same->m_object)
                return m_object < same->m_object;
            return std::memcmp(&m_method, &same->m_method, sizeof(Method)) < 0;
        }
        void *object() const override { return m_object; }
        Base *copyTo(void *storage, Bind *object) const override
        {
            T *target = m_object;
            if (object) {
                target = dynamic_cast<T *>(object);
                if (!target)
                    return nullptr;
            }
            return new (storage) ChildMethod(target, m_method);
        }

    private:
        T *m_object;
        Method m_method;
    };

    class ChildFree final : public Base
    {
    public:
        explicit ChildFree(Free function)
            : m_function(function)
        {}
        int call(lua_State *L) const override { return m_function(L); }
        bool equals(const Base &other) const override
        {
            auto *free = dynamic_cast<const ChildFree *>(&other);
            return free && free->m_function == m_function;
        }
        bool less(const Base &other) const override
        {
            auto *free = dynamic_cast<const ChildFree *>(&other);
            if (!free)
                return true;
            return std::less<Free>()(m_function, free->m_function);
        }
        void *object() const override { return nullptr; }
        Base *copyTo(void *storage, Bind *) const override { return new (storage) ChildFree(m_function); }

    private:
        Free m_function;
    };

    Callback1() = default;
    template <class T> Callback1(T *object, int (T::*method)(lua_State *))
    {
        static_assert(sizeof(ChildMethod<T>) <= sizeof(m_storage));
        if (object && method)
            m_entry = new (m_storage) ChildMethod<T>(object, method);
    }
    // A free entry without a function counts as empty.
    Callback1(Free function)
    {
        if (function)
            m_entry = new (m_storage) ChildFree(function);
    }
    Callback1(const Callback1 &other) { assign(other, nullptr); }
    Callback1 &operator=(const Callback1 &other)
    {
        if (this != &other) {
            reset();
            assign(other, nullptr);
        }
        return *this;
    }
    ~Callback1() { reset(); }

    // A copy of other whose member entry is bound to object; empty when the
    // object is not of the entry's class.
    static Callback1 boundTo(const Callback1 &other, Bind *object)
    {
        Callback1 bound;
        bound.assign(other, object);
        return bound;
    }
    // Builds that copy in place, for storage owned by Lua.
    static Callback1 *constructBound(void *storage, const Callback1 &other, Bind *object)
    {
        auto *value = new (storage) Callback1();
        value->assign(other, object);
        return value;
    }

    bool empty() const { return m_entry == nullptr; }
    explicit operator bool() const { return m_entry != nullptr; }
    int operator()(lua_State *L) const { return m_entry ? m_entry->call(L) : 0; }
    bool equals(const Callback1 &other) const
    {
        if (!m_entry || !other.m_entry)
            return !m_entry && !other.m_entry;
        return m_entry->equals(*other.m_entry);
    }
    bool less(const Callback1 &other) const
    {
        if (!m_entry || !other.m_entry)
            return !m_entry && other.m_entry;
        return m_entry->less(*other.m_entry);
    }
    void *object() const { return m_entry ? m_entry->object() : nullptr; }

private:
    void assign(const Callback1 &other, Bind *object)
    {
        if (other.m_entry)
            m_entry = other.m_entry->copyTo(m_storage, object);
    }
    void reset()
    {
        if (m_entry)
            m_entry->~Base();
        m_entry = nullptr;
    }

    // A vtable pointer, an object pointer and a member-function pointer (two
    // words on this ABI).
    alignas(void *) unsigned char m_storage[4 * sizeof(void *)];
    Base *m_entry = nullptr;
};

} // namespace vnlua::cb
