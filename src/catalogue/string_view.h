#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A catalogue text: a pointer to constant text and its length in bytes. The
// texts live for the whole program, so a view is copied freely; readers copy
// it into an owned string by pointer and length and never rely on a
// terminating zero. The empty view points at a constant empty text.
class StringView
{
public:
    constexpr StringView() = default;
    constexpr StringView(const char *text, std::size_t length)
        : m_text(text)
        , m_length(length)
    {}
    // Implicit so that catalogue tables read naturally; the text must be constant.
    constexpr StringView(const char *text)
        : StringView(fromCString(text))
    {}

    // View of a zero-terminated constant text; the length counts the bytes before the zero.
    static constexpr StringView fromCString(const char *text)
    {
        return text ? StringView(text, std::char_traits<char>::length(text)) : StringView();
    }
    static void fillEmpty(StringView *views, std::size_t count);

    constexpr const char *data() const { return m_text; }
    constexpr std::size_t size() const { return m_length; }
    constexpr bool empty() const { return m_length == 0; }
    constexpr std::string_view view() const { return {m_text, m_length}; }
    std::string toStdString() const { return std::string(m_text, m_length); }

    // Byte for byte over the full length, as vehicle keys are compared.
    friend constexpr bool operator==(StringView a, StringView b) { return a.view() == b.view(); }
    // An empty text ends a list of texts (the bus names).
    friend constexpr bool endsList(StringView v) { return v.empty(); }

private:
    const char *m_text = "";
    std::size_t m_length = 0;
};
