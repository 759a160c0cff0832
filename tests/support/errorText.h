#pragma once

// The text of the error a call throws or a future fails with: what most
// error-path tests compare. Empty when there is none.

#include "core/future.h"

#include <exception>
#include <string>
#include <utility>

template <typename F> std::string thrownBy(F&& call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

template <typename T> std::string errorOf(future::detail::Future<T> future)
{
    try
    {
        future.wait();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}
