#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vn {

// A device or image version as the device reports it: product id, variant and
// three version numbers. A new version is all zero.
//
// Versions are ordered by major, minor and patch only: the product id and the
// variant say what the version is for, not how new it is. Equality compares
// every field, so two versions may be equivalent in the order but not equal.
//
// Text form: one to three fields separated by colons, an optional hexadecimal
// product id, an optional hexadecimal variant (only with the product id) and
// the decimal "major.minor.patch", e.g. "1.2.3", "1a2:1.2.3", "1a2:3:1.2.3".
struct Version
{
    uint16_t productId = 0;
    uint8_t variant = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;

    friend constexpr std::weak_ordering operator<=>(const Version &a, const Version &b)
    {
        if (a.major != b.major)
            return a.major <=> b.major;
        if (a.minor != b.minor)
            return a.minor <=> b.minor;
        return a.patch <=> b.patch;
    }
    friend constexpr bool operator==(const Version &, const Version &) = default;

    // The full text form with all three fields, e.g. "1a2:3:1.2.3", which
    // fromString reads back.
    std::string toText() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "%x:%x:%u.%u.%u", unsigned(productId), unsigned(variant),
                      unsigned(major), unsigned(minor), unsigned(patch));
        return text;
    }

    // The form every screen and message shows: "01.02.03", without product
    // id and variant.
    std::string toString() const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%02u.%02u.%02u", unsigned(major), unsigned(minor), unsigned(patch));
        return text;
    }

    // Parses the text form; nothing for text that is not exactly that form or
    // holds a number too large for its field.
    static std::optional<Version> fromString(std::string_view text)
    {
        std::string_view fields[3];
        size_t count = 0;
        for (;;) {
            const size_t colon = text.find(':');
            if (count == 3)
                return std::nullopt;
            fields[count++] = text.substr(0, colon);
            if (colon == std::string_view::npos)
                break;
            text.remove_prefix(colon + 1);
        }

        Version v;
        uint32_t value = 0;
        if (count >= 2) {
            if (!parseNumber(fields[0], 16, 0xFFFF, value))
                return std::nullopt;
            v.productId = static_cast<uint16_t>(value);
        }
        if (count == 3) {
            if (!parseNumber(fields[1], 16, 0xFF, value))
                return std::nullopt;
            v.variant = static_cast<uint8_t>(value);
        }

        std::string_view numbers = fields[count - 1];
        uint8_t *parts[3] = {&v.major, &v.minor, &v.patch};
        for (size_t n = 0; n < 3; ++n) {
            const size_t dot = numbers.find('.');
            if ((n < 2) == (dot == std::string_view::npos))
                return std::nullopt;
            if (!parseNumber(numbers.substr(0, dot), 10, 0xFF, value))
                return std::nullopt;
            *parts[n] = static_cast<uint8_t>(value);
            if (dot != std::string_view::npos)
                numbers.remove_prefix(dot + 1);
        }
        return v;
    }

private:
    static bool parseNumber(std::string_view digits, uint32_t base, uint32_t limit, uint32_t &value)
    {
        if (digits.empty())
            return false;
        value = 0;
        for (char ch : digits) {
            uint32_t d;
            if (ch >= '0' && ch <= '9')
                d = uint32_t(ch - '0');
            else if (base == 16 && ch >= 'a' && ch <= 'f')
                d = uint32_t(ch - 'a' + 10);
            else if (base == 16 && ch >= 'A' && ch <= 'F')
                d = uint32_t(ch - 'A' + 10);
            else
                return false;
            value = value * base + d;
            if (value > limit)
                return false;
        }
        return true;
    }
};
static_assert(sizeof(Version) == 6, "the device reports versions as 6-byte records");
static_assert(offsetof(Version, variant) == 2 && offsetof(Version, major) == 3 &&
                  offsetof(Version, minor) == 4 && offsetof(Version, patch) == 5,
              "field order of the 6-byte version record");

} // namespace vn
