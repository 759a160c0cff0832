#pragma once

// Display text, and the names of a component's named slots. Literals are held
// as borrowed pointers, so a render pass copies no literal text; texts built at
// run time are owned. Which form a text has never matters: equality and the
// hash look at the characters only (up to the first zero byte), so a borrowed
// and an owned copy of one text are equal and hash alike. A null pointer reads
// as the empty text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

class UIString
{
public:
    UIString() = default;
    // Borrowed: the text must outlive the value (in practice a string literal).
    UIString(const char* text) : value(text) {}
    UIString(std::string text) : value(std::move(text)) {}

    // The characters up to the first zero byte; "" when empty or null.
    // std::bad_variant_access when an earlier assignment failed and left no text.
    std::string_view view() const;
    std::string toStdString() const { return std::string(view()); }

    friend bool operator==(const UIString& a, const UIString& b) { return a.view() == b.view(); }

    // 64-bit FNV-1a of view(); the empty text hashes to the offset basis.
    std::uint64_t hash() const;

    // Which form the text has: 0 empty, 1 borrowed, 2 owned.
    std::size_t form() const { return value.index(); }

private:
    std::variant<std::monostate, const char*, std::string> value;
};

template <> struct std::hash<UIString>
{
    std::size_t operator()(const UIString& text) const { return static_cast<std::size_t>(text.hash()); }
};
