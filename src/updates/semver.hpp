// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farwick {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // kept for display, ignored for precedence
};

// Strict MAJOR.MINOR.PATCH[-pre][+build]; nothing when the text is not one.
std::optional<Semver> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_semver(const Semver& a, const Semver& b);

}  // namespace farwick
