/*
 * Turns a std::type_info or std::type_index into text for messages; both overloads hand the
 * platform's name to one helper.
 */
#include "ui/core/component/typeName.h"

#include <cstdlib>
#include <memory>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace
{
std::string readable(const char* name)
{
#if defined(__GNUG__)
    int status = 0;
    // With a null buffer __cxa_demangle allocates with malloc, hence free as the deleter; the
    // caller gets a copy.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled != nullptr)
        return demangled.get();
#endif
    // MSVC's names are readable already.
    return name;
}
} // namespace

std::string readableTypeName(const std::type_info& type)
{
    return readable(type.name());
}

std::string readableTypeName(std::type_index type)
{
    return readable(type.name());
}
