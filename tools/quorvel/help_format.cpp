/*
 * Reflows command-line help through wrapText: option and subcommand descriptions to the 42 columns
 * (72 - 30) beside the names, the app's description and footer to the full width.
 */
#include "help_format.h"

#include <sstream>

namespace quorvel::cli {

namespace {
constexpr size_t kNameColumn = 30;  // option and command names; descriptions start after them
}

std::string wrapText(const std::string& text, size_t width) {
  std::string out, line;
  // Splits on any whitespace, so line breaks and repeated spaces in the text are lost.
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The 1 is the joining space; a word longer than width still gets a line of its own, unbroken.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

WrappingFormatter::WrappingFormatter() {
  column_width(kNameColumn);
}

std::string WrappingFormatter::make_option_desc(const CLI::Option* opt) const {
  return wrapText(CLI::Formatter::make_option_desc(opt), kHelpWidth - kNameColumn);
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const {
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_display_name(true),
                           wrapText(sub->get_description(), kHelpWidth - kNameColumn), kNameColumn);
  return out.str();
}

std::string WrappingFormatter::make_description(const CLI::App* app) const {
  const std::string d = CLI::Formatter::make_description(app);
  return d.empty() ? d : wrapText(d, kHelpWidth) + "\n";
}

std::string WrappingFormatter::make_footer(const CLI::App* app) const {
  const std::string f = app->get_footer();
  // An empty footer stays empty, without even the closing newline.
  return f.empty() ? f : wrapText(f, kHelpWidth) + "\n";
}

}  // namespace quorvel::cli
