#pragma once

// References to files on local disk that pass between the local store, the
// backend client and the signal flow.

#include <string>
#include <utility>

// A finished file on local disk (a stored blob, or an installed resource).
// A plain value: copying or dropping it does nothing to the file.
struct LocalDataRef
{
    std::string path; // UTF-8

    friend bool operator==(const LocalDataRef&, const LocalDataRef&) = default;
};

// A temporary file owned by its holder: moved, never copied, from producer to
// consumer; the consumer deletes the file when done. Empty path: owns nothing.
struct LocalDataTempRef
{
    std::string path; // UTF-8

    LocalDataTempRef() = default;
    explicit LocalDataTempRef(std::string p) : path(std::move(p)) {}
    LocalDataTempRef(LocalDataTempRef&& other) noexcept : path(std::exchange(other.path, {})) {}
    LocalDataTempRef& operator=(LocalDataTempRef&& other) noexcept
    {
        path = std::exchange(other.path, {});
        return *this;
    }
    LocalDataTempRef(const LocalDataTempRef&) = delete;
    LocalDataTempRef& operator=(const LocalDataTempRef&) = delete;

    // Deletes the file (one that is already gone is no error) and empties the
    // path; does nothing for an empty path. Throws
    // std::filesystem::filesystem_error ("remove") and keeps the path when the
    // file cannot be removed. Defined with the temporary-file functions
    // (core/tempFiles.cpp).
    void removeTempFile();
};
