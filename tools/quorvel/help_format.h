// The tool's help, wrapped to 72 columns: the man page made from it (help2man) shows each command's
// help as written behind its indent of 7, so the page fits 80 columns too.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quorvel::cli {

constexpr size_t kHelpWidth = 72;

// Breaks text at spaces into lines of at most width characters, joined by '\n'.
std::string wrapText(const std::string& text, size_t width);

class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter();
  std::string make_option_desc(const CLI::Option* opt) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;
};

}  // namespace quorvel::cli
