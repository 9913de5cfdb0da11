/*
 * Reads one named section of a service file. Scan walks every line of the text, tracking whether
 * any section has opened and whether the current one is the wanted one, and collects only that
 * section's keyword/value pairs into Settings. ReadServiceSection reads the file and wraps a read
 * or parse failure in a message naming the path, keeping the failure as the cause.
 */
#include "lib/pg/service_file.h"

#include <fmt/format.h>

#include "lib/pg/file.h"

namespace veltrane::pg {

namespace {

// `found` is separate from `settings` because a wanted section may be empty.
struct ServiceLookup {
  bool found = false;
  Settings settings;
};

// The whole file is checked, not just up to the wanted section, so a broken file fails
// whichever service is asked for. Of two sections of one name the first counts.
Result<ServiceLookup> Scan(std::string_view contents, std::string_view service) {
  ServiceLookup lookup;
  bool in_section = false;
  bool in_wanted = false;
  int line_number = 0;
  while (!contents.empty()) {
    ++line_number;
    std::size_t newline = contents.find('\n');
    // Lines are trimmed as InputText, not plain text, so the settings keep the secret spans of
    // their lines.
    const InputText line = InputText::Scan(contents.substr(0, newline)).Trimmed();
    const std::string_view text = line.Text();
    // A last line without a newline empties `contents` and so ends the loop.
    contents =
        newline == std::string_view::npos ? std::string_view() : contents.substr(newline + 1);
    // Blank and comment lines are skipped, even before the first section.
    if (text.empty() || text.starts_with('#')) continue;
    if (text.starts_with('[') && text.ends_with(']')) {
      std::string_view name = text.substr(1, text.size() - 2);
      in_section = true;
      // Once the service is found, a later section of the same name is not wanted, so its lines
      // are checked but dropped.
      in_wanted = !lookup.found && name == service;
      if (in_wanted) lookup.found = true;
      continue;
    }
    // The format checks come before the `in_wanted` test, so a broken line in any section fails
    // the lookup.
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
      return Fail(fmt::format("unable to parse line {}", line_number));
    if (!in_section) return Fail(fmt::format("line {} is not in a section", line_number));
    if (!in_wanted) continue;
    const InputText written = line.Sub(0, eq).Trimmed();
    std::string keyword = written.Text();
    if (keyword == "dbname") keyword = "database";
    // Only the first "=" splits the line, so "options = -c a=b" keeps "-c a=b"; a repeated keyword
    // overwrites the earlier one.
    lookup.settings[keyword] = ReadSetting(keyword, written, line.Sub(eq + 1).Trimmed());
  }
  return lookup;
}

}  // namespace

Result<Settings> ReadServiceSection(const InputText& path, const InputText& service) {
  Result<std::string> contents = ReadFile(path);
  if (!contents) {
    return Fail(
        Error(fmt::format("failed to read service file: {}", path.Shown()), contents.error()));
  }
  Result<ServiceLookup> lookup = Scan(*contents, service.Text());
  if (!lookup) {
    return Fail(
        Error(fmt::format("failed to read service file: {}", path.Shown()), lookup.error()));
  }
  // A missing section fails with no cause, naming only the service.
  if (!lookup->found) return Fail(fmt::format("unable to find service: {}", service.Shown()));
  return std::move(lookup->settings);
}

}  // namespace veltrane::pg
