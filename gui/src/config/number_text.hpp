#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The numeric fields' rule: an optional "+", then one or more digits "0"-"9" and nothing else, with a value
// from 0 to `max`. Leading zeros are fine. Anything else (empty, a lone "+", "-", spaces, letters, too large)
// gives nothing.
std::optional<std::uint64_t> parse_field_number(std::string_view text, std::uint64_t max);
