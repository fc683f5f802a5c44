#pragma once

// Interface of the application-wide objects. Each such class has one global
// instance pointer and an accessor that creates the object on first use
// (without a parent), stores the pointer and only then calls initialize(),
// because what initialize() creates may call the accessor itself.
class SingletonInterface
{
public:
    virtual ~SingletonInterface() = default;
    virtual void initialize() = 0;
};

// The creating accessor shared by the singleton classes:
//   T *T::instance() { return singletonInstance(g_instance); }
// The pointer is stored before initialize() runs, so an accessor call from
// inside initialize() gets the object being initialised. No lock: every first
// call happens on the GUI thread during start-up.
template <class T> T *singletonInstance(T *&pointer)
{
    if (!pointer) {
        pointer = new T;
        static_cast<SingletonInterface *>(pointer)->initialize();
    }
    return pointer;
}
