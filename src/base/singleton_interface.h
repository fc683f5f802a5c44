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
